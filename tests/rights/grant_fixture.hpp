// A project for the worktree tests: real git, a bare "origin" and its clone
// "proj" under ~/src (so the host tests' jail accepts it), plus helpers to
// run a grant here or through a host runner that pipes the script to a local
// "bash -s", and to read and rewrite a worktree's holder file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "remote/remote.hpp"
#include "rights/worktrees.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

class GrantTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        GitRepo seed(root() / "seed");
        seed.commit_file("README", "hello\n", "first");
        fs::create_directories(home() / "src");
        sh("git init -q --bare -b main origin.git && git -C seed push -q \"$PWD/origin.git\" main:main && "
           "git clone -q origin.git \"$HOME/src/proj\" 2>/dev/null && git -C \"$HOME/src/proj\" config user.email t@t "
           "&& git -C \"$HOME/src/proj\" config user.name t",
           root());
    }
    void TearDown() override {
        remote::testing::set_runner({});
        TempHomeTest::TearDown();
    }

    fs::path proj() const { return home() / "src" / "proj"; }
    // The worktree folder the app gives a branch.
    fs::path wt_of(const std::string& branch) const {
        return fs::canonical(proj()).parent_path() / "proj-wt" / rights::worktree_slug(branch);
    }
    static fs::path holder_file(const fs::path& checkout) {
        return fs::path(sh("git rev-parse --absolute-git-dir", checkout)) / "corvex-holder";
    }
    static std::string field(const std::string& text, const std::string& key) {
        std::size_t at = text.starts_with(key + "=") ? 0 : text.find("\n" + key + "=");
        if (at == std::string::npos) return "<none>";
        if (at != 0) ++at;
        at += key.size() + 1;
        return text.substr(at, text.find('\n', at) - at);
    }
    static std::string now_minus(int seconds) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() -
                              seconds);
    }
    // Rewrites the holder of `checkout` as a session on this computer whose
    // process is gone, written `age` seconds ago.
    static void gone_holder(const fs::path& checkout, const std::string& session, int age) {
        write_file(holder_file(checkout), "session=" + session + "\nname=gone one\napp=\npid=" +
                                               dead_pid() + "\npstart=\ntmux=\nat=" + now_minus(age) +
                                               "\nmade=\n");
    }
    static std::string dead_pid() { return sh("sh -c 'echo $$'"); }

    // Runs host scripts with a local "bash -s" in the test's HOME.
    void pipe_hosts_to_bash() {
        remote::testing::set_runner([](const std::string&, const std::string& script, std::chrono::milliseconds limit)
                                        -> std::expected<remote::Out, std::string> {
            process::Command command("bash", {"-s"});
            auto ran = off_main::output_within(std::move(command), limit, {.input = script});
            if (!ran) return std::unexpected(ran.error().message);
            return remote::Out{.out = ran->out, .err = ran->err, .code = ran->status.code,
                               .ok = ran->status.success()};
        });
    }
};

}  // namespace corvex::test
