#include "git/changes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_fixture.hpp"

namespace corvex::git {
namespace {

namespace fs = std::filesystem;

using test::GitRepo;
using test::GitTest;

TEST(GitPathRule, RelativePlainComponentsOnly) {
    const std::string p4095 = std::string(4000, 'a') + "/" + std::string(94, 'b');
    const std::string p4096 = p4095 + "c";
    for (const std::string& ok : {std::string("src/./a.rs"), std::string("a"), std::string("dir/"),
                                  std::string("a//b"), std::string("ü/ß"), p4095})
        EXPECT_TRUE(rel_ok(ok)) << ok;
    for (const std::string& bad :
         {std::string(), std::string("./a.rs"), std::string("."), std::string("src/../a.rs"), std::string(".."),
          std::string("/etc/x"), std::string("//server/share/x"), std::string("a\tb"), std::string("a\x7f"),
          std::string("a\xc2\x85"), p4096})
        EXPECT_FALSE(rel_ok(bad)) << bad;
}

TEST(GitPathRule, PathListSentences) {
    EXPECT_EQ(paths_ok({}).error().message, "No files given.");
    EXPECT_TRUE(paths_ok(std::vector<std::string>(2000, "a")));
    EXPECT_EQ(paths_ok(std::vector<std::string>(2001, "a")).error().message, "No files given.");
    EXPECT_EQ(paths_ok({"ok", "../x\ty"}).error().message, "Not a file of this repository: ../xy");
    EXPECT_EQ(paths_ok({"/" + std::string(300, 'z')}).error().message,
              "Not a file of this repository: /" + std::string(119, 'z'));
}

TEST(GitSide, SizeAndBinaryLimits) {
    EXPECT_EQ(side(std::nullopt), nullptr);
    EXPECT_EQ(side(std::string("a\xff")).dump(), "{\"text\":\"a\xEF\xBF\xBD\"}");
    std::string at_limit(kMaxSide, 'x');
    EXPECT_TRUE(side(at_limit).contains("text"));
    at_limit[8000] = '\0';  // the 8001st byte
    EXPECT_TRUE(side(at_limit).contains("text"));
    at_limit[7999] = '\0';
    EXPECT_EQ(side(at_limit).dump(), R"({"binary":true,"size":2097152})");
    EXPECT_EQ(side(std::string(kMaxSide + 1, 'x')).dump(), R"({"too_large":true,"size":2097153})");
}

class GitChangesTest : public GitTest {};

TEST_F(GitChangesTest, StageAndUnstageBeforeAndAfterTheFirstCommit) {
    GitRepo repo(root() / "r");
    test::write_file(repo.path() / "it's here.txt", "x");
    test::write_file(repo.path() / "*.txt", "literal");
    ASSERT_TRUE(stage(repo.path(), {"*.txt"}));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "*.txt");  // a literal path, not a pattern
    ASSERT_TRUE(stage(repo.path(), {"it's here.txt"}));
    auto un = unstage(repo.path(), {"it's here.txt"});  // no commit yet: rm --cached
    ASSERT_TRUE(un) << un.error().message;
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "*.txt");

    repo.git({"commit", "-q", "-m", "first"});
    test::write_file(repo.path() / "*.txt", "changed");
    ASSERT_TRUE(stage(repo.path(), {"*.txt"}));
    ASSERT_TRUE(unstage(repo.path(), {"*.txt"}));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(stage(root(), {"a"}).error().message, "This folder is not a git repository.");
}

TEST_F(GitChangesTest, DiscardRefusals) {
    GitRepo repo(root() / "r");
    repo.commit_file("t.txt", "one\n");
    test::write_file(repo.path() / "t.txt", "two\n");
    struct Case {
        std::vector<std::string> paths, untracked;
        const char* confirm;
        const char* error;
    };
    const Case cases[] = {
        {{"t.txt"}, {}, "Discard", "Discarding changes needs your confirmation."},
        {{}, {}, "discard", "No files given."},
        {{"t.txt"}, {"build/"}, "discard", "build/ is a folder or repository of its own; it is not deleted from here."},
        {{"../t.txt"}, {}, "discard", "Not a file of this repository: ../t.txt"},
    };
    for (const auto& c : cases) {
        auto r = discard(repo.path(), c.paths, c.untracked, c.confirm);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(test::read_file(repo.path() / "t.txt"), "two\n");  // nothing ran
}

TEST_F(GitChangesTest, DiscardRestoresDeletesAndConfirms) {
    GitRepo repo(root() / "r");
    repo.commit_file("t.txt", "one\n");
    test::write_file(repo.path() / "t.txt", "two\n");
    test::write_file(repo.path() / "u dir/new.txt", "new");
    auto r = discard(repo.path(), {"t.txt"}, {"u dir/new.txt"}, "discard");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "2 discarded");
    EXPECT_EQ(test::read_file(repo.path() / "t.txt"), "one\n");
    EXPECT_FALSE(fs::exists(repo.path() / "u dir/new.txt"));

    // A staged change stays: the working tree already matches the index, and
    // the check finds nothing left to discard.
    test::write_file(repo.path() / "t.txt", "staged\n");
    repo.git({"add", "t.txt"});
    EXPECT_EQ(*discard(repo.path(), {"t.txt"}, {}, "discard"), "0 discarded");

    // Paths git never touched are not counted: one beyond a link, one missing.
    test::write_file(root() / "outside" / "x", "kept\n");
    fs::create_directory_symlink(root() / "outside", repo.path() / "link");
    test::write_file(repo.path() / "fresh.txt", "f\n");
    auto some = discard(repo.path(), {}, {"link/x", "missing.txt", "fresh.txt"}, "discard");
    ASSERT_TRUE(some) << some.error().message;
    EXPECT_EQ(*some, "1 discarded");
    EXPECT_FALSE(fs::exists(repo.path() / "fresh.txt"));
    EXPECT_EQ(test::read_file(root() / "outside" / "x"), "kept\n");
}

TEST_F(GitChangesTest, DiscardThatCannotBeCheckedIsNotReportedDone) {
    GitRepo repo(root() / "r");
    repo.commit_file("t.txt", "one\n");
    test::write_file(repo.path() / "t.txt", "two\n");
    // git runs the change, then a later status read fails: a wrapper in front
    // of git on PATH refuses "status" only.
    fake_program("git", "#!/bin/sh\nfor a; do [ \"$a\" = status ] && { echo 'index is locked' >&2; exit 128; }; done\n"
                        "exec /usr/bin/git \"$@\"\n");
    auto r = discard(repo.path(), {"t.txt"}, {}, "discard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The discard ran, but git could not confirm it (index is locked).");
    EXPECT_EQ(test::read_file(repo.path() / "t.txt"), "one\n");
}

TEST_F(GitChangesTest, DiscardReportsWhatIsStillChanged) {
    GitRepo repo(root() / "r");
    repo.commit_file("t.txt", "one\n");
    test::write_file(repo.path() / "t.txt", "two\n");
    // A restore that claims success and does nothing.
    fake_program("git", "#!/bin/sh\n[ \"$1\" = restore ] && exit 0\nexec /usr/bin/git \"$@\"\n");
    EXPECT_EQ(discard(repo.path(), {"t.txt"}, {}, "discard").error().message, "Not discarded: t.txt");
}

TEST_F(GitChangesTest, CommitMessagesArriveExactly) {
    GitRepo repo(root() / "r");
    repo.commit_file("a", "1");
    const std::string exact = std::string(19991, 'm') + " it's \"q\"";  // 20000 bytes
    ASSERT_EQ(exact.size(), kMaxMessage);
    struct Case {
        std::string message;
        bool amend;
        std::string stored;
    };
    const Case cases[] = {
        {"it's done; $(rm -rf x) `y`", false, "it's done; $(rm -rf x) `y`"},
        {"  title\r\n\r\nbody line\twith tab\x01\r\n  ", false, "title\n\nbody line\twith tab"},
        {exact, false, exact},
        {"amended ünïcode", true, "amended ünïcode"},
    };
    for (const auto& c : cases) {
        test::write_file(repo.path() / "a", c.message.substr(0, 10));
        repo.git({"add", "a"});
        const std::string before = repo.git({"rev-list", "--count", "HEAD"});
        auto r = commit(repo.path(), c.message, c.amend);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), c.stored);
        EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}) == before, c.amend);
    }
    EXPECT_EQ(commit(repo.path(), " \n\r\n ", false).error().message, "Write a commit message.");
    EXPECT_EQ(commit(repo.path(), exact + "x", false).error().message, "The commit message is too long.");
    EXPECT_NE(commit(repo.path(), "nothing staged", false).error().message.find("nothing to commit"), std::string::npos);
}

TEST_F(GitChangesTest, FileViewsOfBothSides) {
    GitRepo repo(root() / "r");
    repo.commit_file("kept.txt", "head\n");
    repo.commit_file("gone.txt", "bye\n");
    repo.commit_file("old.txt", "renamed\n");
    test::write_file(repo.path() / "kept.txt", "work\n");
    repo.git({"rm", "-q", "gone.txt"});
    repo.git({"mv", "old.txt", "new.txt"});
    test::write_file(repo.path() / "added.txt", "added\n");
    repo.git({"add", "added.txt"});
    test::write_file(repo.path() / "untracked.txt", "u\n");

    auto view = [&](const std::string& p, bool staged, std::optional<std::string> orig = std::nullopt) {
        auto r = file(repo.path(), p, staged, orig);
        EXPECT_TRUE(r) << p;
        return r ? *r : Json();
    };
    EXPECT_EQ(view("kept.txt", false).dump(),
              R"({"before":{"text":"head\n"},"after":{"text":"work\n"},"abs":")" + (repo.path() / "kept.txt").string() + "\"}");
    EXPECT_EQ(view("added.txt", true)["before"], nullptr);
    EXPECT_EQ(view("added.txt", true)["after"]["text"], "added\n");
    EXPECT_EQ(view("gone.txt", false)["after"], nullptr);
    EXPECT_EQ(view("untracked.txt", false)["before"], nullptr);
    EXPECT_EQ(view("new.txt", true, "old.txt")["before"]["text"], "renamed\n");

    EXPECT_EQ(file(repo.path(), "../x", false, std::nullopt).error().message, "Not a file of this repository.");
    EXPECT_EQ(file(repo.path(), "a", false, std::string()).error().message, "Not a file of this repository.");
}

TEST_F(GitChangesTest, WorkingTreeSideNeverLeavesTheRepository) {
    GitRepo repo(root() / "r");
    test::write_file(root() / "outside" / "secret.txt", "secret\n");
    fs::create_directory_symlink(root() / "outside", repo.path() / "linked");
    fs::create_symlink(root() / "outside" / "secret.txt", repo.path() / "link.txt");
    repo.git({"add", "linked", "link.txt"});
    repo.git({"commit", "-q", "-m", "links"});
    ASSERT_EQ(::mkfifo((repo.path() / "fifo").c_str(), 0600), 0);
    fs::create_directories(repo.path() / "dir");

    for (const char* p : {"linked/secret.txt", "link.txt", "fifo", "dir", "missing.txt"}) {
        auto r = file(repo.path(), p, false, std::nullopt);
        ASSERT_TRUE(r) << p;
        EXPECT_EQ((*r)["after"], nullptr) << p;
    }
    test::write_file(repo.path() / "big.bin", std::string(kMaxSide + 5, 'b'));
    EXPECT_EQ((*file(repo.path(), "big.bin", false, std::nullopt))["after"].dump(), R"({"too_large":true,"size":2097157})");
}

// A blob too large to show is measured, never read: no "cat-file blob" runs
// for it, and both sides give only its size.
TEST_F(GitChangesTest, ABlobTooLargeToShowIsNeverRead) {
    GitRepo repo(root() / "r");
    test::write_file(repo.path() / "big.bin", std::string(kMaxSide + 5, 'b'));
    test::write_file(repo.path() / "small.txt", "small\n");
    repo.git({"add", "big.bin", "small.txt"});
    repo.git({"commit", "-q", "-m", "big"});
    const fs::path log = root() / "git.log";
    fake_program("git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
    auto r = file(repo.path(), "big.bin", true, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["before"].dump(), R"({"too_large":true,"size":2097157})");
    EXPECT_EQ((*r)["after"].dump(), R"({"too_large":true,"size":2097157})");
    auto small = file(repo.path(), "small.txt", false, std::nullopt);
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)["before"]["text"], "small\n");
    const std::string ran = test::read_file(log);
    EXPECT_NE(ran.find("cat-file -s HEAD:big.bin"), std::string::npos) << ran;
    EXPECT_EQ(ran.find("cat-file blob HEAD:big.bin"), std::string::npos) << ran;
    EXPECT_EQ(ran.find("cat-file blob :big.bin"), std::string::npos) << ran;
    EXPECT_NE(ran.find("cat-file blob :small.txt"), std::string::npos) << ran;
}

}  // namespace
}  // namespace corvex::git
