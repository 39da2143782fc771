// The Orchestrator's conversations on agent-protocol agents: its paths, the
// "cloud" server they are given, the write guard of its folder and the
// automatic answer to the agent's own permission questions for its tools.
//
// The guards keep the Orchestrator from giving its folder a project identity
// by mistake; they are no sandbox (its agent may still reach the folder by
// means the protocol client never sees).
#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "acp/queen_rules.hpp"
#include "agents/neighbours.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "orchestrator/queen_agent.hpp"
#include "orchestrator_tools/catalogue.hpp"
#include "platform/platform.hpp"
#include "workspace/conversations.hpp"

namespace corvex::queen_agent {
namespace {

namespace fs = std::filesystem;

struct PathsSlot {
    std::mutex lock;
    std::optional<Paths> paths;  // guarded by lock
};
PathsSlot& paths_slot() {
    static auto* s = new PathsSlot;  // read by request threads until exit
    return *s;
}

// Names that would make the folder a project, at its top.
constexpr std::array<std::string_view, 6> kManifests = {"go.mod",         "cargo.toml", "package.json",
                                                        "pyproject.toml", ".cor-vex-id", ".cor-vex-cloud.json"};

bool has_unicode_space(std::string_view text) {
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (utf8::is_space(*c)) return true;
    }
    return false;
}

// Whether `inner` lies in `outer` (or is it), component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::vector<std::string> tool_candidates(const std::string& name) {
    std::vector<std::string> out{name};
    if (name.starts_with("mcp__cloud__")) out.push_back(name.substr(12));
    if (name.starts_with("cloud__")) out.push_back(name.substr(7));
    for (std::string_view prefix : {"cloud.", "cloud/", "cloud:", "cloud_"}) {
        if (name.starts_with(prefix)) out.push_back(name.substr(6));
    }
    return out;
}

bool in_catalogue(const std::vector<std::string>& candidates) {
    const Json& catalogue = queen::tools();
    if (!catalogue.is_array()) return false;
    for (const auto& tool : catalogue) {
        if (!tool.is_object()) continue;
        auto it = tool.find("name");
        if (it == tool.end() || !it->is_string()) continue;
        if (std::find(candidates.begin(), candidates.end(), it->get_ref<const std::string&>()) != candidates.end())
            return true;
    }
    return false;
}

std::optional<std::string> option_of_kind(const Json& options, std::string_view kind) {
    for (const auto& o : options) {
        if (!o.is_object()) continue;
        auto k = o.find("kind");
        if (k == o.end() || !k->is_string() || k->get_ref<const std::string&>() != kind) continue;
        auto id = o.find("optionId");
        if (id != o.end() && id->is_string()) return id->get<std::string>();
        return std::nullopt;  // the first of the kind decides
    }
    return std::nullopt;
}

}  // namespace

void init(fs::path dir, fs::path mcp_config) {
    auto& s = paths_slot();
    std::lock_guard l(s.lock);
    if (!s.paths) s.paths = Paths{.dir = std::move(dir), .mcp_config = std::move(mcp_config)};
}

void init_for_tests(fs::path dir, fs::path mcp_config) {
    auto& s = paths_slot();
    std::lock_guard l(s.lock);
    s.paths = Paths{.dir = std::move(dir), .mcp_config = std::move(mcp_config)};
}

void forget_paths_for_tests() {
    auto& s = paths_slot();
    std::lock_guard l(s.lock);
    s.paths.reset();
}

std::optional<Paths> paths() {
    auto& s = paths_slot();
    std::lock_guard l(s.lock);
    return s.paths;
}

std::optional<fs::path> dir() {
    auto p = paths();
    if (!p) return std::nullopt;
    return p->dir;
}

Result<agents::McpServer> cloud_server(const std::string& session) {
    auto p = paths();
    if (!p) return fail("The Orchestrator's folder is not set up.");
    TRY(fs::path config, conversations::session_mcp_config(p->mcp_config, session));
    auto exe = platform::running_executable();
    if (!exe) return fail("The app could not find its own program, so the Orchestrator's tools cannot be reached.");
    return agents::McpServer{.name = "cloud", .command = exe->string(), .args = {"mcp", "--config", config.string()}, .env = {}};
}

bool forbidden_write(const fs::path& relative) {
    std::size_t count = 0;
    std::string first;
    for (const auto& part : relative) {
        if (part.empty()) continue;
        const std::string lower = text::lower_ascii(part.string());
        if (lower == ".git") return true;
        if (++count == 1) first = lower;
    }
    return count == 1 && std::find(kManifests.begin(), kManifests.end(), first) != kManifests.end();
}

std::optional<std::string> judge_write(const fs::path& cwd, const std::string& path) {
    std::error_code ec;
    fs::path base = fs::canonical(cwd, ec);
    if (ec) base = resolved("/", cwd.string());
    const fs::path target = resolved(base, path);
    if (!inside(target, base)) return std::nullopt;
    const fs::path relative = target.lexically_relative(base);
    if (!forbidden_write(relative)) return std::nullopt;
    return "Not in the Derar's folder: " + relative.string() +
           " would give it a project identity (her memory stays private).";
}

std::optional<std::string> auto_allow(const std::string& session, const Json& params) {
    if (!reg(session) || !params.is_object()) return std::nullopt;
    auto call = params.find("toolCall");
    if (call == params.end() || !call->is_object()) return std::nullopt;
    // Only a call of no declared kind (or "other") can be one of our tools:
    // a read, a fetch or a search titled like a tool is still the person's.
    if (auto kind = call->find("kind"); kind != call->end() && !kind->is_null()) {
        if (!kind->is_string() || kind->get_ref<const std::string&>() != "other") return std::nullopt;
    }
    auto title_it = call->find("title");
    if (title_it == call->end() || !title_it->is_string()) return std::nullopt;
    std::string_view title = utf8::trim(title_it->get_ref<const std::string&>());
    std::string name;
    if (const auto open = title.find(" ("); open != std::string_view::npos) {
        const std::string_view rest = title.substr(open + 2);
        if (rest.empty() || !title.ends_with(')')) return std::nullopt;
        if (text::lower_ascii(rest).find("cloud") == std::string::npos) return std::nullopt;
        name = std::string(utf8::trim(title.substr(0, open)));
    } else {
        name = std::string(title);
    }
    if (name.empty() || has_unicode_space(name)) return std::nullopt;
    if (!in_catalogue(tool_candidates(name))) return std::nullopt;
    auto options = params.find("options");
    if (options == params.end() || !options->is_array()) return std::nullopt;
    if (auto once = option_of_kind(*options, "allow_once")) return once;
    return option_of_kind(*options, "allow_always");
}

}  // namespace corvex::queen_agent
