#include "review/snapshot.hpp"

#include <gtest/gtest.h>

#include "hostfs/link.hpp"

#include <fstream>

#include "support/fixtures.hpp"
#include "support/repo_builder.hpp"

namespace corvex::review {
namespace {

const hostfs::At here = *hostfs::At::of(std::nullopt);

class Snapshots : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset_dir();
        init_at(app_data());
        repo = std::make_unique<test::GitRepo>(root() / "repo");
        dir = repo->path();
    }
    std::string status() const { return test::sh("git status --porcelain=v1 -uall", dir); }
    std::unique_ptr<test::GitRepo> repo;
    fs::path dir;
};

TEST_F(Snapshots, LeaveTheWorktreeAsItWas) {
    repo->commit_file("a.txt", "one\n");
    test::write_file(dir / "a.txt", "two\n");
    test::write_file(dir / "new.txt", "n\n");
    test::write_file(dir / ".gitignore", "ignored.txt\n");
    test::write_file(dir / "ignored.txt", "secret\n");
    const std::string before = status();
    const auto index_before = test::read_file(dir / ".git/index");
    const auto head_before = repo->git({"rev-parse", "HEAD"});
    const auto refs_before = repo->git({"for-each-ref"});
    const auto config_before = test::read_file(dir / ".git/config");
    const auto index_time = fs::last_write_time(dir / ".git/index");

    auto tree = snapshot(here, dir);
    ASSERT_TRUE(tree) << tree.error().message;
    // Looked at before `git status` runs again, which may refresh the index itself.
    EXPECT_EQ(test::read_file(dir / ".git/index"), index_before);
    EXPECT_EQ(fs::last_write_time(dir / ".git/index"), index_time);
    EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), head_before);
    EXPECT_EQ(repo->git({"for-each-ref"}), refs_before);
    EXPECT_EQ(test::read_file(dir / ".git/config"), config_before);
    EXPECT_EQ(status(), before);
    const std::string listing = repo->git({"ls-tree", "-r", "--name-only", *tree});
    EXPECT_NE(listing.find("new.txt"), std::string::npos);
    EXPECT_EQ(listing.find("ignored.txt"), std::string::npos);
    EXPECT_EQ(repo->git({"cat-file", "-p", *tree + ":a.txt"}), "two");
    for (const auto& e : fs::directory_iterator(app_data() / "review")) EXPECT_FALSE(e.path().filename().string().starts_with("idx-"));
    EXPECT_EQ(*snapshot(here, dir), *tree);
    EXPECT_EQ(recent(std::nullopt, dir)->tree, *tree);
}

// The snapshot stages only what git's stat check and untracked listing name;
// the tree must be the one that staging the whole worktree into a copy of
// the index gives, whatever state the worktree and its index are in.
TEST_F(Snapshots, SameTreeAsStagingTheWholeWorktree) {
    struct Case {
        const char* name;
        const char* script;
        const char* a_txt = nullptr;  // what the tree must hold as a.txt, where the case says
        bool listed = true;           // whether the changes are read from the staged copy
    };
    const Case cases[] = {
        {"modified and new", "echo two > a.txt && echo n > new.txt", "two"},
        {"same size right after the commit", "printf 'onf\\n' > a.txt", "onf"},
        {"deleted", "rm d/x.txt"},
        {"a file became a folder", "rm a.txt && mkdir a.txt && echo in > a.txt/inner"},
        {"a folder became a file", "rm -r d && echo file > d"},
        {"mode and link target", "chmod +x a.txt && ln -sfn d/x.txt link"},
        {"staged, then changed or removed",
         "echo s > s.txt && git add s.txt a.txt && rm s.txt && echo later > a.txt && git add d/x.txt"},
        {"intent to add", "echo i > ita.txt && git add -N ita.txt"},
        {"a tracked file that is ignored", "echo more >> kept.log && echo other > other.log"},
        {"names git quotes", "printf x > \"$(printf 'sp ace\\tand\\nline')\" && printf y > \"$(printf 'caf\\351')\""},
        {"conflicted", "git checkout -q -b other && echo o > a.txt && git commit -qam o && git checkout -q main && "
                       "echo m > a.txt && git commit -qam m && (git merge -q other >/dev/null 2>&1 || true)"},
        {"conflicted, then removed",
         "git checkout -q -b other && echo o > a.txt && git commit -qam o && git checkout -q main && "
         "echo m > a.txt && git commit -qam m && (git merge -q other >/dev/null 2>&1 || true) && rm a.txt"},
        {"a repository inside", "mkdir inner && cd inner && git init -q && echo r > r && git add r && "
                                "git -c user.name=I -c user.email=i@x commit -qm r"},
        {"new folders, one empty", "mkdir -p e/f empty && echo z > e/f/z"},
        {"nothing changed", "true"},
        {"attributes that make files binary",
         "printf 'd/* -diff\\n' > .gitattributes && git add .gitattributes && git commit -qm attrs && "
         "echo more >> d/x.txt && echo new > d/new.txt"},
        {"attributes taken from the worktree", "printf 'd/* -diff\\n' > .gitattributes && echo more >> d/x.txt",
         nullptr, false},
        {"attributes gone from the worktree",
         "printf 'd/* -diff\\n' > .gitattributes && git add .gitattributes && git commit -qm attrs && "
         "rm .gitattributes && echo more >> d/x.txt",
         nullptr, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = root() / ("case" + std::to_string(n++));
        test::GitRepo r(top);
        test::sh("printf 'one\\n' > a.txt && mkdir d && echo x > d/x.txt && echo y > d/y.txt && "
                 "ln -s a.txt link && echo '*.log' > .gitignore && echo k > kept.log && git add -A && "
                 "git add -f kept.log && git commit -qm base",
                 top);
        const std::string base = test::sh("git rev-parse HEAD^{tree}", top);
        test::sh(c.script, top);
        const fs::path index = test::sh("git rev-parse --path-format=absolute --git-path index", top);
        const auto bytes = test::read_file(index);
        auto tree = snapshot(here, top);
        ASSERT_TRUE(tree) << tree.error().message;
        EXPECT_EQ(test::read_file(index), bytes);
        for (const auto& e : fs::directory_iterator(app_data() / "review"))
            EXPECT_FALSE(e.path().filename().string().starts_with("idx-")) << e.path();
        if (c.a_txt) {
            EXPECT_EQ(test::sh("git cat-file -p " + *tree + ":a.txt", top), c.a_txt);
        }
        // The copy keeps the index's time, as the snapshot's does: git then
        // still knows which entries' stat data it cannot trust.
        const std::string copy = (root() / ("expect-" + std::to_string(n))).string();
        const std::string expected = test::sh("cp -p '" + index.string() + "' '" + copy + "' && GIT_INDEX_FILE='" + copy +
                                                  "' git add -A -- . >/dev/null 2>&1 && GIT_INDEX_FILE='" + copy +
                                                  "' git write-tree",
                                              top);
        EXPECT_EQ(*tree, expected);
        // The changes read while the tree is written are, byte for byte, what
        // diff-tree of the two trees prints.
        auto taken = snapshot_listing(here, top, base);
        ASSERT_TRUE(taken) << taken.error().message;
        EXPECT_EQ(taken->tree, *tree);
        EXPECT_EQ(test::read_file(index), bytes);
        ASSERT_EQ(taken->listing.has_value(), c.listed);
        if (taken->listing) {
            auto diffed =
                git_idx(here, top, {"diff-tree", "-r", "-z", "--no-renames", "--raw", "--numstat", base, *tree}, std::nullopt);
            ASSERT_TRUE(diffed) << diffed.error().message;
            EXPECT_EQ(*taken->listing, *diffed);
            EXPECT_EQ(taken->listing->empty(), base == *tree);
        }
    }
}

TEST_F(Snapshots, BigUntrackedFilesAreLeftOut) {
    repo->commit_file("a.txt", "one\n");
    auto sparse = [&](const std::string& name, std::uintmax_t size) {
        std::ofstream(dir / name).close();
        fs::resize_file(dir / name, size);
    };
    sparse("big.bin", kBigFile + 1);
    sparse("edge.bin", kBigFile);
    auto tree = snapshot(here, dir);
    ASSERT_TRUE(tree) << tree.error().message;
    const std::string listing = repo->git({"ls-tree", "-r", "--name-only", *tree});
    EXPECT_EQ(listing.find("big.bin"), std::string::npos);
    EXPECT_NE(listing.find("edge.bin"), std::string::npos);
}

TEST_F(Snapshots, NothingStagedYetAndOutsideAWorktree) {
    test::write_file(dir / "x.txt", "x\n");
    auto tree = snapshot(here, dir);
    ASSERT_TRUE(tree) << tree.error().message;
    fs::create_directories(root() / "plain");
    EXPECT_FALSE(snapshot(here, root() / "plain"));
    // The private copy, made while git still looks, goes on a failure too.
    for (const auto& e : fs::directory_iterator(app_data() / "review"))
        EXPECT_FALSE(e.path().filename().string().starts_with("idx-")) << e.path();
    EXPECT_FALSE(toplevel(here, (root() / "plain").string()));
    EXPECT_FALSE(toplevel(here, ""));
    EXPECT_FALSE(toplevel(here, (dir / "x.txt").string()));
    EXPECT_EQ(toplevel(here, dir.string()), fs::canonical(dir).string());
    // A host that cannot be reached answers its offline error.
    hostfs::testing::reset();
    hostfs::set_ensure([](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("no shared connection");
    });
    EXPECT_EQ(snapshot(*hostfs::At::of(std::string("box")), dir).error().message, "offline: no shared connection");
    hostfs::testing::reset();
}

// A linked worktree keeps its index under the main repository's git folder;
// its snapshot reads it there and leaves its bytes and time alone.
TEST_F(Snapshots, LinkedWorktreesKeepTheirIndexAndTime) {
    repo->commit_file("a.txt", "one\n");
    test::RepoBuilder builder(root() / "other");
    const fs::path wt = builder.linked_worktree(root() / "wt", "side");
    test::write_file(wt / "a.txt", "wt\n");
    const fs::path index = test::sh("git rev-parse --path-format=absolute --git-path index", wt);
    const auto bytes = test::read_file(index);
    const auto mtime = fs::last_write_time(index);
    auto tree = snapshot(here, wt);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(test::read_file(index), bytes);
    EXPECT_EQ(fs::last_write_time(index), mtime);
    EXPECT_EQ(test::sh("git cat-file -p " + *tree + ":a.txt", wt), "wt");
}

TEST_F(Snapshots, GitFailuresAndTimeLimits) {
    // Exit 1 with nothing on standard error: an empty error text.
    auto quiet = git_idx(here, dir, {"diff", "--quiet", "--no-index", "/dev/null", "/etc/hostname"}, std::nullopt);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().message, "");
    // A git that hangs is stopped at the limit.
    fake_program("git", "#!/bin/sh\nexec sleep 30\n");
    hostfs::set_git_limit(std::chrono::milliseconds(300));
    auto hung = git_line(here, dir, {"status"});
    hostfs::set_git_limit(hostfs::kGitLimit);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message, "timed out after 1 s");
}

// A repository that asks for shared permissions gets its new objects with
// them, as git writes them; in a plain one the trees are written here, and
// come out as git's.
TEST_F(Snapshots, NewTreesKeepTheRepositorysPermissions) {
    for (const char* shared : {"", "0640"}) {
        SCOPED_TRACE(shared);
        const fs::path top = root() / (std::string("perm") + shared);
        test::GitRepo r(top);
        r.commit_file("d/a.txt", "one\n");
        if (*shared) test::sh(std::string("git config core.sharedRepository ") + shared, top);
        test::write_file(top / "d/b.txt", "new\n");
        auto tree = snapshot(here, top);
        ASSERT_TRUE(tree) << tree.error().message;
        const std::string sub = test::sh("git rev-parse " + *tree + ":d", top);
        const std::string mode = test::sh("stat -c %a .git/objects/" + sub.substr(0, 2) + "/" + sub.substr(2), top);
        EXPECT_EQ(mode, *shared ? "440" : "444");
        EXPECT_EQ(test::sh("git cat-file -p " + *tree + ":d/b.txt", top), "new");
    }
}

// A repository of the longer object ids is left to git: its snapshot is the
// tree that staging the whole worktree gives.
TEST_F(Snapshots, LongerObjectIdsAreLeftToGit) {
    const fs::path top = root() / "long";
    fs::create_directories(top);
    test::sh("git init -q --object-format=sha256 && mkdir d && echo a > d/a.txt && git add -A && "
             "git -c user.name=T -c user.email=t@x commit -qm a && echo b > d/b.txt && echo c >> d/a.txt",
             top);
    auto tree = snapshot(here, top);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->size(), 64u);
    EXPECT_EQ(*tree, test::sh("cp .git/index ../long.idx && GIT_INDEX_FILE=../long.idx git add -A && "
                              "GIT_INDEX_FILE=../long.idx git write-tree",
                              top));
}

// A repository that lost a blob is damaged: a snapshot naming it could never
// be put back, so it is refused rather than written.
TEST_F(Snapshots, ARepositoryMissingABlobIsRefused) {
    repo->commit_file("src/kept.txt", "kept\n");
    const std::string blob = repo->git({"rev-parse", "HEAD:src/kept.txt"});
    fs::remove(dir / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
    test::write_file(dir / "src/changed.txt", "new\n");
    auto tree = snapshot(here, dir);
    EXPECT_FALSE(tree) << "made " << *tree;
}

TEST_F(Snapshots, PlacesAndBigFileChecks) {
    Index x = Index::fresh("s");
    x.root = "/w";
    EXPECT_TRUE(same_place(x, std::nullopt, "/w"));
    EXPECT_FALSE(same_place(x, std::string("box"), "/w"));
    EXPECT_FALSE(same_place(x, std::nullopt, "/w/"));
    test::RepoBuilder(dir, false).sparse("big.bin", kBigFile + 1).link("to-big", "big.bin");
    EXPECT_EQ(big_files(here, dir, {"to-big", "big.bin", "missing"}), std::vector<std::string>{"big.bin"});
}

TEST(SnapshotStore, NotReadyWithoutTheDataFolder) {
    testing::reset_dir();
    init_at(std::nullopt);
    EXPECT_EQ(dir().error().message, "review store not ready");
}

}  // namespace
}  // namespace corvex::review
