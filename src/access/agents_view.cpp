/*
 * Builds the list of coding agents from one of two sources: the JSON that the companion program
 * prints, or, when that gives no valid list, probes run on this computer. Both paths end in
 * mark_acp_ready, which sets protocol readiness from the app's own lookups. The companion path
 * also fills unknown sign-in states from credential files and stores the hook states in a
 * process-wide cache, which agent_hooks_state reads later without running a program. Separate
 * functions ask the claude and codex programs for the signed-in account and open sign-in links
 * from a fixed list of hosts.
 */
#include "access/agents_view.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/runner.hpp"
#include "access/session_env.hpp"
#include "access_tables/tables.hpp"
#include "acp/bridge.hpp"
#include "agents/catalog.hpp"
#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/acp.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::access {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How many times its own limit a probe of an agent program may take (tests
// on a loaded machine lengthen them; the product keeps its own).
std::atomic<int> g_probe_scale{1};

// The scale is at least 1, so a probe gets its own limit or a multiple of it: 5 s at scale 3 is 15
// s.
std::chrono::seconds probe_limit(std::chrono::seconds own) { return own * g_probe_scale.load(); }

using HooksCache = std::optional<std::map<std::string, std::string>>;

// Allocated once and not freed, so a thread still running at process exit does not find it
// destroyed. The optional inside tells "no companion list read yet" from "a list without hook
// states".
Poisonable<HooksCache>& hooks_cache() {
    static auto* const held = new Poisonable<HooksCache>();
    return *held;
}

Json view_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A text or null member; a value of another type fails the whole record.
bool view_read_opt(const Json& v, std::optional<std::string>& out) {
    // Null is accepted and leaves the target as it was, which is none in a fresh record.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Takes the coverage as an object or as an array of exactly five values. In an object a missing
// member stays none and an unknown one is ignored; a member of the wrong type fails the record.
bool view_read_coverage(const Json& v, Coverage& out) {
    if (v.is_null()) return true;
    // The two tables run in parallel, and the array form goes by position alone, so their order
    // must stay the same.
    std::optional<std::string>* fields[] = {&out.mcp, &out.hooks, &out.proxy, &out.mode, &out.coverage};
    static constexpr std::string_view names[] = {"mcp", "hooks", "proxy", "mode", "coverage"};
    if (v.is_array()) {
        if (v.size() != 5) return false;
        for (std::size_t i = 0; i < 5; ++i)
            if (!view_read_opt(v[i], *fields[i])) return false;
        return true;
    }
    if (!v.is_object()) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        auto it = v.find(std::string(names[i]));
        if (it != v.end() && !view_read_opt(*it, *fields[i])) return false;
    }
    return true;
}

// Only "state" is required once the value is an object. Null keeps the default record, whose state
// is an empty text and not "unknown".
bool view_read_sign_in(const Json& v, SignIn& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    auto state = v.find("state");
    if (state == v.end() || !state->is_string()) return false;
    out.state = state->get<std::string>();
    if (auto it = v.find("evidence"); it != v.end() && !view_read_opt(*it, out.evidence)) return false;
    if (auto it = v.find("api_key_env"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return false;
        for (const auto& e : *it) {
            if (!e.is_string()) return false;
            out.api_key_env.push_back(e.get<std::string>());
        }
    }
    return true;
}

// The position of a name here is the case number in view_read_field and the place in the array
// form, so the three must change together. The first three names are required.
constexpr std::string_view kAgentFields[] = {"id",      "name",      "installed",   "binary",     "version",
                                             "sign_in", "corvex",    "acp",         "setup_key",  "acp_ready",
                                             "acp_missing", "acp_setup", "acp_setup_note"};

// Stores one value by its index in kAgentFields. False means a wrong type or an index past the
// table, and the caller then drops the record.
bool view_read_field(AgentInfo& a, std::size_t index, const Json& v) {
    switch (index) {
    case 0:
        if (!v.is_string()) return false;
        a.id = v.get<std::string>();
        return true;
    case 1:
        if (!v.is_string()) return false;
        a.name = v.get<std::string>();
        return true;
    case 2:
        if (!v.is_boolean()) return false;
        a.installed = v.get<bool>();
        return true;
    case 3: return view_read_opt(v, a.binary);
    case 4: return view_read_opt(v, a.version);
    case 5: return view_read_sign_in(v, a.sign_in);
    case 6: return view_read_coverage(v, a.corvex);
    case 7:
        // Kept as raw JSON without looking inside; null stays none, which to_json writes as null
        // again.
        if (!v.is_null()) a.acp = v;
        return true;
    case 8: return view_read_opt(v, a.setup_key);
    case 9:
        if (v.is_null()) return true;
        if (!v.is_boolean()) return false;
        a.acp_ready = v.get<bool>();
        return true;
    case 10: return view_read_opt(v, a.acp_missing);
    case 11: return view_read_opt(v, a.acp_setup);
    case 12: return view_read_opt(v, a.acp_setup_note);
    default: return false;
    }
}

std::optional<AgentInfo> view_read_agent(const Json& v) {
    AgentInfo a;
    if (v.is_array()) {
        // The array form cannot skip a member, so it must reach at least "version" (5 values) and
        // may end anywhere up to the full 13.
        if (v.size() < 5 || v.size() > 13) return std::nullopt;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!view_read_field(a, i, v[i])) return std::nullopt;
        return a;
    }
    if (!v.is_object()) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kAgentFields); ++i) {
        auto it = v.find(std::string(kAgentFields[i]));
        if (it == v.end()) {
            // An object without "id", "name" or "installed" is no agent; every later member may be
            // absent.
            if (i < 3) return std::nullopt;
            continue;
        }
        if (!view_read_field(a, i, *it)) return std::nullopt;
    }
    return a;
}

// A JSON value that says something: see `creds_present`.
bool view_filled(const Json& v) {
    if (v.is_null()) return false;
    // The value itself does not matter here: false and 0 count as filled too.
    if (v.is_boolean() || v.is_number()) return true;
    if (v.is_string()) return !utf8::trim(v.get_ref<const std::string&>()).empty();
    // Looping over an object visits its values, not its keys: {"token": ""} is not filled, {"a":
    // {"b": "x"}} is. An empty array or object falls through to false.
    for (const auto& e : v) {
        if (view_filled(e)) return true;
    }
    return false;
}

std::optional<std::string> view_read_text(const fs::path& path) {
    auto bytes = state_file::read_bytes(path, 4u << 20, state_file::Links::Follow);
    // The result has two layers; a failed read and a read that yields no bytes both count as no
    // text.
    if (!bytes || !*bytes) return std::nullopt;
    return utf8::lossy(**bytes);
}

// Lays the login shell's variables over the command, since an app started from the desktop may
// lack them. With a null env nothing is set.
process::Command view_command(const fs::path& program, std::vector<std::string> args, const shellenv::SharedEnv& env) {
    process::Command c(program.string(), std::move(args));
    if (env)
        for (const auto& [k, v] : *env) c.set_env(k, v);
    return c;
}

// Returns whatever JSON the program printed, of any type, so callers check for an object
// themselves. No output in time and output that is not JSON both give none.
std::optional<Json> view_claude_status(const fs::path& program, const shellenv::SharedEnv& env) {
    auto out = output_within(view_command(program, {"auth", "status", "--json"}, env), probe_limit(5s));
    if (!out) return std::nullopt;
    auto doc = parse_json(*out);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// Fills one record from local evidence, cheapest first for the sign-in: key variables, credential
// files, and only then a run of the program. It blocks while its probes run, so detect_all gives
// each row a thread.
AgentInfo view_detect_one(const access_tables::AgentRow& row, const shellenv::SharedEnv& env) {
    AgentInfo a;
    a.id = std::string(row.id);
    a.name = std::string(row.name);
    std::optional<fs::path> program;
    for (auto name : row.binaries) {
        // The first name in the row's order that is found wins; later names are not tried.
        if ((program = acp::which(name))) break;
    }
    if (program) {
        a.installed = true;
        a.binary = program->string();
        // A probe without usable output leaves the version none, but the agent still counts as
        // installed.
        if (auto out = output_within(view_command(*program, {"--version"}, env), probe_limit(3s))) a.version = version_of(*out);
    }
    const fs::path h = home();
    if (env) {
        for (const auto& r : row.routes)
            for (auto var : r.key_vars) {
                auto it = env->find(std::string(var));
                // A variable that is set but empty is no key. The list takes the variable's name,
                // not its value.
                if (it != env->end() && !it->second.empty()) a.sign_in.api_key_env.emplace_back(var);
            }
    }
    a.sign_in.state = "unknown";
    // Files are judged before key variables, so an agent with both reports "credentials_file" as
    // evidence; its variables still show in api_key_env.
    for (auto cred : row.creds) {
        if (creds_present(h / cred)) {
            a.sign_in.state = "signed_in";
            a.sign_in.evidence = "credentials_file";
            break;
        }
    }
    if (a.sign_in.state == "unknown" && !a.sign_in.api_key_env.empty()) {
        a.sign_in.state = "signed_in";
        a.sign_in.evidence = "api_key_env";
    }
    // Asked last because it starts a process and may take the whole limit. Without a boolean
    // "loggedIn" the state stays "unknown", and this path sets no evidence.
    if (row.id == "claude" && a.sign_in.state == "unknown" && program) {
        if (auto status = view_claude_status(*program, env); status && status->is_object()) {
            auto it = status->find("loggedIn");
            if (it != status->end() && it->is_boolean()) a.sign_in.state = it->get<bool>() ? "signed_in" : "signed_out";
        }
    }
    if (!row.configs.empty()) {
        // Set only when the row names config files, so none means "cannot tell" and "missing"
        // means no config file mentions the companion.
        a.corvex.mcp = "missing";
        for (auto config : row.configs) {
            auto text = view_read_text(h / config);
            // A plain text search, which works for every config format; any mention counts as
            // configured.
            if (text && text->find("cor-vex") != std::string::npos) {
                a.corvex.mcp = "configured";
                break;
            }
        }
    }
    return a;
}

}  // namespace

// Writes every member, with null for none, so readers find the same keys for each agent. The names
// match those in kAgentFields, so view_read_agent can read the object back.
Json AgentInfo::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    out["installed"] = installed;
    out["binary"] = view_opt(binary);
    out["version"] = view_opt(version);
    Json s = Json::object();
    s["state"] = sign_in.state;
    s["evidence"] = view_opt(sign_in.evidence);
    s["api_key_env"] = sign_in.api_key_env;
    out["sign_in"] = std::move(s);
    Json c = Json::object();
    c["mcp"] = view_opt(corvex.mcp);
    c["hooks"] = view_opt(corvex.hooks);
    c["proxy"] = view_opt(corvex.proxy);
    c["mode"] = view_opt(corvex.mode);
    c["coverage"] = view_opt(corvex.coverage);
    out["corvex"] = std::move(c);
    out["acp"] = acp ? *acp : Json(nullptr);
    out["setup_key"] = view_opt(setup_key);
    out["acp_ready"] = acp_ready ? Json(*acp_ready) : Json(nullptr);
    out["acp_missing"] = view_opt(acp_missing);
    out["acp_setup"] = view_opt(acp_setup);
    out["acp_setup_note"] = view_opt(acp_setup_note);
    return out;
}

Json AgentsView::to_json() const {
    Json list = Json::array();
    for (const auto& a : agents) list.push_back(a.to_json());
    Json out = Json::object();
    out["agents"] = std::move(list);
    out["provisional"] = provisional;
    return out;
}

// All or nothing: one bad agent record or one repeated key gives none, and agents_view then uses
// its own detection in place of a partial list.
std::optional<std::vector<AgentInfo>> parse_agents(std::string_view bytes) {
    bool repeated = false;
    JsonParseOptions options;
    // The callback only notes the repeat and cannot stop the parse, so the flag has to be checked
    // afterwards.
    options.on_repeated_key = [&](std::string_view, std::string_view) { repeated = true; };
    auto doc = parse_json(bytes, options);
    if (!doc || repeated || !doc->is_object()) return std::nullopt;
    auto kind = doc->find("kind");
    if (kind == doc->end() || !kind->is_string() || *kind != "agents.list") return std::nullopt;
    auto list = doc->find("agents");
    if (list == doc->end() || !list->is_array()) return std::nullopt;
    std::vector<AgentInfo> out;
    for (const auto& e : *list) {
        auto a = view_read_agent(e);
        if (!a) return std::nullopt;
        out.push_back(std::move(*a));
    }
    return out;
}

// Cuts the output into words at spaces, commas and parentheses and returns the first that looks
// like a version. "tool v1.2.3 (build 7)" gives the words tool, v1.2.3, build and 7; "tool" has no
// dot, so the answer is "1.2.3".
std::optional<std::string> version_of(std::string_view output) {
    const std::string text = utf8::lossy(output);
    std::string word;
    auto judge = [](std::string_view w) -> std::optional<std::string> {
        while (w.starts_with('v')) w.remove_prefix(1);
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (true) {
            auto dot = w.find('.', start);
            parts.push_back(w.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        // A bare number such as "7" is one part and no version; at least one dot is needed.
        if (parts.size() < 2) return std::nullopt;
        // Only the first three parts must be digits. "1.2.3.beta" passes and is returned whole,
        // while "1.2.3-beta" fails because its third part is "3-beta".
        for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
            if (parts[i].empty()) return std::nullopt;
            for (char c : parts[i])
                if (!text::is_ascii_digit(c)) return std::nullopt;
        }
        return std::string(w);
    };
    std::vector<std::string> words;
    for (std::size_t pos = 0; pos < text.size();) {
        // Remembers where the character starts, since next moves pos past it; the append below
        // then copies all bytes of a multi-byte character.
        const std::size_t at = pos;
        const auto c = utf8::next(text, pos);  // lossy text is valid UTF-8
        if (!c) break;
        if (utf8::is_space(*c) || *c == U',' || *c == U'(' || *c == U')') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text, at, pos - at);
        }
    }
    // Text that ends without a separator still holds its last word here.
    if (!word.empty()) words.push_back(std::move(word));
    for (const auto& w : words)
        if (auto v = judge(w)) return v;
    return std::nullopt;
}

// A JSON file counts when some value in it is filled; other text counts when a line is neither
// blank nor a # comment. A file that cannot be read counts as absent.
bool creds_present(const fs::path& path) {
    auto text = view_read_text(path);
    if (!text) return false;
    // The JSON verdict is final. Falling through to the line check would count "{}" as
    // credentials, because that line is not blank.
    if (auto doc = parse_json(*text)) return view_filled(*doc);
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto t = utf8::trim(line);
        if (!t.empty() && !t.starts_with('#')) return true;
    }
    return false;
}

// Touches only agents whose state is "unknown", so a "signed_in" or "signed_out" from the
// companion stands. An agent that is not in the table is skipped.
void sign_in_from_files(std::vector<AgentInfo>& list, const fs::path& home_dir) {
    for (auto& a : list) {
        if (a.sign_in.state != "unknown") continue;
        const access_tables::AgentRow* row = access_tables::agent_row(a.id);
        if (!row) continue;
        for (auto cred : row->creds) {
            if (creds_present(home_dir / cred)) {
                a.sign_in.state = "signed_in";
                a.sign_in.evidence = "credentials_file";
                break;
            }
        }
    }
}

// Works out whether a protocol agent can start now and, if not, what it needs. Agents whose
// profile is missing or has another driver keep the values they came with.
void mark_acp_ready(std::vector<AgentInfo>& list, const AcpLookups& lookups) {
    for (auto& a : list) {
        auto profile = agents::profile(a.id);
        if (!profile || profile->driver != "acp") continue;
        const auto bridge =
            profile->launch.adapter ? acp_bridge::for_package(*profile->launch.adapter) : std::nullopt;
        bool ready = false;
        if (a.installed) {
            // With a bridge, either the installed package or the agent's own launch binary on the
            // path is enough.
            if (bridge) ready = lookups.bridge_installed(bridge->package) || lookups.on_path(profile->launch.binary);
            else ready = lookups.on_path(profile->launch.binary);
        }
        a.acp_ready = ready;
        // A companion list may carry its own hints, so they are cleared before the cases below set
        // new ones; a ready agent must not keep a stale "Needs ...".
        a.acp_missing.reset();
        a.acp_setup.reset();
        a.acp_setup_note.reset();
        // An agent that is not installed is marked not ready but gets no hint, as a bridge alone
        // would not help it.
        if (!a.installed || ready) continue;
        if (bridge && lookups.can_set_up) {
            a.acp_missing = "Needs " + bridge->label;
            a.acp_setup = "available";
            a.acp_setup_note = acp_bridge::setup_note(*bridge);
        } else if (bridge) {
            a.acp_missing = acp_bridge::needs_node(*bridge);
            a.acp_setup = "needs_node";
        } else {
            a.acp_missing = "Needs " + profile->launch.binary + " on the login PATH";
        }
    }
}

// The result keeps the table's order whichever probe ends first, because each thread writes only
// its own slot.
std::vector<AgentInfo> detect_all() {
    const shellenv::SharedEnv env = shellenv::login_env();
    const auto rows = access_tables::agents();
    // Sized before the first thread starts; growing it later would move the records the threads
    // write to.
    std::vector<AgentInfo> out(rows.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Filled in before the thread starts, so a row whose thread cannot be created still has
        // its id and name.
        out[i].id = std::string(rows[i].id);
        out[i].name = std::string(rows[i].name);
        try {
            threads.emplace_back([&, i] {
                try {
                    out[i] = view_detect_one(rows[i], env);
                } catch (...) {
                    // An exception that left the thread function would end the process. The record
                    // is reset to a plain "not installed" row.
                    out[i] = AgentInfo{};
                    out[i].id = std::string(rows[i].id);
                    out[i].name = std::string(rows[i].name);
                }
            });
        } catch (const std::system_error&) {
            // No thread: the row stays as not installed.
        }
    }
    // The threads hold references to out, rows and env, so all must end before this function
    // returns.
    for (auto& t : threads) t.join();
    return out;
}

// Waits up to 12 s (times the probe scale) for the companion and only then starts detection, so
// call it off the main thread.
AgentsView agents_view() {
    std::optional<std::vector<AgentInfo>> list;
    if (auto out = line_within("cor-vex agents --json", probe_limit(12s))) list = parse_agents(*out);
    AcpLookups lookups{
        [](const std::string& program) { return acp::which(program).has_value(); },
        [](const std::string& package) { return acp_bridge::installed(package).has_value(); },
        acp_bridge::can_set_up()};
    AgentsView view;
    if (!list) {
        // This path leaves the hooks cache alone, so states from an earlier companion list stay
        // readable.
        view.agents = detect_all();
        mark_acp_ready(view.agents, lookups);
        view.provisional = true;
        return view;
    }
    std::map<std::string, std::string> hooks;
    for (const auto& a : *list)
        if (a.corvex.hooks) hooks[a.id] = *a.corvex.hooks;
    // Replaces the whole map, so agents gone from the new list lose their old state. If the lock
    // cannot be had, the view is still built.
    if (auto held = hooks_cache().lock()) **held = std::move(hooks);
    sign_in_from_files(*list, home());
    mark_acp_ready(*list, lookups);
    view.agents = std::move(*list);
    view.provisional = false;
    return view;
}

// Needs "loggedIn" to be true and a non-blank "email"; the plan is optional. A "subscriptionType"
// of "pro" adds " (Pro)" after the mail.
std::optional<std::string> claude_account(const Json& status) {
    if (!status.is_object()) return std::nullopt;
    auto logged = status.find("loggedIn");
    auto email = status.find("email");
    if (logged == status.end() || !logged->is_boolean() || !logged->get<bool>()) return std::nullopt;
    if (email == status.end() || !email->is_string()) return std::nullopt;
    const std::string mail(utf8::trim(email->get_ref<const std::string&>()));
    if (mail.empty()) return std::nullopt;
    auto sub = status.find("subscriptionType");
    if (sub != status.end() && sub->is_string()) {
        std::string kind(utf8::trim(sub->get_ref<const std::string&>()));
        if (!kind.empty()) {
            // Raises a plain ASCII letter only, so the first byte of a multi-byte character is
            // left whole.
            if (kind[0] >= 'a' && kind[0] <= 'z') kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
            return mail + " (" + kind + ")";
        }
    }
    return mail;
}

// The first line with the expected start decides, and lines before it are skipped. Known methods
// get a readable phrase; any other is returned as printed.
std::optional<std::string> codex_account(std::string_view err) {
    const std::string text = utf8::lossy(err);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view l = utf8::trim(line);
        if (!l.starts_with("Logged in using ")) continue;
        // 16 is the length of "Logged in using ", with its last space.
        std::string_view rest = utf8::trim(l.substr(16));
        if (rest.empty()) return std::nullopt;
        if (rest == "ChatGPT") return "your ChatGPT account";
        if (rest == "API key" || rest == "an API key") return "an OpenAI API key";
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> account_line(const std::string& agent_id) {
    // The login environment is fetched only for the two agents that are asked below; any other id
    // ends in none without that cost.
    const shellenv::SharedEnv env = agent_id == "codex" || agent_id == "claude" ? shellenv::login_env() : nullptr;
    if (agent_id == "codex") {
        auto program = acp::which("codex");
        if (!program) return std::nullopt;
        auto ran = off_main::output_within(view_command(*program, {"login", "status"}, env), probe_limit(5s));
        if (!ran) return std::nullopt;
        // The status line is looked for in the error stream, not in the standard output.
        return codex_account(ran->err);
    }
    if (agent_id == "claude") {
        auto program = acp::which("claude");
        if (!program) return std::nullopt;
        auto status = view_claude_status(*program, env);
        return status ? claude_account(*status) : std::nullopt;
    }
    return std::nullopt;
}

// Gives none before the first companion list, for an agent without a hook state and when the lock
// cannot be had. The text is returned as a copy, so it stays valid after the lock is released.
std::optional<std::string> agent_hooks_state(const std::string& agent_id) {
    auto held = hooks_cache().lock();
    if (!held || !**held) return std::nullopt;
    auto it = (**held)->find(agent_id);
    if (it == (**held)->end()) return std::nullopt;
    return it->second;
}

// Hands a link to the desktop only after every check has passed: the https scheme, no port or user
// part, no space or control character, and a host listed for this very agent.
Status open_sign_in(const std::string& agent_id, const std::string& url, platform::Desktop& desktop) {
    static const std::map<std::string_view, std::vector<std::string_view>> hosts = {
        {"claude", {"claude.ai", "claude.com", "console.anthropic.com", "platform.claude.com"}},
        {"codex", {"auth.openai.com"}},
        {"copilot", {"github.com"}},
        {"cursor", {"cursor.com"}},
        {"opencode", {"claude.ai", "auth.openai.com", "github.com"}},
    };
    std::string_view link = url;
    if (!link.starts_with("https://")) return fail(std::string(kNotSignInPage));
    std::string_view rest = link.substr(8);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.find_first_of(":@") != std::string_view::npos) return fail(std::string(kNotSignInPage));
    // Goes over the whole link, not just the host; bytes that are not valid UTF-8 also refuse it.
    for (std::size_t pos = 0; pos < link.size();) {
        auto c = utf8::next(link, pos);
        if (!c || utf8::is_space(*c) || utf8::is_control(*c)) return fail(std::string(kNotSignInPage));
    }
    auto known = hosts.find(agent_id);
    // The match is exact, so a subdomain that is not listed or a host in capitals is refused, as
    // is an agent without an entry.
    if (known == hosts.end() || std::find(known->second.begin(), known->second.end(), host) == known->second.end())
        return fail(std::string(kNotSignInPage));
    return desktop.open_url(url);
}

namespace testing {
// Values below 1 become 1, so a scale of 0 cannot turn the limits into no time at all.
void set_probe_scale(int scale) { g_probe_scale = std::max(scale, 1); }
}  // namespace testing

}  // namespace corvex::access
