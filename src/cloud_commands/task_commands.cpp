/*
 * Registers the task commands and shapes their failures. A handler reads its arguments, resolves
 * the host to a place where the service wants one, and gives the frame a closure plus a function
 * that turns a failure text into a document. That function differs by command, because the front
 * end draws lists, single tasks and decisions from different keys. The two proposals share one
 * template and report failures as errors instead.
 */
#include "cloud_commands/task_commands.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/task_reads.hpp"
#include "command/args.hpp"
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
    // Built on the frame's error document, so a list failure differs from a plain one only by its
    // empty "tasks".
    Json doc = command::frame::error_document(text);
    doc["tasks"] = Json::array();
    return doc;
}

// The code lets the front end tell cases apart without reading the sentence: "failed" for
// decisions and the worker, "unknown" for a priority whose outcome is not known.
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

// The cloud's and the local proposal read the same arguments.
template <class Args>
Result<Json> propose(Args a, bool shared) {
    // A bad host is returned as an error here, unlike in the list commands, which answer it with a
    // document.
    TRY(auto at, command::frame::place(a.host));
    return command::frame::value_or_error([at, a = std::move(a), shared]() -> Result<Json> {
        // A missing goal becomes the empty text, while `acceptance` is passed as it was read.
        // `shared` chooses between the cloud's and the local proposal.
        auto said = tasks::propose_at(at, a.cwd, shared, a.title, a.goal.value_or(""), a.acceptance);
        // The error is wrapped anew because the proposal's result type need not be `Result<Json>`.
        if (!said) return fail(said.error());
        return Json(*said);
    });
}

}  // namespace

void register_task_commands(command::Registry& registry) {
    registry.add("cloud_tasks", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudTasks::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return list_failure(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, force = a.force] {
                // An answer that holds no document becomes JSON null through `copied`, not a list
                // failure. A missing `force` counts as false.
                return copied(cloud::tasks_at(at, cwd, force.value_or(false)));
            },
            list_failure);
    });

    registry.add("cloud_task_show", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudTaskShow::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return command::frame::error_document(at.error().message);
        // The same failure form serves a bad host and a lost work, so the front end needs one way
        // to show either.
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, number = a.number] { return copied(cloud::task_show_at(at, cwd, number)); },
            command::frame::error_document);
    });

    registry.add("cloud_task_propose", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudTaskPropose::read(call));
        return propose(std::move(a), true);
    });
    registry.add("local_task_propose", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LocalTaskPropose::read(call));
        return propose(std::move(a), false);
    });

    registry.add("local_tasks", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LocalTasks::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return list_failure(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, linked = a.linked] {
                // The list comes back as a document of its own, so it needs no `copied`; a missing
                // `linked` counts as false.
                return tasks::local_list_at(at, cwd, linked.value_or(false));
            },
            list_failure);
    });

    // No place is made here: the host goes to the service as text, so a bad one is answered by the
    // service and not by `worker_failure`.
    registry.add("task_act", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TaskAct::read(call));
        // A missing reason is the empty text, so that "stop" asks for one.
        return command::frame::failure_document(
            [=] { return tasks::act(a.cwd, a.host, a.verb, a.number, a.accept, a.reason.value_or("")); },
            worker_failure);
    });

    // The advice is appended to the text: "lost" is answered as "lost; look at the task before
    // setting it again." The constant is a string view, which must become a string before it can
    // be added to one.
    registry.add("task_priority", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TaskPriority::read(call));
        // A lost work may have reached the companion: the person is told to
        // look before setting the priority again.
        return command::frame::failure_document(
            [=] { return tasks::set_priority(a.cwd, a.host, a.local, a.number, a.priority, a.labels); },
            [](const std::string& text) { return coded_failure("unknown", text + std::string(kLookAtTheTask)); });
    });

    // Here the host is resolved before the work starts, so a bad one never reaches `bring_work`.
    registry.add("task_bring", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TaskBring::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return command::frame::error_document(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, vault = a.vault] { return tasks::bring_work(at, cwd, vault); },
            command::frame::error_document);
    });

    // Takes no host or folder, only `force`, which counts as false when missing.
    registry.add("task_caps", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TaskCaps::read(call));
        return command::frame::failure_document([force = a.force] { return tasks::caps(force.value_or(false)); },
                                                command::frame::error_document);
    });

    registry.add("worker_state", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::WorkerState::read(call));
        // A missing folder is passed as the empty text, so the service has to accept one.
        return command::frame::failure_document([cwd = a.cwd] { return tasks::worker(cwd.value_or("")); },
                                                worker_failure);
    });

    // Reads no arguments, so nothing can be refused before the work starts.
    registry.add("worker_resume", [](command::Call&) -> Result<Json> {
        return command::frame::failure_document([] { return tasks::worker_resume(); }, worker_failure);
    });
}

}  // namespace corvex::cloud_commands
