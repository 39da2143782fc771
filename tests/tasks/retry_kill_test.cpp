// The retry queue across kills: this test binary runs itself as the app
// (`init`, then `act`) against the shared fake companion, which answers the
// first send with a rate limit and the next with an acknowledgement. A hook
// holds the child at a named step, where the parent kills it; a new child
// restores the queue and runs its clock on. Whatever the step, no action is
// sent twice after its rate limit, every queued action is sent once or ends
// with a reported outcome, and the queue file always reads.
#include "tasks/retry_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "base/state_file.hpp"
#include "platform/process.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<std::int64_t> g_kill_offset_s{0};

// The child's part: CORVEX_TEST_TASK_KILL names the step to hold at ("" for
// none), CORVEX_TEST_TASK_ACTS is "none", "decide" or "replace". It runs as
// a test environment, once the program's own start-up is done.
void kill_child_role() {
    const char* data = std::getenv("CORVEX_TEST_TASK_DATA");
    if (!data) return;
    const std::string hold = std::getenv("CORVEX_TEST_TASK_KILL") ? std::getenv("CORVEX_TEST_TASK_KILL") : "";
    const std::string acts = std::getenv("CORVEX_TEST_TASK_ACTS") ? std::getenv("CORVEX_TEST_TASK_ACTS") : "none";
    const std::string cwd = std::getenv("CORVEX_TEST_TASK_CWD") ? std::getenv("CORVEX_TEST_TASK_CWD") : "";
    testing::set_clock([] { return WallClock::now() + std::chrono::seconds(g_kill_offset_s.load()); });
    testing::set_hook([hold](std::string_view step) {
        if (step != hold) return;
        const std::string line = "at " + std::string(step) + "\n";
        (void)::write(1, line.data(), line.size());
        for (;;) ::pause();
    });
    (void)init(nullptr, data);
    if (acts != "none") (void)act(cwd, std::nullopt, "decide", 5, true, "");
    if (acts == "replace") (void)act(cwd, std::nullopt, "stop", 5, std::nullopt, "enough");
    // Runs the clock past every planned retry.
    g_kill_offset_s = 120;
    testing::wake();
    (void)testing::idle(60s);
    (void)::write(1, "done\n", 5);
    std::_Exit(0);
}
struct KillChildEnvironment : ::testing::Environment {
    void SetUp() override { kill_child_role(); }
};
[[maybe_unused]] ::testing::Environment* const g_kill_child =
    ::testing::AddGlobalTestEnvironment(new KillChildEnvironment);

const std::vector<std::string> kDecide = {"tasks", "decide", "5", "--accept", "--json"};
const std::vector<std::string> kStop = {"tasks", "stop", "5", "--reason", "enough", "--json"};

// The first line the child prints, within `bound`; empty when none came.
std::string kill_read_line(int fd, std::chrono::milliseconds bound) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!line.ends_with('\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char c;
        if (::read(fd, &c, 1) != 1) return {};
        line += c;
    }
    line.pop_back();
    return line;
}

class RetryKill : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = (root() / "project").string();
        fs::create_directories(project);
        fs::create_directories(app_data());
    }
    // The fake: a rate limit first, then `later` for the decision; the stop acknowledged.
    void answers(const Json& later) {
        const Json ack = {{"contract", "local-read/1"}, {"kind", "tasks.ack"}, {"change", {{"state", "open"}}}};
        fake->scenario(Json{
            {"cli",
             {{{"args", kDecide},
               {"stderr", "HTTP 429 Too Many Requests; retry in 30\n"},
               {"exit", 1},
               {"then", Json::array({later.is_null() ? Json{{"json", ack}} : later})}},
              {{"args", kStop}, {"json", ack}}}}});
    }
    // Runs one child; with `hold`, waits until it stands there and kills it.
    void child(const std::string& hold, const std::string& acts, int fifo = -1) {
        process::Command c(fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=TaskRateLimit.TheDelayGrowsAndIsJittered"});
        c.set_env("CORVEX_TEST_TASK_DATA", app_data().string());
        c.set_env("CORVEX_TEST_TASK_KILL", hold);
        c.set_env("CORVEX_TEST_TASK_ACTS", acts);
        c.set_env("CORVEX_TEST_TASK_CWD", project);
        c.out = process::Stdio::pipe();
        auto started = process::Child::start(std::move(c));
        ASSERT_TRUE(started) << started.error().message;
        if (fifo >= 0) {
            // The fake holds the send: it opened the FIFO and hangs.
            pollfd p{.fd = fifo, .events = POLLIN, .revents = 0};
            ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the fake never held the send";
            ::kill(started->pid(), SIGKILL);
            (void)started->wait();
            const auto held = fake->run_entries().back();
            ::kill(held["pid"].get<pid_t>(), SIGKILL);
            return;
        }
        // The test runner's own banner lines come first.
        std::string line = kill_read_line(started->stdout_fd().get(), 60s);
        while (!line.empty() && line != "done" && !line.starts_with("at ")) {
            line = kill_read_line(started->stdout_fd().get(), 60s);
        }
        if (hold.empty()) {
            EXPECT_EQ(line, "done");
        } else {
            EXPECT_EQ(line, "at " + hold);
            ::kill(started->pid(), SIGKILL);
        }
        (void)started->wait();
    }
    Json file() const {
        auto loaded = state_file::read_json(app_data() / kRetryFile, {.max_bytes = 4u << 20, .move_damaged = false});
        // Missing is fine (nothing was ever queued); damaged never is.
        EXPECT_TRUE(loaded && loaded->state != state_file::ReadState::Damaged);
        return loaded && loaded->doc ? *loaded->doc : Json::object();
    }
    std::optional<Json> outcome_of_five() const {
        const Json doc = file();
        for (const auto& o : doc.value("outcomes", Json::array())) {
            if (o["record"]["number"] == 5) return o["record"];
        }
        return std::nullopt;
    }
    std::string project;
};

TEST_F(RetryKill, NoStepLosesOrRepeatsAnAction) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> children;  // hold, acts; a last plain child follows
        bool hold_in_fake;
        int decide_runs;          // sends of the decision seen by the fake
        const char* outcome;      // the reported code of task 5 ("ok" for an acknowledged retry), or "" for none
    } cases[] = {
        {"after the limit, before the entry is written", {{"limited", "decide"}}, false, 1, ""},
        {"after the entry is written", {{"entry-written", "decide"}}, false, 2, "ok"},
        {"in the middle of a replacement", {{"replaced-written", "replace"}}, false, 1, "cancelled"},
        {"after the sending mark", {{"entry-written", "decide"}, {"sending-marked", "none"}}, false, 1, "interrupted"},
        {"while the fake holds the send", {{"entry-written", "decide"}, {"", "none"}}, true, 2, "interrupted"},
        {"after the send, before the removal", {{"entry-written", "decide"}, {"sent", "none"}}, false, 2, "interrupted"},
        {"during the restore", {{"entry-written", "decide"}, {"restoring", "none"}}, false, 2, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(app_data() / kRetryFile);
        // The fake counts earlier runs of the same arguments from its log.
        fs::remove(root() / "cor-vex-log.jsonl");
        const fs::path fifo_path = root() / "held";
        fs::remove(fifo_path);
        int fifo = -1;
        if (c.hold_in_fake) {
            ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
            fifo = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fifo, 0);
            answers(Json{{"files", {{fifo_path.string(), "held"}}}, {"hang", true}});
        } else {
            answers(nullptr);
        }
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            const bool in_fake = c.hold_in_fake && i + 1 == c.children.size();
            child(c.children[i].first, c.children[i].second, in_fake ? fifo : -1);
        }
        if (fifo >= 0) ::close(fifo);
        // A plain start after the kills resolves what is left.
        answers(nullptr);
        child("", "none");
        EXPECT_EQ(fake->count(kDecide), c.decide_runs);
        EXPECT_EQ(fake->count(kStop), 0);
        const Json doc = file();
        EXPECT_TRUE(doc.value("entries", Json::array()).empty()) << doc.dump();
        auto outcome = outcome_of_five();
        if (std::string(c.outcome).empty()) {
            EXPECT_FALSE(outcome) << outcome.value_or(Json()).dump();
        } else {
            ASSERT_TRUE(outcome) << doc.dump();
            EXPECT_EQ((*outcome)["ok"] == true ? std::string("ok") : (*outcome)["code"].get<std::string>(), c.outcome);
        }
        for (const auto& entry : fs::directory_iterator(app_data())) {
            EXPECT_EQ(entry.path().string().find(".damaged"), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace corvex::tasks
