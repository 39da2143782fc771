#include "agents/neighbours.hpp"

#include <array>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "base/json_parse.hpp"

namespace corvex::agents {

namespace fs = std::filesystem;

std::string_view canonical_role_id(std::string_view id) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOlder = {{
        {"coder", "developer"},
        {"reviewer", "code_reviewer"},
        {"docs", "technical_writer"},
        {"release", "release_manager"},
    }};
    for (const auto& [older, current] : kOlder) {
        if (older == id) return current;
    }
    return id;
}

std::optional<RoleView> RoleBook::find(std::string_view id) const {
    for (const auto& role : roles) {
        if (role.id == id) return role;
    }
    std::string_view current = canonical_role_id(id);
    for (const auto& role : roles) {
        if (role.id == current) return role;
    }
    return std::nullopt;
}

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

// Start tickets: one counter per session behind one mutex. With a damaged
// map a bump changes nothing and answers 0.
class TicketMap final : public StartTickets {
public:
    std::uint64_t bump(const std::string& session) override {
        auto held = m_tickets.lock();
        if (!held) return 0;
        return ++(**held)[session];
    }
    bool current(const std::string& session, std::uint64_t ticket) override {
        auto held = m_tickets.lock();
        if (!held) return false;
        auto it = (*held)->find(session);
        return it != (*held)->end() && it->second == ticket;
    }

private:
    Poisonable<std::map<std::string, std::uint64_t>> m_tickets;
};

// The roles whose rights profile the rights enforcement applies.
bool stage_role(std::string_view canonical_id) {
    static constexpr std::array<std::string_view, 13> kStages = {
        "planner",           "plan_reviewer", "spec_writer", "architect",        "designer",
        "developer",         "tester",        "security_reviewer", "code_reviewer", "technical_writer",
        "release_manager",   "housekeeper",   "generalist"};
    for (auto s : kStages) {
        if (s == canonical_id) return true;
    }
    return false;
}

std::string text_or(const Json& obj, const char* key, std::string fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::vector<std::string> text_list(const Json& obj, const char* key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Stand-in for the role catalogue: reads the fields the agent runtime uses
// from roles.json and leaves the file alone. Without a readable file there
// are no roles.
class RolesFile final : public RoleCatalog {
public:
    RoleBook load(const fs::path& data_dir) override {
        RoleBook book;
        auto bytes = state_file::read_bytes(data_dir / "roles.json", 16u << 20);
        if (!bytes || !*bytes) return book;
        auto parsed = parse_json(**bytes);
        if (!parsed || !parsed->is_object()) return book;
        const Json doc = std::move(*parsed);
        if (auto it = doc.find("enforce_rights"); it != doc.end() && it->is_boolean()) book.enforce_rights = *it;
        auto list = doc.find("roles");
        if (list == doc.end() || !list->is_array()) return book;
        for (const auto& r : *list) {
            if (!r.is_object() || !r.contains("id") || !r["id"].is_string() || !r.contains("name") ||
                !r["name"].is_string())
                continue;
            RoleView role;
            role.id = r["id"].get<std::string>();
            role.name = r["name"].get<std::string>();
            role.model = text_or(r, "model", "");
            role.effort = text_or(r, "effort", "");
            role.permission = text_or(r, "permission", "default");
            role.allow = text_list(r, "allow");
            role.deny = text_list(r, "deny");
            std::string source = text_or(r, "source", "");
            role.source = source == "own" ? ModelSource::Own : source == "corvex" ? ModelSource::Corvex
                                                                                  : ModelSource::Unset;
            bool has_profile = r.contains("profile") && !r["profile"].is_null();
            role.rights_profiled = has_profile && stage_role(canonical_role_id(role.id));
            book.roles.push_back(std::move(role));
        }
        return book;
    }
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

}  // namespace

Neighbours neighbours() {
    std::lock_guard lock(g_mutex);
    if (!g_installed.orchestrator) g_installed.orchestrator = std::make_shared<NoOrchestrator>();
    if (!g_installed.tickets) g_installed.tickets = std::make_shared<TicketMap>();
    if (!g_installed.roles) g_installed.roles = std::make_shared<RolesFile>();
    if (!g_installed.models) g_installed.models = std::make_shared<NoModels>();
    if (!g_installed.acp) g_installed.acp = std::make_shared<NoAcp>();
    if (!g_installed.data_dir) g_installed.data_dir = default_data_dir;
    return g_installed;
}

void set_neighbours(Neighbours installed) {
    std::lock_guard lock(g_mutex);
    if (installed.orchestrator) g_installed.orchestrator = std::move(installed.orchestrator);
    if (installed.tickets) g_installed.tickets = std::move(installed.tickets);
    if (installed.roles) g_installed.roles = std::move(installed.roles);
    if (installed.models) g_installed.models = std::move(installed.models);
    if (installed.acp) g_installed.acp = std::move(installed.acp);
    if (installed.data_dir) g_installed.data_dir = std::move(installed.data_dir);
}

}  // namespace corvex::agents
