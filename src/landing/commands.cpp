#include "landing/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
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
        TRY(auto a, command::args::LandingSourceSet::read(call));
        return set_source(a.url, a.token_env);
    });

    registry.add("landing_status", [](command::Call& call) -> Result<Json> {
        ensure_started(call.host());
        if (auto answer = last()) return *answer;
        // The poll of this call is the poller's own kind of poll; an answer
        // it could not give is not stored.
        return command::frame::fallback_value([] { return poll_once().answer; }, no_answer());
    });

    registry.add("landing_task", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LandingTask::read(call));
        return landing_task(a.number, a.branch, a.project);
    });

    registry.add("weave_land", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::WeaveLand::read(call));
        weave_client::TaskReq req{std::move(a.task), a.number, std::move(a.branch), std::move(a.url)};
        auto done = command::frame::blocking<std::expected<Json, std::string>>(
            [req = std::move(req), head = std::move(a.head_sha)] { return weave_client::request(req, head); });
        if (!done) return fail(std::string(weave_client::kUnreachable), done.error());
        if (!*done) return fail(std::move(*done).error());
        return std::move(**done);
    });

    registry.add("landing_answer", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LandingAnswer::read(call));
        return command::frame::value_or_error([id = std::move(a.id), choice = std::move(a.choice)]() -> Result<Json> {
            if (auto done = landing_overlap::landing_answer(id, choice); !done) return fail(std::move(done).error());
            return Json(nullptr);
        });
    });

    registry.add("landing_open", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LandingOpen::read(call));
        return command::frame::value_or_error(
            [id = std::move(a.id), number = a.number, host = std::move(a.host)]() -> Result<Json> {
                if (auto done = landing_overlap::landing_open(id, number, host); !done)
                    return fail(std::move(done).error());
                return Json(nullptr);
            });
    });

    registry.add("landing_hotspots", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LandingHotspots<hotspot_hints::Work>::read(call));
        return hotspot_hints::landing_hotspots(a.works);
    });

    registry.add("weave_task_lands", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::WeaveTaskLands<weave_client::TaskReq>::read(call));
        return command::frame::failure_document(
            [tasks = std::move(a.tasks)] { return weave_client::read_tasks(tasks); },
            [](const std::string&) {
                return weave_client::fail_answer(weave_client::Fail::of(std::string(weave_client::kUnreachable)));
            });
    });
}

}  // namespace corvex::landing
