#include "rewind/restore.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "review/snapshot.hpp"
#include "review/store.hpp"
#include "rewind/book.hpp"
#include "rewind/remember.hpp"
#include "support/fixtures.hpp"
#include "support/repo_builder.hpp"

namespace corvex::rewind {
namespace {

namespace t = corvex::test;
const hostfs::At kRestoreAt = *hostfs::At::of(std::nullopt);

// Every entry of the worktree but .git: kind, permission bits and bytes (a
// link by its target, the big file by its size).
using RestoreTree = std::map<std::string, std::string>;

RestoreTree restore_test_state(const fs::path& top) {
    RestoreTree out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(top);
        if (*rel.begin() == ".git") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string value = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode))
            value += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            value += " " + (st.st_size > 1'000'000 ? std::to_string(st.st_size) : t::read_file(it->path()));
        out[rel.string()] = value;
    }
    return out;
}

struct RestoreThrown : std::runtime_error {
    RestoreThrown() : std::runtime_error("killed") {}
};

class Restore : public t::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        review::testing::reset_dir();
        review::init_at(app_data());
        repo = std::make_unique<t::RepoBuilder>(root() / "repo");
        repo->file("a.txt", "one\n").file("run.sh", "#!/bin/sh\n").file("dir/b.txt", "b\n").file("dir/deep/c.txt", "c\n");
        repo->file("crlf.txt", "x\r\ny\r\n").file(".gitattributes", "crlf.txt text eol=crlf\n");
        repo->file(".gitignore", "ignored.txt\n").file("ignored.txt", "mine\n");
        top = fs::canonical(repo->path());
        fs::permissions(top / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        repo->commit_all();
        repo->sparse("big.bin", 25u << 20);
        remember(std::nullopt, "s1", top, *review::snapshot(kRestoreAt, top), 1);
        point = restore_test_state(top);
    }
    void TearDown() override {
        testing::set_step_hook({});
        review::testing::reset_dir();
        TempHomeTest::TearDown();
    }
    // The present after the person's work: edits, a new file in new folders,
    // a removal that empties folders, a file where a folder was, modes.
    void work() {
        t::write_file(top / "a.txt", "two\n");
        t::write_file(top / "new" / "sub" / "n.txt", "n\n");
        fs::remove_all(top / "dir" / "deep");
        fs::remove(top / "run.sh");
        t::write_file(top / "run.sh", "plain now\n");
        t::write_file(top / "ignored.txt", "still mine\n");
        t::write_file(top / "crlf.txt", "z\r\n");
        after = restore_test_state(top);
        point["ignored.txt"] = after["ignored.txt"];  // ignored files are left as they are
    }
    Result<Json> restore(std::uint32_t n = 1) { return go("s1", false, n, std::make_shared<std::atomic<bool>>(false)); }
    Result<Json> undo(std::uint32_t k) { return go("s1", true, k, std::make_shared<std::atomic<bool>>(false)); }
    Book book() { return *load("s1"); }
    bool ref_there(std::uint32_t k) {
        const std::string refs = repo->repo().git({"for-each-ref", "--format=%(refname)", "refs/corvex/turns/s1/"});
        return (refs + "\n").find(refname("s1", "undo-" + std::to_string(k)) + "\n") != std::string::npos;
    }
    std::vector<fs::path> staging() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(top / ".git"))
            if (e.path().filename().string().starts_with(kStagingPrefix)) out.push_back(e.path());
        return out;
    }
    std::unique_ptr<t::RepoBuilder> repo;
    fs::path top;
    RestoreTree point;
    RestoreTree after;
};

TEST_F(Restore, RestoreAndUndoRoundTripBytesAndModes) {
    work();
    const std::string head = repo->repo().git({"rev-parse", "HEAD"});
    auto first = restore();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(restore_test_state(top), point);
    EXPECT_TRUE(fs::exists(top / "big.bin"));
    EXPECT_EQ(repo->repo().git({"rev-parse", "HEAD"}), head);
    EXPECT_TRUE(staging().empty());
    const std::uint32_t k = (*first)["undo"];
    std::map<std::string, std::string> files;
    for (const auto& f : (*first)["files"]) files[f["path"]] = f["status"];
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"a.txt", "M"},
                                                         {"crlf.txt", "M"},
                                                         {"dir/deep/c.txt", "A"},
                                                         {"new/sub/n.txt", "D"},
                                                         {"run.sh", "M"}}));
    ASSERT_EQ(book().saved.size(), 1u);
    EXPECT_FALSE(book().saved[0].partial);
    EXPECT_TRUE(ref_there(k));

    // Undo gives the work back; undoing that undo gives the point again.
    auto second = undo(k);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(restore_test_state(top), after);
    const std::uint32_t k2 = (*second)["undo"];
    EXPECT_GT(k2, k);
    auto third = undo(k2);
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(restore_test_state(top), point);

    // Undoing to where the worktree already is changes nothing but still saves.
    auto again = undo(k2);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["files"], Json::array());
    EXPECT_EQ(book().saved.size(), 4u);
    EXPECT_EQ(undo(99).error().message, "This point is no longer kept.");
}

TEST_F(Restore, AnEditBeforeSetAsideChangesNothing) {
    work();
    testing::set_step_hook([&](const std::string& step, std::size_t) {
        if (step == "aside") t::write_file(top / "run.sh", "edited meanwhile\n");
    });
    auto r = restore();
    ASSERT_FALSE(r);
    // a.txt was set aside first and checked; run.sh is the edited one.
    EXPECT_EQ(r.error().message, "run.sh changed while going back. Nothing was changed.");
    after["run.sh"] = restore_test_state(top)["run.sh"];
    EXPECT_EQ(restore_test_state(top), after);
    EXPECT_EQ(t::read_file(top / "run.sh"), "edited meanwhile\n");
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(book().saved.empty());
    EXPECT_FALSE(ref_there(1));
    // The reserved number is not given out again.
    testing::set_step_hook({});
    auto next = restore();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)["undo"], 2);
}

TEST_F(Restore, APointWithALinkChangesNothing) {
    // A point holding a link cannot be restored, and nothing moves.
    repo->link("l", "a.txt");
    remember(std::nullopt, "s1", top, *review::snapshot(kRestoreAt, top), 10'000);
    fs::remove(top / "l");
    work();
    auto r = restore(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "links cannot be restored here Nothing was changed.");
    EXPECT_EQ(restore_test_state(top), after);
    EXPECT_FALSE(ref_there(1));

    ASSERT_TRUE(restore(1));
    EXPECT_EQ(restore_test_state(top), point);
}

TEST_F(Restore, TheTwentyFirstSavedEntryTrimsTheOldestComplete) {
    work();
    std::uint32_t last = 0;
    for (int i = 0; i < 21; ++i) {
        auto r = i % 2 == 0 ? restore() : undo(last);
        ASSERT_TRUE(r) << i << ": " << r.error().message;
        last = (*r)["undo"];
    }
    const Book b = book();
    ASSERT_EQ(b.saved.size(), 20u);
    EXPECT_EQ(b.saved.front().k, 2u);
    EXPECT_EQ(b.saved.back().k, 21u);
    EXPECT_FALSE(ref_there(1));
    EXPECT_TRUE(ref_there(2));
    EXPECT_EQ(restore_test_state(top), point);
}

// A going back that stops at a journal step (the hook throws, as a kill
// would leave it) is finished by the recovery: rolled back before the last
// placement, forward after it; a second recovery finds nothing to do.
TEST_F(Restore, RecoveryFinishesAJournalLeftMidWay) {
    struct Case {
        const char* step;
        std::size_t i;
        bool forward;
    };
    for (const Case& c : {Case{"fetched", 0, false}, Case{"aside", 4, false}, Case{"placed", 2, false},
                          Case{"placed", 4, false}, Case{"done", 0, true}}) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.i));
        work();
        testing::set_step_hook([&](const std::string& step, std::size_t i) {
            if (step == c.step && i == c.i) throw RestoreThrown();
        });
        EXPECT_THROW((void)restore(), RestoreThrown);
        testing::set_step_hook({});
        ASSERT_EQ(staging().size(), 1u);
        const std::uint32_t k = book().saved.back().k;
        EXPECT_TRUE(book().saved.back().partial);  // recorded before anything moved
        recover(top);
        EXPECT_TRUE(staging().empty());
        EXPECT_EQ(restore_test_state(top), c.forward ? point : after);
        if (c.forward) {
            EXPECT_FALSE(book().saved.back().partial);
            EXPECT_TRUE(ref_there(k));
            ASSERT_TRUE(undo(k));
            EXPECT_EQ(restore_test_state(top), after);
        } else {
            EXPECT_TRUE(book().saved.empty() || book().saved.back().k != k);
            EXPECT_FALSE(ref_there(k));
        }
        recover(top);
        EXPECT_EQ(restore_test_state(top), after);
        ASSERT_TRUE(restore());  // the point again for the next case
        ASSERT_EQ(restore_test_state(top), point);
    }
}

// A parent folder swapped for a link after the plan: nothing beyond the link
// is touched, and the set-aside files come back.
TEST_F(Restore, AParentSwappedForALinkIsRefused) {
    work();
    const fs::path outside = root() / "outside";
    testing::set_step_hook([&](const std::string& step, std::size_t) {
        if (step != "fetched") return;
        fs::rename(top / "new", outside);
        fs::create_symlink(outside, top / "new");
    });
    auto r = restore();
    testing::set_step_hook({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "new/sub/n.txt changed while going back. Nothing was changed.");
    EXPECT_EQ(t::read_file(outside / "sub" / "n.txt"), "n\n");
    EXPECT_EQ(t::read_file(top / "a.txt"), "two\n");
    EXPECT_TRUE(staging().empty());
}

// A cancel after files were set aside rolls them back and says only that.
TEST_F(Restore, ACancelMidWayPutsEverythingBack) {
    work();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    testing::set_step_hook([&](const std::string& step, std::size_t i) {
        if (step == "aside" && i == 1) flag->store(true);
    });
    auto r = go("s1", false, 1, flag);
    testing::set_step_hook({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cancelled. Nothing was changed.");
    EXPECT_EQ(restore_test_state(top), after);
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(book().saved.empty());
    EXPECT_FALSE(ref_there(1));
}

// Two files that cannot be put back: an edit after placing and a file that
// took a set-aside file's place. The entry is partial and its undo works.
TEST_F(Restore, ARollBackLeavingTwoFilesIsPartialAndUndoable) {
    work();
    testing::set_step_hook([&](const std::string& step, std::size_t i) {
        if (step != "placed" || i != 4) return;
        t::write_file(top / "a.txt", "edited after placing\n");
        t::write_file(top / "run.sh", "took its place\n");
    });
    auto r = restore();
    testing::set_step_hook({});
    ASSERT_FALSE(r);
    ASSERT_EQ(staging().size(), 1u);
    const std::string stage = staging()[0].string();
    EXPECT_EQ(r.error().message, (top / "run.sh").string() + ": File exists 2 file(s) could not be put back (a.txt, run.sh); "
                                 "each one is left as it is now, and the copies from before are in " + stage +
                                 ". The folder as it was is saved under refs/corvex/turns/s1/undo-1; Undo restore "
                                 "brings it back (undo-1).");
    EXPECT_EQ(t::read_file(top / "a.txt"), "edited after placing\n");
    EXPECT_EQ(t::read_file(fs::path(stage) / "old-4"), "plain now\n");
    ASSERT_EQ(book().saved.size(), 1u);
    EXPECT_TRUE(book().saved[0].partial);
    recover(top);  // a finished roll back is no journal to recover
    EXPECT_EQ(staging().size(), 1u);
    auto back = undo(1);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(restore_test_state(top), after);
}

// Plants a staging folder in the repository's git folder, as an agent could:
// a journal's head and one step line, the kept copy an "aside" line uses, and
// optionally the book entry that would vouch for it.
struct RestorePlant {
    const char* step;
    std::string path;
    bool recorded;
};

// Journals this app did not write, or whose paths leave the worktree, do
// nothing: the folder outside and the worktree stay byte for byte, the planted
// folder stays and is named.
TEST_F(Restore, APlantedJournalIsLeftAloneAndNamed) {
    const fs::path outside = top.parent_path() / "outside";
    t::write_file(outside / "victim.txt", "keep\n");
    fs::permissions(outside, fs::perms::owner_all);
    const RestoreTree before_outside = restore_test_state(outside);
    const RestoreTree before_top = restore_test_state(top);
    const std::vector<RestorePlant> cases = {
        {"placed", (outside / "victim.txt").string(), true},
        {"aside", (outside / "victim.txt").string(), true},
        {"removed", (outside / "made").string(), true},
        {"placed", "../outside/victim.txt", true},
        {"aside", "../outside/victim.txt", true},
        {"removed", "../outside/made", true},
        {"aside", "./a.txt", true},
        {"placed", "a.txt", false},
        {"aside", "a.txt", false},
        {"removed", "newdir", false},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const RestorePlant& c = cases[n];
        SCOPED_TRACE(std::string(c.step) + " " + c.path + (c.recorded ? " recorded" : ""));
        const std::string name = std::string(kStagingPrefix) + "planted" + std::to_string(n);
        const fs::path stage = top / ".git" / name;
        Json head = {{"session", "s1"}, {"k", 7}, {"folder", top.string()}};
        Json line = {{"step", c.step}, {"i", 0}, {"path", c.path}, {"mode", 0777}};
        const std::string journal = head.dump() + "\n" + line.dump() + "\n";
        t::write_file(stage / "journal", journal);
        t::write_file(stage / "old-0", "the agent's\n");
        Book b = book();
        b.root = top.string();
        b.saved.clear();
        if (c.recorded) b.saved.push_back(Saved{7, "t", "c", 1, true, name});
        ASSERT_TRUE(save(b));

        const auto refused = recover(top);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].find("The folder " + stage.string() + " was left as it is: "), 0u) << refused[0];
        EXPECT_EQ(restore_test_state(outside), before_outside);
        EXPECT_EQ(restore_test_state(top), before_top);
        EXPECT_EQ(t::read_file(stage / "journal"), journal);
        EXPECT_EQ(t::read_file(stage / "old-0"), "the agent's\n");
        fs::remove_all(stage);
    }
}

// A journal that is a pipe, a link (to /dev/zero, or to a file an append
// would reach) or larger than its limit is not read or appended to; the
// recovery goes on (a pipe would have blocked it for good).
TEST_F(Restore, AJournalThatIsNoPlainFileIsRefused) {
    const fs::path target = top.parent_path() / "elsewhere";
    const std::string name = std::string(kStagingPrefix) + "odd";
    const fs::path stage = top / ".git" / name;
    Book b = book();
    b.root = top.string();
    b.saved = {Saved{7, "t", "c", 1, true, name}};
    ASSERT_TRUE(save(b));
    const std::string genuine = Json{{"session", "s1"}, {"k", 7}, {"folder", top.string()}}.dump() + "\n" +
                                Json{{"step", "aside"}, {"i", 0}, {"path", "a.txt"}}.dump() + "\n";
    t::write_file(target, genuine);
    const RestoreTree before_top = restore_test_state(top);
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"pipe", [&] { ASSERT_EQ(::mkfifo((stage / "journal").c_str(), 0600), 0); }, "is not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", stage / "journal"); }, "is a link"},
        {"link to a journal", [&] { fs::create_symlink(target, stage / "journal"); }, "is a link"},
        {"too large", [&] { t::write_file(stage / "journal", genuine); fs::resize_file(stage / "journal", kMaxJournalBytes + 1); },
         "is larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(stage);
        t::write_file(stage / "old-0", "the agent's\n");
        c.plant();
        const auto refused = recover(top);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].find(c.why), std::string::npos) << refused[0];
        EXPECT_TRUE(fs::exists(fs::symlink_status(stage / "journal")));
        EXPECT_EQ(restore_test_state(top), before_top);
        fs::remove_all(stage);
    }
    EXPECT_EQ(t::read_file(target), genuine);

    // A staging folder that is itself a link is not entered.
    fs::create_directories(top.parent_path() / "linked");
    t::write_file(top.parent_path() / "linked" / "journal", genuine);
    fs::create_symlink(top.parent_path() / "linked", stage);
    const auto refused = recover(top);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("it is not a folder"), std::string::npos) << refused[0];
    EXPECT_EQ(t::read_file(top.parent_path() / "linked" / "journal"), genuine);
    EXPECT_EQ(restore_test_state(top), before_top);
}

// The start-up recovery sets the review store up itself: a going back killed
// mid-way is rolled back before any review command ran.
TEST_F(Restore, RecoveryAtStartUpRunsWithoutAReviewCommand) {
    work();
    testing::set_step_hook([&](const std::string& step, std::size_t i) {
        if (step == "aside" && i == 4) throw RestoreThrown();
    });
    EXPECT_THROW((void)restore(), RestoreThrown);
    testing::set_step_hook({});
    ASSERT_EQ(staging().size(), 1u);
    ASSERT_NE(restore_test_state(top), after);
    review::testing::reset_dir();
    recover_all(app_data());
    EXPECT_TRUE(staging().empty());
    EXPECT_EQ(restore_test_state(top), after);
    EXPECT_TRUE(book().saved.empty());
}

}  // namespace
}  // namespace corvex::rewind

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/recording_host.hpp"

namespace corvex::rewind {
namespace {

TEST_F(Restore, TheCommandsGoBackAndUndo) {
    work();
    t::RecordingHost host;
    host.set_data_dir(app_data());
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    command::Dispatcher d(registry, &host);
    d.manage(app::make_app_state({.data_dir = app_data()}));
    auto call = [&](const std::string& name, const Json& args) {
        return t::invoke(d, name, t::json_payload(args.dump()), std::chrono::seconds(30));
    };
    EXPECT_EQ(call("rewind_restore", {{"id", "s1"}, {"n", 1}, {"op", "o"}, {"host", "box"}}).rejection,
              "Going back is only available for folders on this computer for now.");
    EXPECT_EQ(restore_test_state(top), after);
    auto done = call("rewind_restore", {{"id", "s1"}, {"n", 1}, {"op", "o"}, {"host", nullptr}});
    ASSERT_TRUE(done.value) << done.rejection;
    EXPECT_EQ((*done.value)["undo"], 1);
    EXPECT_EQ(restore_test_state(top), point);
    auto undone = call("rewind_undo", {{"id", "s1"}, {"k", 1}, {"op", "o"}});
    ASSERT_TRUE(undone.value) << undone.rejection;
    EXPECT_EQ((*undone.value)["undo"], 2);
    EXPECT_EQ(restore_test_state(top), after);
    EXPECT_EQ(call("rewind_undo", {{"id", "s1"}, {"k", 7}, {"op", "o"}}).rejection, "This point is no longer kept.");
}

}  // namespace
}  // namespace corvex::rewind
