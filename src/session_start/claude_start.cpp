/*
 * Starts one Claude Code session, in a terminal or as a headless stream. start_claude settles in
 * turn how the model is paid for, which rights and folder apply, the settings and the environment,
 * and then builds the command line and launches it. The helpers before it mostly turn the spawn
 * arguments into the structures other modules take. The ticket is compared at several points, so a
 * start that is no longer current ends with an error. The state kept here is the team rules
 * lookup, which is set from outside and read at each start.
 */
#include "session_start/claude_start.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "access/commands.hpp"
#include "access/session_env.hpp"
#include "agents/blocking.hpp"
#include "agents/drivers.hpp"
#include "agents/neighbours.hpp"
#include "agents/session_ids.hpp"
#include "app_state/app_state.hpp"
#include "attach/binary.hpp"
#include "attach/caps.hpp"
#include "attach/hook_check.hpp"
#include "attach/plan.hpp"
#include "attach/registers.hpp"
#include "attach/session.hpp"
#include "attach/trust.hpp"
#include "base/slot.hpp"
#include "base/utf8.hpp"
#include "claude/stream.hpp"
#include "decisions/rules.hpp"
#include "gateway_state/decision.hpp"
#include "gateway_state/gateway_state.hpp"
#include "gateway_state/helper.hpp"
#include "orchestrator/launch.hpp"
#include "orchestrator/queen_agent.hpp"
#include "platform/nofollow.hpp"
#include "pty/pty.hpp"
#include "rights/holder.hpp"
#include "rights/rights_file.hpp"
#include "rights/session_env.hpp"
#include "rights/worktrees.hpp"
#include "roles/catalogue.hpp"
#include "roles/launch.hpp"
#include "session_start/spawn_args.hpp"
#include "terminals/launch.hpp"
#include "workspace/conversations.hpp"

namespace corvex::session_start {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelled = "start cancelled";
constexpr const char* kNoRightsHook =
    "The session's settings with Corvex's rights hook could not be written, so the session was not started.";

// The value is copied at once, because the pointer getenv gives may not survive a later change of
// the environment. An unset LANG gives nothing, an empty one an empty string.
std::optional<std::string> claude_lang() {
    if (const char* l = std::getenv("LANG")) return std::string(l);
    return std::nullopt;
}

// The Orchestrator's own MCP file and arguments, after the role's.
Result<std::string> queen_args(const SpawnArgs& a, const app::AppState& state, platform::Syntax syntax, bool served,
                               std::string args_text, std::vector<std::string>& mcp_configs) {
    // Must be taken before the pushes below: it tells whether the caller's list already held an
    // MCP file, and afterwards the list is never empty.
    const bool strict = !mcp_configs.empty();
    auto own = conversations::session_mcp_config(state.queen_mcp, a.id);
    // Failing to make the conversation's own file does not stop the start. The application's
    // general file takes its place, so exactly one file is added either way.
    if (own) {
        mcp_configs.push_back(own->string());
    } else {
        std::fprintf(stderr, "queen conversation config: %s\n", own.error().message.c_str());
        mcp_configs.push_back(state.queen_mcp.string());
    }
    queen_agent::register_claude(a.id, a.queen_ask);
    TRY(std::string extra,
        queen::claude_args_model(a.queen_ask, syntax, a.model, a.orchestrator_on_corvex(), served, strict));
    return args_text + extra;
}

}  // namespace

namespace {

// Empty: no team, so no rules.
Slot<agents::TeamRules> g_team_rules{"session_start/team_rules", agents::TeamRules{}};

}  // namespace

void set_team_rules(agents::TeamRules lookup) {
    if (lookup) g_team_rules.fill(std::move(lookup));
    else g_team_rules.reset();
}

agents::TeamRules team_rules_lookup() { return g_team_rules.get(); }

std::optional<std::string> start_team_rules(const std::string& folder) {
    agents::TeamRules ask = team_rules_lookup();
    if (!ask) return std::nullopt;
    // The job holds its own copies of the lookup and the folder, so it depends on nothing in this
    // stack frame. A failed run gives the same answer as a team without rules.
    auto rules = agents::blocking::run<std::optional<std::string>>(
        [ask, folder]() -> Result<std::optional<std::string>> { return ask(folder); });
    return rules ? std::move(*rules) : std::nullopt;
}

models_catalog::SessionFacts claude_facts(const SpawnArgs& a, const std::optional<roles::Role>& role,
                                          const std::string& folder) {
    // A role stops the balance only when its source is Own. With a.balance true, a role without a
    // source still gives true, and a role with source Own gives false.
    models_catalog::SessionFacts facts{.wants_balance = a.balance && (!role || role->source != roles::ModelSource::Own),
                                       .product_models = a.orchestrator_on_corvex(),
                                       .model = a.model,
                                       .role = std::nullopt,
                                       .folder = folder};
    if (role) {
        std::optional<bool> cloud;
        // Three outcomes: a role without a source leaves `cloud` empty, Corvex gives true, another
        // source gives false.
        if (role->source) cloud = *role->source == roles::ModelSource::Corvex;
        facts.role = models_catalog::RoleFacts{.cloud = cloud, .model = role->model};
    }
    return facts;
}

namespace {

// Model access's overrides and the model gateway's key helper and balance
// rule, which the gateway decision below weighs.
models_catalog::GatewayLink gateway_link() {
    // Nothing is asked here; each member is a callback for gateway_decision to use. for_session
    // learns whether a helper command exists, not what it is.
    return models_catalog::GatewayLink{
        .claude_overrides = [](const fs::path& folder) { return access::claude_overrides(folder); },
        .helper_command = [] { return gateway_state::helper_command(); },
        .for_session = [](bool wanted, bool listed, const std::vector<std::string>& overrides,
                          const std::optional<std::string>& helper) {
            return gateway_state::to_decision(gateway_state::for_session(wanted, listed, overrides, helper.has_value()));
        }};
}

}  // namespace

std::optional<attach::Access> attach_access(const std::optional<access::SessionAccess>& found) {
    if (!found) return std::nullopt;
    return attach::Access{.provider = found->provider, .via_proxy = found->via_proxy, .notes = found->notes};
}

// Permission and balance come as parameters although `a` has fields for both, because the caller
// may have changed them by then: a headless session has no permission mode, and a session that
// fell back to the person's own access is no longer paid by the balance.
roles::LaunchRequest claude_request(const SpawnArgs& a, const std::optional<std::string>& role,
                                   const std::optional<std::string>& permission, platform::Syntax syntax,
                                   roles::Repo repo, std::optional<std::string> team_rules, bool balance,
                                   bool worker_prompt) {
    return roles::LaunchRequest{.session = a.id,
                                .role = role,
                                .model = a.model,
                                .effort = a.effort,
                                .permission = permission,
                                .lead = a.spawned_by,
                                .build_host = std::nullopt,
                                .syntax = syntax,
                                .worker_prompt = worker_prompt,
                                .balance = balance,
                                .facts = {.repo = std::move(repo), .solo = a.solo},
                                .team_decisions = std::move(team_rules),
                                .task = a.task};
}

// Paths and the prompt are quoted for the shell that will read the line. The session id and
// args_text go in as they are, so the caller must have checked the id and quoted the arguments,
// and a non-empty args_text must begin with its own space.
std::string claude_line(const ClaudeLine& l, platform::Syntax syntax) {
    std::string out = "claude";
    if (l.headless)
        out += " -p --input-format stream-json --output-format stream-json --verbose --permission-prompt-tool stdio";
    out += l.resume ? " --resume " : " --session-id ";
    out += l.claude_session;
    out += " --settings ";
    out += syntax.quote(l.settings.string());
    if (!l.mcp_configs.empty()) {
        // One flag carries the whole list, in list order: two files a and b give " --mcp-config a
        // b", each quoted.
        out += " --mcp-config";
        for (const auto& f : l.mcp_configs) {
            out += ' ';
            out += syntax.quote(f);
        }
    }
    out += l.args_text;
    // The "--" ends the options, so a prompt that begins with a dash is read as text, and one that
    // follows the MCP files directly is not taken for another file.
    if (l.prompt) {
        out += " -- ";
        out += syntax.quote(*l.prompt);
    }
    return out;
}

// The steps depend on each other's results. The payment decision gives the model's variables, the
// rights may move the session to another folder, and the final folder feeds the trust mark, rights
// file, settings, team rules and launch. Moving a step up can make it work on the wrong folder.
Result<std::uint32_t> start_claude(const SpawnArgs& a, const SpawnPlace& place, std::uint64_t ticket,
                                   const std::string& line_shell) {
    if (!place.state) return fail("Claude Code sessions cannot be started without the application's state.");
    const app::AppState& state = *place.state;
    auto n = agents::neighbours();
    // The proxy port and both later session_env_at calls use this one link, so the port and the
    // environment come from the same source.
    const auto model_access = place.access ? place.access : access::agents_link();

    attach::prepare();
    // A start that is no longer current stops here, before a proxy port is asked for. The same
    // test comes back after the model decision, after the hook check and around the launch.
    if (!attach::ticket_current(a.id, ticket)) return fail(kCancelled);
    const auto proxy_port = model_access->ensure_proxy_port();

    // The Orchestrator has no role: its brief, model and tools are its own.
    std::optional<roles::Role> found;
    // `found` stays empty for an absent or empty role name and for the Orchestrator. Later steps
    // take the role's id from `found`, not from a.role.
    if (a.role && !a.role->empty() && !a.queen) found = roles::find(state.data_dir, *a.role);

    // Both session_env_at calls get this level, so the environment of a later fallback is made on
    // the same terms as the first.
    const int level = a.person ? 0 : 1;
    // The balance or the person's own access; keys travel under hidden names:
    // only Claude Code's own command sees the real variables, and the shell
    // left after it never holds a key.
    models_catalog::SessionFacts facts = claude_facts(a, found, a.cwd);
    // Replaces the wish claude_facts worked out, which for the Orchestrator was judged without a
    // role.
    if (a.queen) facts.wants_balance = queen::wants_gateway(a.balance, a.orchestrator_on_corvex(), a.model);
    auto [decision, catalogue] = models_catalog::gateway_decision(facts, gateway_link());
    bool paid_by_balance = false;
    access::PtyEnv model_env;
    // One of the two branches fills model_env: the balance takes the variables from the decision
    // itself, the other asks the person's own access for them.
    if (decision.kind == models_catalog::Decision::Kind::Balance) {
        access::record_balance(a.id);
        paid_by_balance = true;
        model_env = access::pty_env(decision.env);
    } else {
        auto off = gateway_state::off_gateway(
            gateway_state::from_decision(decision),
            gateway_state::OffContext{
                .orchestrator = a.queen,
                .orchestrator_on_corvex = a.orchestrator_on_corvex(),
                .role = found,
                .catalogue = catalogue,
                .lists = [n](const Json& c, const std::string& m) { return n.models->lists(c, m); },
                .orchestrator_refusal = [](const std::optional<std::string>& why) { return queen::refusal_text(why); }});
        // Two layers are unpacked here. An error ends the start; a success may hold a text, which
        // is shown in the session before the start goes on, or nothing.
        if (!off) return fail(off.error());
        if (*off) pty::emit_text(place.host, a.id, **off);
        model_env = access::pty_env(model_access->session_env_at("claude", a.id, level, proxy_port));
    }
    if (!attach::ticket_current(a.id, ticket)) return fail(kCancelled);

    const std::optional<std::string> role_id = found ? std::optional<std::string>(found->id) : std::nullopt;
    // This decides whether the rights steps run. Without a rights role the session keeps its
    // folder, gets no rights file and does not need the hook.
    auto rights_role = roles::rights_role(state, false, role_id);
    std::error_code ec;
    // A role that writes its own records works in a worktree of its own instead.
    std::string cwd = a.cwd;
    if (rights_role) {
        if (!fs::is_directory(a.cwd, ec))
            return fail(a.cwd + " is not a folder here, so the role's rights have no worktree. The session was not started.");
        // The hook is checked before a worktree is asked for, so a computer without a working one
        // fails before anything is made in the repository.
        auto companion = attach::binary();
        if (!companion || !attach::local_hook_ok(*companion)) return fail(attach::missing_hook("on this computer"));
        if (!attach::ticket_current(a.id, ticket)) return fail(kCancelled);
        if (rights::needs_own_worktree(*rights_role)) {
            // An empty branch name counts as none, and the name is then derived from the task and
            // the session id.
            const std::string branch = a.branch && !a.branch->empty() ? *a.branch : rights::default_branch(a.task, a.id);
            TRY(auto grant, rights::worktree_at(std::nullopt, a.cwd, branch, rights::holder_for(std::nullopt, a.id, std::nullopt),
                                                     rights::OutsideGit::AsIs));
            // `folder` below starts from this path, so the trust mark, rights file, settings and
            // process all point at the worktree.
            cwd = grant.path;
        }
    }

    fs::path folder = cwd;
    // `fallback` remembers that the home folder replaced an empty or unusable one, and the trust
    // step is told so. With `ec` passed, a failing lookup counts as no folder instead of throwing.
    bool fallback = cwd.empty() || !fs::is_directory(folder, ec);
    if (fallback) folder = platform::home();
    if (a.queen) {
        // Every Orchestrator conversation works in its own folder.
        folder = state.queen_dir;
        // The flag was worked out from the requested folder and says nothing about the
        // Orchestrator's own, so it must be cleared before the trust step reads it.
        fallback = false;
        (void)nofollow::make_folders(folder);
    }
    // Needs the final folder, so it has to follow the worktree and Orchestrator changes above. Its
    // variables join the command's own further down.
    const attach::SpawnPrep prep = attach::prepare_spawn(folder.string(), role_id, a.queen);

    if (!a.claude_session_id) return fail("missing claude session id");
    // claude_line writes this id into the shell line without quotes, so it must pass this check
    // first.
    if (!agents::valid_session_id(*a.claude_session_id)) return fail("invalid claude session id");

    // Marking is best effort: a failure is printed and the start goes on.
    if (attach::valid_session_id(a.id) && trust::may_mark(folder.string(), a.person, fallback)) {
        if (auto marked = trust::ensure(folder.string()); !marked)
            std::fprintf(stderr, "folder trust: %s\n", marked.error().message.c_str());
    }

    std::optional<std::string> first_prompt;
    // A resumed session gets no first prompt, and one of nothing but white space counts as none,
    // so no "--" part is added to the line for it.
    if (a.prompt && !a.resume) {
        std::string trimmed(utf8::trim(*a.prompt));
        if (!trimmed.empty()) first_prompt = std::move(trimmed);
    }
    // Read after the branch above has called record_balance or session_env_at for this session.
    // The access_again step below asks the same question afresh.
    const std::optional<access::SessionAccess> session_access = access::session_access(a.id);

    std::optional<fs::path> rights_file;
    rights::EnvPairs folder_vars;
    if (rights_role) {
        // A failed write ends the start, so a role with rights does not run without its file. The
        // first part of the result is the file's path, the second is what folder_env turns into
        // variables.
        TRY(auto written, rights::local_rights_file(state.data_dir, a.id, *rights_role, folder.string(), a.task,
                                                    *a.claude_session_id));
        rights_file = written.first;
        // The agent learns its sandbox, review and build folders only from
        // these variables; without them its builds miss the shared folder.
        folder_vars = rights::folder_env(*rights_role, written.second,
                                         rights::local_sccache(roles::load(state.data_dir).share_builds, std::nullopt));
    }
    const bool headless = a.stream;
    // A headless session gives no permission mode to the settings or the launch request; its
    // command line routes permission prompts over standard input and output instead.
    const std::optional<std::string> permission =
        headless ? std::nullopt : roles::start_permission(found, a.permission);

    // The access is the one input left open, so a plan can be made again for another access while
    // folder, rights flag, port and permission stay the same.
    auto attach_plan_for = [&](const std::optional<access::SessionAccess>& access_decision) {
        return attach::claude({.base_settings = a.queen ? state.queen_hooks : state.claude_hooks,
                               .session = a.id,
                               .folder = folder.string(),
                               .mode = attach::parse_mode(a.corvex_mode),
                               .orchestrator = a.queen,
                               .access = attach_access(access_decision),
                               .proxy_port = proxy_port,
                               .rights = rights_file.has_value(),
                               .permission_mode = permission,
                               .helper_command = gateway_state::helper_command()});
    };
    auto [plan, own_env] = gateway_state::plan_claude_settings(
        session_access,
        gateway_state::PlanSteps{
            .plan = attach_plan_for,
            .own_env = [&] { return model_access->session_env_at("claude", a.id, level, proxy_port); },
            .access_again = [&] { return access::session_access(a.id); }});
    // A filled own_env means the session has to go on with the person's own access. The code below
    // either refuses that or switches everything that depended on the earlier choice.
    if (own_env) {
        const std::string note(gateway_state::kSettingsNotWritten);
        const std::string reason = gateway_state::reason_of(note);
        // An Orchestrator on Corvex's models cannot fall back to the person's
        // own subscription; any other Orchestrator has no role to refuse it.
        if (a.orchestrator_on_corvex()) return fail(queen::refusal_text(reason));
        if (!a.queen) {
            // The refusal is judged on a catalogue fetched at this point, not on the one from the
            // decision above; if none can be had, null takes its place.
            const Json fresh_catalogue = n.models->state(false).value_or(Json(nullptr));
            if (auto refused = roles::corvex_refusal(found, reason, [&](const std::string& model) {
                    return n.models->lists(fresh_catalogue, model);
                }))
                return fail(*refused);
        }
        pty::emit_text(place.host, a.id, note);
        // The flag and the environment must change together: the launch request reads the flag,
        // and replacing model_env whole keeps the earlier choice's variables out of the session.
        paid_by_balance = false;
        model_env = access::pty_env(*own_env);
    }

    // These variables are assigned for Claude Code's command itself; `env` further down is the
    // environment of the process that is launched.
    std::vector<terminals::launch::EnvPair> line_set = plan.env;
    if (rights_file) {
        // A rights file without the hook in the settings would leave the role's limits unapplied,
        // so the start ends here.
        if (!plan.rights_hook) return fail(kNoRightsHook);
        line_set.emplace_back("COR_VEX_RIGHTS_FILE", rights_file->string());
        // The pairs are moved out, so folder_vars must not be read after this loop.
        for (auto& [k, v] : folder_vars) line_set.emplace_back(std::move(k), std::move(v));
    }
    terminals::launch::merge_env(line_set, prep.env);

    std::vector<std::string> mcp_configs;
    // This file comes first in the list, and the Orchestrator's own is added last. An Orchestrator
    // with a plan file therefore reaches queen_args with a list that is not empty, which makes
    // `strict` true there.
    if (plan.mcp_config) mcp_configs.push_back(plan.mcp_config->string());
    // Asked on the blocking pool; the list's own deadline bounds the wait,
    // and a start whose rules do not come goes on without them.
    const std::optional<std::string> team_rules = a.queen ? std::nullopt : start_team_rules(folder.string());
    // The syntax comes from the shell that will read the line. The role's arguments, the
    // Orchestrator's and claude_line must all quote with it, or a quoted word could be split or
    // expanded.
    const platform::Syntax syntax = platform::Syntax::of(line_shell);
    // Sessions beside the Orchestrator learn the gateway and the bus when the gateway is attached.
    const bool beside = !a.queen && plan.mcp_config.has_value();
    roles::LaunchRequest request =
        claude_request(a, role_id, permission, syntax, roles::Repo::of(folder), team_rules, paid_by_balance, beside);
    if (a.queen) {
        // The Orchestrator's model and effort come with its own arguments below.
        request.model = std::nullopt;
        request.effort = std::nullopt;
    }
    std::string args_text = roles::role_args(state, request, mcp_configs);
    if (a.queen) {
        // The role's text is moved in and comes back with the Orchestrator's arguments behind it.
        TRY(args_text, queen_args(a, state, syntax, paid_by_balance, std::move(args_text), mcp_configs));
    }

    // Without a first prompt this step is skipped, but the launch request above already carries
    // the team's rules.
    if (first_prompt) first_prompt = decisions::before_task(team_rules, std::move(*first_prompt));
    const std::string line = claude_line({.headless = headless,
                                          .resume = a.resume,
                                          .claude_session = *a.claude_session_id,
                                          .settings = plan.settings,
                                          .mcp_configs = mcp_configs,
                                          .args_text = args_text,
                                          // A headless session gets its prompt as its first message.
                                          .prompt = headless ? std::nullopt : first_prompt},
                                         syntax);
    // `moved` holds names alone, while the values travel in `env` below. Both must come from the
    // same model_env, which is why they are read after the fallback has had its chance to replace
    // it.
    platform::AgentLaunch agent{.syntax = syntax, .assign = line_set, .moved = model_env.names, .command = line, .shell = line_shell};
    auto env = terminals::launch::terminal_env(a.id, plan.session_env, claude_lang(), model_env.env);
    const attach::Report report = plan.report;

    if (headless) {
        // A headless session has no terminal, so the variables that describe one are taken out.
        std::erase_if(env, [](const terminals::launch::EnvPair& p) {
            return p.first == "TERM" || p.first == "COLORTERM" || p.first == "TERM_PROGRAM";
        });
        TRY(auto started, claude_stream::start(claude_stream::Spawn{.session = a.id,
                                                                    .agent = "claude",
                                                                    .argv = platform::headless_argv(agent),
                                                                    .cwd = folder.string(),
                                                                    .env = std::move(env),
                                                                    .files = {},
                                                                    .claude_session = a.claude_session_id,
                                                                    .prompt = first_prompt},
                                               claude_stream::app_sink(place.host)));
        // 0 means that no process id is known, and stop_pid is not called with it.
        const std::uint32_t pid = started.pid.value_or(0);
        // The ticket may have gone stale while the stream was starting. The process already runs
        // by then, so it is stopped before the error is returned.
        if (!attach::ticket_current(a.id, ticket)) {
            if (pid != 0) claude_stream::stop_pid(a.id, pid);
            return fail(kCancelled);
        }
        // Recorded after the ticket test, so a cancelled start leaves neither a report nor a
        // running mark.
        attach::record(a.id, report);
        agents::note_running(a.id, "claude-stream");
        return pid;
    }
    // The last test before the terminal is opened; after it, the spawn's own result, process id or
    // error, is returned unchanged.
    if (!attach::ticket_current(a.id, ticket)) return fail(kCancelled);
    attach::record(a.id, report);
    return place.terminals.spawn(place.host, a.id,
                                 pty::SpawnPlan{.argv = platform::agent_argv(line_shell, platform::agent_line(agent)),
                                                .cwd = folder.string(),
                                                .env = std::move(env),
                                                .host = std::nullopt,
                                                .cols = a.cols,
                                                .rows = a.rows});
}

}  // namespace corvex::session_start
