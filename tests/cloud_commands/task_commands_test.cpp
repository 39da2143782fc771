// Every command of the cloud, task and workspace surface on the one command
// frame: arguments by key in declaration order, the place after them, the
// work on the pool, and each command's own form for a bad host, a work that
// throws and a work that cannot start. No row reaches the companion.
#include "cloud_commands/task_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../companion/companion_fixture.hpp"
#include "app/state_setup.hpp"
#include "cloud/task_cache.hpp"
#include "cloud_commands/commands.hpp"
#include "command/dispatch.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "support/recording_host.hpp"
#include "tasks/retry_queue.hpp"

namespace corvex::cloud_commands {
namespace {

using test::invoke;
using test::json_payload;

// What happens to the work behind a command: it runs normally, it throws, or it cannot be started.
// The last two produce different texts, but a command puts both into the same form.
enum class Fault { None, Throw, Refuse };

// One call and its complete expected outcome.
struct Row {
    const char* name;
    // The arguments as JSON text; they are parsed just before the call.
    std::string payload;
    Fault fault;
    // The answer: a JSON text, or "!" and the rejection. "{E}" stands for the
    // join failure's text (as a JSON string's content in a JSON text).
    std::string want;
};

// The leading "!" marks a rejection and is cut off before comparing. missing("task_bring",
// "vault") gives "!invalid args `vault` for command `task_bring`: command task_bring missing
// required key vault".
std::string missing(const std::string& command, const std::string& key) {
    return fmt::format("!invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                       key);
}
// For a key that is present with the wrong type or range; the reason follows the colon word for
// word.
std::string bad_type(const std::string& command, const std::string& key, const std::string& reason) {
    return fmt::format("!invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Calls the commands inside the test process. The task cache, the retry queue and the frame's
// fault switches are not owned by the fixture, so it resets them itself around each test.
class SurfaceFrame : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // Starts without cached tasks, so that no row is answered from what an earlier test left
        // behind.
        cloud::testing::clear();
        tasks::testing::reset();
        auto registry = std::make_shared<command::Registry>();
        // Registers this surface's commands alone, not the application's whole set.
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // The fault switches go off first. A failed ASSERT can leave a test with one still set,
        // and it would then strike the first work of the next test.
        command::frame::testing::refuse_starts(0);
        command::frame::testing::throw_in_works(0);
        // The dispatcher, and with it the application state, goes before the queue and the cache
        // are emptied.
        dispatcher.reset();
        tasks::testing::reset();
        cloud::testing::clear();
        CompanionTest::TearDown();
    }

    // Takes the rows one by one on the same dispatcher. For each it works out the failure text,
    // sets the fault, makes the call, clears the fault and compares.
    void run(const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            // Names the row in each failure message, since the checks below are shared by them
            // all.
            SCOPED_TRACE(fmt::format("{} {}", r.name, r.payload));
            // The failure texts contain the number of the lost work. It has to be read before the
            // call, which uses it up.
            const std::uint64_t n = command::frame::next_task_number();
            std::string failure;
            if (r.fault == Fault::Throw) {
                // Set for one work. The text is built by the frame's own function, so the rows
                // need not spell it out.
                command::frame::testing::throw_in_works(1);
                failure = command::frame::panicked(n, command::frame::testing::kThrown);
            } else if (r.fault == Fault::Refuse) {
                command::frame::testing::refuse_starts(1);
                failure = command::frame::cancelled(n);
            }
            auto answer = invoke(*dispatcher, r.name, json_payload(r.payload));
            // Cleared after each call as well, because a row that is rejected before its work
            // begins does not use the fault, and the next row would get it.
            command::frame::testing::refuse_starts(0);
            command::frame::testing::throw_in_works(0);
            // On failure this leaves run() at once, so the remaining rows are not tried.
            ASSERT_TRUE(answer.answered);
            // A command must reply exactly once, also when its work is lost.
            EXPECT_EQ(answer.replies, 1);
            std::string want = r.want;
            // In JSON text the message has to be escaped. A text such as: lost "x" is dumped as
            // "lost \"x\"", and cutting the first and last character leaves its content without
            // the outer quotes.
            const std::string escaped = Json(failure).dump();
            // A rejection takes the raw text, since it is compared as it stands. A JSON answer
            // takes the escaped one, or a quote in the message would end the string early and the
            // expected text would not parse.
            for (std::size_t at; (at = want.find("{E}")) != std::string::npos;) {
                want.replace(at, 3, want.starts_with('!') ? failure : escaped.substr(1, escaped.size() - 2));
            }
            if (want.starts_with('!')) {
                EXPECT_FALSE(answer.value) << answer.value->dump();
                EXPECT_EQ(answer.rejection, want.substr(1));
            } else {
                ASSERT_TRUE(answer.value) << answer.rejection;
                // Parsing and dumping the expected text evens out its spacing but keeps the order
                // of its members, so a command that reorders them fails.
                EXPECT_EQ(answer.value->dump(), Json::parse(want).dump());
            }
        }
        // Covers all the rows together: runs() must still be empty after the last of them.
        EXPECT_TRUE(fake->runs().empty()) << "a row reached the companion";
    }

    // Declared before the dispatcher, which holds its address, so it is destroyed after it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

// Made of plain letters, so nothing but its length can be the reason for refusing it. The other
// bad host in the rows, "-x", is short but starts with a dash.
const std::string kLong(129, 'h');

// The commands this surface answers from here on.
TEST_F(SurfaceFrame, EachCommandsArgumentsPlaceAndFailureForm) {
    // The forms a lost work can take. Commands that list tasks add an empty `tasks`, so their
    // answer has the same shape as a successful one.
    const std::string list_fail = R"({"ok":false,"error":"{E}","tasks":[]})";
    const std::string plain_fail = R"({"ok":false,"error":"{E}"})";
    // Commands that change something, and the worker's, add a `code` that can be told apart from
    // the message.
    const std::string act_fail = R"({"ok":false,"code":"failed","error":"{E}"})";
    // A lost priority change is "unknown" rather than "failed", and its text asks for a look at
    // the task before another try.
    const std::string prio_fail = R"({"ok":false,"code":"unknown","error":"{E}; look at the task before setting it again."})";
    // The bad host forms match the failure forms, except that for the two task actions the code is
    // "invalid".
    const std::string bad_list = R"({"ok":false,"error":"invalid host","tasks":[]})";
    const std::string bad_plain = R"({"ok":false,"error":"invalid host"})";
    const std::string bad_service = R"({"ok":false,"code":"invalid","error":"invalid host"})";
    // Members without the braces around them, so that a row can add its own, such as a host,
    // before closing the object.
    const std::string propose = R"("cwd":"/p","title":"A title","acceptance":"done")";
    const std::string act = R"("cwd":"/p","verb":"decide","number":7)";
    const std::string prio = R"("cwd":"/p","local":false,"number":7,"priority":"high")";
    // Arguments are checked before the host: with `force` "true" and host "-x" the rejection is
    // about `force`. Where several keys are missing, the first in the declared order is named, so
    // task_bring with just a bad host asks for `cwd`. The hosts " local " and "LOCAL" get as far
    // as the work, so spaces and case do not matter. A number of 5.0 is refused although it is
    // whole, while 18446744073709551615, the largest unsigned 64-bit number, passes. worker_resume
    // declares no arguments, so its `cwd` of 7 is ignored.
    const std::vector<Row> rows = {
        // cloud_tasks: cwd, force, host
        {"cloud_tasks", R"({"force":true})", Fault::None, missing("cloud_tasks", "cwd")},
        {"cloud_tasks", R"({"cwd":null})", Fault::None, bad_type("cloud_tasks", "cwd", "invalid type: null, expected a string")},
        {"cloud_tasks", R"({"cwd":"/p","force":"true","host":"-x"})", Fault::None,
         bad_type("cloud_tasks", "force", "invalid type: string \"true\", expected a boolean")},
        {"cloud_tasks", R"({"cwd":"/p","host":"-x"})", Fault::None, bad_list},
        {"cloud_tasks", R"({"cwd":"/p","host":")" + kLong + R"("})", Fault::None, bad_list},
        {"cloud_tasks", R"({"cwd":"/p","host":" local ","force":null})", Fault::Refuse, list_fail},
        {"cloud_tasks", R"({"cwd":"/p","host":"LOCAL"})", Fault::Throw, list_fail},
        // cloud_task_show: cwd, number, host
        {"cloud_task_show", "{}", Fault::None, missing("cloud_task_show", "cwd")},
        {"cloud_task_show", R"({"cwd":"/p"})", Fault::None, missing("cloud_task_show", "number")},
        {"cloud_task_show", R"({"cwd":"/p","number":5.0})", Fault::None,
         bad_type("cloud_task_show", "number", "invalid type: floating point `5.0`, expected u64")},
        {"cloud_task_show", R"({"cwd":"/p","number":-1})", Fault::None,
         bad_type("cloud_task_show", "number", "invalid value: integer `-1`, expected u64")},
        {"cloud_task_show", R"({"cwd":"/p","number":"7"})", Fault::None,
         bad_type("cloud_task_show", "number", "invalid type: string \"7\", expected u64")},
        {"cloud_task_show", R"({"cwd":"/p","number":7,"host":"-x"})", Fault::None, bad_plain},
        {"cloud_task_show", R"({"cwd":"/p","number":18446744073709551615})", Fault::Throw, plain_fail},
        {"cloud_task_show", R"({"cwd":"/p","number":0,"host":"LOCAL"})", Fault::Refuse, plain_fail},
        // cloud_task_propose and local_task_propose: cwd, title, goal, acceptance, host
        {"cloud_task_propose", R"({"cwd":"/p"})", Fault::None, missing("cloud_task_propose", "title")},
        {"local_task_propose", R"({"cwd":"/p","title":"A title","goal":7})", Fault::None,
         bad_type("local_task_propose", "goal", "invalid type: integer `7`, expected a string")},
        {"cloud_task_propose", "{" + propose + R"(,"host":"-x"})", Fault::None, "!invalid host"},
        {"local_task_propose", "{" + propose + R"(,"host":")" + kLong + R"("})", Fault::None, "!invalid host"},
        {"cloud_task_propose", "{" + propose + R"(,"goal":null})", Fault::Throw, "!{E}"},
        {"local_task_propose", "{" + propose + R"(,"host":" local "})", Fault::Refuse, "!{E}"},
        // local_tasks: cwd, host, linked
        {"local_tasks", R"({"linked":true})", Fault::None, missing("local_tasks", "cwd")},
        {"local_tasks", R"({"cwd":"/p","linked":"true"})", Fault::None,
         bad_type("local_tasks", "linked", "invalid type: string \"true\", expected a boolean")},
        {"local_tasks", R"({"cwd":"/p","host":"-x"})", Fault::None, bad_list},
        {"local_tasks", R"({"cwd":"/p","host":"LOCAL"})", Fault::Throw, list_fail},
        {"local_tasks", R"({"cwd":"/p"})", Fault::Refuse, list_fail},
        // task_act: cwd, host, verb, number, accept, reason
        {"task_act", "{}", Fault::None, missing("task_act", "cwd")},
        {"task_act", R"({"cwd":"/p","number":7})", Fault::None, missing("task_act", "verb")},
        {"task_act", R"({"cwd":"/p","verb":"decide","number":5.0})", Fault::None,
         bad_type("task_act", "number", "invalid type: floating point `5.0`, expected u64")},
        {"task_act", "{" + act + R"(,"accept":"true"})", Fault::None,
         bad_type("task_act", "accept", "invalid type: string \"true\", expected a boolean")},
        {"task_act", "{" + act + R"(,"host":"-x","accept":true})", Fault::None, bad_service},
        {"task_act", "{" + act + R"(,"host":")" + kLong + R"(","accept":true})", Fault::None, bad_service},
        {"task_act", "{" + act + R"(,"reason":null})", Fault::Throw, act_fail},
        {"task_act", "{" + act + "}", Fault::Refuse, act_fail},
        // task_priority: cwd, host, local, number, priority, labels
        {"task_priority", R"({"cwd":"/p"})", Fault::None, missing("task_priority", "local")},
        {"task_priority", R"({"cwd":"/p","local":null,"number":7,"priority":"high"})", Fault::None,
         bad_type("task_priority", "local", "invalid type: null, expected a boolean")},
        {"task_priority", R"({"cwd":"/p","local":true,"number":-1,"priority":"high"})", Fault::None,
         bad_type("task_priority", "number", "invalid value: integer `-1`, expected u64")},
        {"task_priority", "{" + prio + R"(,"labels":["ok",1]})", Fault::None,
         bad_type("task_priority", "labels", "invalid type: integer `1`, expected a string")},
        {"task_priority", "{" + prio + R"(,"labels":"ok"})", Fault::None,
         bad_type("task_priority", "labels", "invalid type: string \"ok\", expected a sequence")},
        {"task_priority", "{" + prio + R"(,"host":"-x"})", Fault::None, bad_service},
        {"task_priority", "{" + prio + R"(,"labels":[]})", Fault::Throw, prio_fail},
        {"task_priority", "{" + prio + "}", Fault::Refuse, prio_fail},
        // task_bring: cwd, host, vault
        {"task_bring", R"({"host":"-x"})", Fault::None, missing("task_bring", "cwd")},
        {"task_bring", R"({"cwd":"/p","host":"-x"})", Fault::None, missing("task_bring", "vault")},
        {"task_bring", R"({"cwd":"/p","vault":"t/v","host":"-x"})", Fault::None, bad_plain},
        {"task_bring", R"({"cwd":"/p","vault":"t/v","host":")" + kLong + R"("})", Fault::None, bad_plain},
        {"task_bring", R"({"cwd":"/p","vault":"t/v","host":" local "})", Fault::Throw, plain_fail},
        {"task_bring", R"({"cwd":"/p","vault":"t/v","host":"LOCAL"})", Fault::Refuse, plain_fail},
        // task_caps: force
        {"task_caps", R"({"force":"true"})", Fault::None,
         bad_type("task_caps", "force", "invalid type: string \"true\", expected a boolean")},
        {"task_caps", R"({"force":null})", Fault::Throw, plain_fail},
        {"task_caps", "{}", Fault::Refuse, plain_fail},
        // worker_state: cwd (optional); worker_resume
        {"worker_state", R"({"cwd":7})", Fault::None,
         bad_type("worker_state", "cwd", "invalid type: integer `7`, expected a string")},
        {"worker_state", R"({"cwd":null})", Fault::Throw, act_fail},
        {"worker_state", "{}", Fault::Refuse, act_fail},
        {"worker_resume", R"({"cwd":7})", Fault::Throw, act_fail},
        {"worker_resume", "{}", Fault::Refuse, act_fail},
        // queen_vault_state: force; rejects a lost work
        {"queen_vault_state", R"({"force":"true"})", Fault::None,
         bad_type("queen_vault_state", "force", "invalid type: string \"true\", expected a boolean")},
        {"queen_vault_state", R"({"force":true})", Fault::Throw, "!{E}"},
        {"queen_vault_state", "{}", Fault::Refuse, "!{E}"},
        // instance_version and computer_name reject a lost work
        {"instance_version", "{}", Fault::Throw, "!{E}"},
        {"instance_version", "{}", Fault::Refuse, "!{E}"},
        {"computer_name", "{}", Fault::Throw, "!{E}"},
        {"computer_name", "{}", Fault::Refuse, "!{E}"},
    };
    // Rows with Fault::None all stop at an argument or at the host, and the others lose their
    // work, which is why none of them needs a scenario.
    run(rows);
}

// The same rows over the commands that answered before: the frame holds for
// them unchanged.
TEST_F(SurfaceFrame, TheCommandsThatAnsweredBeforeKeepTheFrame) {
    // An id that passes the argument checks, so those rows get to `since` or to the work itself.
    const std::string id = R"("id":"run_0123456789abcdef")";
    // Two commands have forms of their own. cloud_vault_proof answers a bare false for a bad host
    // and for a lost work alike, yet still rejects a null `cwd`. pipelines_poll gives its message
    // as `reason` where the others use `error`. In cloud_run_start a null `computer` counts as not
    // given, so the row that has one is rejected for `yes`.
    const std::vector<Row> rows = {
        {"cloud_status", R"({"force":"true"})", Fault::None,
         bad_type("cloud_status", "force", "invalid type: string \"true\", expected a boolean")},
        {"cloud_status", R"({"host":")" + kLong + R"("})", Fault::None, R"({"ok":false,"error":"invalid host"})"},
        {"cloud_status", R"({"host":" local "})", Fault::Throw, R"({"ok":false,"error":"{E}"})"},
        {"cloud_status", R"({"host":"LOCAL","cwd":null})", Fault::Refuse, R"({"ok":false,"error":"{E}"})"},
        {"cloud_vault_proof", R"({"cwd":null})", Fault::None,
         bad_type("cloud_vault_proof", "cwd", "invalid type: null, expected a string")},
        {"cloud_vault_proof", R"({"cwd":"/p","host":"-x"})", Fault::None, "false"},
        {"cloud_vault_proof", R"({"cwd":"/p"})", Fault::Throw, "false"},
        {"cloud_vault_proof", R"({"cwd":"/p","host":"LOCAL"})", Fault::Refuse, "false"},
        {"cloud_run_start", R"({"cwd":"/p","task":"t"})", Fault::None, missing("cloud_run_start", "agent")},
        {"cloud_run_start", R"({"cwd":"/p","task":"t","agent":"codex","access":"own","computer":null,"yes":"true"})",
         Fault::None, bad_type("cloud_run_start", "yes", "invalid type: string \"true\", expected a boolean")},
        {"cloud_run_start", R"({"cwd":"/p","task":"t","agent":"codex","access":"own","yes":false})", Fault::Throw,
         R"({"ok":false,"error":"{E}"})"},
        {"cloud_run_events", "{" + id + R"(,"since":5.0})", Fault::None,
         bad_type("cloud_run_events", "since", "invalid type: floating point `5.0`, expected u64")},
        {"cloud_run_events", "{" + id + R"(,"since":-1})", Fault::None,
         bad_type("cloud_run_events", "since", "invalid value: integer `-1`, expected u64")},
        {"cloud_run_events", "{" + id + R"(,"since":"7"})", Fault::None,
         bad_type("cloud_run_events", "since", "invalid type: string \"7\", expected u64")},
        {"cloud_run_events", "{" + id + R"(,"since":null})", Fault::Refuse, R"({"ok":false,"error":"{E}"})"},
        {"cloud_run_status", "{}", Fault::None, missing("cloud_run_status", "id")},
        {"cloud_run_status", "{" + id + "}", Fault::Throw, R"({"ok":false,"error":"{E}"})"},
        {"cloud_run_stop", R"({"id":null})", Fault::None,
         bad_type("cloud_run_stop", "id", "invalid type: null, expected a string")},
        {"cloud_run_stop", "{" + id + "}", Fault::Refuse, R"({"ok":false,"error":"{E}"})"},
        {"cloud_run_fetch", "{" + id + "}", Fault::Throw, R"({"ok":false,"error":"{E}"})"},
        {"cloud_run_list", "{}", Fault::Refuse, R"({"ok":false,"error":"{E}"})"},
        {"cloud_run_caps", "{}", Fault::Throw, R"({"ok":false,"error":"{E}"})"},
        {"pipelines_poll", R"({"cwd":"/p","host":")" + kLong + R"(","auto":true})", Fault::None,
         R"({"ok":false,"reason":"invalid host"})"},
        {"pipelines_poll", R"({"cwd":"/p","auto":true})", Fault::Throw, R"({"ok":false,"reason":"{E}"})"},
        {"pipelines_poll", R"({"cwd":"/p","host":"LOCAL","auto":false})", Fault::Refuse,
         R"({"ok":false,"reason":"{E}"})"},
    };
    // Run by the same loop as the rows above, so one reply per call and an idle companion hold
    // here too.
    run(rows);
}

// ws_info answers whatever becomes of its lookup: a lookup that cannot run
// leaves the login empty.
TEST_F(SurfaceFrame, WorkspaceFactsStandWhenTheLookupIsLost) {
    // Gives the lookup a known login to find, so the result does not depend on who runs the test.
    test::ScopedEnv user("USERNAME", "ada");
    // The normal case comes first and proves that the lookup does find "ada"; otherwise the empty
    // login of the two faults would show nothing.
    for (Fault fault : {Fault::None, Fault::Throw, Fault::Refuse}) {
        // Each fault is set for one work and used up by the lookup in the same round, so it does
        // not reach the next one.
        if (fault == Fault::Throw) command::frame::testing::throw_in_works(1);
        if (fault == Fault::Refuse) command::frame::testing::refuse_starts(1);
        auto answer = invoke(*dispatcher, "ws_info", json_payload("{}"));
        ASSERT_TRUE(answer.value) << answer.rejection;
        // A lost lookup gives an empty string, not null and not a rejection. `full_name` below is
        // null in all three rounds.
        EXPECT_EQ((*answer.value)["login"], fault == Fault::None ? "ada" : "");
        EXPECT_EQ((*answer.value)["full_name"], nullptr);
        // Comes from the data folder and not from the lookup, so it must be right even when the
        // lookup is lost.
        EXPECT_EQ((*answer.value)["queen_dir"], (app_data() / "queen").string());
    }
}

}  // namespace
}  // namespace corvex::cloud_commands
