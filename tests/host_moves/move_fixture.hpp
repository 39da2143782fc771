// Two checkouts of one repository, one here and one on the loopback host
// (the host's ~/src/repo), cloned from a bare origin both reach.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_moves/remote_move.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::test {

// Gives each test a fresh bare origin seeded with one commit on main, and two clones that start
// from that commit. Tests change the clones through git and the file system, move work with the
// pair of runners, and compare both sides with same_work. The base SetUp has to run first, because
// root() and sshd supply the paths that are built right after it.
class MoveTest : public SshdTest {
public:
    void SetUp() override {
        SshdTest::SetUp();
        origin = root() / "origin.git";
        here = root() / "here" / "repo";
        host = sshd->host_home() / "src" / "repo";
        sh("git init -q --bare -b main '" + origin.string() + "'");
        const fs::path seed = root() / "seed";
        sh("git clone -q '" + origin.string() + "' '" + seed.string() + "'");
        identify(seed);
        write_file(seed / "README.md", "hello\n");
        write_file(seed / "src/lib.txt", "one\ntwo\nthree\n");
        // The push comes before the clones, which would otherwise start without a commit.
        // HEAD:main names the target branch, so the seed's local branch name does not matter.
        sh("git add -A && git commit -qm first && git push -q origin HEAD:main", seed);
        clone_to(here);
        clone_to(host);
    }

    void clone_to(const fs::path& dir) {
        fs::create_directories(dir.parent_path());
        sh("git clone -q '" + origin.string() + "' '" + dir.string() + "'");
        identify(dir);
    }

    static void identify(const fs::path& dir) {
        // Set per checkout, so commits work on a machine with no global identity and do not wait
        // for a signing key.
        sh("git config user.name Tester && git config user.email tester@example.com && git config "
           "commit.gpgsign false",
           dir);
    }

    fs::path scratch() const { return root(); }
    void TearDown() override { SshdTest::TearDown(); }
    std::string git(const fs::path& dir, const std::string& args) { return sh("git " + args, dir); }
    std::string head_of(const fs::path& dir) { return git(dir, "rev-parse HEAD"); }
    // Asks the bare repository itself; a clone's origin/main could be stale.
    std::string origin_main() { return sh("git --git-dir='" + origin.string() + "' rev-parse main"); }
    std::string home_text() const { return sshd->host_home().string(); }
    std::string host_label() const { return "the host's " + host.string(); }

    // Both kinds of step, as the app runs them: moves stream their diffs.
    remote_move::Runners here_runner() const { return remote_move::mac_runners(); }
    remote_move::Runners host_runner() const { return remote_move::host_runners(sshd->alias()); }

    // Moves this computer's checkout to the host's.
    std::expected<void, std::string> move_to_host(remote_move::Moved& moved) {
        // The host's folder is passed with its tilde, so it reaches `host` once resolved against
        // the host's home.
        return remote_move::move_work(here_runner(), host_runner(), here.string(), "~/src/repo", host_label(),
                                      remote_move::Names{"this computer", "the host"}, moved);
    }

    // Both checkouts hold the same work.
    ::testing::AssertionResult same_work() {
        auto read = remote_move::read_both(here_runner(), host_runner(), here.string(), "~/src/repo", host_label());
        if (!read) return ::testing::AssertionFailure() << read.error();
        // get_if gives null when the read succeeded with another alternative, which is reported as
        // a failure here.
        auto* both = std::get_if<remote_move::Both>(&*read);
        if (!both) return ::testing::AssertionFailure() << "not both states";
        if (!both->from.same_work(both->to)) {
            return ::testing::AssertionFailure() << both->from.short_form() << " vs " << both->to.short_form();
        }
        return ::testing::AssertionSuccess();
    }

    fs::path origin, here, host;
};

}  // namespace corvex::test
