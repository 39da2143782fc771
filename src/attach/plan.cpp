/*
 * Turns facts about the machine, the person's own Claude settings and the session into environment
 * variables, a settings file, an MCP config and a report that explains each choice. The proxy
 * functions decide on model routing. plan_claude then fills a ClaudePlan and a Files value without
 * touching the disk, and merge_settings and mcp_config turn Files into JSON. claude() runs the
 * local path in order: it gathers the facts, plans, adjusts Files for rights and permissions,
 * writes the documents and corrects the report when a write fails. remote_proxy_plan stands apart
 * and covers a session on another host.
 */
#include "attach/plan.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "attach/binary.hpp"
#include "attach/bus_env.hpp"
#include "attach/hook_check.hpp"
#include "attach/private_file.hpp"
#include "base/siphash.hpp"
#include "base/utf8.hpp"
#include "companion/project_root.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

// Both suffixes continue a sentence, so each starts with its own punctuation and the caller adds
// the full stop.
constexpr const char* kHeaderSuffixOk = ", with this session's header, so cost is counted per session";
constexpr const char* kHeaderSuffixNo =
    "; this session has no id Corvex can attribute, so no session header is added";

// Serves two places: merge_settings allows each name under the "mcp__cor-vex__" prefix, and
// mcp_config keeps only these names in autoApprove. The array size must match the list, because a
// size too large would leave empty names that become a bare prefix in the allow list.
constexpr std::array<std::string_view, 17> kAllowedTools{
    "ctx_read",    "ctx_search", "ctx_glob",    "ctx_tree",   "ctx_compose",  "ctx_callgraph",
    "ctx_graph",   "ctx_outline", "ctx_expand", "ctx_knowledge", "ctx_session", "ctx_cost",
    "ctx_gain",    "ctx_metrics", "ctx_radar",  "ctx_heatmap", "ctx_discover_tools"};

const char* kValueOwn = "Your setup";
const char* kValueSession = "Session";
const char* kValueOff = "Off";
const char* kValueMixed = "Your setup + session";
const char* kValuePartly = "Partly";
const char* kValueStandard = "Off \u00b7 your global standard setup";

std::string address_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Builds the one variable that carries custom headers, one header per line. The person's own
// headers come first, so setting the variable does not lose them: "A: 1\n" becomes "A:
// 1\nx-corvex-session-id: S". With an invalid session id the list is empty and the variable is not
// set at all.
EnvList header_pairs(const std::optional<std::string>& custom, const std::string& header_name,
                     const std::string& session) {
    if (!valid_session_id(session)) return {};
    std::string value = header_name + ": " + session;
    if (custom) {
        // Trailing line breaks go first, so the join below puts exactly one between the old
        // headers and the new one. A value of only white space is dropped, or the result would
        // start with a blank line.
        std::string rest = *custom;
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
        if (!utf8::trim(rest).empty()) value = rest + "\n" + value;
    }
    return {{"ANTHROPIC_CUSTOM_HEADERS", value}};
}

std::string suffix_of(const std::string& session) { return valid_session_id(session) ? kHeaderSuffixOk : kHeaderSuffixNo; }

// Empty when the fixture has no version or one that is not a string.
std::string fixture_version() {
    const Json& f = fixture();
    auto v = f.find("cor_vex_version");
    return v != f.end() && v->is_string() ? v->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// The projects root of the folder, as the companion would scope it.
std::optional<std::string> root_of(const std::string& folder) {
    return companion::project_root_in(folder, companion::Limits::here());
}

// Appends `item` to the array member `key` of `obj`, made when missing; false when it has another type.
Json* member_array(Json& obj, const char* key) {
    // Returns a pointer into `obj`, or null when the member exists with another type, which is
    // then left untouched. Use the pointer before `obj` changes again.
    if (!obj.contains(key)) obj[key] = Json::array();
    Json& m = obj[key];
    return m.is_array() ? &m : nullptr;
}

}  // namespace

std::optional<std::uint16_t> loopback_port(std::string_view address) {
    std::string_view t = utf8::trim(address);
    std::string_view rest;
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
        if (t.starts_with(prefix)) {
            rest = t.substr(prefix.size());
            break;
        }
        // This must name the last prefix of the list: when it fails too, nothing is left to try. A
        // prefix added after it would never be reached.
        if (prefix == "http://[::1]:") return std::nullopt;
    }
    // Without a slash, find gives npos and substr keeps the whole rest.
    rest = rest.substr(0, rest.find('/'));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    // At most five characters also keeps the sum below at 99999 or less, so `value` cannot
    // overflow before the range check at the end.
    if (rest.empty() || rest.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Decides the local routing. Without `access` Claude keeps its own sign-in, and a base address the
// person set is never replaced: it either is the answering proxy or the part is off. With `access`
// the route is already decided, so only headers and the report are formed here.
ProxyDecision proxy_plan(const std::optional<std::string>& base, const std::optional<std::string>& custom_headers,
                         const std::string& header_name, const std::string& session,
                         const std::optional<Access>& access, std::optional<std::uint16_t> proxy_port) {
    if (!access) {
        if (base) {
            // The test for a missing proxy_port has to come first. A base address that is not
            // loopback gives nullopt, which would equal an empty proxy_port and pass as a match.
            if (!proxy_port || loopback_port(*base) != proxy_port)
                return {{}, off(kValueOff, "Claude is set to " + *base +
                                               ", which is not the Corvex proxy that answers here; the app leaves it "
                                               "as it is.")};
            // Only the header is added, since the person's settings already hold the base address.
            return {header_pairs(custom_headers, header_name, session),
                    on(kValueOwn, "Your Claude settings send Claude through the Corvex proxy (" + *base + ")" +
                                      suffix_of(session) + ".")};
        }
        if (!proxy_port) {
            // The retry flag separates this case from the other off answers: a proxy that is down
            // may answer later, while a foreign base address or an invalid id stays as it is.
            Part p = off(kValueOff, "No Corvex proxy answered when the session started, and starting it failed, so "
                                    "Claude goes to its provider directly.");
            p.retry = true;
            return {{}, p};
        }
        // Checked before the base address is set, so a session that cannot be attributed is not
        // routed by the app.
        if (!valid_session_id(session))
            return {{}, off(kValueOff, "This session has no id Corvex can attribute, so the app does not route it "
                                       "through the proxy.")};
        EnvList env{{"ANTHROPIC_BASE_URL", address_of(*proxy_port)}};
        for (auto& p : header_pairs(custom_headers, header_name, session)) env.push_back(p);
        return {env, on(kValueSession, "Model calls go through the verified Corvex proxy (" + address_of(*proxy_port) +
                                           ")" + suffix_of(session) + ". Claude keeps its own sign-in.")};
    }
    // Two reasons lead to a direct key. No proxy answered, which is worth a retry, or a proxy is
    // there but has no route for this provider, which a retry would not change.
    if (!access->via_proxy) {
        if (!proxy_port) {
            Part p = off("Direct", "The " + access->provider +
                                       " API key goes to the provider directly: no Corvex proxy answered when the "
                                       "session started.");
            p.retry = true;
            return {{}, p};
        }
        return {{}, off("Direct", "The " + access->provider +
                                      " API key goes to the provider directly: the Corvex proxy has no route for it.")};
    }
    std::string why = "The " + access->provider + " API key goes through the Corvex proxy" + suffix_of(session) + ".";
    if (!access->notes.empty()) why += " Unverified: " + join(access->notes, "; ");
    // ANTHROPIC_BASE_URL is not part of this answer; the list holds the session header or nothing.
    return {header_pairs(custom_headers, header_name, session), on(kValueSession, why)};
}

// Checks in order: the host's proxy is verified, the session id is valid, and the person's base
// address there does not point elsewhere. A failure at any step returns no variables and
// through_proxy false. After that the calls do go through the proxy, and only the attribution is
// still open.
RemoteProxyDecision remote_proxy_plan(const HostProxyCheck& check, const std::optional<std::string>& header_name,
                                      const std::optional<std::string>& base, bool custom_headers,
                                      const std::string& session, const std::string& role, const std::string& host) {
    static constexpr const char* kTail = " Claude goes to its provider directly with its own sign-in.";
    static constexpr const char* kNotVia = "Not via proxy";
    if (!check.verified) {
        Part p = off(kNotVia, "No verified Corvex proxy on " + host + ": " + check.why + "." + kTail);
        p.retry = check.retry;
        return {{}, p, false};
    }
    if (!valid_session_id(session))
        return {{}, off(kNotVia, std::string("This session has no id Corvex can attribute.") + kTail), false};
    const std::string address = address_of(check.port);
    // A base address on the same loopback port is no conflict, whichever spelling it uses. An
    // address that is not loopback gives nullopt and so differs from the port.
    if (base && loopback_port(*base) != std::optional<std::uint16_t>(check.port))
        return {{},
                off(kNotVia, "Claude's settings on " + host + " set ANTHROPIC_BASE_URL to " + *base +
                                 ", which wins over the Corvex proxy." + kTail),
                false};
    const std::string header = header_name.value_or("x-corvex-session-id");
    // The role travels in a header: only a plain word may go there.
    std::string role_text(utf8::trim(role));
    // Headers are separated by line breaks, so a role with one would start a further header. Up to
    // 64 ASCII letters, digits, "-", "." and "_" pass; "Code Reviewer" has a space and is sent as
    // "session".
    const bool plain_role = !role_text.empty() && role_text.size() <= 64 &&
                            std::all_of(role_text.begin(), role_text.end(), [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                       c == '-' || c == '.' || c == '_';
                            });
    if (!plain_role) role_text = "session";
    EnvList env{{"ANTHROPIC_BASE_URL", address},
                {"ANTHROPIC_CUSTOM_HEADERS", header + ": " + session + "\nx-corvex-agent-id: " + role_text}};
    // The variables are returned in both cases. With the person's own custom headers the part is
    // off while through_proxy is true, so callers must not read an off part as a direct
    // connection.
    if (!custom_headers)
        return {std::move(env),
                on(kValueSession, "Model calls go through the verified Corvex proxy on " + host + " (" + address +
                                      "), with this session's id and role (" + role_text +
                                      "), so tokens are counted per session. Claude keeps its own sign-in."),
                true};
    return {std::move(env),
            off("Not attributed",
                "Model calls go through the verified Corvex proxy on " + host + " (" + address +
                    "), but Claude's settings there set ANTHROPIC_CUSTOM_HEADERS, which replaces this session's id and "
                    "role, so its tokens are not counted per session. Remove it from those settings (env), then "
                    "restart the session."),
            true};
}

// The steps depend on their order. Step 1 settles r.mcp.on, which step 4 reads, and step 2 settles
// files.hooks, which step 3 inspects. Nothing is written here; claude() may still change both
// results afterwards.
std::pair<ClaudePlan, Files> plan_claude(const std::optional<fs::path>& executable, const Existing& existing,
                                         const std::string& session, Mode mode, const Caps& caps,
                                         const ProxyDecision& proxy) {
    ClaudePlan plan;
    Files files;
    plan.session_env = session_env(session);
    plan.env = proxy.env;
    Report& r = plan.report;
    r.agent = "claude";
    r.session_id = session;
    r.proxy = proxy.part;
    const std::optional<std::string> path = executable ? std::optional<std::string>(executable->string()) : std::nullopt;

    // Step 1: the MCP server.
    if (existing.mcp_scope) {
        // mcp_server stays empty here, so claude() writes no MCP config, yet the part is on and
        // the tools still get their permissions below.
        r.mcp = on(kValueOwn, "Your Claude setup (" + *existing.mcp_scope +
                                  " scope) already has the cor-vex MCP server; the app adds none, so it does not run "
                                  "twice.");
    } else if (!path) {
        r.mcp = off(kValueOff, "cor-vex was not found (login PATH, ~/.cargo/bin, Homebrew). Install Corvex, then "
                               "restart the session.");
    } else {
        r.mcp = on(kValueSession,
                   "The app hands this session Corvex's MCP server as its governor setup writes it (tools load on "
                   "demand).");
        files.mcp_server = path;
    }
    // Follows the report and not mcp_server, so a server from the person's own setup counts as
    // well.
    files.allow_tools = r.mcp.on;

    // Step 2: governor and hook groups.
    const bool profile = std::find(caps.profiles.begin(), caps.profiles.end(), "governor") != caps.profiles.end() &&
                         caps.profile_env.has_value();
    // The actions are copied into a vector because join takes one.
    std::vector<std::string> actions(existing.own_actions.begin(), existing.own_actions.end());
    const std::string actions_text = join(actions, ", ");
    const char* kGovOwn = "Your Corvex setup is the governor profile.";
    const std::string gov_standard =
        "Your Claude settings run Corvex's standard hooks, and the governor would compete with them. This Corvex has "
        "no per-session governor profile yet. Run once: cor-vex init --agent claude --mode governor-mcp";
    // Captures `files` by reference and describes files.hooks when called, so the groups must be
    // assigned before the call. The argument says whether the person's hooks leave nothing to add.
    auto std_hooks = [&](bool none_left) {
        return none_left ? on(kValueOwn, "Your Claude settings already run Corvex's hooks (" + actions_text +
                                             "); the app does not add them again.")
                         : on(kValueMixed, "Your Claude settings run Corvex's hooks (" + actions_text +
                                               "); the app adds what they leave out (" + describe(files.hooks) +
                                               "), so nothing runs twice.");
    };
    // The person's setup already governs. Only groups it does not cover are added, and without an
    // executable none can be, so the report then says the own hooks run alone.
    if (existing.own_actions.contains("hook govern")) {
        r.governor = on(kValueOwn, kGovOwn);
        if (path) files.hooks = uncovered(governor_hooks(*path), existing);
        r.hooks = files.hooks.empty()
                      ? on(kValueOwn, "Your Claude settings already run Corvex's governor hooks; the app adds none, so "
                                      "nothing runs twice.")
                      : on(kValueMixed, "Your Claude settings run Corvex's governor hooks; the app adds what they leave "
                                        "out (" + describe(files.hooks) + "), so nothing runs twice.");
    } else if (!existing.own_actions.empty()) {
        // Standard hooks can act as the governor only when the companion lists that profile and
        // names the variable that selects it. Both come from caps, and both are needed.
        if (profile && path) {
            files.hooks = uncovered(governor_hooks(*path), existing);
            r.governor = on(kValueSession, "Your standard hooks act as the governor in this session (" +
                                               *caps.profile_env +
                                               "=governor); the app adds the govern events.");
            // The variable is recorded twice: in the environment, and by name in governor_var so
            // that claude() can take it out again when the settings cannot be written.
            plan.env.emplace_back(*caps.profile_env, "governor");
            files.governor_var = caps.profile_env;
            r.hooks = std_hooks(files.hooks.empty());
        } else if (path) {
            // Without a session profile the full governor set would compete with the standard
            // hooks, so the uncovered groups are narrowed further and the governor is reported as
            // off.
            files.hooks = enforcing_groups(uncovered(governor_hooks(*path), existing));
            r.governor = off(kValueStandard, gov_standard);
            r.hooks = std_hooks(files.hooks.empty());
        } else {
            r.governor = off(kValueStandard, gov_standard);
            // No executable means no group can be added, hence true although nothing was compared.
            r.hooks = std_hooks(true);
        }
    } else if (path) {
        // The person has no Corvex hooks, so the whole set is added without a comparison.
        files.hooks = governor_hooks(*path);
        r.governor = on(kValueSession, "The governor shapes tool results (hook govern after Read, Bash and edits, and "
                                       "around compaction).");
        r.hooks = on(kValueSession, "Corvex's hooks run in this session (the app's --settings file), as its governor "
                                    "setup installs them.");
    } else {
        r.governor = off(kValueOff, "Runs in Corvex's hooks.");
        r.hooks = off(kValueOff, "cor-vex was not found, so its hooks cannot run.");
    }

    // Step 3: native tools that pass no rewrite hook.
    std::set<std::string> covered;
    // Collects the tools that some rewrite or redirect hook sees, first from the person's own
    // hooks. Their matchers are taken as stored, while those of the added groups are split below.
    for (const char* a : {"hook rewrite-enforce", "hook rewrite", "hook redirect"}) {
        if (auto it = existing.own_hooks.find(hook_key("PreToolUse", a)); it != existing.own_hooks.end())
            covered.insert(it->second.begin(), it->second.end());
    }
    for (const auto& [event, group] : files.hooks) {
        if (event != "PreToolUse") continue;
        auto action = group_action(group);
        if (!action || (*action != "hook rewrite" && *action != "hook redirect" && *action != "hook rewrite-enforce"))
            continue;
        std::string matcher;
        if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
        if (matches_all(matcher)) covered.insert(".*");
        std::size_t start = 0;
        for (;;) {
            const std::size_t bar = matcher.find('|', start);
            // A matcher is split at each bar and trimmed: "Bash|Read" adds "Bash" and "Read". The
            // last piece has no bar after it, so it is added before the loop ends.
            covered.insert(std::string(utf8::trim(
                std::string_view(matcher).substr(start, bar == std::string::npos ? std::string::npos : bar - start))));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }
    // One matcher that covers everything leaves no tool bare. Otherwise the four native tools are
    // looked up by exact name.
    bool all = false;
    for (const auto& c : covered) all = all || matches_all(c);
    std::vector<std::string> bare;
    if (!all) {
        for (const char* tool : {"Bash", "Read", "Grep", "Glob"})
            if (!covered.contains(tool)) bare.emplace_back(tool);
    }
    // Only a part that is on is lowered to partly, so an off part keeps its own reason.
    if (r.hooks.on && !bare.empty())
        r.hooks = off(kValuePartly, "Native " + join(bare, ", ") +
                                        " pass no Corvex hook in this session: your Claude settings leave them out and "
                                        "cor-vex was not found to add them. Install Corvex, then restart the session.");

    // Step 4: the mode.
    const bool server = r.mcp.on;
    // Grep and Glob may be denied only when the MCP server offers search in their place. So
    // without a server both Unset and Replace end as Hybrid, and Replace also says why. With a
    // server Unset becomes Replace.
    if (mode == Mode::Hybrid || (mode == Mode::Unset && !server)) {
        r.mode = Mode::Hybrid;
        r.mode_why = "Corvex's tools and hooks next to the native ones.";
    } else if (mode == Mode::Replace && !server) {
        r.mode = Mode::Hybrid;
        r.mode_why = "Replace needs the cor-vex MCP server, which this session does not have; native tools stay.";
    } else if (mode == Mode::Replace) {
        r.mode = Mode::Replace;
        files.deny_search = true;
        r.mode_why = "Native Grep and Glob are denied in this session's settings, so search goes through Corvex (Read "
                     "stays for edits). If the cor-vex server does not start, restart the session.";
    } else {
        r.mode = Mode::Replace;
        files.deny_search = true;
        r.mode_why = "Replace is the default with Corvex: native Grep and Glob are denied in this session's settings, "
                     "so search goes through Corvex (Read stays for edits). Choose Hybrid per project (project menu "
                     "\u203a Corvex). If the cor-vex server does not start, restart the session.";
    }

    // Step 5: drift of the hook set.
    const std::string built = fixture_version();
    // Any difference counts, whether the installed version is newer or older. An unknown installed
    // version reports no drift.
    if (caps.version && *caps.version != built)
        r.drift = "Corvex " + *caps.version + " is installed; the app's hook set was made with " + built +
                  ". The next app update brings the set for " + *caps.version + ".";
    return {std::move(plan), std::move(files)};
}

// Adds to the person's settings and removes nothing. A member of an unexpected type is left as it
// is and that addition is skipped, so the result may hold less than `files` asks for.
Json merge_settings(Json settings, const Files& files) {
    if (!settings.is_object()) return settings;
    if (!files.hooks.empty()) {
        if (!settings.contains("hooks")) settings["hooks"] = Json::object();
        Json& hooks = settings["hooks"];
        if (hooks.is_object()) {
            for (const auto& [event, group] : files.hooks) {
                if (!hooks.contains(event)) hooks[event] = Json::array();
                Json& list = hooks[event];
                // Groups are appended without a check for duplicates; plan_claude has already left
                // out what the person's own hooks cover.
                if (list.is_array()) list.push_back(group);
            }
        }
    }
    std::vector<std::string> allow;
    if (files.allow_tools) {
        for (auto t : kAllowedTools) allow.push_back("mcp__cor-vex__" + std::string(t));
        // The bare server name allows every tool of the server, beyond the names listed above. It
        // counts only together with allow_tools.
        if (files.allow_server) allow.emplace_back("mcp__cor-vex");
    }
    std::vector<std::string> deny;
    if (files.deny_search) deny = {"Grep", "Glob"};
    // Returning here avoids adding an empty "permissions" object.
    if (allow.empty() && deny.empty()) return settings;
    if (!settings.contains("permissions")) settings["permissions"] = Json::object();
    Json& permissions = settings["permissions"];
    if (!permissions.is_object()) return settings;
    for (auto [key, names] : {std::pair{"allow", &allow}, std::pair{"deny", &deny}}) {
        if (names->empty()) continue;
        Json* list = member_array(permissions, key);
        if (!list) continue;
        // Compares whole strings, so a name the person already listed is not repeated. Entries
        // that are not strings are passed over and kept.
        for (const auto& n : *names) {
            bool present = false;
            for (const auto& e : *list) present = present || (e.is_string() && e.get_ref<const std::string&>() == n);
            if (!present) list->push_back(n);
        }
    }
    return settings;
}

// Starts from the fixture's entry, or from an empty object when there is none, and always replaces
// "command" with the given one. autoApprove is cut down to kAllowedTools, so other names in the
// fixture are not approved; a missing autoApprove stays missing.
Json mcp_config(const std::string& command) {
    Json entry = Json::object();
    if (auto s = fixture().find("mcp_server"); s != fixture().end() && s->is_object()) entry = *s;
    entry["command"] = command;
    if (auto a = entry.find("autoApprove"); a != entry.end() && a->is_array()) {
        Json kept = Json::array();
        for (const auto& t : *a)
            if (t.is_string() &&
                std::find(kAllowedTools.begin(), kAllowedTools.end(), t.get_ref<const std::string&>()) !=
                    kAllowedTools.end())
                kept.push_back(t);
        *a = std::move(kept);
    }
    Json servers = Json::object();
    servers["cor-vex"] = std::move(entry);
    Json doc = Json::object();
    doc["mcpServers"] = std::move(servers);
    return doc;
}

// Must run after plan_claude and before the merge and the fingerprint, so that the group reaches
// both the file and its name. Without a companion nothing changes. Trimming removes the leading
// space when the reason was empty.
void add_rights_hook(Files& files, Report& report, const std::optional<std::string>& companion) {
    if (!companion) return;
    files.hooks.push_back(hook_group(shell_word(*companion)));
    report.hooks.why = std::string(utf8::trim(report.hooks.why + " The role's rights: PreToolUse " +
                                              std::string(kHookMatcher) + " (rights)."));
}

// Hashes what the plan adds, with a fixed key and in a fixed order, so equal input gives the same
// file name in every run. Changing the order or a separator changes the names.
std::uint64_t settings_fingerprint(const Files& files, bool orchestrator, const std::optional<std::string>& helper) {
    Json pairs = Json::array();
    for (const auto& [event, group] : files.hooks) pairs.push_back(Json::array({event, group}));
    siphash::Hasher13 h(0, 0);
    // With the replace handler invalid UTF-8 is substituted; the default handler would throw. The
    // 0xff written next cannot occur in UTF-8 and so marks the end of the text.
    h.write(pairs.dump(-1, ' ', false, Json::error_handler_t::replace));
    h.write("\xff");
    const char flags[4] = {static_cast<char>(files.allow_tools), static_cast<char>(files.allow_server),
                           static_cast<char>(files.deny_search), static_cast<char>(orchestrator)};
    h.write(std::string_view(flags, 4));
    // Eight bytes tell whether a helper follows, so no helper and an empty helper hash
    // differently.
    char count[8] = {static_cast<char>(helper ? 1 : 0), 0, 0, 0, 0, 0, 0, 0};
    h.write(std::string_view(count, 8));
    if (helper) {
        h.write(*helper);
        h.write("\xff");
    }
    return h.finish();
}

// Both writes can fail without stopping the session: the plan then falls back to the base settings
// or to no MCP config, and the report says so.
ClaudePlan claude(const ClaudeRequest& q) {
    const auto executable = binary();
    const Caps caps = cached_caps();
    const fs::path claude_dir = hooks::claude_config_dir();
    const Existing mine = existing(claude_dir, claude_json_path(), fs::path(q.folder));
    const auto login = shellenv::login_env_ready();
    // The address in Claude's settings goes before the one from the login environment, which is
    // read only when it is ready and the settings have none.
    std::optional<std::string> base = mine.own_base_url;
    std::optional<std::string> custom;
    if (login) {
        if (!base) {
            if (auto it = login->find("ANTHROPIC_BASE_URL"); it != login->end()) {
                const std::string_view t = utf8::trim(it->second);
                if (!t.empty()) base = std::string(t);
            }
        }
        if (auto it = login->find("ANTHROPIC_CUSTOM_HEADERS"); it != login->end()) custom = it->second;
    }
    const std::string header = caps.session_header.value_or("x-corvex-session-id");
    const ProxyDecision proxy = proxy_plan(base, custom, header, q.session, q.access, q.proxy_port);
    // An orchestrator without an explicit choice keeps the native search tools; an explicit mode
    // still stands.
    const Mode mode = q.orchestrator && q.mode == Mode::Unset ? Mode::Hybrid : q.mode;
    auto [plan, files] = plan_claude(executable, mine, q.session, mode, caps, proxy);
    Report& r = plan.report;

    std::optional<std::string> companion;
    // Stays empty for a path that is not valid UTF-8, and then no rights hook is added.
    if (executable && utf8::valid(executable->string())) companion = executable->string();
    if (q.rights && !q.orchestrator) add_rights_hook(files, r, companion);
    if (q.orchestrator)
        for (auto& pair : queen::bus_env()) plan.env.push_back(std::move(pair));
    // The root pins the session's project in its environment and, further down, in the MCP entry.
    // Without one the session still starts, and the report explains the limit only if there is a
    // server to limit.
    const auto root = root_of(q.folder);
    if (root) {
        plan.env.emplace_back("COR_VEX_PROJECT_ROOT", *root);
    } else if (r.mcp.on) {
        if (!r.mcp.why.empty()) r.mcp.why += ' ';
        r.mcp.why += "No project pinned: this folder is too broad for tasks and the agent bus. Start the session in a "
                     "project folder.";
    }

    // Settings that cannot be read count as an empty object, so the plan's additions are still
    // written.
    Json base_doc = read_json(q.base_settings).value_or(Json::object());
    if (files.allow_tools) {
        // A permission mode in the request wins over defaultMode in the base settings.
        std::optional<std::string> mode_text = q.permission_mode;
        if (!mode_text) {
            if (auto p = base_doc.find("permissions");
                base_doc.is_object() && p != base_doc.end() && p->is_object()) {
                if (auto d = p->find("defaultMode"); d != p->end() && d->is_string()) mode_text = d->get<std::string>();
            }
        }
        // Under these modes the whole server is allowed, shell tools included.
        files.allow_server = mode_text && (*mode_text == "acceptEdits" || *mode_text == "auto");
    }
    std::optional<std::string> helper;
    if (q.access && q.access->provider == "Corvex balance") helper = q.helper_command;

    // One buffer serves both file names; the digits are copied into a string before it is used
    // again.
    char hex[17];
    std::string stem = q.base_settings.stem().string();
    if (stem.empty() || !utf8::valid(stem)) stem = "claude-hooks";
    const fs::path folder = q.base_settings.parent_path();
    Json doc = merge_settings(std::move(base_doc), files);
    if (helper && doc.is_object()) doc["apiKeyHelper"] = *helper;
    // With base settings "base.json" in Replace mode the name is "base-cv-replace-" plus 16 hex
    // digits and ".json". The file lies next to the base settings and leaves them unchanged.
    const fs::path target = folder / (stem + "-cv-" + (r.mode == Mode::Replace ? "replace" : "hybrid") + "-" +
                                      std::string(siphash::hex16(settings_fingerprint(files, q.orchestrator, helper), hex)) +
                                      ".json");
    // The plan points to the base settings until the new file is written. rights_hook and
    // api_key_helper are set only after that, so they never claim something that is not in the
    // file in use.
    plan.settings = q.base_settings;
    if (auto written = write_private(target, doc); written) {
        plan.settings = target;
        plan.api_key_helper = helper.has_value();
        if (q.rights && !q.orchestrator) {
            for (const auto& [event, group] : files.hooks)
                plan.rights_hook = plan.rights_hook || group_action(group) == std::optional<std::string>("hook rights");
        }
    } else {
        const std::string why = "The app could not write the session's settings: " + written.error().message;
        // The governor variable belongs to hooks that are now not in place, so it is removed from
        // both lists.
        if (files.governor_var) {
            auto drop = [&](EnvList& list) {
                std::erase_if(list, [&](const auto& p) { return p.first == *files.governor_var; });
            };
            drop(plan.session_env);
            drop(plan.env);
        }
        // The failure is told where it matters: on the hooks part when groups were to be added,
        // else on the governor.
        if (files.hooks.empty()) {
            r.governor = off(kValueOff, why);
        } else {
            r.hooks = off(kValueOff, why);
            r.governor = off(kValueOff, "Runs in Corvex's hooks.");
        }
    }

    if (files.mcp_server) {
        Json mcp = mcp_config(*files.mcp_server);
        fs::path name = folder / "corvex-mcp.json";
        // With a root the entry carries it in its environment, so the file differs per project and
        // its name holds a hash of the root. Without one all sessions in this folder share
        // "corvex-mcp.json".
        if (root) {
            Json& entry = mcp["mcpServers"]["cor-vex"];
            if (!entry.contains("env") || !entry["env"].is_object()) entry["env"] = Json::object();
            entry["env"]["COR_VEX_PROJECT_ROOT"] = *root;
            entry["env"]["CLAUDE_PROJECT_DIR"] = *root;
            name = folder / (stem + "-cv-mcp-" + std::string(siphash::hex16(siphash::hash13(0, 0, *root + "\xff"), hex)) +
                             ".json");
        }
        if (auto written = write_private(name, mcp); written) {
            plan.mcp_config = name;
        } else {
            // mcp_config stays empty, and the part that plan_claude had set to on is corrected.
            r.mcp = off(kValueOff, "The app could not write the MCP config: " + written.error().message);
        }
    }
    return plan;
}

}  // namespace corvex::attach
