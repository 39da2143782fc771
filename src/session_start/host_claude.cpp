/*
 * Prepares a Claude Code session for a host: rewritten settings, rights file, MCP files, and the
 * start and resume lines. Files of this computer are read and changed here, then collected as name
 * and text, while the lines name them by their later host path. Role and rights come first, then
 * the attachment plan and the proxy decision, and the arguments and lines last, since each builds
 * on the earlier results. Small scripts run on the host for the rights facts and the repository
 * probe, but uploading and starting are left to the caller. Most failures end the start with a
 * sentence; a failed repository probe does not.
 */
#include "session_start/host_claude.hpp"

#include "orchestrator/launch.hpp"
#include "orchestrator/queen_agent.hpp"
#include "workspace/conversations.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "attach/caps.hpp"
#include "attach/existing.hpp"
#include "attach/hook_check.hpp"
#include "attach/registers.hpp"
#include "attach/remote.hpp"
#include "attach/session.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "decisions/rules.hpp"
#include "remote/legacy.hpp"
#include "remote/master.hpp"
#include "remote/probe.hpp"
#include "remote/registry.hpp"
#include "remote/runner.hpp"
#include "rights/host_facts.hpp"
#include "rights/rights_file.hpp"
#include "rights/session_env.hpp"
#include "roles/catalogue.hpp"
#include "roles/launch.hpp"
#include "session_start/claude_start.hpp"
#include "session_start/remote_settings.hpp"
#include "session_start/spawn_args.hpp"
#include "terminals/launch.hpp"

namespace corvex::session_start {
namespace {

using namespace std::chrono_literals;

// Begins with a blank because it is appended to a finished sentence.
constexpr const char* kHcNotStarted = " The session was not started.";

// A file of this computer the host session gets a rewrite of; a missing
// one is an error too.
std::expected<std::string, std::string> hc_read(const std::filesystem::path& path) {
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // there is no such file. The size is capped, and a symbolic link is followed to its target.
    auto read = state_file::read_bytes(path, state_file::kDefaultMaxBytes, state_file::Links::Follow);
    if (!read) return std::unexpected(read.error().message);
    if (!*read) return std::unexpected(path.string() + " does not exist.");
    return std::move(**read);
}

// The Orchestrator's folder on the host: the earlier versions' name when the
// host's probe of the last day found it, else today's.
std::string hc_orch_folder(const std::string& host) {
    if (auto probe = remote::cached(host, std::chrono::hours(24)); probe && probe->orch &&
                                                                   *probe->orch == remote::kLegacyOrchFolder)
        return std::string(remote::kLegacyOrchFolder);
    return std::string(remote::kOrchFolder);
}

std::string hc_pretty(const Json& doc) { return doc.dump(2); }

}  // namespace

std::pair<std::string, std::string> host_claude_lines(const HostClaudeLine& l) {
    // The rights prefix must stay in front: it may hold whole commands ending in "; ", followed by
    // variable assignments that belong to the `claude` command itself.
    const std::string head = l.rights_prefix + l.inline_env;
    ClaudeLine line{.headless = false,
                    .resume = l.resume,
                    .claude_session = l.claude_session,
                    .settings = l.settings,
                    .mcp_configs = l.mcp,
                    .args_text = l.args_text,
                    .prompt = l.resume ? std::nullopt : l.prompt};
    const std::string start = head + claude_line(line, platform::Syntax::Posix) + "; exec bash -l";
    // The same parts are reused, so the start line must be built before this change. With `resume`
    // false and the prompt "fix it", the start line has "--session-id" and the quoted prompt, the
    // second line "--resume" and no prompt. With `resume` true both lines are equal.
    line.resume = true;
    line.prompt = std::nullopt;
    const std::string resume = head + claude_line(line, platform::Syntax::Posix) + "; exec bash -l";
    return {start, resume};
}

bool holds_rights_hook(const Json& settings) {
    if (!settings.is_object()) return false;
    auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return false;
    auto pre = hooks->find("PreToolUse");
    if (pre == hooks->end() || !pre->is_array()) return false;
    // One matching group is enough. A missing key or a value of the wrong type on the way here
    // answers false, which makes `host_claude` refuse a role with rights.
    for (const auto& group : *pre)
        if (attach::group_action(group) == std::optional<std::string>("hook rights")) return true;
    return false;
}

// `a.host` and `a.claude_session_id` must be set, as both are dereferenced without a check;
// `spawn_remote` tests the id before it calls this.
std::expected<HostClaude, std::string> host_claude(const SpawnArgs& a, const app::AppState& app,
                                                   const remote::RemoteSetup& found) {
    const std::string host = *a.host;
    // Uploads carry bare names, and the lines refer to them under this folder, so it has to match
    // the place the upload writes to.
    const std::string files = found.home + "/.local/share/cloud-remote";
    const std::string run = run_folder(found.home);
    // The folder the pre-check reported, not `a.cwd`: the session may have been given a worktree
    // of its own.
    const std::string folder = found.cwd;

    std::optional<roles::Role> role;
    // The id used from here on comes from the role that was found, so one the catalogue does not
    // know counts as no role. The Orchestrator has no role here.
    if (a.role && !a.role->empty() && !a.queen) role = roles::find(app.data_dir, *a.role);
    // Models from Corvex never reach a host: `start_on_host` refused those
    // starts before any host step.
    const std::optional<std::string> role_id = role ? std::optional<std::string>(role->id) : std::nullopt;
    const auto rights_role = roles::rights_role(app, false, role_id);

    // The hook settings as the host needs them: the curl files of the run
    // folder instead of this computer's, and the host's language servers off.
    auto base_text = hc_read(a.queen ? app.queen_hooks : app.claude_hooks);
    if (!base_text) return std::unexpected(base_text.error());
    const std::string orch = hc_orch_folder(host);
    auto rewritten = settings_for_remote(*base_text, app.hook_port, app.hook_token, app.data_dir.string(), run, orch);
    if (!rewritten) return std::unexpected(rewritten.error());
    // With `false` a parse error gives a discarded value instead of an exception, so it can be
    // answered as a sentence.
    Json settings = Json::parse(*rewritten, nullptr, false);
    if (settings.is_discarded()) return std::unexpected(std::string("the app's hook settings are not JSON"));
    lsp_off_remote(settings, found.lsp);

    HostClaude out;
    std::string rights_prefix;
    if (rights_role) {
        const std::string missing = attach::missing_hook("on " + host);
        // Without the companion's program on the host nothing there could run the rights hook, so
        // the start ends before the script is sent.
        if (!found.bin) return std::unexpected(missing);
        auto ran = remote::run(host, rights::remote_script(*found.bin, folder, a.task), 15s);
        if (!ran) return std::unexpected(ran.error());
        auto [hook_ok, facts] = rights::remote_facts(ran->out, folder, a.task, files, a.id, *a.claude_session_id);
        if (!hook_ok) return std::unexpected(missing);
        auto doc = rights::record(*rights_role, facts);
        if (!doc) return std::unexpected(std::string("This role has no rights profile."));
        // The session id in the name keeps the rights files of several sessions apart in the
        // shared folder.
        const std::string name = "rights-" + a.id + ".json";
        const std::string path = files + "/" + name;
        if (auto refused = rights::outside_scope(*doc, path)) return std::unexpected(*refused);
        out.uploads.emplace_back(name, hc_pretty(*doc));

        // This is part of both lines, so it runs again on a resume; "-p" lets it succeed when the
        // folders already exist.
        rights_prefix = "mkdir -p -m 700 " + remote::sq(facts.sandbox) + " " + remote::sq(facts.review) + "; ";
        // The build folder's variables come from the build line, and only
        // once its checks passed.
        const auto env = rights::folder_env(*rights_role, facts.sandbox, facts.review, std::nullopt, {});
        if (!env.empty() && facts.build) {
            if (auto line = rights::remote_build_line(*facts.build, folder, facts.sccache,
                                                      roles::load(app.data_dir).share_builds))
                rights_prefix += *line;  // ends with "; " itself
        }
        // A blank and no semicolon follows each assignment, so the variables reach `claude` alone.
        // The prefix then reads like "mkdir ...; COR_VEX_RIGHTS_FILE='...' NAME='value' ", and the
        // shell left open afterwards does not get them from here.
        rights_prefix += "COR_VEX_RIGHTS_FILE=" + remote::sq(path) + " ";
        for (const auto& [k, v] : env) rights_prefix += k + "=" + remote::sq(v) + " ";
    }

    attach::RemoteClaudeFacts facts;
    if (found.bin) facts.executable = std::filesystem::path(*found.bin);
    facts.existing = attach::existing_remote(found.user, found.proj, found.local, found.state, found.mcp, folder);
    facts.caps = attach::caps_of_output(found.caps);
    facts.session = a.id;
    facts.mode = attach::parse_mode(a.corvex_mode);
    facts.host = host;
    facts.orchestrator = a.queen;
    // Port 0 only fills the field when no port was found; `verified` tells the two cases apart.
    facts.proxy = attach::HostProxyCheck{.why = found.proxy_why,
                                         .verified = found.proxy_port.has_value(),
                                         .port = found.proxy_port.value_or(0),
                                         .retry = found.proxy_retry};
    facts.role = role_id.value_or("");
    facts.rights = rights_role.has_value();
    attach::RemoteClaude plan = attach::claude_remote(std::move(settings), facts);
    // Tested on the plan's result and not on its input, because the plan decides which settings
    // the session really reads.
    if (rights_role && !holds_rights_hook(plan.settings))
        return std::unexpected("The session's settings on " + host +
                               " do not hold Corvex's rights hook, so this role's rights cannot be enforced." +
                               kHcNotStarted);

    std::string note = plan.report.proxy.why;
    constexpr std::string_view kDirect = " Claude goes to its provider directly with its own sign-in.";
    // The gate is given only the cause. A note "Reason. Claude goes to its provider directly with
    // its own sign-in." becomes "Reason.", as the rest would be untrue when this host's setting is
    // to refuse.
    if (note.ends_with(kDirect)) note.resize(note.size() - kDirect.size());
    const bool refuse = remote::no_proxy(app.data_dir, host) == remote::NoProxy::Refuse;
    auto gate = remote::proxy_gate(found.proxy_port.has_value(), refuse, note, host);
    // Recorded before the gate's answer is acted on, so the report is kept for a refused start
    // too.
    attach::record(a.id, plan.report);
    if (gate) return std::unexpected(*gate);

    const attach::SpawnPrep prep = attach::prepare_spawn(std::nullopt, role_id, a.queen);
    // Two environments are kept apart: `line_env` is written into the start and resume lines,
    // `session_env` goes to the tmux session.
    std::vector<terminals::launch::EnvPair> line_env = plan.env;
    terminals::launch::merge_env(line_env, prep.env);
    out.session_env = plan.session_env;

    // The final settings are checked once more: nothing the plan added may
    // name this computer's channel or its files.
    auto final_text = settings_for_remote(hc_pretty(plan.settings), app.hook_port, app.hook_token,
                                          app.data_dir.string(), run, orch);
    if (!final_text) return std::unexpected(final_text.error());
    const std::string settings_name = "settings-" + a.id + ".json";
    out.uploads.emplace_back(settings_name, *final_text);

    std::vector<std::string> mcp_paths;
    if (plan.mcp) {
        out.uploads.emplace_back("corvex-mcp.json", hc_pretty(*plan.mcp));
        mcp_paths.push_back(files + "/corvex-mcp.json");
    }

    roles::Repo repo;
    if (role) {
        // The probe only informs the role's arguments. When it fails or exceeds 8 seconds, `repo`
        // stays at its default and the start goes on.
        if (auto probe = remote::run(host, roles::Repo::probe_script(folder), 8s); probe && probe->ok)
            repo = roles::Repo::from_probe(probe->out);
    }
    const std::optional<std::string> permission = roles::start_permission(role, a.permission);
    std::vector<std::string> local_mcp;
    const std::optional<std::string> team_rules = a.queen ? std::nullopt : start_team_rules(folder);
    roles::LaunchRequest request = claude_request(a, role_id, permission, platform::Syntax::Posix, std::move(repo),
                                                  team_rules, false, !a.queen && plan.mcp.has_value());
    if (a.queen) {
        // The Orchestrator's model is passed to `queen::claude_args_model` below, so the general
        // role arguments must not carry one as well.
        request.model = std::nullopt;
        request.effort = std::nullopt;
    }
    std::string args_text = roles::role_args(app, request, local_mcp);
    // `strict` is worked out before the conversation's own file joins the list, so it is true only
    // when the plan or the role arguments brought another MCP file.
    if (a.queen) {
        // The conversation's own file, carried to "/mcp/" by the run folder's bridge.
        const bool strict = !mcp_paths.empty() || !local_mcp.empty();
        auto own = conversations::session_mcp_config(app.queen_mcp, a.id);
        if (own) {
            local_mcp.push_back(own->string());
        } else {
            // Not fatal: the session falls back to the app's common Orchestrator file.
            std::fprintf(stderr, "queen conversation config: %s\n", own.error().message.c_str());
            local_mcp.push_back(app.queen_mcp.string());
        }
        queen_agent::register_claude(a.id, a.queen_ask);
        auto extra = queen::claude_args_model(a.queen_ask, platform::Syntax::Posix, a.model, false, false, strict);
        if (!extra) return std::unexpected(extra.error().message);
        args_text += *extra;
    }
    // These are still paths on this computer. Each file is read, rewritten for the host and queued
    // under its index, so two files of session "abc" become "cloud-mcp-abc-0.json" and
    // "cloud-mcp-abc-1.json". One that cannot be converted ends the start.
    for (std::size_t n = 0; n < local_mcp.size(); ++n) {
        auto text = hc_read(local_mcp[n]);
        if (!text) return std::unexpected(local_mcp[n] + ": " + text.error());
        auto host_text = mcp_for_remote(*text, app.hook_port, run);
        if (!host_text) return std::unexpected(host_text.error());
        const std::string name = "cloud-mcp-" + a.id + "-" + std::to_string(n) + ".json";
        out.uploads.emplace_back(name, *host_text);
        mcp_paths.push_back(files + "/" + name);
    }

    std::optional<std::string> prompt;
    // A resumed conversation gets no new prompt, and one of blanks alone counts as none. Otherwise
    // the text is trimmed before the team's rules are joined to it.
    if (a.prompt && !a.resume) {
        std::string trimmed(utf8::trim(*a.prompt));
        if (!trimmed.empty()) prompt = decisions::before_task(team_rules, std::move(trimmed));
    }
    // Both lines come from the same parts. `reconnect_hook` runs the resume line when the host no
    // longer has the session's run, so the uploaded files must suit both.
    auto [start, resume] = host_claude_lines({.rights_prefix = rights_prefix,
                                              .inline_env = remote::inline_line(line_env),
                                              .claude_session = *a.claude_session_id,
                                              .settings = files + "/" + settings_name,
                                              .mcp = mcp_paths,
                                              .args_text = args_text,
                                              .prompt = prompt,
                                              .resume = a.resume});
    out.start_line = std::move(start);
    out.resume_line = std::move(resume);
    return out;
}

}  // namespace corvex::session_start
