// A project with a linked worktree held by a session, for the session end's
// tests: real git, a bare "origin" the project was cloned from, the main
// checkout "proj" on main and the worktree "wt" on branch "s1" made at
// main's head, whose holder file names the session and its made commit.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"

namespace corvex::test {

class WorktreeTest : public TempHomeTest {
protected:
    static constexpr const char* kSession = "sess-1";

    void SetUp() override {
        TempHomeTest::SetUp();
        GitRepo seed(root() / "seed");
        seed.commit_file("README", "hello\n", "first");
        sh("git init -q --bare -b main origin.git && git -C seed push -q \"$PWD/origin.git\" main:main && "
           "git clone -q origin.git proj 2>/dev/null",
           root());
        project = std::make_unique<GitRepo>(root() / "proj");
        made = project->git({"rev-parse", "HEAD"});
        project->git({"worktree", "add", "-q", "-b", "s1", wt().string()});
        hold(wt(), kSession, made);
    }

    fs::path proj() const { return root() / "proj"; }
    fs::path wt() const { return root() / "wt"; }

    // The git folder of a checkout.
    static fs::path git_dir(const fs::path& checkout) {
        return sh("git rev-parse --absolute-git-dir", checkout);
    }
    static fs::path holder(const fs::path& checkout) { return git_dir(checkout) / "corvex-holder"; }

    // Makes `session` the holder of `checkout`.
    static void hold(const fs::path& checkout, const std::string& session, const std::string& made_at) {
        write_file(holder(checkout), "session=" + session + "\nname=\napp=\npid=\npstart=\ntmux=\nat=1\nmade=" +
                                         made_at + "\n");
    }

    // A commit on the worktree's branch; its id.
    std::string commit_in_wt(const std::string& file) {
        write_file(wt() / file, file + "\n");
        return sh("git add -A && git -c user.email=t@t -c user.name=t commit -qm " + file +
                      " && git rev-parse HEAD",
                  wt());
    }

    bool branch_exists(const std::string& branch) const {
        return !project->git({"branch", "--list", branch}).empty();
    }

    std::unique_ptr<GitRepo> project;
    std::string made;
};

}  // namespace corvex::test
