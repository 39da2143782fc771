#include "terminals/term_agent.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/state_setup.hpp"
#include "command/registry.hpp"
#include "pty/pty.hpp"
#include "session_lifecycle/process_tree.hpp"
#include "support/event_host.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "terminals/side_commands.hpp"

namespace corvex::term_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Id = std::optional<std::string_view>;

// ---------------------------------------------------------------------------
// Recognising one command line

TEST(TermAgent, RecognisesTheAgentOfACommandLine) {
    const std::pair<const char*, Id> cases[] = {
        // A runner and an installed package's script, with a trailing flag.
        {"node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js --resume", "claude"},
        {"/usr/local/bin/claude", "claude"},
        {"/home/ann/.local/bin/claude --continue", "claude"},
        {"cursor-agent", "cursor"},
        {"kiro-cli chat", "kiro"},
        {"kiro-cli", "kiro"},
        {"amp", "amp"},
        {"Claude", std::nullopt},  // names compare exactly
        // Protocol servers, not terminal agents.
        {"goose acp", std::nullopt},
        {"kiro-cli acp", std::nullopt},
        {"gemini --experimental-acp", std::nullopt},
        {"opencode --acp", std::nullopt},
        {"/opt/bin/claude-code-acp", std::nullopt},
        {"node /x/@anthropic-ai/claude-code/cli.js --mode=x-acp", std::nullopt},
        // Flags before the script are skipped; only the first other word counts.
        {"node --max-old-space-size=4096 /x/@openai/codex/bin/codex.js", "codex"},
        {"node 4096 /x/@openai/codex/bin/codex.js", std::nullopt},
        {"node -e 1", std::nullopt},
        {"npx", std::nullopt},
        {"node --inspect", std::nullopt},
        {"python3.12 -m aider --yes", "aider"},
        {"/usr/bin/python3 /home/ann/.local/bin/aider", "aider"},
        {"python3. aider", std::nullopt},
        {"python3.x aider", std::nullopt},
        {"python3.12a aider", std::nullopt},
        {"bun /x/node_modules/opencode-ai/bin/opencode", "opencode"},
        {"deno run /x/@sourcegraph/amp/main.js", std::nullopt},  // "run" is the first non-flag word
        {"bunx /x/@qwen-code/qwen-code/cli.js", "qwen"},
        {"pnpx /x/@github/copilot/index.js", "copilot"},
        {"node /x/@google/gemini-cli/dist/index.js", "gemini"},
        {"node /x/.npm/cline/bin.js", "cline"},
        // The package table is searched in its order, not by position.
        {"node /x/@openai/codex/node_modules/@anthropic-ai/claude-code/cli.js", "claude"},
        // A package folder named only partly like the agent's is not it.
        {"node /x/@anthropic-ai/claude-code-extra/cli.js", std::nullopt},
        // Unicode white space separates words too.
        {"node\u00a0/x/@anthropic-ai/claude-code/cli.js", "claude"},
        {"bash", std::nullopt},
        {"bash -c claude", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(agent_of(args), want) << '"' << args << '"';
}

TEST(TermAgent, RunnersAreKnownByTheirFileName) {
    for (const char* yes : {"node", "/usr/bin/node", "bun", "npx", "deno", "pnpx", "bunx", "python", "python3",
                            "python3.12", "/usr/bin/python3.9"}) {
        EXPECT_TRUE(runner(yes)) << yes;
    }
    for (const char* no : {"nodejs", "Node", "python3.", "python2", "python3.1x", "python3.12.1", "node/", ""}) {
        EXPECT_FALSE(runner(no)) << no;
    }
}

TEST(TermAgent, OneLineSplitsAtControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb\tc", "a b c"},
        {"\x01\x02", ""},
        {"a\r\n\r\nb", "a b"},
        {"a\xc2\x85" "b\x7f" "c", "a b c"},  // NEL (C1) and DEL
        {"  a  \n", "  a  "},                 // spaces are no control characters
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(one_line(in), want) << in;
}

// ---------------------------------------------------------------------------
// Listing lines

TEST(TermAgent, RowsOfTakeThreeWordsAndTheTrimmedRest) {
    const std::string text =
        "  PID  PPID STAT ARGS\n"                 // a header: skipped
        "   12     1 S+   claude --resume  \r\n"  // "\r" before "\n" removed
        "   13    12 Ss\n"                        // no args
        "14 12\n"                                 // two fields: skipped
        "-1 1 S x\n"
        "4294967296 1 S x\n"                      // beyond 32 bits
        "4294967295 1 R\u3000node  a.js\n"        // ideographic space separates
        "\n"
        "15 1 S last line without a line feed";
    const auto rows = rows_of(text);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].pid, 12u);
    EXPECT_EQ(rows[0].ppid, 1u);
    EXPECT_EQ(rows[0].stat, "S+");
    EXPECT_EQ(rows[0].args, "claude --resume");
    EXPECT_EQ(rows[1].pid, 13u);
    EXPECT_EQ(rows[1].args, "");
    EXPECT_EQ(rows[2].pid, 4294967295u);
    EXPECT_EQ(rows[2].args, "node  a.js");
    EXPECT_EQ(rows[3].args, "last line without a line feed");
}

// A prepared proc tree: one folder per process with its "stat" and, when
// given, its "cmdline".
class LocalListing : public ::testing::Test {
protected:
    void add(Pid pid, const std::string& comm, Pid ppid, std::optional<std::string> cmdline = std::nullopt) {
        std::string stat = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
        for (int f = 5; f <= 25; ++f) stat += " 0";
        test::write_file(dir / std::to_string(pid) / "stat", stat + "\n");
        if (cmdline) test::write_file(dir / std::to_string(pid) / "cmdline", *cmdline);
    }
    test::TempDir dir;
};

TEST_F(LocalListing, LinesShowTheProgramAndOnlyARunnersArguments) {
    using namespace std::string_literals;
    add(7, "Claude.EXE", 1, "Claude.EXE\0--resume\0"s);
    add(8, "node", 7, "/opt/My Apps/node\0C:\\x\\@google\\gemini-cli\\index.js\0\"-v\"\0"s);
    add(9, "bash", 1, "bash\0-c\0claude\0"s);  // not a runner: its command line stays unread
    add(10, "python3.12", 1, "python3.12\0-m\0aider\0"s);
    add(11, "node", 1);  // a command line that cannot be read
    add(12, "bun", 1, "bun\0"s);  // nothing after the program
    add(13, "", 1, "x\0"s);      // no name: no line
    const std::string listing = read_listing(dir.path());
    // Lines come in the order /proc lists its folders.
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(listing.substr(at, nl + 1 - at));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"10 1 + python3.12 -m aider\n", "11 1 + node\n", "12 1 + bun\n",
                                               "7 1 + claude\n", "8 7 + node C:/x/@google/gemini-cli/index.js -v\n",
                                               "9 1 + bash\n"}));
    EXPECT_TRUE(listing.ends_with('\n'));
    EXPECT_EQ(find_local(1, listing), "claude");
    EXPECT_EQ(find_local(7, listing), "gemini");
}

TEST(TermAgent, CommandLinesAreReadOnlyForRunners) {
    std::vector<Pid> asked;
    auto argv = [&](Pid pid) -> std::optional<std::vector<std::string>> {
        asked.push_back(pid);
        return std::vector<std::string>{"x", "a\tb", "\"q\"", "c\\d  "};
    };
    EXPECT_EQ(line_of({"sh", 3, 1}, argv), "3 1 + sh\n");
    EXPECT_EQ(line_of({"node.exe", 4, 1}, argv), "4 1 + node a b q c/d\n");
    EXPECT_EQ(line_of({"\x01", 5, 1}, argv), "");
    EXPECT_EQ(asked, std::vector<Pid>{4});
}

// ---------------------------------------------------------------------------
// Finding the agent below a terminal

TEST(TermAgent, LocalSearchWalksTheDeepestChainFromTheTop) {
    const std::string text =
        "100 1 + zsh\n"
        "101 100 + bash\n"
        "102 101 + node /x/@anthropic-ai/claude-code/cli.js\n"
        "103 102 + rg needle\n"
        "200 1 + zsh\n"
        "201 200 + claude\n"
        "202 200 + codex\n"  // as deep as 201 and reached later: its chain wins
        "300 300 + claude\n";  // its own parent: ignored
    EXPECT_EQ(find_local(100, text), "claude");
    EXPECT_EQ(find_local(200, text), "codex");
    // The terminal's own process is never the answer, nor is a root alone.
    EXPECT_EQ(find_local(102, text), std::nullopt);
    EXPECT_EQ(find_local(201, text), std::nullopt);
    EXPECT_EQ(find_local(300, text), std::nullopt);
    EXPECT_EQ(find_local(999, text), std::nullopt);
}

TEST(TermAgent, HostSearchTakesForegroundProcessesBreadthFirst) {
    // What `ps -A -o pid=,ppid=,stat=,args=` prints on a host.
    const std::string ps =
        "    1     0 Ss   /sbin/init\n"
        "  500     1 Ss   tmux: server\n"
        "  600   500 Ss   -bash\n"
        "  601   600 T    claude\n"  // a stopped background job
        "  602   600 S+   bash\n"
        "  603   602 S+   claude\n"
        "  604   600 S+   node /usr/lib/node_modules/@openai/codex/bin/codex.js\n"
        "  700   500 Ss+  gemini\n";
    // 601 is in the background; 602 is plain; 604 comes before its cousin 603.
    EXPECT_EQ(find(600, ps), "codex");
    EXPECT_EQ(find(602, ps), "claude");
    // The pane's own process does not count.
    EXPECT_EQ(find(700, ps), std::nullopt);
    EXPECT_EQ(find(601, ps), std::nullopt);

    std::string background = ps;
    background.replace(background.find("S+   node"), 2, "S ");
    background.replace(background.find("S+   claude"), 2, "S ");
    EXPECT_EQ(find(600, background), std::nullopt);
    EXPECT_EQ(find(600, ""), std::nullopt);
}

TEST(TermAgent, ProcessTreesAreBreadthFirstAndBounded) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(session_lifecycle::tree_of(1, "1 0\n2 1\n3 1\n4 2\n"), (V{1, 2, 3, 4}));
    EXPECT_EQ(session_lifecycle::tree_of(9, "1 0\n2 1\n"), (V{9}));
    EXPECT_EQ(session_lifecycle::tree_of(1, "2 1\n1 2\n"), (V{1, 2}));
    EXPECT_EQ(session_lifecycle::tree_of(1, "PID PPID\n\n5\n12 1 x y\n+13 +12\n"), (V{1, 12, 13}));
    std::string wide;
    for (std::uint32_t i = 2; i < 6000; ++i) wide += std::to_string(i) + " 1\n";
    wide += "7000 2\n";
    const auto tree = session_lifecycle::tree_of(1, wide);
    EXPECT_EQ(tree.size(), 5999u) << "the root's children are added in one visit";
    EXPECT_EQ(std::count(tree.begin(), tree.end(), 7000u), 0) << "no visit after 4096 ids";
}

struct PaneRun {
    std::string alias;
    Pid pane = 0;
    bool ok = true;
    bool valid() const { return ok; }
};

TEST(TermAgent, HostRootNeedsAValidRunOnTheSameHost) {
    EXPECT_EQ(host_root("mac", std::optional<PaneRun>(PaneRun{"mac", 42})), 42u);
    EXPECT_EQ(host_root("mac", std::optional<PaneRun>(PaneRun{"Mac", 42})), std::nullopt);
    EXPECT_EQ(host_root("mac", std::optional<PaneRun>(PaneRun{"mac", 42, false})), std::nullopt);
    EXPECT_EQ(host_root("mac", std::optional<PaneRun>()), std::nullopt);
}

// ---------------------------------------------------------------------------
// Caches

struct FakeClock {
    std::atomic<std::int64_t> ms{0};
    Listing::Now now() {
        return [this] { return Clock::time_point(std::chrono::milliseconds(ms.load())); };
    }
};

TEST(TermAgent, TheLocalListingIsReadAtMostOnceASecond) {
    FakeClock clock;
    std::atomic<int> reads{0};
    Listing cache(kLocalMaxAge, [&] { return "read " + std::to_string(++reads); }, clock.now());
    const Text first = cache.get();
    EXPECT_EQ(*first, "read 1");
    clock.ms = 999;
    EXPECT_EQ(cache.get(), first) << "the same shared text, not a copy";
    clock.ms = 1000;
    const Text second = cache.get();
    EXPECT_EQ(*second, "read 2");
    EXPECT_EQ(*first, "read 1") << "a text handed out never changes";
    clock.ms = 1999;
    EXPECT_EQ(cache.get(), second);

    // Callers arriving together wait for one read and share it.
    clock.ms = 5000;
    std::vector<std::future<Text>> callers;
    for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [&] { return cache.get(); }));
    for (auto& c : callers) EXPECT_EQ(*c.get(), "read 3");
    EXPECT_EQ(reads, 3);
}

TEST(TermAgent, AHostIsAskedAtMostOnceEveryThreeSecondsAndHostsDoNotWaitForEachOther) {
    FakeClock clock;
    std::mutex lock;
    std::map<std::string, int> runs;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HostListings hosts(
        [&](const std::string& alias) {
            {
                std::lock_guard l(lock);
                ++runs[alias];
            }
            if (alias == "slow") released.wait();
            return alias == "down" ? std::string() : "1 0 S+ " + alias + "\n";
        },
        clock.now());

    EXPECT_EQ(*hosts.get("down"), "");
    clock.ms = 2999;
    EXPECT_EQ(*hosts.get("down"), "") << "an unreachable host's empty listing is kept too";
    EXPECT_EQ(runs["down"], 1);
    clock.ms = 3000;
    (void)hosts.get("down");
    EXPECT_EQ(runs["down"], 2);

    // While one host's `ps` hangs, another host still answers.
    auto slow = std::async(std::launch::async, [&] { return hosts.get("slow"); });
    EXPECT_EQ(*hosts.get("mac"), "1 0 S+ mac\n");
    EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(*slow.get(), "1 0 S+ slow\n");
    std::lock_guard l(lock);
    EXPECT_EQ(runs["slow"], 1);
    EXPECT_EQ(runs["mac"], 1);
}

TEST(TermAgent, NoHostCanBeAskedInThisBuild) {
    EXPECT_EQ(*host_listing("mac"), "");
    EXPECT_EQ(host_listing("mac"), host_listing("mac"));
}

// ---------------------------------------------------------------------------
// Real processes in real terminals

class TermAgentLive : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        script = root() / "lib/node_modules/@anthropic-ai/claude-code/cli.js";
        test::write_file(script, "setInterval(() => {}, 1000);\n");
    }
    void TearDown() override {
        for (const auto& id : started) (void)terminals.kill(id);
        test::TempHomeTest::TearDown();
    }

    Pid start(const std::string& id, std::vector<std::string> argv) {
        started.push_back(id);
        auto pid = terminals.spawn(&host, id, pty::SpawnPlan{.argv = std::move(argv), .cwd = home().string()});
        EXPECT_TRUE(pid) << (pid ? "" : pid.error().message);
        return pid.value_or(0);
    }

    // Polls the table until `ready` holds for the listing read now.
    bool wait_listing(const std::function<bool(const std::string&)>& ready) {
        return test::eventually([&] { return ready(read_listing()); });
    }

    test::EventHost host;
    pty::PtyManager terminals;
    fs::path script;
    std::vector<std::string> started;
};

TEST_F(TermAgentLive, ClaudeRunByNodeInAShellIsFoundAndAPlainShellIsNot) {
    const Pid with_agent = start("agent", {"/bin/sh"});
    const Pid plain = start("plain", {"/bin/sh"});
    ASSERT_TRUE(terminals.write("agent", "node '" + script.string() + "' --verbose\n"));
    ASSERT_TRUE(terminals.write("plain", "echo shell-ready\n"));
    ASSERT_TRUE(host.wait_output("plain", "shell-ready"));
    ASSERT_TRUE(wait_listing([&](const std::string& l) { return find_local(with_agent, l) == "claude"; }))
        << read_listing();
    EXPECT_EQ(find_local(plain, read_listing()), std::nullopt);
}

TEST_F(TermAgentLive, AnAgentThatIsTheTerminalsOwnProcessIsNotFound) {
    const Pid pid = start("own", {"node", script.string()});
    // Listed as the agent it is, yet it is the root, not below it.
    ASSERT_TRUE(wait_listing([&](const std::string& l) {
        for (const auto& row : rows_of(l)) {
            if (row.pid == pid) return agent_of(row.args) == "claude";
        }
        return false;
    })) << read_listing();
    EXPECT_EQ(find_local(pid, read_listing()), std::nullopt);
}

TEST_F(TermAgentLive, TheCommandAnswersForTheSessionsTerminal) {
    auto state = app::make_app_state({.data_dir = app_data()});
    command::Registry registry;
    terminals::register_side_commands(registry);
    auto ask = [&](const std::string& id) {
        command::Call call("term_agent", Json{{"id", id}}, state, &host);
        return (*registry.find("term_agent"))(call);
    };
    EXPECT_EQ(ask("nobody").value(), Json(nullptr));

    Json seen;
    ASSERT_TRUE(state->pty.spawn(&host, "t", pty::SpawnPlan{.argv = {"/bin/sh"}, .cwd = home().string()}));
    ASSERT_TRUE(state->pty.write("t", "node '" + script.string() + "'\n"));
    EXPECT_TRUE(test::eventually([&] {
        seen = ask("t").value();
        return seen == Json("claude");
    })) << seen;
    (void)state->pty.kill("t");
    EXPECT_EQ(ask("t").value(), Json(nullptr)) << "an ended terminal has no agent";
}

}  // namespace
}  // namespace corvex::term_agent
