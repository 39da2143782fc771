#include "app/entry.hpp"

#include <gtest/gtest.h>

#include "platform/off_main.hpp"
#include "shell/app.hpp"

namespace corvex::app {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Which entry ran and what it was handed.
struct Seen {
    std::string entry;
    Args args;
};

// The lambdas keep a reference to `seen`, so it must outlive the returned entry points. The mcp
// and agent_help entries take no arguments and note an empty list.
EntryPoints recording(Seen& seen) {
    return EntryPoints{
        .mcp = [&] { seen = {"mcp", {}}; return 11; },
        .agent_help = [&] { seen = {"agent-help", {}}; return 12; },
        .agent_cli = [&](Args a) { seen = {"cli", std::move(a)}; return 13; },
        .gateway_key = [&](Args a) { seen = {"gateway-key", std::move(a)}; return 14; },
        .own_daemon = [&](Args a) { seen = {"own-daemon", std::move(a)}; return 15; },
        .supervise = [&](Args a) { seen = {"supervise", std::move(a)}; return 17; },
        .app = [&](Args a) { seen = {"app", std::move(a)}; return 16; },
    };
}

TEST(EntrySwitch, FirstArgumentAloneChoosesTheProgram) {
    struct Case {
        Args argv;
        std::string entry;  // empty: nothing runs
        // What the entry receives. The tools and call words stay in the list for the cli, and the
        // app gets its arguments whole, while gateway-key, stop-own-daemon and supervise lose
        // their own word: `supervise 42` hands on just `42`.
        Args handed;
        int code;
    };
    // The match is exact in case and spacing: `MCP`, `mcp ` and an empty word all go to the app. A
    // known word further back does not count, so `--open mcp` is the app's too. The words keeper
    // and update-watch run no entry and give 2.
    const Case cases[] = {
        {{}, "app", {}, 16},
        {{"mcp"}, "mcp", {}, 11},
        {{"agent-help", "x"}, "agent-help", {}, 12},
        {{"tools", "--json"}, "cli", {"tools", "--json"}, 13},
        {{"call", "spawn", "{}", "--json"}, "cli", {"call", "spawn", "{}", "--json"}, 13},
        {{"gateway-key", "/tmp/gateway-refusal.json"}, "gateway-key", {"/tmp/gateway-refusal.json"}, 14},
        {{"gateway-key"}, "gateway-key", {}, 14},
        {{"stop-own-daemon"}, "own-daemon", {}, 15},
        {{"stop-own-daemon", "/data", "more"}, "own-daemon", {"/data", "more"}, 15},
        {{"supervise", "42", "/bin/agent", "--acp"}, "supervise", {"42", "/bin/agent", "--acp"}, 17},
        {{"Supervise", "42"}, "app", {"Supervise", "42"}, 16},
        {{"keeper"}, "", {}, 2},
        {{"update-watch", "/data", "/app", "42", "attach"}, "", {}, 2},
        {{"MCP"}, "app", {"MCP"}, 16},
        {{"Tools"}, "app", {"Tools"}, 16},
        {{"mcp "}, "app", {"mcp "}, 16},
        {{""}, "app", {""}, 16},
        {{"--open", "mcp"}, "app", {"--open", "mcp"}, 16},
        {{"--automation"}, "app", {"--automation"}, 16},
        {{"mcp", "--automation"}, "mcp", {}, 11},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so an empty entry name proves that nothing ran.
        Seen seen;
        int code = choose_and_run(c.argv, recording(seen));
        std::string label = c.argv.empty() ? "(none)" : c.argv.front();
        EXPECT_EQ(code, c.code) << label;
        EXPECT_EQ(seen.entry, c.entry) << label;
        EXPECT_EQ(seen.args, c.handed) << label;
    }
}

// Only the exact word turns automation on, wherever it stands among the app's arguments.
TEST(EntrySwitch, AutomationIsOnOnlyWithItsExactSwitch) {
    // A value after the switch, another case or a single dash leaves automation off, with no error
    // raised.
    const std::pair<Args, bool> cases[] = {
        {{}, false},
        {{"--automation"}, true},
        {{"--open", "--automation"}, true},
        {{"--automation=1"}, false},
        {{"--Automation"}, false},
        {{"automation"}, false},
        {{"-automation"}, false},
    };
    for (const auto& [args, on] : cases)
        EXPECT_EQ(shell::run_options(args).automation, on) << (args.empty() ? "(none)" : args.back());
}

// The built executable, run as a caller would run it.
off_main::Output run_binary(const Args& args) {
    process::Command cmd(CORVEX_BINARY, args);
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    auto r = off_main::output_within(std::move(cmd), 20s);
    // A run that fails or takes too long marks the test as failed here, and the caller goes on
    // with a default Output instead of reading a missing result.
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? *r : off_main::Output{};
}

// Counts newline characters, so a last line without one is not counted.
int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

TEST(Executable, KeeperAndUpdateWatchEndWithCode2AndSayNothing) {
    for (const Args& args : {Args{"keeper"}, Args{"update-watch", "/data", "/app", "42", "attach"}}) {
        auto out = run_binary(args);
        EXPECT_EQ(out.status.code, 2) << args.front();
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "");
    }
}

// Without a companion the key helper fails the way Claude Code expects: one
// line on standard error, nothing on standard output.
TEST(Executable, GatewayKeyWithoutCompanionFailsWithOneLine) {
    auto out = run_binary({"gateway-key"});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(line_count(out.err), 1) << out.err;
    // One newline in all, and the text ends with it: together with the count above, this proves a
    // single complete line.
    EXPECT_TRUE(out.err.ends_with("Start a new session: it uses your own subscription.\n")) << out.err;
}

// Whatever else the first argument says, the desktop application starts; with
// no display to open it fails at once with one line saying so.
TEST(Executable, TheDesktopAppNeedsADisplay) {
    for (const Args& args : {Args{}, Args{"MCP"}, Args{"open", "mcp"}}) {
        std::string label = args.empty() ? "(none)" : args.front();
        process::Command cmd(CORVEX_BINARY, args);
        // Both variables must go: with either one left on a machine with a desktop, the
        // application could open its window and run into the 20 s limit instead of failing. This
        // is why run_binary, which keeps the environment, is not used here.
        cmd.unset_env("DISPLAY").unset_env("WAYLAND_DISPLAY");
        cmd.out = process::Stdio::pipe();
        cmd.err = process::Stdio::pipe();
        auto out = off_main::output_within(std::move(cmd), 20s);
        // Stops the test at once, because the checks below dereference `out`.
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status.code, 1) << label;
        EXPECT_EQ(out->out, "") << label;
        EXPECT_EQ(out->err, "Corvex Code needs a graphical display, and none could be opened (is DISPLAY or "
                            "WAYLAND_DISPLAY set?).\n")
            << label;
    }
}

}  // namespace
}  // namespace corvex::app
