/*
 * Turns the arguments of a `spawn_session` call into a `SpawnArgs` and answers two questions
 * derived from them. The generated reader checks presence and types first, so the copying that
 * follows cannot fail.
 */
#include "session_start/spawn_args.hpp"

#include "command/args.hpp"
#include "command/call.hpp"

namespace corvex::session_start {

// The comparison is exact: "local" and "" mean this computer, while "Local" or " local" counts as
// a host.
bool SpawnArgs::host_session() const { return host && !host->empty() && *host != "local"; }

// An absent `model_source` compares unequal to "corvex", so it gives false even when `queen` is
// set.
bool SpawnArgs::orchestrator_on_corvex() const { return queen && model_source == std::optional<std::string>("corvex"); }

// A flag that is absent or null is off.
Result<SpawnArgs> SpawnArgs::read(const command::Call& call) {
    // A rejected call returns here, before any field is filled. `given` is local, so its strings
    // can be moved out below.
    TRY(auto given, command::args::SpawnSession::read(call));
    SpawnArgs a;
    a.id = std::move(given.id);
    a.kind = std::move(given.kind);
    a.cwd = std::move(given.cwd);
    a.claude_session_id = std::move(given.claude_session_id);
    a.resume = given.resume;
    a.prompt = std::move(given.prompt);
    a.queen = given.queen.value_or(false);
    a.queen_ask = given.queen_ask.value_or(false);
    a.cloud_connect = given.cloud_connect.value_or(false);
    a.queen_vault = std::move(given.queen_vault);
    a.share_consent = std::move(given.share_consent);
    a.role = std::move(given.role);
    a.model = std::move(given.model);
    a.model_source = std::move(given.model_source);
    a.effort = std::move(given.effort);
    a.permission = std::move(given.permission);
    a.spawned_by = std::move(given.spawned_by);
    a.corvex_mode = std::move(given.corvex_mode);
    a.login = std::move(given.login);
    a.instance_action = std::move(given.instance_action);
    a.person = given.person.value_or(false);
    a.solo = given.solo.value_or(false);
    a.balance = given.balance.value_or(false);
    a.host = std::move(given.host);
    a.task = given.task;
    a.branch = std::move(given.branch);
    a.on_mac = std::move(given.on_mac);
    a.shell = std::move(given.shell);
    a.replay = given.replay.value_or(false);
    a.tui = std::move(given.tui);
    a.stream = given.stream.value_or(false);
    // The size is passed on as given, with no default or range check here.
    a.cols = given.cols;
    a.rows = given.rows;
    return a;
}

}  // namespace corvex::session_start
