// Pending moves back ("cloud-moved-back.json") and ending moved sessions.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "host_moves/remote_move_back.hpp"
#include "remote/host_runs.hpp"
#include "remote/remote.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::remote_move_back {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::sh;
using test::write_file;

// Checks the list of pending moves back, from the rules on ids and the choice of an entry to
// marking, unmarking and ending. mark_with adds an entry, copies in the session's recorded run if
// it belongs to the same host, and returns a stamp; unmarking and ending use the id and that stamp
// to find the entry again. The Pending tests work on the file with made-up runs, while the
// EndMoved tests start real tmux sessions. Recorded runs are kept outside the fixtures, so both
// fixtures reset them before and after a test.
remote::HostRun run_of(const std::string& alias, std::uint32_t pane = 4242) {
    return remote::HostRun{alias, "$3", 1700000000, pane, "/usr/bin/tmux", "/tmp/none/sock"};
}

class Pending : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        remote::init(app_data());
        remote::testing::reset_runs();
        path = app_data() / "cloud-moved-back.json";
    }
    void TearDown() override {
        // Undoes remote::init, so a later test does not inherit this test's temporary folder as
        // its data folder.
        remote::testing::forget_data_dir();
        remote::testing::reset_runs();
        TempHomeTest::TearDown();
    }
    void write_entries(const Json& entries) { write_file(path, entries.dump()); }
    Json file() { return Json::parse(test::read_file(path)); }

    fs::path path;
};

TEST(PendingRules, HostsAndIds) {
    // ssh would read a host with a leading dash as an option. In ids, letters of both cases,
    // digits and hyphens pass, while an underscore or an empty id does not.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"build-box", "s-1", true},    {"me@host.lan", "S1", true}, {"local", "s1", false},
        {"-oX", "s1", false},          {"a b", "s1", false},        {"h", "a_b", false},
        {"h", "", false},              {"", "s1", false},
    };
    for (const auto& [host, id, ok] : cases) EXPECT_EQ(back_id_ok(host, id), ok) << host << " " << id;
    // The limit is inclusive: 128 characters pass and 129 do not.
    EXPECT_TRUE(end_id_ok(std::string(128, 'a')));
    EXPECT_FALSE(end_id_ok(std::string(129, 'a')));
}

TEST(PendingRules, Pick) {
    std::vector<PendingBack> list = {{"h", "a", std::nullopt, 5}, {"h", "a", std::nullopt, 9},
                                     {"h", "b", std::nullopt, 20}, {"g", "a", std::nullopt, 9}};
    struct Case {
        const char* id;
        std::optional<std::uint64_t> at;
        std::optional<std::size_t> index;
    };
    // Without a stamp, `a` gives index 3: the entries at 1 and 3 tie on stamp 9 and the later one
    // wins. With stamp 9 given, the first match at index 1 wins. Stamp 7 matches nothing and does
    // not fall back to the newest entry. The host plays no part, as index 3 belongs to `g`.
    const Case cases[] = {{"a", std::nullopt, 3}, {"a", 5, 0}, {"a", 9, 1}, {"a", 7, std::nullopt}, {"c", std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        auto got = pick(list, c.id, c.at);
        ASSERT_EQ(got.has_value(), c.index.has_value()) << c.id;
        if (got) {
            EXPECT_EQ(got->first, *c.index) << c.id;
        }
    }
}

TEST_F(Pending, ReadingTheFile) {
    struct Case {
        const char* name;
        Json doc;
        std::size_t count;
    };
    Json many = Json::array();
    for (int i = 0; i < 300; ++i) many.push_back(Json{{"host", "h"}, {"id", fmt::format("s{}", i)}, {"at", i + 1}});
    // Two kinds of bad input differ here. An entry with no host key spoils the whole list, even
    // the good entry after it, while a host or id that breaks the rules costs just that entry, so
    // three entries with two bad ones read as one. A null run counts as no run.
    const Case cases[] = {
        {"an entry without host empties the list", Json::parse(R"([{"id":"a","at":1},{"host":"h","id":"b","at":2}])"), 0},
        {"at absent reads as 0, other keys ignored", Json::parse(R"([{"host":"h","id":"a","x":true,"run":null}])"), 1},
        {"invalid entries are dropped", Json::parse(R"([{"host":"local","id":"a"},{"host":"h","id":"a_b"},{"host":"h","id":"ok"}])"), 1},
        {"a run of another host is invalid", Json{{{"host", "h"}, {"id", "a"}, {"run", run_of("g").to_json()}}}, 0},
        {"a valid run is kept", Json{{{"host", "h"}, {"id", "a"}, {"run", run_of("h").to_json()}}}, 1},
        {"not an array", Json::parse(R"({"host":"h"})"), 0},
        {"300 entries read as 256", many, 256},
    };
    for (const auto& c : cases) {
        write_entries(c.doc);
        EXPECT_EQ(load_pending(path).size(), c.count) << c.name;
    }
    write_entries(Json::parse(R"([{"host":"h","id":"a"}])"));
    EXPECT_EQ(load_pending(path).at(0).at, 0u);

    // The 300 entries read as 256, which is already the limit, so one more mark is refused with an
    // error.
    write_entries(many);
    auto full = mark_with(path, "h", "one-more");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "too many moves back are pending");

    // Text that does not parse reads as an empty list, and the file ends up under the .damaged
    // name, so the next mark starts a new file.
    write_file(path, "{ not json");
    EXPECT_TRUE(load_pending(path).empty());
    EXPECT_TRUE(fs::exists(path.string() + ".damaged"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Pending, MarksGetUniqueStampsAndTakeTheRun) {
    // New stamps have to be unique even when the file holds a very high one. They count up from
    // it, giving 4000000000001 and then 4000000000002.
    const std::uint64_t future = 4'000'000'000'000;
    write_entries(Json{{{"host", "h"}, {"id", "old"}, {"at", future}}});
    remote::set_run("s1", run_of("h"));
    auto a = mark_with(path, "h", "s1");
    auto b = mark_with(path, "h", "s1");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, future + 1);
    EXPECT_EQ(*b, *a + 1);
    EXPECT_GE(testing::last_stamp(), *b);
    auto list = load_pending(path);
    ASSERT_EQ(list.size(), 3u);
    // New entries go to the end, so index 0 is still `old` and index 1 is the first mark.
    EXPECT_EQ(list[1].run, run_of("h"));
    EXPECT_EQ(remote::host_run("s1"), run_of("h"));  // the record stays where it is
    // Masking with perms::all leaves the nine access bits and the special ones; the result must be
    // read and write for the owner alone.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A run of another host is not taken.
    auto c = mark_with(path, "other", "s1");
    // The mark still succeeds. Its entry simply has no run, because the run recorded for s1 has
    // the alias `h`, not `other`.
    ASSERT_TRUE(c);
    EXPECT_FALSE(load_pending(path).back().run);
}

TEST_F(Pending, Unmarking) {
    write_entries(Json::parse(R"([{"host":"h","id":"a","at":5},{"host":"h","id":"a","at":9}])"));
    const std::string before = test::read_file(path);
    // Unmarking an unknown id is a success and leaves the file's bytes as they were.
    ASSERT_TRUE(unmark_with(path, "nobody", std::nullopt, false));
    EXPECT_EQ(test::read_file(path), before);

    // With no stamp the newest entry goes, so 9 is removed and 5 stays.
    ASSERT_TRUE(unmark_with(path, "a", std::nullopt, false));
    auto list = load_pending(path);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at, 5u);
    ASSERT_TRUE(unmark_with(path, "a", 5, false));
    EXPECT_FALSE(fs::exists(path));  // the last entry takes the file with it

    // The entry's run comes back unless told to forget it.
    for (bool forget : {false, true}) {
        // Clears the record left by the round before, so the check below shows what this unmark
        // did and nothing else.
        remote::forget_run("s");
        write_entries(Json{{{"host", "h"}, {"id", "s"}, {"run", run_of("h").to_json()}, {"at", 1}}});
        ASSERT_TRUE(unmark_with(path, "s", std::nullopt, forget));
        EXPECT_EQ(remote::host_run("s").has_value(), !forget) << forget;
    }
}

TEST_F(Pending, EndingAnEntryWithoutARunRunsNothing) {
    write_entries(Json::parse(R"([{"host":"h","id":"a","at":3},{"host":"h","id":"b","at":4}])"));
    int ran = 0;
    // Counts calls and also fails them, so a stray call would show up both in `ran` and in the
    // result.
    remote::Runner runner = [&](const std::string&, const std::string&, std::chrono::milliseconds) {
        ++ran;
        return std::expected<remote::Out, std::string>(std::unexpected(std::string("must not run")));
    };
    // With no run recorded there is nothing to end on the host, so the entry is just taken off the
    // list.
    ASSERT_TRUE(end_moved_with(path, "h", "a", std::nullopt, runner));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(load_pending(path).size(), 1u);
    // The entry `b` belongs to `h`; naming another host for it is an error, and the runner is
    // still not called.
    auto other = end_moved_with(path, "g", "b", std::nullopt, runner);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "invalid session");
    // An entry that is not on the list counts as already ended, so an end can be repeated.
    auto missing = end_moved_with(path, "h", "zzz", std::nullopt, runner);
    EXPECT_TRUE(missing);
}

TEST(PendingFile, NeedsTheDataFolder) {
    // An earlier test in the same process may have set the folder, so it is cleared before asking
    // for the path.
    remote::testing::forget_data_dir();
    auto path = pending_file();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "the app's data folder is not ready");
}

// Ending a recorded session in real tmux on the loopback host.
class EndMoved : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        fs::create_directories(app_data());
        remote::init(app_data());
        remote::testing::reset_runs();
        path = app_data() / "cloud-moved-back.json";
        // A socket of its own gives the test a separate tmux server, so kill-server cannot reach
        // the user's sessions.
        sock = root() / "tmux" / "sock";
        fs::create_directories(sock.parent_path());
    }
    void TearDown() override {
        // Some tests have already ended the server, and kill-server then fails; `|| true` makes
        // that an ordinary outcome.
        sh("tmux -S '" + sock.string() + "' kill-server 2>/dev/null || true");
        remote::testing::forget_data_dir();
        remote::testing::reset_runs();
        SshdTest::TearDown();
    }
    std::string tmux(const std::string& args) { return sh("tmux -S '" + sock.string() + "' " + args); }
    // Starts a session named for `id` and records it as the session's run.
    remote::HostRun start(const std::string& id, const std::string& name) {
        // tmux closes a session when its command exits, so the sleep keeps it alive for the length
        // of the test.
        tmux("new-session -d -s " + name + " 'sleep 600'");
        // The id alone does not identify a session, because a new server hands out the same ids
        // again. The creation time and the pane's process are recorded with it. The reads below
        // must keep the order of this format.
        auto fields = tmux("display-message -p -t " + name + " '#{session_id} #{session_created} #{pane_pid}'");
        std::istringstream in(fields);
        remote::HostRun run;
        run.alias = sshd->alias();
        in >> run.tmux_id >> run.created >> run.pane;
        run.tmux_bin = sh("command -v tmux");
        run.tmux_sock = sock.string();
        remote::set_run(id, run);
        return run;
    }
    // The stamp from the mark is passed on, so the end acts on exactly that entry. A failed ASSERT
    // here returns from this helper, not from the test that called it.
    void end(const std::string& id) {
        auto at = mark_with(path, sshd->alias(), id);
        ASSERT_TRUE(at) << at.error();
        auto ended = end_moved_with(path, sshd->alias(), id, *at, remote::run);
        ASSERT_TRUE(ended) << ended.error();
    }

    fs::path path, sock;
};

TEST_F(EndMoved, TheRecordedSessionEndsAndIsForgotten) {
    const auto run = start("s1", "cloud-s1");
    // A second session on the same server shows that the end removes one session and not the whole
    // server.
    tmux("new-session -d -s bystander 'sleep 600'");
    end("s1");
    // Turns the exit status into a word, so a session that is gone is not a failed command.
    EXPECT_EQ(sh("tmux -S '" + sock.string() + "' has-session -t cloud-s1 2>/dev/null && echo alive || echo gone"), "gone");
    EXPECT_EQ(tmux("has-session -t bystander && echo alive"), "alive");
    EXPECT_FALSE(remote::host_run("s1"));
    EXPECT_TRUE(load_pending(path).empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(EndMoved, AnotherSessionUnderTheRecordedIdStaysAlive) {
    // The server was started anew: its first session has the recorded id
    // but is another session, which the end leaves running.
    auto run = start("s1", "cloud-s1");
    // The pid has to be read before the kill, since the dead server can no longer be asked for it.
    const std::string server = tmux("display-message -p '#{pid}'");
    tmux("kill-server");
    // kill-server answers before the old server has ended; a session started
    // meanwhile meets the dying server.
    const fs::path proc = fs::path("/proc") / server;
    // Waits up to 3000 times 10 ms, about 30 seconds, for the old process to go.
    for (int i = 0; i < 3000 && !server.empty() && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
    // An empty pid is tested on its own: the path would then be the /proc folder itself, which
    // exists whatever the server does.
    ASSERT_FALSE(server.empty() || fs::exists(proc)) << "the old tmux server did not end";
    tmux("new-session -d -s someone-else 'sleep 600'");
    // The test proves something only if the new session really has the recorded id; this stops it
    // otherwise.
    ASSERT_EQ(tmux("display-message -p -t someone-else '#{session_id}'"), run.tmux_id);
    end("s1");
    EXPECT_EQ(tmux("has-session -t someone-else && echo alive"), "alive");
    // The recorded session itself is gone, so its record is dropped even though its id is in use
    // again.
    EXPECT_FALSE(remote::host_run("s1"));
}

TEST_F(EndMoved, NoServerRunningCountsAsEnded) {
    start("s2", "cloud-s2");
    tmux("kill-server");
    end("s2");
    EXPECT_FALSE(remote::host_run("s2"));
    EXPECT_TRUE(load_pending(path).empty());
}

TEST_F(EndMoved, ARunThatStaysKeepsTheEntry) {
    auto run = start("s3", "cloud-s3");
    // A pane that is not the recorded one: not provably ours, so not killed;
    // but tmux still answers with the recorded session, which stays.
    run.pane += 100000;
    // start() recorded the true pane, so the changed run is stored again, and before mark_with
    // copies it into the entry.
    remote::set_run("s3", run);
    auto at = mark_with(path, sshd->alias(), "s3");
    ASSERT_TRUE(at);
    // Called directly because end() asserts success, and here the end has to fail.
    auto ended = end_moved_with(path, sshd->alias(), "s3", *at, remote::run);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "The Host's agent did not end.");
    EXPECT_EQ(tmux("has-session -t cloud-s3 && echo alive"), "alive");
    // Both the entry and the record survive a failed end, so it can be tried again.
    EXPECT_EQ(load_pending(path).size(), 1u);
    EXPECT_TRUE(remote::host_run("s3"));
}

}  // namespace
}  // namespace corvex::remote_move_back
