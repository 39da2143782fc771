#include "git/commands.hpp"

#include <nlohmann/json.hpp>

#include "base/json_raw.hpp"
#include "command/registry.hpp"
#include "git/change_trace.hpp"
#include "git/changes.hpp"
#include "git/network.hpp"
#include "git/overview.hpp"
#include "git/pull_request.hpp"

namespace corvex::git {

namespace {

Result<Json> text_answer(Result<std::string> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return Json(std::move(*r));
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("git_overview", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return json_raw::written(overview_text(cwd));
    });
    registry.add("git_file", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto staged, call.arg<bool>("staged"));
        TRY(auto orig, call.opt_arg<std::string>("orig"));
        return file(cwd, path, staged, orig);
    });
    registry.add("git_stage", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto paths, call.arg<std::vector<std::string>>("paths"));
        return text_answer(stage(cwd, paths));
    });
    registry.add("git_unstage", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto paths, call.arg<std::vector<std::string>>("paths"));
        return text_answer(unstage(cwd, paths));
    });
    registry.add("git_discard", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto paths, call.arg<std::vector<std::string>>("paths"));
        TRY(auto untracked, call.arg<std::vector<std::string>>("untracked"));
        TRY(auto confirm, call.arg<std::string>("confirm"));
        return text_answer(discard(cwd, paths, untracked, confirm));
    });
    registry.add("git_commit", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto message, call.arg<std::string>("message"));
        TRY(auto amend, call.arg<bool>("amend"));
        return text_answer(commit(cwd, message, amend));
    });
    registry.add("git_push", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto set_upstream, call.opt_arg<bool>("setUpstream"));
        TRY(auto remote, call.opt_arg<std::string>("remote"));
        return text_answer(push(cwd, set_upstream.value_or(false), remote));
    });
    registry.add("git_pull", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return text_answer(pull(cwd));
    });
    registry.add("git_fetch", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return text_answer(fetch(cwd));
    });
    registry.add("git_pr_create", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto kind, call.arg<std::string>("kind"));
        TRY(auto title, call.arg<std::string>("title"));
        TRY(auto body, call.arg<std::string>("body"));
        TRY(auto base, call.opt_arg<std::string>("base"));
        TRY(auto draft, call.opt_arg<bool>("draft"));
        return pr_create(cwd, kind, title, body, base, draft.value_or(false));
    });
    registry.add("git_pr_status", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto kind, call.arg<std::string>("kind"));
        return pr_status(cwd, kind);
    });
}

}  // namespace corvex::git

namespace corvex::change_trace {

void register_commands(command::Registry& registry) {
    registry.add("change_trace", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto branch, call.opt_arg<std::string>("branch"));
        TRY(auto head, call.opt_arg<std::string>("head"));
        return read(cwd, branch, head);
    });
    registry.add("change_trace_offered", [](command::Call&) -> Result<Json> { return Json(offered()); });
    registry.add("change_trace_present", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto branch, call.opt_arg<std::string>("branch"));
        TRY(auto head, call.opt_arg<std::string>("head"));
        return Json(present(cwd, branch, head));
    });
}

}  // namespace corvex::change_trace
