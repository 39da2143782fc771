#include "agents/neighbours.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/session_ids.hpp"
#include "platform/platform.hpp"

namespace corvex::agents {

namespace fs = std::filesystem;

namespace {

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

std::mutex g_data_dir_mutex;
std::function<Result<fs::path>()> g_data_dir = default_data_dir;

}  // namespace

Slot<std::shared_ptr<ModelCatalog>> g_models{"agents/models", std::make_shared<NoModels>()};

std::shared_ptr<AcpLink> stand_in_acp() { return std::make_shared<NoAcp>(); }

Neighbours neighbours() {
    Neighbours n{.models = g_models.get(),
                 .data_dir = {}};
    std::lock_guard lock(g_data_dir_mutex);
    n.data_dir = g_data_dir;
    return n;
}

void set_neighbours(Neighbours parts) {
    if (parts.models) g_models.fill(std::move(parts.models));
    if (parts.data_dir) {
        std::lock_guard lock(g_data_dir_mutex);
        g_data_dir = std::move(parts.data_dir);
    }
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
