// Families of the task and workspace commands whose proof needs this
// process's own state: a rate-limited action queued and its outcome carried
// by the next answer, the capabilities before and after the companion is
// replaced, and a companion that hangs on "--version".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "../companion/companion_fixture.hpp"
#include "cloud/task_cache.hpp"
#include "cloud_commands/commands.hpp"
#include "cloud_commands/ws_info.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance_channel.hpp"
#include "support/recording_host.hpp"
#include "tasks/local_tasks.hpp"
#include "tasks/retry_queue.hpp"

namespace corvex::cloud_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::invoke;
using Words = std::vector<std::string>;

// The fixture runs the commands through a real dispatcher and a fake companion. What they remember
// lives in process-wide state (cloud cache, retry queue, local-task answer), so SetUp empties it
// and a test's run counts start from nothing.
class SurfaceWork : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // A login shell reads this profile, which puts the fake's folder ahead of the rest of
        // PATH.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        cloud::testing::clear();
        tasks::testing::reset();
        {
            // The remembered local-task answer is dropped under its own mutex. Left in place, it
            // could spare a later test the probe whose runs it counts.
            std::lock_guard lock(tasks::LOCAL.mutex);
            tasks::LOCAL.value.reset();
        }
        project = (root() / "project").string();
        fs::create_directories(project);
        fs::create_directories(app_data());
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    void TearDown() override {
        dispatcher.reset();
        // The limit, the clock and the hold are changed by single tests but put back for each one,
        // because TearDown also runs after an ASSERT has ended a test early.
        ws_info::testing::set_version_limit(std::nullopt);
        tasks::testing::reset();
        tasks::testing::set_clock({});
        instance::set_held(false);
        cloud::testing::clear();
        CompanionTest::TearDown();
    }
    // Allows 60 s for the answer. A rejection is recorded as a failure with its sentence and
    // yields a null Json, so the test goes on.
    Json ok(const std::string& name, const Json& args) {
        auto answer = invoke(*dispatcher, name, command::Payload(args), 60s);
        EXPECT_TRUE(answer.value) << name << ": " << answer.rejection;
        return answer.value ? *answer.value : Json();
    }

    std::string project;
    // Declared before the dispatcher, which keeps a pointer to it: members are destroyed in
    // reverse order, so the host outlives its user.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(SurfaceWork, ARateLimitedActionIsQueuedAndItsOutcomeComesWithTheNextAnswer) {
    // Time stands still until the test adds to this number. It is atomic so that the clock can be
    // read on another thread meanwhile.
    std::atomic<std::int64_t> now_s{1'700'000'000};
    tasks::testing::set_clock([&] { return tasks::Wall(std::chrono::seconds(now_s.load())); });
    (void)tasks::init(&host, app_data());
    const Json ack = {{"contract", "local-read/1"}, {"kind", "tasks.ack"}, {"change", {{"state", "accepted"}}}};
    const Words decide = {"tasks", "decide", "12", "--accept", "--json"};
    // The first decide run fails with the rate limit, and "then" holds the answer for the run
    // after it. The stop command succeeds at once.
    fake->scenario(Json{{"cli",
                         {{{"args", decide},
                           {"stderr", "HTTP 429 Too Many Requests; retry in 30\n"},
                           {"exit", 1},
                           {"then", Json::array({Json{{"json", ack}}})}},
                          {{"args", {"tasks", "stop", "12", "--reason", "not now", "--json"}}, {"json", ack}}}}});

    const Json queued = ok("task_act", {{"cwd", project}, {"verb", "decide"}, {"number", 12}, {"accept", true}});
    // The 30 is taken from "retry in 30" in the companion's error output. Comparing dumps checks
    // the order of the keys as well as their values.
    EXPECT_EQ(queued.dump(), Json({{"ok", false}, {"code", "rate_limited"}, {"queued", true}, {"retry_in_s", 30},
                                   {"error", "Your team's Corvex is rate-limiting this computer; the action is queued "
                                             "and retries automatically in about 30 s."}})
                                 .dump());
    // Asked again while it waits: not sent twice.
    EXPECT_EQ(ok("task_act", {{"cwd", project}, {"verb", "decide"}, {"number", 12}, {"accept", true}})["error"],
              "This action is already queued while your team's Corvex rate-limits this computer.");
    EXPECT_EQ(fake->count(decide), 1);

    // Forty seconds go past the announced 30 without any real waiting. The queue is then woken to
    // look at the moved clock, and must be idle before the runs and events are read.
    now_s += 40;
    tasks::testing::wake();
    ASSERT_TRUE(tasks::testing::idle(60s));
    EXPECT_EQ(fake->count(decide), 2);
    const auto events = host.events();
    // One event in all: the retry reports itself, while the two answers given during the wait
    // raised none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "cloud-task-retry");
    EXPECT_EQ(events[0].second["ok"], true) << events[0].second;

    // The next answer on the task carries the queued action's outcome once.
    const Json next = ok("task_act", {{"cwd", project}, {"verb", "stop"}, {"number", 12}, {"reason", " not now "}});
    // The reason was sent as " not now " but the scripted command line has "not now", so the
    // blanks are trimmed before the companion is called.
    EXPECT_EQ(next["ok"], true) << next;
    EXPECT_EQ(next["earlier"]["ok"], true) << next;
    EXPECT_EQ(next["earlier"]["verb"], "decide") << next;
    EXPECT_FALSE(ok("task_act", {{"cwd", project}, {"verb", "stop"}, {"number", 12}, {"reason", "not now"}})
                     .contains("earlier"));
}

TEST_F(SurfaceWork, CapabilitiesBeforeAndAfterTheCompanionIsReplaced) {
    instance::set_held(true);  // no service: the local-task probe alone is looked at
    const Words probe = {"tasks", "list", "--json"};
    const Json verbs = {"list", "show", "propose", "claim", "update", "submit", "release", "decide", "verify", "stop"};
    // An empty task list is enough to show that the companion knows local tasks.
    fake->scenario(Json{{"cli", {{{"args", probe}, {"json", {{"contract", "local-read/1"}, {"tasks", Json::array()}}}}}}});
    Json caps = ok("task_caps", Json::object());
    Words keys;
    for (const auto& [k, v] : caps.items()) keys.push_back(k);
    // Words is a vector, so this fixes the order of the keys too.
    EXPECT_EQ(keys, (Words{"ok", "cloud", "local", "via", "priority", "priority_why", "priorities"}));
    EXPECT_EQ(caps["cloud"], verbs);
    EXPECT_EQ(caps["local"], verbs);
    EXPECT_EQ(caps["priorities"].dump(), R"(["high","normal"])");
    EXPECT_EQ(fake->count(probe), 1);
    (void)ok("task_caps", Json::object());
    EXPECT_EQ(fake->count(probe), 1) << "a known answer is not asked again";

    // Another companion at the same path, one that has no local tasks.
    fake->scenario(Json{{"cli", {{{"args", probe}, {"stdout", "error: unknown command 'tasks'"}, {"exit", 2}}}}});
    // The new program behaves the same but has one more line, so the file differs while its path
    // does not. It is written afresh and needs its execute permission set again.
    const std::string body = test::read_file(test::FakeCorvex::source());
    fs::remove(fake->program());
    test::write_file(fake->program(), body + "\n# replaced\n");
    fs::permissions(fake->program(), fs::perms::owner_all);
    caps = ok("task_caps", Json::object());
    // The second probe came without "force": the replaced file alone made the known answer void.
    EXPECT_EQ(fake->count(probe), 2);
    // An unknown command turns the local side to null, both in the verbs and in the priority, and
    // leaves the cloud verbs as they were.
    EXPECT_EQ(caps["local"], nullptr) << caps;
    EXPECT_EQ(caps["priority"]["local"], nullptr);
    EXPECT_EQ(caps["cloud"], verbs);

    // Forced, it asks again even though the answer is known.
    (void)ok("task_caps", {{"force", true}});
    EXPECT_EQ(fake->count(probe), 3);
}

TEST_F(SurfaceWork, ACompanionThatHangsIsStoppedAtTheLimit) {
    ws_info::testing::set_version_limit(2s);
    // The version is printed before the hang, so output alone must not count as an answer while
    // the process still runs.
    fake->scenario({{"cli", {{{"args", {"--version"}}, {"stdout", "cor-vex 2.4.1\n"}, {"hang", true}}}}});
    auto answer = invoke(*dispatcher, "instance_version", command::Payload(Json::object()), 60s);
    // Answered but without a value means the command itself rejected the call. The 2 s limit ends
    // it long before the 60 s that the test would wait.
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.value);
    EXPECT_EQ(answer.rejection, "timed out after 2 s");
    EXPECT_EQ(fake->count({"--version"}), 1);
    // The fixture's end checks that nothing the shell started is left.
}

}  // namespace
}  // namespace corvex::cloud_commands
