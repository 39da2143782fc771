#include "landing/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/frame.hpp"
#include "command/registry.hpp"
#include "landing/answers.hpp"
#include "landing/hotspots.hpp"
#include "landing/lands.hpp"
#include "landing/poller.hpp"
#include "landing/source.hpp"
#include "landing/task.hpp"

namespace corvex::landing {

void register_commands(command::Registry& registry) {
    registry.add("landing_source", [](command::Call&) -> Result<Json> { return source_answer(resolve()); });

    registry.add("landing_source_set", [](command::Call& call) -> Result<Json> {
        TRY(auto url, call.opt_arg<std::string>("url"));
        TRY(auto token_env, call.opt_arg<std::string>("tokenEnv"));
        return set_source(url, token_env);
    });

    registry.add("landing_status", [](command::Call& call) -> Result<Json> {
        ensure_started(call.host());
        if (auto answer = last()) return *answer;
        // The poll of this call is the poller's own kind of poll; an answer
        // it could not give is not stored.
        return command::frame::fallback_value([] { return poll_once().answer; }, no_answer());
    });

    registry.add("landing_task", [](command::Call& call) -> Result<Json> {
        TRY(auto number, call.arg<std::uint64_t>("number"));
        TRY(auto branch, call.opt_arg<std::string>("branch"));
        TRY(auto project, call.opt_arg<std::string>("project"));
        return landing_task(number, branch, project);
    });

    registry.add("weave_land", [](command::Call& call) -> Result<Json> {
        TRY(auto task, call.arg<std::string>("task"));
        TRY(auto number, call.arg<std::uint64_t>("number"));
        TRY(auto head, call.arg<std::string>("headSha"));
        TRY(auto branch, call.opt_arg<std::string>("branch"));
        TRY(auto url, call.opt_arg<std::string>("url"));
        weave_client::TaskReq req{std::move(task), number, std::move(branch), std::move(url)};
        auto done = command::frame::blocking<std::expected<Json, std::string>>(
            [req = std::move(req), head = std::move(head)] { return weave_client::request(req, head); });
        if (!done) return fail(std::string(weave_client::kUnreachable), done.error());
        if (!*done) return fail(std::move(*done).error());
        return std::move(**done);
    });

    registry.add("landing_answer", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto choice, call.arg<std::string>("choice"));
        return command::frame::value_or_error([id = std::move(id), choice = std::move(choice)]() -> Result<Json> {
            if (auto done = landing_overlap::landing_answer(id, choice); !done) return fail(std::move(done).error());
            return Json(nullptr);
        });
    });

    registry.add("landing_open", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto number, call.arg<std::uint64_t>("number"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        return command::frame::value_or_error([id = std::move(id), number, host = std::move(host)]() -> Result<Json> {
            if (auto done = landing_overlap::landing_open(id, number, host); !done) return fail(std::move(done).error());
            return Json(nullptr);
        });
    });

    registry.add("landing_hotspots", [](command::Call& call) -> Result<Json> {
        TRY(auto works, call.arg_as_written<std::vector<hotspot_hints::Work>>("works"));
        return hotspot_hints::landing_hotspots(works);
    });

    registry.add("weave_task_lands", [](command::Call& call) -> Result<Json> {
        TRY(auto tasks, call.arg<std::vector<weave_client::TaskReq>>("tasks"));
        return command::frame::failure_document(
            [tasks = std::move(tasks)] { return weave_client::read_tasks(tasks); },
            [](const std::string&) {
                return weave_client::fail_answer(weave_client::Fail::of(std::string(weave_client::kUnreachable)));
            });
    });
}

}  // namespace corvex::landing
