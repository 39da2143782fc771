#include "agents/agent_start.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "agents/control.hpp"
#include "agents/drivers.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::agents {

namespace {

constexpr std::string_view kCancelled = "start cancelled";

// The links a start runs with: those of its policy, their stand-ins where it has none.
struct Links {
    std::shared_ptr<OrchestratorLink> orchestrator;
    std::shared_ptr<AttachLink> attach;
    std::shared_ptr<AccessLink> access;
    std::shared_ptr<AcpLink> acp;
};

Links links_of(const StartPolicy& policy) {
    return Links{
        .orchestrator = policy.orchestrator ? policy.orchestrator : stand_in_orchestrator(),
        .attach = policy.attach ? policy.attach : std::make_shared<AttachLink>(),
        .access = policy.access ? policy.access : std::make_shared<AccessLink>(),
        .acp = policy.acp ? policy.acp : stand_in_acp(),
    };
}

}  // namespace

EnvPairs merge_env(EnvPairs list, const EnvPairs& pairs) {
    for (const auto& [name, value] : pairs) {
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
        if (it != list.end()) {
            it->second = value;
        } else {
            list.emplace_back(name, value);
        }
    }
    return list;
}

Result<StartResult> agent_start(const StartArgs& args) {
    // Checks.
    std::optional<AgentProfile> found = profile(args.agent);
    if (!found) return fail("Unknown agent: " + utf8::shortened(args.agent));
    const AgentProfile& p = *found;
    if (p.driver == "claude-pty") return fail("Claude Code starts in a terminal (spawn_session).");

    const StartPolicy& policy = args.policy;
    const Links n = links_of(policy);
    std::string folder;
    Guard guard;
    if (args.queen) {
        if (!p.caps.queen) return fail(p.name + " cannot run the Orchestrator.");
        auto dir = n.orchestrator->dir();
        if (!dir) return fail("The Orchestrator's folder is not set up.");
        folder = dir->string();
    } else {
        folder = args.cwd;
        if (!args.person && !p.caps.approvals) {
            return fail(p.name + " runs tools without asking for approval: only the person can start it.");
        }
        TRY(guard, apply_role_guard(policy.role_guard, p, args.role));
        if (auto refused = apply_model_refusal(policy.corvex_refusal, p, args.role)) return fail(*refused);
    }
    TRY(DriverRef d, driver(p.driver));

    // Preparation.
    std::vector<McpServer> servers;
    const std::uint64_t ticket = n.attach->start_ticket(args.id);
    (void)blocking::run<void>([&]() -> Status {
        n.attach->prepare();
        return {};
    });
    if (!n.attach->ticket_current(args.id, ticket)) return fail(std::string(kCancelled));

    EnvPairs gateway_env = n.attach->session_env(args.id);
    const std::optional<std::string> role = args.queen ? std::nullopt : args.role;
    auto prep = blocking::run<EnvPairs>(
        [&]() -> Result<EnvPairs> { return n.attach->prepare_spawn(folder, role, args.queen); });
    gateway_env = merge_env(std::move(gateway_env), prep ? *prep : EnvPairs{});

    if (p.attach.mcp) {
        McpServer companion = corvex_mcp();
        companion.env = gateway_env;
        servers.push_back(std::move(companion));
    }
    if (args.queen) {
        TRY(McpServer cloud, n.orchestrator->cloud_server(args.id));
        servers.push_back(std::move(cloud));
    }
    const bool installed = n.attach->binary().has_value();

    EnvPairs env{{"CORVEX_WS_SESSION", args.id}};
    env.insert(env.end(), gateway_env.begin(), gateway_env.end());
    const int kind = args.queen ? 2 : (args.person ? 0 : 1);
    TRY(EnvPairs access_env, blocking::run<EnvPairs>([&]() -> Result<EnvPairs> {
            return n.access->session_env_at(args.agent, args.id, kind, n.access->ensure_proxy_port());
        }));
    env.insert(env.end(), access_env.begin(), access_env.end());
    if (!n.attach->ticket_current(args.id, ticket)) return fail(std::string(kCancelled));

    const Json access = n.access->session_access(args.id);
    TRY(bool client_calls, blocking::run<bool>([&]() -> Result<bool> { return n.acp->client_calls(); }));
    if (!n.attach->ticket_current(args.id, ticket)) return fail(std::string(kCancelled));

    Json report = n.attach->acp_report(p.id, args.id, p.attach.mcp, installed, access, client_calls);
    report = n.attach->acp_hooks(std::move(report), p.name, p.attach.agent_hooks, p.attach.setup_key,
                                 n.access->agent_hooks_state(p.id));
    n.attach->record(args.id, std::move(report));

    std::optional<std::string> resume;
    if (args.resume_id && !args.resume_id->empty()) resume = args.resume_id;
    std::optional<std::string> first;
    if (args.prompt && !utf8::trim(*args.prompt).empty()) first = args.prompt;
    const std::vector<std::string> files = args.files.value_or(std::vector<std::string>{});

    const bool guided = !args.queen && p.attach.mcp && p.attach.guide && installed;
    const bool held = args.queen || guided;

    if (args.queen) {
        n.orchestrator->register_conversation(args.id, p.id, args.queen_ask);
    } else {
        n.orchestrator->forget_conversation(args.id);
    }
    if (guided) {
        auto decisions = blocking::run<std::optional<std::string>>(
            [&]() -> Result<std::optional<std::string>> {
                return policy.team_decisions ? policy.team_decisions(folder) : std::nullopt;
            });
        if (!n.attach->ticket_current(args.id, ticket)) return fail(std::string(kCancelled));
        n.orchestrator->register_worker(args.id, p.id, decisions ? *decisions : std::nullopt);
    } else {
        n.orchestrator->forget_worker(args.id);
    }
    n.orchestrator->registration(args.id, OrchestratorLink::SessionEvent::Started, args.queen);

    // Start.
    const std::string driver_id(d->id());
    StartRequest request;
    request.ws_session = args.id;
    request.profile = p;
    request.cwd = folder;
    request.resume = resume;
    if (!held) {
        request.prompt = first;
        request.files = files;
    }
    request.env = std::move(env);
    request.mcp_servers = std::move(servers);
    request.guard = std::move(guard);
    request.rules = SessionRules{.governed = args.queen, .judge_write = policy.judge_write, .auto_allow = policy.auto_allow};

    // A stop of an earlier session of this id still under way must not end this one.
    await_stop(args.id);
    auto started = blocking::run<StartResult>(
        [d, request = std::move(request)]() mutable -> Result<StartResult> { return d->start(std::move(request)); });
    if (!started) {
        n.orchestrator->forget_conversation(args.id);
        n.orchestrator->forget_worker(args.id);
        n.orchestrator->registration(args.id, OrchestratorLink::SessionEvent::Ended, args.queen);
        return std::unexpected(std::move(started).error());
    }
    {
        auto held_running = running().lock();
        if (!held_running) return fail(std::string(kPoisonedText));
        (**held_running)[args.id] = driver_id;
    }
    const bool resumed = resume && started->agent_session_id == resume;

    if (args.queen) {
        n.orchestrator->started(args.id, resumed);
        if (first) TRY_VOID(d->prompt(args.id, n.orchestrator->with_brief(args.id, *first), files));
    }
    if (guided) {
        if (resumed) n.orchestrator->forget_worker(args.id);
        if (first) TRY_VOID(d->prompt(args.id, n.orchestrator->with_worker_brief(args.id, *first), files));
    }
    return *started;
}

}  // namespace corvex::agents
