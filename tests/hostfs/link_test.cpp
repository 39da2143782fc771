// The client side of the host file service: the connection, its start and
// failures, matching replies by id, the memo, and remote_link. The child is
// started through the injected start command: the real host program run by
// the local python3 with the test's HOME, or a scripted stand-in for the
// behaviours the real program never shows.
#include "hostfs/link.hpp"

#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "command/registry.hpp"
#include "hostfs/program.hpp"
#include "place_commands/commands.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace corvex::hostfs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Built from the compile-time source folder, so the script is found whatever directory the test
// binary runs in.
const fs::path kScripted = fs::path(CORVEX_SOURCE_DIR) / "tests/hostfs/scripted_host.py";

// Gives each test an empty link state and a temporary HOME. The hooks struct is a member, so a
// test can replace one hook and call apply() again while the hooks it set earlier stay in force.
class HostLinkTest : public test::TempHomeTest {
protected:
    // The base set-up comes first because use_program() captures home(). The reset comes before
    // the hooks so that it cannot undo them.
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset();
        use_program();
    }
    void TearDown() override {
        testing::reset();
        TempHomeTest::TearDown();
    }

    // The real host program over the local python3.
    void use_program() {
        // The home path is captured by value, so the start command holds no reference to the
        // fixture when a worker thread runs it. Setting HOME on the child makes "~" mean the
        // temporary folder.
        hooks.start = [home = home()](const std::string&) -> Result<process::Command> {
            process::Command c("python3", {"-I", "-u", "-c", loader()});
            c.set_env("HOME", home.string());
            return c;
        };
        apply();
    }
    void use_scripted(bool bad_hello = false) {
        hooks.start = [bad_hello](const std::string&) -> Result<process::Command> {
            // The script is told the byte length of the program text, the same number that
            // loader() puts in its read call.
            process::Command c("python3", {kScripted.string(), std::to_string(program_text().size())});
            if (bad_hello) c.set_env("HOSTFS_BAD_HELLO", "1");
            return c;
        };
        apply();
    }
    void use_dead_host() {
        // The child does start and then ends at once with 255, the status ssh itself uses for a
        // connection error. The failure therefore shows as a dropped link, not as a command that
        // could not be run.
        hooks.start = [](const std::string&) -> Result<process::Command> {
            return process::Command("sh", {"-c", "exit 255"});
        };
        apply();
    }
    void apply() { testing::set_hooks(hooks); }

    testing::Hooks hooks;
    // A clock moved by hand. It counts only in tests that point hooks.now at it; the others run on
    // the real clock.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(HostLinkTest, ReadsAndWritesThroughTheProgramAndShowsTheLink) {
    test::write_file(home() / "src/p/f.txt", "hello");
    // The wall clock is fixed before the first call, because since_ms is taken when the connection
    // comes up and is compared exactly below.
    hooks.wall_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    apply();
    auto wrote = call("h1", Json{{"op", "write"}, {"path", "~/src/p/new.txt"}}, "written bytes", false);
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_EQ(test::read_file(home() / "src/p/new.txt"), "written bytes");
    auto read = call("h1", Json{{"op", "read"}, {"path", "~/src/p/f.txt"}}, {}, false);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->body, "hello");
    EXPECT_EQ(read->head["size"], 5);
    // Ids of this connection: hello 1, echo 2, then the two requests.
    EXPECT_EQ(read->head["id"], 4);

    // A refusal by the host comes back as its bare sentence, without the "offline: " prefix that
    // connection failures carry.
    auto refused = call("h1", Json{{"op", "read"}, {"path", "/etc/passwd"}}, {}, false);
    EXPECT_EQ(refused.error(), "outside the jail: /etc/passwd");
    EXPECT_EQ(call("h1", Json{{"op", "read"}, {"path", "~/src/none"}}, {}, false).error(), "missing");

    const Json shown = to_json(link("h1"));
    EXPECT_EQ(shown["up"], true);
    EXPECT_EQ(shown["reconnecting"], false);
    EXPECT_EQ(shown["error"], nullptr);
    EXPECT_EQ(shown["since_ms"], 1'700'000'000'000);
    EXPECT_TRUE(shown["rtt_ms"].is_number());
    // The host reports its home with links resolved, so the expected value must be canonical too;
    // a temporary folder reached through a link would otherwise differ.
    EXPECT_EQ(shown["home"], fs::canonical(home()).string());
    EXPECT_EQ(hostfs::home("h1"), fs::canonical(home()).string());
    // The write, the read and both refused reads shared one child: an error reply does not end the
    // connection.
    EXPECT_EQ(testing::starts(), 1);
}

TEST_F(HostLinkTest, RemoteLinkOfAHostNeverUsed) {
    command::Registry registry;
    place_commands::register_commands(registry);
    const auto* handler = registry.find("remote_link");
    ASSERT_NE(handler, nullptr);
    command::Call call_of("remote_link", Json{{"alias", "never"}}, nullptr, nullptr);
    auto shown = (*handler)(call_of);
    ASSERT_TRUE(shown);
    // Comparing the whole dump fixes the key order as well as the values. An unused host has null
    // for error, rtt_ms and home, but 0 for since_ms.
    EXPECT_EQ(shown->dump(),
              R"({"up":false,"reconnecting":false,"error":null,"since_ms":0,"rtt_ms":null,"home":null})");
    // Asking for the state must not itself open a connection.
    EXPECT_EQ(testing::starts(), 0);
}

TEST_F(HostLinkTest, TwoCallersOfANewHostShareOneStart) {
    use_scripted();
    // std::launch::async gives each call its own thread, so both can arrive while no connection
    // exists. Whichever comes first, the other must use the same start.
    std::vector<std::future<Answer>> calls;
    for (int i = 0; i < 2; ++i)
        calls.push_back(std::async(std::launch::async, [] { return call("h2", Json{{"op", "echo"}}, "x", false); }));
    for (auto& c : calls) {
        auto got = c.get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->body, "x");
    }
    EXPECT_EQ(testing::starts(), 1);
}

// A failed start is remembered with its time and reason. Until 4000 ms have passed, calls are
// answered from that record without running the start command.
TEST_F(HostLinkTest, AFailedStartIsNotTriedAgainFor4Seconds) {
    use_dead_host();
    hooks.now = [this] { return now; };
    apply();
    auto first = call("h3", Json{{"op", "stat"}}, {}, false);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "offline: h3 dropped the link");
    EXPECT_EQ(link("h3").error, "h3 dropped the link");
    // At 3999 ms the hold still applies: the message wraps the earlier reason and the start count
    // stays at 1. One more millisecond makes exactly 4000, which already allows a new start.
    now += 3999ms;
    EXPECT_EQ(call("h3", Json{{"op", "stat"}}, {}, false).error(),
              "offline: h3 is not reachable (h3 dropped the link)");
    EXPECT_EQ(testing::starts(), 1);
    now += 1ms;
    // Replaces only the start hook, so the hand-moved clock stays. This child runs but gives a bad
    // hello, which has its own sentence.
    use_scripted(true);
    EXPECT_EQ(call("h3", Json{{"op", "stat"}}, {}, false).error(), "offline: h3: the file service did not start");
    EXPECT_EQ(testing::starts(), 2);
    EXPECT_FALSE(link("h3").up);
    // This link was not up at any time, so it is not reconnecting; that flag is for a connection
    // that was up and then lost.
    EXPECT_FALSE(link("h3").reconnecting);
}

TEST_F(HostLinkTest, TheCheckTheServiceStartedWithDecidesBeforeAnyConnection) {
    // Asked per host before each start, never of a live connection; the
    // first check given is the one kept.
    std::vector<std::string> asked;
    // The callback refers to the local vector. The reset further down drops it while the vector
    // still exists.
    set_ensure([&asked](const std::string& alias) -> std::expected<void, std::string> {
        asked.push_back(alias);
        if (alias == "h4") return std::unexpected("no shared connection for " + alias);
        return {};
    });
    set_ensure([](const std::string&) -> std::expected<void, std::string> { return std::unexpected("a later check"); });
    EXPECT_EQ(call("h4", Json{{"op", "stat"}}, {}, true).error(), "offline: no shared connection for h4");
    EXPECT_EQ(testing::starts(), 0);
    ASSERT_TRUE(conn("h6")) << "a host the check lets through starts";
    // The second conn() finds the live connection, so "h6" appears once in the list of hosts asked
    // about.
    ASSERT_TRUE(conn("h6"));
    EXPECT_EQ(testing::starts(), 1);
    // An invalid name is turned away before the check runs, which is why it is absent from the
    // list below.
    EXPECT_EQ(call("bad host", Json{{"op", "stat"}}, {}, false).error(), "invalid host");
    EXPECT_EQ(asked, (std::vector<std::string>{"h4", "h6"}));

    // The reset drops the check: a new one is taken.
    testing::reset();
    use_program();
    // h6 was connected before the reset. It has to start anew now, and so meets the new check.
    set_ensure([](const std::string&) -> std::expected<void, std::string> { return std::unexpected("now refused"); });
    EXPECT_EQ(call("h6", Json{{"op", "stat"}}, {}, false).error(), "offline: now refused");
}

TEST_F(HostLinkTest, ALateReplyIsDroppedAndTheNextMatchesItsOwnId) {
    use_scripted();
    auto connection = conn("h5");
    ASSERT_TRUE(connection) << connection.error();
    const auto answered = home() / "late-answered";
    // send() works on the connection it is given, with its own time limit. The message counts
    // whole seconds, so 200 ms reads as 0 s.
    auto late = send(*connection, "h5", Json{{"op", "sleep"}, {"s", 1}, {"answered", answered.string()}}, {}, 200ms);
    EXPECT_EQ(late.error(), "h5 did not answer within 0 s");
    // The late reply is on its way here before the next request goes.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(answered); }));
    auto next = send(*connection, "h5", Json{{"op", "echo"}}, "mine", 5s);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, "mine");
    // Hello was 1, the start's echo 2 and the timed-out sleep 3, so this request is 4. The reply
    // to 3 has no waiter left and must not be handed to this one.
    EXPECT_EQ(next->head["id"], 4);
    auto stray = send(*connection, "h5", Json{{"op", "stray"}}, {}, 5s);
    ASSERT_TRUE(stray) << stray.error();
    EXPECT_EQ(stray->body, "after");
    EXPECT_TRUE(link("h5").up);
}

TEST_F(HostLinkTest, ADyingChildFailsEveryWaiterAndTheNextCallStartsAgain) {
    use_scripted();
    // The clock stands still for the whole test. The restart below therefore happens at the same
    // instant as the loss, which shows that the 4 second hold does not apply to a link that had
    // been up.
    hooks.now = [this] { return now; };
    apply();
    ASSERT_TRUE(call("h6", Json{{"op", "echo"}}, {}, false));
    std::vector<std::future<Answer>> waiting;
    std::vector<fs::path> got;
    for (int i = 0; i < 3; ++i) {
        got.push_back(home() / ("got-" + std::to_string(i)));
        // The path is copied into the lambda because a later push_back may move the vector's
        // elements while the thread is running.
        waiting.push_back(std::async(std::launch::async, [path = got.back()] {
            return call("h6", Json{{"op", "sleep"}, {"s", 30}, {"got", path.string()}}, {}, false);
        }));
    }
    // All three are waiting on the host before it dies.
    ASSERT_TRUE(test::eventually([&] { return std::ranges::all_of(got, [](const fs::path& p) { return fs::exists(p); }); }));
    EXPECT_EQ(call("h6", Json{{"op", "die"}}, {}, false).error(), "offline: h6 dropped the link");
    for (auto& w : waiting) EXPECT_EQ(w.get().error(), "offline: h6 dropped the link");
    // The reader fails the waiters first, then marks the record.
    EXPECT_TRUE(test::eventually([&] { return !link("h6").up; }));
    const Link after = link("h6");
    EXPECT_FALSE(after.up);
    EXPECT_TRUE(after.reconnecting);
    auto again = call("h6", Json{{"op", "echo"}}, "back", false);
    ASSERT_TRUE(again) << again.error();
    // Ids begin again with each connection: hello 1, echo 2, then this request.
    EXPECT_EQ(again->head["id"], 3);
    EXPECT_EQ(testing::starts(), 2);
    EXPECT_TRUE(link("h6").up);
}

TEST_F(HostLinkTest, TheMemoServesGoodRepliesWhileOffline) {
    test::write_file(home() / "src/p/f.txt", "hello");
    const Json stat{{"op", "stat"}, {"paths", {"~/src/p/f.txt"}}};
    const Json refused{{"op", "read"}, {"path", "/etc/passwd"}};
    // The last argument lets a good reply be kept for later. The refused read is sent with it too,
    // yet leaves nothing to serve.
    ASSERT_TRUE(call("h7", stat, {}, true));
    ASSERT_FALSE(call("h7", refused, {}, true));
    close("h7");
    EXPECT_FALSE(link("h7").up);
    // Installed after the close, so the next call has to start again and fails.
    use_dead_host();
    auto served = call("h7", stat, {}, true);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->head["items"][0]["size"], 5);
    // The same request without the flag is not answered from the memo. The failed start just
    // before is still within its hold, hence "not reachable".
    EXPECT_TRUE(call("h7", stat, {}, false).error().starts_with("offline: h7 is not reachable"));
    EXPECT_TRUE(call("h7", refused, {}, true).error().starts_with("offline:"));
}

TEST_F(HostLinkTest, AReplyHeadOver64MiBOrABodyOver161MiBBreaksTheLink) {
    use_scripted();
    // 65 << 20 is 65 MiB, one more than a head may have.
    auto big = call("h8", Json{{"op", "big_head"}, {"n", 65 << 20}}, {}, false);
    EXPECT_EQ(big.error(), "offline: h8 dropped the link");
    EXPECT_TRUE(test::eventually([&] { return !link("h8").up; }));
    EXPECT_TRUE(link("h8").reconnecting);
    // This call starts a fresh connection, which breaks in turn. The next one starts again and
    // passes with a head of about 1 MiB.
    EXPECT_EQ(call("h8", Json{{"op", "huge_len"}}, {}, false).error(), "offline: h8 dropped the link");
    auto fine = call("h8", Json{{"op", "big_head"}, {"n", 1 << 20}}, {}, false);
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->head["pad"].get<std::string>().size(), std::size_t{1} << 20);
}

TEST_F(HostLinkTest, TheLoaderReadsExactlyTheEmbeddedProgram) {
    const std::string_view text = program_text();
    EXPECT_TRUE(text.starts_with("# The host file service"));
    // The loader must read exactly as many bytes as the program has. One more would swallow the
    // start of the first request, one less would cut the program short.
    EXPECT_NE(loader().find("read(" + std::to_string(text.size()) + ")"), std::string::npos);
    // rfind() from position 0 is a prefix test. The opening quote keeps the loader one word for
    // the remote shell.
    EXPECT_EQ(remote_command().rfind("python3 -I -u -c '", 0), 0u);
}

}  // namespace
}  // namespace corvex::hostfs
