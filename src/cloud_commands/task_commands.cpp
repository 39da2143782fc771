#include "cloud_commands/task_commands.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/task_reads.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "tasks/bring.hpp"
#include "tasks/caps.hpp"
#include "tasks/local_tasks.hpp"
#include "tasks/priority.hpp"
#include "tasks/retry_queue.hpp"
#include "tasks/task_propose.hpp"
#include "tasks/worker.hpp"

namespace corvex::cloud_commands {
namespace {

// {"ok": false, "error", "tasks": []}: a list command's failure keeps the
// list the front end draws.
Json list_failure(const std::string& text) {
    Json doc = command::frame::error_document(text);
    doc["tasks"] = Json::array();
    return doc;
}

Json coded_failure(std::string_view code, const std::string& text) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["code"] = code;
    doc["error"] = text;
    return doc;
}

Json worker_failure(const std::string& text) { return coded_failure("failed", text); }

// A shared read is kept as one read-only document; the answer is a copy.
Json copied(const cloud::Answer& answer) { return answer ? Json(*answer) : Json(nullptr); }

Result<Json> propose(command::Call& call, bool shared) {
    TRY(auto cwd, call.arg<std::string>("cwd"));
    TRY(auto title, call.arg<std::string>("title"));
    TRY(auto goal, call.opt_arg<std::string>("goal"));
    TRY(auto acceptance, call.arg<std::string>("acceptance"));
    TRY(auto host, call.opt_arg<std::string>("host"));
    TRY(auto at, command::frame::place(host));
    return command::frame::value_or_error([at, cwd, shared, title, goal, acceptance]() -> Result<Json> {
        auto said = tasks::propose_at(at, cwd, shared, title, goal.value_or(""), acceptance);
        if (!said) return fail(said.error());
        return Json(*said);
    });
}

}  // namespace

void register_task_commands(command::Registry& registry) {
    registry.add("cloud_tasks", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto force, call.opt_arg<bool>("force"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        auto at = command::frame::place(host);
        if (!at) return list_failure(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd, force] { return copied(cloud::tasks_at(at, cwd, force.value_or(false))); }, list_failure);
    });

    registry.add("cloud_task_show", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto number, call.arg<std::uint64_t>("number"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        auto at = command::frame::place(host);
        if (!at) return command::frame::error_document(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd, number] { return copied(cloud::task_show_at(at, cwd, number)); },
            command::frame::error_document);
    });

    registry.add("cloud_task_propose", [](command::Call& call) { return propose(call, true); });
    registry.add("local_task_propose", [](command::Call& call) { return propose(call, false); });

    registry.add("local_tasks", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto linked, call.opt_arg<bool>("linked"));
        auto at = command::frame::place(host);
        if (!at) return list_failure(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd, linked] { return tasks::local_list_at(at, cwd, linked.value_or(false)); }, list_failure);
    });

    registry.add("task_act", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto verb, call.arg<std::string>("verb"));
        TRY(auto number, call.arg<std::uint64_t>("number"));
        TRY(auto accept, call.opt_arg<bool>("accept"));
        TRY(auto reason, call.opt_arg<std::string>("reason"));
        // A missing reason is the empty text, so that "stop" asks for one.
        return command::frame::failure_document(
            [=] { return tasks::act(cwd, host, verb, number, accept, reason.value_or("")); }, worker_failure);
    });

    registry.add("task_priority", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto local, call.arg<bool>("local"));
        TRY(auto number, call.arg<std::uint64_t>("number"));
        TRY(auto priority, call.arg<std::string>("priority"));
        TRY(auto labels, call.opt_arg<std::vector<std::string>>("labels"));
        // A lost work may have reached the companion: the person is told to
        // look before setting the priority again.
        return command::frame::failure_document(
            [=] { return tasks::set_priority(cwd, host, local, number, priority, labels); },
            [](const std::string& text) { return coded_failure("unknown", text + std::string(kLookAtTheTask)); });
    });

    registry.add("task_bring", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto vault, call.arg<std::string>("vault"));
        auto at = command::frame::place(host);
        if (!at) return command::frame::error_document(at.error().message);
        return command::frame::failure_document([at = *at, cwd, vault] { return tasks::bring_work(at, cwd, vault); },
                                            command::frame::error_document);
    });

    registry.add("task_caps", [](command::Call& call) -> Result<Json> {
        TRY(auto force, call.opt_arg<bool>("force"));
        return command::frame::failure_document([force] { return tasks::caps(force.value_or(false)); },
                                            command::frame::error_document);
    });

    registry.add("worker_state", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.opt_arg<std::string>("cwd"));
        return command::frame::failure_document([cwd] { return tasks::worker(cwd.value_or("")); }, worker_failure);
    });

    registry.add("worker_resume", [](command::Call&) -> Result<Json> {
        return command::frame::failure_document([] { return tasks::worker_resume(); }, worker_failure);
    });
}

}  // namespace corvex::cloud_commands
