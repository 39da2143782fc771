/*
 * Checks the environment a session starts with: folder variables, cargo's target folder and the
 * sccache settings. The first cases call the functions that compute variables and paths, without
 * running anything. The HostBuildLine cases run the generated shell line in bash, append a dump of
 * the environment and compare what an agent would inherit. A fake sccache logs its calls and
 * leaves a server process behind, which TearDown has to stop before the temporary home goes.
 */
#include "rights/session_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>

#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "rights/builds.hpp"
#include "support/fixtures.hpp"

namespace corvex::rights {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::sh;
using test::write_file;

// A role with an otherwise default profile, so a case depends on the write classes alone.
roles::Role writing(std::vector<std::string> classes) {
    roles::Role role;
    role.profile = roles::Profile{};
    role.profile->write = std::move(classes);
    return role;
}

TEST(FolderEnv, WhatEachWriteClassAnnounces) {
    const EnvPairs cache = {{"RUSTC_WRAPPER", "sccache"}, {"SCCACHE_DIR", "/c"}};
    struct Case {
        roles::Role role;
        std::optional<std::string> build;
        EnvPairs cache;
        EnvPairs env;
    };
    // The build variables need own_worktree together with an absolute build folder, and the cache
    // variables need the build variables. So the relative "b/k" and the missing folder lose both
    // groups, while own_worktree by itself still announces the sandbox. An empty RUSTC_WRAPPER
    // drops the whole cache group, including the unrelated X.
    const Case cases[] = {
        {roles::Role{}, "/b", cache, {}},
        {writing({"sandbox", "review_records"}), "/b", cache, {{"CORVEX_WS_SANDBOX", "/s"}, {"CORVEX_WS_REVIEW", "/r"}}},
        {writing({"own_worktree"}), "C:\\b\\k\\", {},
         {{"CORVEX_WS_SANDBOX", "/s"}, {"CORVEX_WS_BUILD", "C:\\b\\k\\"}, {"CARGO_BUILD_TARGET_DIR", "C:\\b\\k\\cargo-target"}}},
        {writing({"own_worktree"}), "/b/k/", {},
         {{"CORVEX_WS_SANDBOX", "/s"}, {"CORVEX_WS_BUILD", "/b/k/"}, {"CARGO_BUILD_TARGET_DIR", "/b/k/cargo-target"}}},
        {writing({"own_worktree", "review_records"}), "b/k", cache, {{"CORVEX_WS_SANDBOX", "/s"}, {"CORVEX_WS_REVIEW", "/r"}}},
        {writing({"own_worktree"}), std::nullopt, cache, {{"CORVEX_WS_SANDBOX", "/s"}}},
        {writing({"own_worktree"}), "/b", {{"RUSTC_WRAPPER", ""}, {"X", "1"}},
         {{"CORVEX_WS_SANDBOX", "/s"}, {"CORVEX_WS_BUILD", "/b"}, {"CARGO_BUILD_TARGET_DIR", "/b/cargo-target"}}},
        {writing({"own_worktree"}), "/b", cache,
         {{"CORVEX_WS_SANDBOX", "/s"}, {"CORVEX_WS_BUILD", "/b"}, {"CARGO_BUILD_TARGET_DIR", "/b/cargo-target"},
          {"RUSTC_WRAPPER", "sccache"}, {"SCCACHE_DIR", "/c"}}},
    };
    // CORVEX_WS_BUILD keeps the spelling it was given, with its trailing separator. The target
    // folder is joined without doubling that separator and in the path's own style, so "C:\b\k\"
    // gives "C:\b\k\cargo-target".
    for (const auto& c : cases) EXPECT_EQ(folder_env(c.role, "/s", "/r", c.build, c.cache), c.env);

    Facts facts;
    facts.sandbox = "/s";
    facts.review = "/r";
    facts.build = "/b";
    EXPECT_TRUE(wants_sccache(writing({"own_worktree"}), facts));
    EXPECT_FALSE(wants_sccache(writing({"sandbox"}), facts));
    // Empty facts hold no build folder, and without one the cache is not wanted even for a role
    // that may write its worktree.
    EXPECT_FALSE(wants_sccache(writing({"own_worktree"}), Facts{}));
    EXPECT_TRUE(local_sccache(true, fs::path("/p")).empty());
    // A session here gets the build variables and no cache variables.
    EXPECT_EQ(folder_env(writing({"own_worktree"}), facts, local_sccache(true, std::nullopt)).size(), 3u);
}

TEST(CompilerCache, TheHostCacheFolder) {
    const std::string key = "p-0123456789abcdef";
    // The path is sized so that the socket ends at exactly 100 characters. The key has 18, which
    // leaves 60 for the "h" run: 1 + 60 + 9 for "/sccache-" + 18 + 12 for "/server.sock" = 100.
    const std::string hundred = "/" + std::string(100 - 1 - 1 - 8 - key.size() - 12, 'h') + "/sccache-" + key;
    ASSERT_EQ((hundred + "/server.sock").size(), 100u);
    auto ok = remote_cache(hundred);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<1>(*ok), "sccache-" + key);
    EXPECT_EQ(std::get<2>(*ok), hundred + "/server.sock");
    // One more "h" makes 101 characters, which is refused. Unix socket addresses have a small
    // fixed size, so a long path must be turned down before a server is started on it.
    EXPECT_FALSE(remote_cache("/h" + hundred.substr(1)));
    EXPECT_FALSE(remote_cache("/h/sccache-not a key"));
    // The cache folder may not lie directly under the root, and the next check refuses a relative
    // path.
    EXPECT_FALSE(remote_cache("/sccache-" + key));
    EXPECT_FALSE(remote_cache("h/sccache-" + key));
    EXPECT_EQ(own_sccache_vars("/c", "/c/s"), (EnvPairs{{"SCCACHE_DIR", "/c"},
                                                        {"SCCACHE_CACHE_SIZE", "5G"},
                                                        {"SCCACHE_SERVER_UDS", "/c/s"},
                                                        {"SCCACHE_IGNORE_SERVER_IO_ERROR", "1"}}));
    // A build folder name without a valid key gives no line, and neither does a relative worktree.
    EXPECT_FALSE(remote_build_line("/a/build-nokey", "/w", std::nullopt, true));
    EXPECT_FALSE(remote_build_line("/a/build-" + key, "w", std::nullopt, true));
}

// The host build line, run by a local shell the way a host runs it, with the
// shared fake sccache on PATH.
class HostBuildLine : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/sccache", bin() / "sccache");
        app = root() / "a";
        worktree = root() / "w";
        fs::create_directories(app);
        fs::create_directories(worktree);
        build = (app / ("build-" + key)).string();
        cache = (app / ("sccache-" + key)).string();
    }
    void TearDown() override {
        // The fake server notes its process id beside the socket. A case that started no server
        // has no such file, so its absence is normal.
        const fs::path pid = cache + "/server.sock.pid";
        if (fs::exists(pid)) ::kill(std::stoi(read_file(pid)), SIGTERM);
        TempHomeTest::TearDown();
    }

    // The agent's environment after the line, as name → value.
    std::map<std::string, std::string> run(const std::optional<std::string>& line,
                                           std::map<std::string, std::optional<std::string>> env = {}) {
        EXPECT_TRUE(line);
        // The line has to end so that another command can follow it: env runs in the same shell
        // and sees only what the line exported. A missing line has already failed the check above,
        // and the empty text just lets the helper finish.
        process::Command command("bash", {"-c", line.value_or("") + "env -0"});
        // Settings of the machine running the tests would change which branch the line takes. They
        // are removed first, so that the values a case passes in afterwards win.
        for (const char* name : {"CARGO_TARGET_DIR", "CARGO_BUILD_TARGET_DIR", "CARGO_HOME", "RUSTC_WRAPPER",
                                 "CARGO_BUILD_RUSTC_WRAPPER", "RUSTC_WORKSPACE_WRAPPER",
                                 "CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER", "SCCACHE_DIR", "SCCACHE_SERVER_PORT",
                                 "SCCACHE_SERVER_UDS", "SCCACHE_CONF", "XDG_CONFIG_HOME"})
            command.unset_env(name);
        command.set_env("FAKE_SCCACHE_LOG", (root() / "sccache.log").string());
        for (auto& [k, v] : env) command.env[k] = v;
        auto ran = off_main::output_within(std::move(command), 60s);
        EXPECT_TRUE(ran) << ran.error().message;
        std::map<std::string, std::string> out;
        if (!ran) return out;
        std::string_view rest = ran->out;
        while (!rest.empty()) {
            // Entries are split at NUL because a value may hold line breaks. Only the first "="
            // separates name and value, so "A=b=c" gives "b=c".
            auto end = rest.find('\0');
            std::string_view item = rest.substr(0, end);
            auto eq = item.find('=');
            if (eq != std::string_view::npos) out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return out;
    }
    std::string line_log() {
        const fs::path log = root() / "sccache.log";
        return fs::exists(log) ? read_file(log) : "";
    }

    const std::string key = "p-0123456789abcdef";
    fs::path app;
    fs::path worktree;
    std::string build, cache;
};

TEST_F(HostBuildLine, TheBuildFolderAndASharedCacheServer) {
    auto env = run(remote_build_line(build, worktree.string(), cache, true));
    EXPECT_EQ(env["CORVEX_WS_BUILD"], build);
    EXPECT_EQ(env["CARGO_BUILD_TARGET_DIR"], build + "/cargo-target");
    EXPECT_EQ(env["RUSTC_WRAPPER"], "sccache");
    EXPECT_EQ(env["SCCACHE_DIR"], cache);
    EXPECT_EQ(env["SCCACHE_SERVER_UDS"], cache + "/server.sock");
    EXPECT_EQ(env["SCCACHE_CACHE_SIZE"], "5G");
    EXPECT_EQ(test::mode_of(build), 0700);
    EXPECT_EQ(test::mode_of(build + "/cargo-target"), 0700);
    EXPECT_EQ(test::mode_of(cache), 0700);
    EXPECT_NE(line_log().find("--start-server"), std::string::npos);

    // A live server from an earlier session: one statistics request, no new server.
    fs::remove(root() / "sccache.log");
    env = run(remote_build_line(build, worktree.string(), cache, true));
    EXPECT_EQ(env["RUSTC_WRAPPER"], "sccache");
    // The exact log proves the order: the version is checked first, then the running server is
    // asked for its statistics, and nothing is started.
    EXPECT_EQ(line_log(), "--version\n--show-stats\n");

    // Sharing off: the build folder stays, no cache segment.
    env = run(remote_build_line(build, worktree.string(), cache, false));
    EXPECT_EQ(env["CORVEX_WS_BUILD"], build);
    // Absence is tested with count, because reading a missing name with [] would insert it as an
    // empty string.
    EXPECT_EQ(env.count("RUSTC_WRAPPER"), 0u);
}

TEST_F(HostBuildLine, OnlySccacheFromNineOnwardIsUsed) {
    // The parts are compared as numbers: "0.10.1" is newer than "0.9.0", although it sorts before
    // it as text. A version that does not start with a number is refused.
    const std::pair<const char*, bool> versions[] = {
        {"0.8.2", false}, {"0.9.0", true}, {"0.10.1", true}, {"1.0.0", true}, {"x.1", false}};
    for (const auto& [version, used] : versions) {
        auto env = run(remote_build_line(build, worktree.string(), cache, true), {{"FAKE_SCCACHE_VERSION", version}});
        EXPECT_EQ(env.count("RUSTC_WRAPPER") == 1, used) << version;
        // An unsuitable sccache costs only the cache; the build folder is announced for each
        // version.
        EXPECT_EQ(env["CORVEX_WS_BUILD"], build) << version;
    }
}

TEST_F(HostBuildLine, WrappersAndConfigurationsOfThePersonOrProjectWin) {
    // One line serves all the cases below, since the variables and configuration files are looked
    // at when the shell runs it, not when it is built.
    const auto line = remote_build_line(build, worktree.string(), cache, true);
    // An empty wrapper variable counts as set.
    auto env = run(line, {{"RUSTC_WRAPPER", ""}});
    EXPECT_EQ(env["RUSTC_WRAPPER"], "");
    EXPECT_EQ(env.count("SCCACHE_DIR"), 0u);

    // The person's own sccache configuration: only with a server socket, and then only the wrapper.
    write_file(home() / ".config" / "sccache" / "config", "[cache]\n");
    env = run(line);
    EXPECT_EQ(env.count("RUSTC_WRAPPER"), 0u);
    env = run(line, {{"SCCACHE_SERVER_UDS", (root() / "mine.sock").string()}});
    EXPECT_EQ(env["RUSTC_WRAPPER"], "sccache");
    EXPECT_EQ(env.count("SCCACHE_DIR"), 0u);
    // The file goes away so that the next result can only come from the project's configuration.
    fs::remove(home() / ".config" / "sccache" / "config");

    // A project wrapper in cargo's configuration.
    write_file(worktree / ".cargo" / "config.toml", "[build]\nrustc-workspace-wrapper = \"w\"\n");
    env = run(line);
    EXPECT_EQ(env.count("RUSTC_WRAPPER"), 0u);
    EXPECT_EQ(env["CORVEX_WS_BUILD"], build);

    // A target folder of the person's or the project's: no build folder at all.
    env = run(line, {{"CARGO_TARGET_DIR", "/t"}});
    EXPECT_EQ(env.count("CORVEX_WS_BUILD"), 0u);
    write_file(worktree / ".cargo" / "config.toml", "[build]\ntarget-dir = \"t\"\n");
    env = run(line);
    EXPECT_EQ(env.count("CORVEX_WS_BUILD"), 0u);
    // The new text has replaced the wrapper setting, so the cache is off here because there is no
    // build folder.
    EXPECT_EQ(env.count("RUSTC_WRAPPER"), 0u);
}

TEST_F(HostBuildLine, ALinkInPlaceOfTheBuildFolderIsRefused) {
    fs::create_directories(root() / "elsewhere");
    fs::create_directory_symlink(root() / "elsewhere", build);
    auto env = run(remote_build_line(build, worktree.string(), cache, true));
    EXPECT_EQ(env.count("CORVEX_WS_BUILD"), 0u);
    // The link was not followed: nothing was created in the folder it points to.
    EXPECT_FALSE(fs::exists(root() / "elsewhere" / "cargo-target"));
}

}  // namespace
}  // namespace corvex::rights
