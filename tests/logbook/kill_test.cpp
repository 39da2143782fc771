// Two processes of eight threads each append logbook events and add token
// ledger rows, reporting every success on their standard output; one of them
// is killed mid-run. Every reported event and row must be there exactly
// once, the ledger must parse, and whatever the killed writer left half
// written must stand alone on its line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "logbook/logbook.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "token_account/ledger.hpp"

namespace corvex::logbook {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kKillMonthT = 1'735'689'600'000;  // 2025-01
constexpr int kKillThreads = 8;
constexpr int kKillRowsPerThread = 12;  // 2 x 8 x 12 rows stay below the ledger's 1000

// The child's part, run before any test when CORVEX_TEST_LOGBOOK_KILL_DIR is
// set: `tag` names its events and rows; CORVEX_TEST_LOGBOOK_KILL_EVENTS is
// how many events each thread appends (0: until killed).
void logbook_kill_child_role() {
    const char* dir = std::getenv("CORVEX_TEST_LOGBOOK_KILL_DIR");
    if (!dir) return;
    const std::string tag = std::getenv("CORVEX_TEST_LOGBOOK_KILL_TAG");
    const int events = std::atoi(std::getenv("CORVEX_TEST_LOGBOOK_KILL_EVENTS"));
    const fs::path logbook = fs::path(dir) / "logbook";
    const fs::path ledger = fs::path(dir) / "token-ledger.json";
    const auto report = [](const std::string& line) {
        // One write of a short line: a pipe keeps it whole.
        const std::string text = line + "\n";
        (void)::write(1, text.data(), text.size());
    };
    std::vector<std::thread> threads;
    for (int th = 0; th < kKillThreads; ++th) {
        threads.emplace_back([&, th] {
            for (int i = 0; events == 0 || i < events; ++i) {
                const std::string key = tag + "-" + std::to_string(th) + "-" + std::to_string(i);
                // A long summary makes a torn line likelier when the kill comes.
                const Json event = {{"t", kKillMonthT + i},
                                    {"kind", "kill.test"},
                                    {"key", key},
                                    {"summary", std::string(190, static_cast<char>('a' + th))}};
                if (append(logbook, event)) report("E " + key);
                if (i < kKillRowsPerThread) {
                    token_account::Closed row;
                    row.key = key;
                    row.name = "#1 " + key;
                    row.closed_at = static_cast<std::uint64_t>(i);
                    if (token_account::ledger_add(ledger, row)) report("L " + key);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    report("done");
    std::_Exit(0);
}
struct LogbookKillChildEnvironment : ::testing::Environment {
    void SetUp() override { logbook_kill_child_role(); }
};
[[maybe_unused]] ::testing::Environment* const g_logbook_kill_child =
    ::testing::AddGlobalTestEnvironment(new LogbookKillChildEnvironment);

// Reads whole lines from a child's output.
class KillLines {
public:
    explicit KillLines(int fd) : m_fd(fd) {}
    // The next line; none at the end of the stream or after 60 s without one.
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = m_buf.find('\n'); nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            pollfd p{.fd = m_fd, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            m_buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buf;
};

class LogbookKill : public test::TempHomeTest {
protected:
    // The child runs its part before any test; the filter names a test so
    // that the test program sets up at all.
    process::Child start(const std::string& tag, int per_thread) {
        process::Command c(fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=Logbook.Normalising"});
        c.set_env("CORVEX_TEST_LOGBOOK_KILL_DIR", root().string());
        c.set_env("CORVEX_TEST_LOGBOOK_KILL_TAG", tag);
        c.set_env("CORVEX_TEST_LOGBOOK_KILL_EVENTS", std::to_string(per_thread));
        c.out = process::Stdio::pipe();
        auto started = process::Child::start(std::move(c));
        EXPECT_TRUE(started) << started.error().message;
        return std::move(*started);
    }
    // Notes a reported success; false at the end of the stream.
    bool take(const std::optional<std::string>& line, bool* done = nullptr) {
        if (!line) return false;
        if (line->starts_with("E ")) events.insert(line->substr(2));
        if (line->starts_with("L ")) rows.insert(line->substr(2));
        if (done && *line == "done") *done = true;
        return true;
    }
    std::set<std::string> events, rows;
};

TEST_F(LogbookKill, NothingReportedIsLostOrDoubled) {
    auto killed = start("killed", 0);
    auto whole = start("whole", 150);
    KillLines killed_out(killed.stdout_fd().get());
    KillLines whole_out(whole.stdout_fd().get());

    // The killed writer runs until it reported a fair share of both.
    int killed_events = 0, killed_rows = 0;
    while (killed_events < 400 || killed_rows < 40) {
        auto line = killed_out.next();
        ASSERT_TRUE(take(line)) << "the writer stopped reporting";
        killed_events += line->starts_with("E ");
        killed_rows += line->starts_with("L ");
    }
    ::kill(killed.pid(), SIGKILL);
    (void)killed.wait();
    while (take(killed_out.next())) {
    }
    bool done = false;
    while (!done) ASSERT_TRUE(take(whole_out.next(), &done)) << "the other writer never finished";
    auto ended = whole.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);

    // Every line parses, except at most one fragment per killed thread;
    // no reported event is missing or written twice.
    std::map<std::string, int> seen;
    int fragments = 0;
    const std::string text = test::read_file(root() / "logbook" / "2025-01.jsonl");
    std::size_t start_at = 0;
    while (start_at < text.size()) {
        std::size_t nl = text.find('\n', start_at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start_at, nl - start_at);
        start_at = nl + 1;
        auto parsed = parse_json(line);
        if (!parsed) {
            ++fragments;
            EXPECT_EQ(line.find("{\"t\":", 1), std::string::npos)
                << "a fragment shares its line with another event: " << line;
            continue;
        }
        ++seen[(*parsed)["key"].get<std::string>()];
    }
    EXPECT_LE(fragments, kKillThreads);
    for (const auto& key : events) EXPECT_EQ(seen[key], 1) << key;
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
    // Events written but not reported can only be the killed writer's last.
    for (const auto& [key, count] : seen) {
        if (!events.contains(key)) {
            EXPECT_EQ(key.rfind("killed-", 0), 0u) << key;
        }
    }

    const std::string ledger_text = test::read_file(root() / "token-ledger.json");
    ASSERT_TRUE(parse_json(ledger_text)) << "the ledger parses";
    const auto ledger = token_account::ledger_read(root() / "token-ledger.json");
    ASSERT_FALSE(ledger.empty());
    std::map<std::string, int> in_ledger;
    for (const auto& r : ledger) ++in_ledger[r.key];
    for (const auto& key : rows) EXPECT_EQ(in_ledger[key], 1) << key;
    for (const auto& [key, count] : in_ledger) EXPECT_EQ(count, 1) << key;
}

}  // namespace
}  // namespace corvex::logbook
