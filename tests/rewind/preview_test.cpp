/*
 * Checks what a preview says about going back to a remembered point before anything is moved. The
 * fixture keeps one point for session s1, then commits again, so the present starts one commit
 * past it. The first test disturbs the worktree and compares the reported files, the paths left
 * alone and the moved head. The second starts from an undisturbed worktree and goes through the
 * busy notice, the refusals and cancelling by operation name.
 */
#include "rewind/preview.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "review/snapshot.hpp"
#include "review/store.hpp"
#include "review/turns.hpp"
#include "rewind/remember.hpp"
#include "support/fixtures.hpp"
#include "support/repo_builder.hpp"

namespace corvex::rewind {
namespace {

namespace t = corvex::test;
const hostfs::At kAt = *hostfs::At::of(std::nullopt);

class Preview : public t::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The store's directory outlives a single test, so it is cleared here before init_at
        // points it at this test's data, and again in TearDown.
        review::testing::reset_dir();
        review::init_at(app_data());
        repo = std::make_unique<t::RepoBuilder>(root() / "repo");
        repo->file("edit.txt", "one\n").file("gone.txt", "g\n").file("kind.txt", "k\n").file("sub/in.txt", "i\n");
        repo->file(".gitignore", "ignored.txt\n").file("ignored.txt", "point's\n");
        repo->submodule("mod");
        repo->commit_all();
        top = fs::canonical(repo->path());
        // The point: ignored.txt is tracked there (added with -f).
        repo->repo().git({"add", "-f", "ignored.txt"});
        repo->repo().git({"commit", "-q", "-m", "ignored tracked"});
        // The snapshot has to fall between the two commits: earlier it would lack ignored.txt,
        // later the file would be untracked again. The removal uses --cached, so the file stays on
        // disk, ignored in the present but tracked in the point.
        remember(std::nullopt, "s1", top, *review::snapshot(kAt, top), 1);
        repo->repo().git({"rm", "-q", "--cached", "ignored.txt"});
        repo->repo().git({"commit", "-q", "-m", "untracked again"});
    }
    void TearDown() override {
        review::testing::reset_dir();
        TempHomeTest::TearDown();
    }
    // The flag is new and false, so nothing cancels this call. A failed preview is recorded with
    // its message and yields a null Json.
    Json run(std::uint32_t n = 1) {
        auto r = preview("s1", n, std::make_shared<std::atomic<bool>>(false));
        EXPECT_TRUE(r) << r.error().message;
        return r.value_or(Json());
    }
    std::unique_ptr<t::RepoBuilder> repo;
    fs::path top;
};

TEST_F(Preview, ListsWhatGoingBackChangesAndLeaves) {
    t::write_file(top / "edit.txt", "two\n");
    fs::remove(top / "gone.txt");
    fs::remove(top / "kind.txt");
    fs::create_symlink("edit.txt", top / "kind.txt");
    t::write_file(top / "new.txt", "n\n");
    t::write_file(top / "sub" / "in.txt", "changed\n");
    // The edited in.txt now lies outside the worktree, reachable through a link. The link itself
    // is reported as sub, while sub/in.txt is expected under left.
    fs::rename(top / "sub", root() / "real-sub");
    fs::create_symlink(root() / "real-sub", top / "sub");
    repo->repo().git({"-C", "mod", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "moved on"});
    const Json p = run();
    std::map<std::string, std::string> files;
    for (const auto& f : p["files"]) files[f["path"]] = f["status"];
    // Statuses read from the present towards the point: gone.txt is A because going back creates
    // it, new.txt is D because going back removes it.
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"edit.txt", "M"}, {"gone.txt", "A"}, {"kind.txt", "T"}, {"new.txt", "D"}, {"sub", "D"}}));
    EXPECT_EQ(p["left"], Json::array({"ignored.txt", "mod", "sub/in.txt"}));
    EXPECT_EQ(p["head_moved"], true);
    EXPECT_EQ(p["busy"], nullptr);
}

TEST_F(Preview, EqualTreesBusyFoldersAndRefusals) {
    // Going back to the present: nothing to do (the ignored file is only left).
    Json p = run();
    EXPECT_EQ(p["files"], Json::array());
    // A start mark by s2 in the same folder makes it busy. The preview still succeeds and carries
    // the notice as data.
    ASSERT_TRUE(review::mark(kAt, "s2", top.string(), "start"));
    p = run();
    EXPECT_EQ(p["busy"], "Another session is working in this folder — try again when it has finished.");
    EXPECT_EQ(preview("s1", 9, std::make_shared<std::atomic<bool>>(false)).error().message,
              "This point is no longer kept.");
    EXPECT_EQ(preview("nobody", 1, std::make_shared<std::atomic<bool>>(false)).error().message,
              "There is nothing to go back to yet.");
    EXPECT_EQ(preview("s1", 1, std::make_shared<std::atomic<bool>>(true)).error().message,
              "Cancelled. Nothing was changed.");
    // The name op-9 can be cancelled while the callback runs. Cancelling just raises the flag, so
    // a callback that ignores it still returns its value, and afterwards the name is unknown.
    auto r = with_op("op-9", [](const Flag& flag) -> Result<Json> {
        EXPECT_TRUE(cancel("op-9"));
        EXPECT_TRUE(flag->load());
        return Json(1);
    });
    EXPECT_EQ(*r, Json(1));
    EXPECT_FALSE(cancel("op-9"));
}

}  // namespace
}  // namespace corvex::rewind
