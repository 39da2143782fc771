#include "session_lifecycle/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "platform/procs.hpp"
#include "remote/remote.hpp"
#include "rights/holder.hpp"
#include "support/fixtures.hpp"

namespace corvex::session_lifecycle {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

TEST(SessionRunner, QuotesEveryValueAsOneShellWord) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"a b $HOME `x` \"q\"", "'a b $HOME `x` \"q\"'"},
    };
    for (const auto& c : cases) EXPECT_EQ(q(c.in), c.out) << c.in;
    // What bash makes of the words is the text itself.
    for (const std::string text : {"it's", "a b $HOME `x` \"q\"", "-n", "x\ny"}) {
        auto echoed = bash("printf '%s' " + q(text), 10s);
        ASSERT_TRUE(echoed) << echoed.error();
        EXPECT_EQ(*echoed, text);
    }
}

TEST(SessionRunner, PlacesLocalAndHostValues) {
    EXPECT_EQ(on_host(std::nullopt), std::nullopt);
    EXPECT_EQ(on_host(""), std::nullopt);
    EXPECT_EQ(on_host("local"), std::nullopt);
    EXPECT_EQ(on_host("Local"), "Local");
    EXPECT_EQ(on_host("build-1"), "build-1");
}

TEST(SessionRunner, HolderValuesLoseControlCharactersAndStopAt120Characters) {
    EXPECT_EQ(rights::holder_value("a\nb\tc\x7f" "d\u0085e"), "abcde");
    EXPECT_EQ(rights::holder_value(std::string(200, 'x')), std::string(120, 'x'));
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "é";
    EXPECT_EQ(rights::holder_value(wide).size(), 240u);
}

TEST(SessionRunner, ALocalScriptAnswersItsOutputWhateverItsStatus) {
    auto answer = bash("echo one; echo two >&2; exit 3", 10s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "one\n");
    // Output that is not UTF-8 is replaced, not refused.
    auto raw = bash("printf 'a\\377b'", 10s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "a\uFFFDb");
}

// A script that overruns is an error, never an answer: a clean-up reading
// "no markers" from a cut-off inspection would remove a worktree nobody
// looked at. Its whole group goes, background children included.
TEST(SessionRunner, AnOverrunEndsTheGroupAndIsTheRunsError) {
    test::TempDir dir;
    const auto pid_file = dir / "child.pid";
    auto answer = bash("sleep 30 & echo $! > " + q(pid_file.string()) + "; echo @@gone; wait", 1s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "bash: timed out after 1 s");
    const auto child = static_cast<procs::Pid>(std::stoul(test::read_file(pid_file)));
    for (int i = 0; i < 1500 && procs::alive(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(procs::alive(child));
}

TEST(SessionRunner, BashThatCannotStartIsNamed) {
    test::ScopedEnv path("PATH", "/nonexistent");
    auto answer = bash("true", 5s);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("bash: ")) << answer.error();
}

TEST(SessionRunner, HostValuesThatFailTheirChecksRunNothing) {
    int runs = 0;
    remote::testing::set_runner([&](const std::string&, const std::string&, std::chrono::milliseconds) {
        ++runs;
        return remote::Out{};
    });
    auto builder = [](std::string_view d) { return "echo " + std::string(d); };
    const std::pair<std::string, std::string> refused[] = {
        {std::string(129, 'a'), "~/src/app"},
        {"-oProxyCommand=x", "~/src/app"},
        {"my host", "~/src/app"},
        {"h\u00f6st", "~/src/app"},
        {"build-1", "~/srcx"},
        {"build-1", "/srv/app"},
        {"build-1", "~/src/../etc"},
        {"build-1", "src/app"},
    };
    for (const auto& [host, folder] : refused) {
        auto answer = run_at(host, folder, builder, 60s);
        ASSERT_FALSE(answer) << host << " " << folder;
        EXPECT_EQ(answer.error(), "invalid host or folder");
    }
    EXPECT_EQ(runs, 0);
    remote::testing::set_runner({});
}

// A host that cannot be reached: the runner's sentence comes back.
TEST(SessionRunner, AHostRunAnswersTheRunnersSentence) {
    remote::testing::set_runner([](const std::string&, const std::string&, std::chrono::milliseconds)
                                    -> std::expected<remote::Out, std::string> {
        return std::unexpected(std::string("build-1 did not answer within 60 s"));
    });
    auto answer = run_at("build-1", "~/src/app", [](std::string_view) { return std::string("true\n"); }, 60s);
    remote::testing::set_runner({});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "build-1 did not answer within 60 s");
}

class HostFramedScript : public test::TempHomeTest {};

// The host script is the folder variable, the jail guard and the body for
// "$d0"; run by a local bash in place of a host, the guard lets a folder
// under ~/src through and stops any other with "@@jail" before the body.
TEST_F(HostFramedScript, TheJailGuardStandsBeforeTheBody) {
    std::string sent;
    remote::testing::set_runner([&](const std::string&, const std::string& script, std::chrono::milliseconds) {
        sent = script;
        process::Command c("bash", {"-c", script});
        auto r = off_main::output_within(std::move(c), 10s);
        return remote::Out{.out = r ? r->out : "", .err = "", .code = 0, .ok = true};
    });
    fs::create_directories(home() / "src" / "it's here");
    fs::create_directories(home() / "elsewhere");
    fs::create_directory_symlink(home() / "elsewhere", home() / "src" / "link");
    auto body = [](std::string_view d) { return "echo \"@@in $(cd " + std::string(d) + " && pwd -P)\"\n"; };

    auto inside = run_at("build-1", "~/src/it's here", body, 60s);
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(*inside, "@@in " + fs::canonical(home() / "src" / "it's here").string() + "\n");
    EXPECT_TRUE(sent.starts_with("d0=\"$HOME\"/'src/it'\\''s here'\n")) << sent;

    // Lexically inside, but a link out of it.
    auto outside = run_at("build-1", "~/src/link", body, 60s);
    ASSERT_TRUE(outside);
    EXPECT_EQ(*outside, "@@jail\n" + fs::canonical(home() / "elsewhere").string() + "\n");
    remote::testing::set_runner({});
}

}  // namespace
}  // namespace corvex::session_lifecycle
