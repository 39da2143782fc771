/*
 * Registers the commands the front end calls to move sessions to a host and back. Each handler
 * that takes arguments reads them first, then calls `remote_move` or `remote_move_back` and turns
 * an error text into a failed Result. Preflights only build a plan, while the moves open a
 * `HostLink` and run through its runners. The mark, unmark, end and pending commands work on one
 * pending file, whose path is looked up on each call.
 */
#include "host_moves/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "host_moves/remote_move.hpp"
#include "host_moves/remote_move_back.hpp"
#include "remote/remote.hpp"

namespace corvex::host_moves {

namespace {

// Bridges the two error types: the move functions fail with a plain string, the registry's
// handlers with a Result.
Result<Json> answer(std::expected<Json, std::string> result) {
    if (!result) return fail(std::move(result).error());
    return std::move(*result);
}

// The sessions' transcripts as the front end sends them.
Result<std::vector<remote_move::Tx>> transcripts_of(const std::vector<Json>& docs) {
    // All or nothing: one unreadable session refuses the whole request, so a group is not handled
    // with a session left out. An empty list gives an empty result.
    std::vector<remote_move::Tx> out;
    for (const auto& doc : docs) {
        auto tx = remote_move::Tx::from_json(doc);
        if (!tx) return fail("invalid session");
        out.push_back(std::move(*tx));
    }
    return out;
}

// One plain type for both commands, so `group_home` need not be a template over their generated
// argument types.
struct GroupArgs {
    std::string alias, cwd, rcwd;
    bool queen = false;
    std::vector<remote_move::Tx> transcripts;
};

// The preflight and the move read the same arguments.
template <class Read>
Result<GroupArgs> group_args(command::Call& call) {
    TRY(auto given, Read::read(call));
    GroupArgs a;
    a.alias = std::move(given.alias);
    a.cwd = std::move(given.cwd);
    a.rcwd = std::move(given.rcwd);
    a.queen = given.queen;
    TRY(a.transcripts, transcripts_of(given.transcripts));
    return a;
}

// The host's home folder after the home and jail checks.
std::expected<std::string, std::string> group_home(const GroupArgs& a) {
    // The home lookup comes first, so its error wins over a jail refusal. `jailed` returns the
    // reason for refusing; an empty optional lets the move go on.
    auto home = remote_move::host_home(a.alias);
    if (!home) return home;
    if (auto refused = remote_move::jailed(a.alias, a.rcwd, a.transcripts)) return std::unexpected(*refused);
    return home;
}

struct BackArgs {
    std::string alias, rcwd, cwd, id;
};

// The way back's preflight and move read the same arguments.
template <class Read>
Result<BackArgs> back_args(command::Call& call) {
    TRY(auto given, Read::read(call));
    // An absent `claude_id` becomes an empty string, so the plan and the move both see "no id" in
    // the same form.
    return BackArgs{std::move(given.alias), std::move(given.rcwd), std::move(given.cwd), given.claude_id.value_or("")};
}

}  // namespace

// Checked before `tops` runs: 500 folders pass, 501 are refused without a single git run.
constexpr std::size_t kMaxTops = 500;

void register_commands(command::Registry& registry) {
    registry.add("remote_move_tops", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteMoveTops::read(call));
        // One per open session is plenty; each folder costs a git run.
        if (a.cwds.size() > kMaxTops) return fail("Too many folders at once (at most 500).");
        Json out = Json::array();
        // An entry without a top is sent as null, not dropped, so the reply keeps the order and
        // length of what `tops` returned.
        for (auto& top : remote_move::tops(a.cwds)) out.push_back(top ? Json(*top) : Json(nullptr));
        return out;
    });

    registry.add("remote_move_preflight", [](command::Call& call) -> Result<Json> {
        TRY(auto a, group_args<command::args::RemoteMovePreflight>(call));
        // The lambda is called at once. It lets the steps return early with string errors, which
        // `answer` then converts; arguments are read outside it because those errors are already
        // Results.
        return answer([&]() -> std::expected<Json, std::string> {
            auto home = group_home(a);
            if (!home) return std::unexpected(std::move(home).error());
            // The source's runner comes first and the destination's second; the way back swaps
            // them.
            auto pf = remote_move::plan_with(remote_move::mac_runner(), remote_move::host_runner(a.alias), *home, a.cwd,
                                             a.rcwd, a.queen, a.transcripts);
            if (!pf) return std::unexpected(std::move(pf).error());
            return pf->to_json();
        }());
    });

    registry.add("remote_move_group", [](command::Call& call) -> Result<Json> {
        TRY(auto a, group_args<command::args::RemoteMoveGroup>(call));
        return answer([&]() -> std::expected<Json, std::string> {
            auto home = group_home(a);
            if (!home) return std::unexpected(std::move(home).error());
            // Declared before the move and kept to the end of the lambda, so the link outlives the
            // runners taken from it. It is made only after the home and jail checks have passed.
            const remote_move::HostLink link(a.alias);
            auto moved = remote_move::move_with(remote_move::mac_runners(), link.runners(), *home,
                                                a.cwd, a.rcwd, a.queen, a.transcripts);
            if (!moved) return std::unexpected(std::move(moved).error());
            return moved->to_json();
        }());
    });

    registry.add("remote_back_tx", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteBackTx::read(call));
        auto size = remote_move_back::here_tx(remote_move::mac_runner(), a.cwd, a.claude_id, a.cut);
        if (!size) return fail(std::move(size).error());
        // Two layers: the expected was checked above, and `*size` now tests the optional inside. A
        // size of 0 is therefore sent as 0, and only an absent one as null.
        return *size ? Json(**size) : Json(nullptr);
    });

    registry.add("remote_move_back_preflight", [](command::Call& call) -> Result<Json> {
        TRY(auto a, back_args<command::args::RemoteMoveBackPreflight>(call));
        return answer([&]() -> std::expected<Json, std::string> {
            auto home = remote_move_back::checked(a.alias, a.rcwd);
            if (!home) return std::unexpected(std::move(home).error());
            // The host is the source here, so its runner and folder precede this computer's. Both
            // sides of the swap must change together.
            auto plan = remote_move_back::plan_with(remote_move::host_runner(a.alias), remote_move::mac_runner(), *home,
                                                    a.rcwd, a.cwd, a.id);
            if (!plan) return std::unexpected(std::move(plan).error());
            return plan->to_json();
        }());
    });

    registry.add("remote_move_back", [](command::Call& call) -> Result<Json> {
        TRY(auto a, back_args<command::args::RemoteMoveBack>(call));
        return answer([&]() -> std::expected<Json, std::string> {
            auto home = remote_move_back::checked(a.alias, a.rcwd);
            if (!home) return std::unexpected(std::move(home).error());
            const remote_move::HostLink link(a.alias);
            auto moved = remote_move_back::move_with(link.runners(), remote_move::mac_runners(), *home,
                                                     a.rcwd, a.cwd, a.id);
            if (!moved) return std::unexpected(std::move(moved).error());
            return moved->to_json();
        }());
    });

    registry.add("remote_back_mark", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteBackMark::read(call));
        // The id is checked together with its host before the pending file is looked up, so a
        // refused id never reaches the file.
        if (!remote_move_back::back_id_ok(a.host, a.id)) return fail("invalid session");
        auto path = remote_move_back::pending_file();
        if (!path) return fail(std::move(path).error());
        auto at = remote_move_back::mark_with(*path, a.host, a.id);
        if (!at) return fail(std::move(at).error());
        // The front end gets `at` back; unmarking and ending a moved session each take an `at`
        // argument too.
        return Json(*at);
    });

    registry.add("remote_back_unmark", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteBackUnmark::read(call));
        // This command passes no host, so the id is checked alone, unlike when marking.
        if (!remote_move_back::end_id_ok(a.id)) return fail("invalid session");
        auto path = remote_move_back::pending_file();
        if (!path) return fail(std::move(path).error());
        // Leaving out `forget` means false.
        auto done = remote_move_back::unmark_with(*path, a.id, a.at, a.forget.value_or(false));
        if (!done) return fail(std::move(done).error());
        return Json(nullptr);
    });

    registry.add("remote_end_moved", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteEndMoved::read(call));
        if (!remote_move_back::back_id_ok(a.host, a.id)) return fail("invalid session");
        auto path = remote_move_back::pending_file();
        if (!path) return fail(std::move(path).error());
        // `remote::run` is passed in as a function, so `end_moved_with` does not choose for itself
        // how to reach the host.
        auto done = remote_move_back::end_moved_with(*path, a.host, a.id, a.at, remote::run);
        if (!done) return fail(std::move(done).error());
        return Json(nullptr);
    });

    registry.add("remote_back_pending", [](command::Call&) -> Result<Json> {
        auto path = remote_move_back::pending_file();
        if (!path) return fail(std::move(path).error());
        auto list = remote_move_back::list_pending(*path);
        if (!list) return fail(std::move(list).error());
        // Starts as an array so that an empty pending list is sent as [] and not null.
        Json out = Json::array();
        for (const auto& p : *list) out.push_back(Json{{"host", p.host}, {"id", p.id}, {"at", p.at}});
        return out;
    });
}

}  // namespace corvex::host_moves
