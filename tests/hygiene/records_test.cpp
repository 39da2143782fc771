/*
 * Exercises the queue of session ends that could not run on their host, and the small helpers
 * beside it for ids, clocks and the pid file. Most tests push ends in with end_session or take
 * them out with cancel_end, then compare the queue in memory with the JSON saved at ends_path().
 * The two views have to agree after every change, and an empty queue has no file at all. Loading
 * is tested from the other side, by writing a file by hand before the queue is first used.
 */
#include "hygiene/records.hpp"

#include <gtest/gtest.h>

#include "base/json_parse.hpp"
#include "hygiene/hygiene_fixture.hpp"

namespace corvex::hygiene {
namespace {

namespace fs = std::filesystem;

using test::HygieneTest;

remote::HostRun run_on(const std::string& alias) {
    return remote::HostRun{.alias = alias, .tmux_id = "$3", .created = 1700000000, .pane = 4242,
                           .tmux_bin = "/usr/bin/tmux", .tmux_sock = "/tmp/tmux-1000/cloud"};
}

// The items are copied while `held` lives, so no test keeps hold of the queue when it next calls
// end_session or cancel_end. A failed lock is recorded as a test failure and gives an empty list.
std::vector<End> queued() {
    auto held = lock_ends();
    EXPECT_TRUE(held);
    return held ? (*held)->items : std::vector<End>{};
}

class PendingEnds : public HygieneTest {
protected:
    // Dereferences the parse result, so call it only when the file exists and holds valid JSON.
    // Tests that expect no file ask fs::exists instead.
    Json file() const { return *parse_json(test::read_file(ends_path())); }
};

// No host is reachable in this build, so every end is queued.
TEST_F(PendingEnds, AnEndThatCannotRunIsQueuedOnceAndSaved) {
    end_session("build-1", "s-1", run_on("build-1"));
    // The same host and id again, now without a run: the entry stays single and keeps the run of
    // the first call.
    end_session("build-1", "s-1", std::nullopt);
    // The run's alias differs from the host, so the end is queued but its run is saved as null.
    end_session("build-2", "s_2", run_on("elsewhere"));
    EXPECT_EQ(queued(), (std::vector<End>{{"build-1", "s-1", 0}, {"build-2", "s_2", 0}}));
    EXPECT_EQ(file().dump(),
              Json::array({Json{{"host", "build-1"}, {"id", "s-1"}, {"tries", 0}, {"run", run_on("build-1").to_json()}},
                           Json{{"host", "build-2"}, {"id", "s_2"}, {"tries", 0}, {"run", nullptr}}})
                  .dump());
    // Written with two-space indentation.
    EXPECT_NE(test::read_file(ends_path()).find("\n  {\n    \"host\": \"build-1\""), std::string::npos);
}

TEST_F(PendingEnds, InvalidHostsAndIdsAreNeverQueued) {
    end_session("-oProxyCommand=x", "s-1", std::nullopt);
    end_session("build-1", "s.1", std::nullopt);
    // One character over the limit of 128.
    end_session("build-1", std::string(129, 'a'), std::nullopt);
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(fs::exists(ends_path()));
}

TEST_F(PendingEnds, AnEndThatRunsIsNotQueued) {
    std::string sent;
    // An answer with ok set and code 0 counts as the end having run, so nothing is left to queue.
    remote::testing::set_runner([&](const std::string&, const std::string& script, std::chrono::milliseconds) {
        sent = script;
        return remote::Out{.out = "", .err = "", .code = 0, .ok = true};
    });
    end_session("build-1", "s-1", std::nullopt);
    EXPECT_EQ(sent, remote::end_script("s-1"));
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(fs::exists(ends_path()));
}

TEST_F(PendingEnds, The65thEndPushesOutTheOldest) {
    // Queues s-0 to s-64. The queue holds 64, so s-0 leaves and s-1 becomes the front, in memory
    // and in the file alike.
    for (int i = 0; i < 65; ++i) end_session("build-1", "s-" + std::to_string(i), std::nullopt);
    auto items = queued();
    ASSERT_EQ(items.size(), 64u);
    EXPECT_EQ(items.front().id, "s-1");
    EXPECT_EQ(items.back().id, "s-64");
    auto saved = file();
    ASSERT_EQ(saved.size(), 64u);
    EXPECT_EQ(saved[0]["id"], "s-1");
    EXPECT_EQ(saved[63]["id"], "s-64");
}

TEST_F(PendingEnds, TheLastEndLeavingDeletesTheFile) {
    end_session("build-1", "s-1", std::nullopt);
    end_session("build-1", "s-2", std::nullopt);
    cancel_end("build-1", "s-1");
    EXPECT_EQ(file().size(), 1u);
    cancel_end("build-2", "s-2");  // another host: nothing changes
    EXPECT_EQ(file().size(), 1u);
    cancel_end("build-1", "s-2");
    EXPECT_FALSE(fs::exists(ends_path()));
}

TEST_F(PendingEnds, LoadingKeepsOnlyValidRecordsAndTheirRuns) {
    // Only the first and third records survive: 9 tries are still allowed, 10 are not. A run for
    // another alias, or the incomplete one with pane 1, drops the whole record here, whereas
    // end_session keeps the end and saves a null run.
    Json records = Json::array({
        Json{{"host", "build-1"}, {"id", "ok-1"}, {"tries", 9}, {"run", run_on("build-1").to_json()}},
        Json{{"host", "-bad"}, {"id", "s-1"}, {"tries", 0}},
        Json{{"host", "build-1"}, {"id", "with_underscore"}, {"tries", 0}, {"run", nullptr}},
        Json{{"host", "build-1"}, {"id", "dot.ted"}, {"tries", 0}},
        Json{{"host", "build-1"}, {"id", "tired"}, {"tries", 10}},
        Json{{"host", "build-1"}, {"id", "foreign"}, {"tries", 0}, {"run", run_on("build-2").to_json()}},
        Json{{"host", "build-1"}, {"id", "pane-one"}, {"tries", 0}, {"run", Json{{"alias", "build-1"}, {"tmux_id", "$1"}, {"created", 1}, {"pane", 1}}}},
    });
    test::write_file(ends_path(), records.dump());
    auto loaded = load_ends(ends_path());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].id, "ok-1");
    EXPECT_EQ(loaded[0].run, run_on("build-1"));
    EXPECT_EQ(loaded[1].id, "with_underscore");

    // The queue loads the same on first use, runs included.
    EXPECT_EQ(queued(), (std::vector<End>{{"build-1", "ok-1", 9}, {"build-1", "with_underscore", 0}}));
    EXPECT_EQ(saved_run("build-1", "ok-1"), run_on("build-1"));

    // One record that is not a record spoils the file.
    records.push_back(Json{{"host", "build-1"}, {"id", "x"}});
    test::write_file(ends_path(), records.dump());
    EXPECT_TRUE(load_ends(ends_path()).empty());
    test::write_file(ends_path(), "{");
    EXPECT_TRUE(load_ends(ends_path()).empty());
}

TEST_F(PendingEnds, WithoutADataFolderNothingIsSaved) {
    remote::testing::forget_data_dir();
    end_session("build-1", "s-1", std::nullopt);
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_FALSE(fs::exists(ends_path()));
}

TEST(Records, IdsAndClocks) {
    EXPECT_TRUE(end_id_ok("abc-DEF_123"));
    EXPECT_TRUE(end_id_ok(std::string(128, 'a')));
    EXPECT_FALSE(end_id_ok(""));
    EXPECT_FALSE(end_id_ok(std::string(129, 'a')));
    EXPECT_FALSE(end_id_ok("a b"));
    EXPECT_FALSE(end_id_ok("a.b"));
    // The id must stay the same for the life of the process.
    EXPECT_EQ(run_id(), run_id());
    EXPECT_TRUE(run_id().starts_with(std::to_string(::getpid()) + "-"));
    // The bound tells milliseconds from seconds: a clock in seconds would give about 1'700'000'000
    // and fail.
    EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

TEST(Records, ThePidFileRoundTripsAndAnythingElseReadsEmpty) {
    test::TempDir dir;
    const auto path = dir / "hygiene-pids.json";
    write_pid_file(path, PidFile{.run = "1-2", .pids = {{7, "1700000000", "s-1"}}});
    // Compared as exact text, so key order and the lack of white space count too.
    EXPECT_EQ(test::read_file(path), R"({"run":"1-2","pids":[{"pid":7,"start":"1700000000","session":"s-1"}]})");
    auto back = read_pid_file(path);
    EXPECT_EQ(back.run, "1-2");
    EXPECT_EQ(back.pids, (std::vector<PidRec>{{7, "1700000000", "s-1"}}));
    // In turn: broken JSON, no pids, an entry without a session, a negative pid. One bad entry
    // also discards the run, even where "1-2" itself is readable.
    for (const char* bad : {"{", R"({"run":"1-2"})", R"({"run":"1-2","pids":[{"pid":7,"start":"1"}]})",
                            R"({"run":"1-2","pids":[{"pid":-7,"start":"1","session":"s"}]})"}) {
        test::write_file(path, bad);
        auto read = read_pid_file(path);
        EXPECT_EQ(read.run, "") << bad;
        EXPECT_TRUE(read.pids.empty()) << bad;
    }
}

}  // namespace
}  // namespace corvex::hygiene
