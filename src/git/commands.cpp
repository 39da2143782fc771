/*
 * Binds the front end's command names to the git, pull request and change trace operations. A
 * handler that takes arguments reads them into a typed record first, and TRY returns a bad call's
 * error before the operation starts. Operations that answer with plain text go through
 * `text_answer`, while those that already produce JSON are returned directly. The handlers capture
 * nothing, so no state passes from one call to the next through them.
 */
#include "git/commands.hpp"

#include <nlohmann/json.hpp>

#include "base/json_raw.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "git/change_trace.hpp"
#include "git/changes.hpp"
#include "git/network.hpp"
#include "git/overview.hpp"
#include "git/pull_request.hpp"

namespace corvex::git {

namespace {

// Wraps the text as a JSON string without parsing it, and hands an error on unchanged.
Result<Json> text_answer(Result<std::string> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return Json(std::move(*r));
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("git_overview", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitOverview::read(call));
        return json_raw::written(overview_text(a.cwd));
    });
    registry.add("git_file", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitFile::read(call));
        return file(a.cwd, a.path, a.staged, a.orig);
    });
    registry.add("git_stage", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitStage::read(call));
        return text_answer(stage(a.cwd, a.paths));
    });
    registry.add("git_unstage", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitUnstage::read(call));
        return text_answer(unstage(a.cwd, a.paths));
    });
    registry.add("git_discard", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitDiscard::read(call));
        // `confirm` is passed on as received; `discard` itself compares it with the required word,
        // so the check also covers other callers.
        return text_answer(discard(a.cwd, a.paths, a.untracked, a.confirm));
    });
    registry.add("git_commit", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitCommit::read(call));
        return text_answer(commit(a.cwd, a.message, a.amend));
    });
    registry.add("git_push", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitPush::read(call));
        // A call that leaves out `set_upstream` gets false, so tracking is set up only on request.
        return text_answer(push(a.cwd, a.set_upstream.value_or(false), a.remote));
    });
    registry.add("git_pull", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitPull::read(call));
        return text_answer(pull(a.cwd));
    });
    registry.add("git_fetch", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitFetch::read(call));
        return text_answer(fetch(a.cwd));
    });
    registry.add("git_pr_create", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitPrCreate::read(call));
        // A missing `draft` also counts as false.
        return pr_create(a.cwd, a.kind, a.title, a.body, a.base, a.draft.value_or(false));
    });
    registry.add("git_pr_status", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitPrStatus::read(call));
        return pr_status(a.cwd, a.kind);
    });
}

}  // namespace corvex::git

namespace corvex::change_trace {

// Shares its name with the function in `corvex::git` but is separate: calling that one does not
// add these three commands, so start-up code needs both calls.
void register_commands(command::Registry& registry) {
    registry.add("change_trace", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ChangeTrace::read(call));
        return read(a.cwd, a.branch, a.head);
    });
    // Takes no arguments, so the call is left unnamed and nothing can be refused here.
    registry.add("change_trace_offered", [](command::Call&) -> Result<Json> { return Json(offered()); });
    registry.add("change_trace_present", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ChangeTracePresent::read(call));
        // The answer is wrapped directly as JSON; the only error this handler itself returns is
        // one from reading the arguments.
        return Json(present(a.cwd, a.branch, a.head));
    });
}

}  // namespace corvex::change_trace
