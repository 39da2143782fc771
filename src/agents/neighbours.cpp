#include "agents/neighbours.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/session_ids.hpp"
#include "base/poison_lock.hpp"
#include "platform/platform.hpp"

namespace corvex::agents {

namespace fs = std::filesystem;

namespace {

// Stand-in for the Orchestrator runtime: no conversations, no worker
// sessions, no approval cards, no callers.
class NoOrchestrator final : public OrchestratorLink {
public:
    CardAnswer answer_card(const std::string&, const std::string& request_id, const std::string&) override {
        if (!request_id.starts_with("cloud-gate-")) return CardAnswer::NotACard;
        return CardAnswer::AlreadyAnswered;
    }
    void deny_open_cards(const std::string&) override {}
    void forget_conversation(const std::string&) override {}
    std::string with_brief(const std::string&, std::string text) override { return text; }
    std::string with_worker_brief(const std::string&, std::string text) override { return text; }
    void forget_worker(const std::string&) override {}
    void forget_caller(const std::string&) override {}
    void registration(const std::string&, SessionEvent, bool) override {}
};

// Stand-in for the model catalogue: there is none, so no model is listed.
class NoModels final : public ModelCatalog {
public:
    Result<Json> state(bool) override { return Json(nullptr); }
    bool lists(const Json&, const std::string&) override { return false; }
};

// Stand-in for the protocol client: it has no open connections.
class NoAcp final : public AcpLink {
public:
    Status set_guard(const std::string&, const Guard&) override { return fail("This agent session is not running."); }
};

// The folder the shell's path resolver gives; it is never unknown on Linux.
Result<fs::path> default_data_dir() { return platform::app_data_dir(); }

std::mutex g_mutex;
Neighbours g_installed;
std::function<Json()> g_catalogue;

}  // namespace

Json OrchestratorLink::tools() {
    std::function<Json()> catalogue;
    {
        std::lock_guard lock(g_mutex);
        catalogue = g_catalogue;
    }
    return catalogue ? catalogue() : Json::array();
}

std::optional<std::string> OrchestratorLink::authorize(CallerKind kind, std::string_view) {
    if (kind == CallerKind::Queen) return std::nullopt;
    return std::string("This tool is not open to this caller.");
}

std::optional<std::string> OrchestratorLink::expect(std::string_view session, CallerKind) {
    if (!valid_session_id(session)) return std::string("invalid session id");
    return std::nullopt;
}

void set_catalogue(std::function<Json()> tools) {
    std::lock_guard lock(g_mutex);
    g_catalogue = std::move(tools);
}

void reset_orchestrator() {
    std::lock_guard lock(g_mutex);
    g_installed.orchestrator = std::make_shared<NoOrchestrator>();
    g_catalogue = {};
}

std::shared_ptr<OrchestratorLink> stand_in_orchestrator() { return std::make_shared<NoOrchestrator>(); }

std::shared_ptr<AcpLink> stand_in_acp() { return std::make_shared<NoAcp>(); }

Neighbours neighbours() {
    std::lock_guard lock(g_mutex);
    if (!g_installed.orchestrator) g_installed.orchestrator = std::make_shared<NoOrchestrator>();
    if (!g_installed.models) g_installed.models = std::make_shared<NoModels>();
    if (!g_installed.acp) g_installed.acp = std::make_shared<NoAcp>();
    if (!g_installed.attach) g_installed.attach = std::make_shared<AttachLink>();
    if (!g_installed.access) g_installed.access = std::make_shared<AccessLink>();
    if (!g_installed.data_dir) g_installed.data_dir = default_data_dir;
    return g_installed;
}

void set_neighbours(Neighbours installed) {
    std::lock_guard lock(g_mutex);
    if (installed.orchestrator) g_installed.orchestrator = std::move(installed.orchestrator);
    if (installed.models) g_installed.models = std::move(installed.models);
    if (installed.acp) g_installed.acp = std::move(installed.acp);
    if (installed.attach) g_installed.attach = std::move(installed.attach);
    if (installed.access) g_installed.access = std::move(installed.access);
    if (installed.data_dir) g_installed.data_dir = std::move(installed.data_dir);
}

std::optional<std::uint16_t> AccessLink::ensure_proxy_port() { return std::nullopt; }

Json AccessLink::session_access(const std::string&) { return Json(nullptr); }

Json AttachLink::acp_report(const std::string&, const std::string&, bool, bool, const Json&, bool) {
    return Json(nullptr);
}

Json AttachLink::acp_hooks(Json report, const std::string&, const std::string&, const std::optional<std::string>&,
                           const std::optional<std::string>&) {
    return report;
}

void AttachLink::record(const std::string&, Json) {}

}  // namespace corvex::agents
