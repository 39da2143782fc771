/*
 * Tests taking one file back to its state before a turn, and undoing that. Most Reject tests run
 * some work inside a closed turn, call reject_file with the turn's number and get a token. The
 * token names the files in the undo folder that undo needs: a .json record and, where there was
 * content to keep, a .prev copy. The remaining tests cover the path check, the pruning of that
 * folder and the checks for changed files and busy worktrees. The table of running shells and the
 * count of undo writes are shared by the whole process, so the fixture resets them.
 */
#include "review/reject.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <iterator>

#include "review/review_fixture.hpp"

namespace corvex::review {
namespace {

using test_support::kHere;
using test_support::ReviewTest;
namespace t = corvex::test;

class Reject : public ReviewTest {
protected:
    // A closed turn of `id` in which `work` ran and `touched` were the agent's.
    std::uint32_t turn_with(const std::function<void()>& work, const std::vector<std::string>& touched,
                            const std::string& id = "s1") {
        // The order matters: the work has to lie between the two marks to count as the turn's
        // change, and the paths are touched while the turn is still open.
        mark_turn("start", id);
        work();
        touch_paths(touched, id);
        auto turn = mark_turn("end", id);
        EXPECT_TRUE(turn);
        return turn ? turn->n : 0;
    }
    // A reject that goes through returns "token ...", which matches none of the expected
    // sentences, so an unexpected success fails the comparison and shows itself in the output.
    std::string refusal(std::uint32_t n, const std::string& path, bool force = false, const std::string& id = "s1") {
        auto r = reject_file(id, n, path, force);
        return r ? "token " + *r : r.error().message;
    }
    std::string rejected(std::uint32_t n, const std::string& path, bool force = false) {
        auto r = reject_file("s1", n, path, force);
        EXPECT_TRUE(r) << r.error().message;
        return r.value_or("");
    }
    fs::path undo_files() { return *undo_dir(); }
};

// Doubled slashes, an inner "." and a trailing slash are tidied away. Any ".." is refused, even in
// "a/../b", which would end up inside the worktree, and so is a leading ".", although "a/./b"
// passes.
TEST(RejectPaths, InsideTable) {
    struct Case {
        std::string path;
        std::optional<std::string> joined;
    };
    const Case cases[] = {
        {"a/b.txt", "/w/a/b.txt"}, {"a//b", "/w/a/b"},       {"a/./b", "/w/a/b"},   {"a/", "/w/a"},
        {"", std::nullopt},        {"/etc/x", std::nullopt}, {"../x", std::nullopt}, {"a/../b", std::nullopt},
        {"./a", std::nullopt},     {".", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = inside("/w", c.path);
        if (c.joined) {
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(r->string(), *c.joined);
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message, "not a path inside the worktree");
        }
    }
}

// Each refusal where the ones before it pass, in the order they are checked.
TEST_F(Reject, RefusalsInOrder) {
    repo->file("big.bin", "", false);
    const auto n = turn_with(
        [&] {
            t::write_file(top / "a.txt", "a\n");
            repo->link("ln", "README");
            repo->sparse("big.bin", kBigFile + 1);
            t::write_file(top / "same.txt", "x\n");
        },
        {"a.txt", "ln", "big.bin", "same.txt", "busy.txt"});
    // Written after the end mark and never touched, so it does not belong to the agent's turn.
    t::write_file(top / "outside.txt", "o\n");
    EXPECT_EQ(refusal(n + 50, "a.txt"), "This turn is no longer kept.");
    EXPECT_EQ(refusal(n, "../a.txt"), "not a path inside the worktree");
    EXPECT_EQ(refusal(n, "outside.txt"),
              "This file changed outside this agent — the review does not take it back.");
    EXPECT_EQ(refusal(n, "ln"), "A link or submodule — change it by hand.");
    // The entry belongs to another session but carries this worktree's key, which is enough to
    // block the reject. The lock ends with the if statement, before reject_file looks at the
    // table.
    if (auto table = shells().lock()) (**table)[{"other", "t1"}] = Shell{place_key(std::nullopt, top), "x", now_ms()};
    EXPECT_EQ(refusal(n, "a.txt"), "An agent's command is running in this worktree — reject when it has finished.");
    if (auto table = shells().lock()) (*table)->clear();
    mark_turn("start", "s2");
    touch_paths({"a.txt"}, "s2");
    EXPECT_EQ(refusal(n, "a.txt"), "An agent is changing this file in its running turn — reject when the turn has ended.");
    // Session s2 touched only a.txt, so big.bin gets past the running-turn check and reaches the
    // size check.
    EXPECT_EQ(refusal(n, "big.bin"), "Too large to track (over 20 MB) — change it by hand.");
    // Now two reasons apply to a.txt, the hand edit and the open turn of s2. The open turn is
    // reported first; once s2 ends, the same call answers "changed-since".
    t::write_file(top / "a.txt", "hand\n");
    EXPECT_EQ(refusal(n, "a.txt"), "An agent is changing this file in its running turn — reject when the turn has ended.");
    mark_turn("end", "s2");
    EXPECT_EQ(refusal(n, "a.txt"), "changed-since");
    // The turn created same.txt, so its state before the turn is "absent". Removing it by hand
    // leaves nothing to take back, and force does not change that, as it only overrides
    // "changed-since".
    fs::remove(top / "same.txt");
    EXPECT_EQ(refusal(n, "same.txt"), "The file is already as it was before this turn.");
    EXPECT_EQ(refusal(n, "same.txt", true), "The file is already as it was before this turn.");
    // This turn of s1 has no end mark yet, so even a path it never touched gets this answer.
    mark_turn("start");
    EXPECT_EQ(refusal(record().turns.back().n, "a.txt"), "The turn is still running.");
}

TEST_F(Reject, ACreatedFileIsRemovedAndComesBackOnUndo) {
    const auto n = turn_with([&] { t::write_file(top / "new" / "n.txt", "new\n"); }, {"new/n.txt"});
    const std::string token = rejected(n, "new/n.txt");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_FALSE(fs::exists(top / "new" / "n.txt"));
    // This local hides the fixture's record(). Its prev is what the reject took away and its now
    // is what the reject left: the file was removed, so now is empty and there is no .now file.
    auto record = parse_undo(t::read_file(undo_files() / (token + ".json")));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->prev);
    EXPECT_FALSE(record->now);
    EXPECT_EQ(record->abs, (top / "new" / "n.txt").string());
    EXPECT_EQ(t::mode_of(undo_files() / (token + ".prev")), 0600u);
    EXPECT_FALSE(fs::exists(undo_files() / (token + ".now")));
    EXPECT_EQ(*undo(token), (top / "new" / "n.txt").string());
    EXPECT_EQ(t::read_file(top / "new" / "n.txt"), "new\n");
    // A token works once, because a successful undo removes its record.
    EXPECT_EQ(undo(token).error().message, "Nothing to undo any more.");
}

// Modes survive both ways: a file put back keeps its permissions, a
// re-created one gets its tree entry's (reject) or recorded (undo) mode.
TEST_F(Reject, DeletedAndChangedFilesComeBackWithTheirModes) {
    repo->file("run.sh", "#!/bin/sh\necho 1\n");
    // Set before the commit so that the tree entry is executable; run.sh is deleted in the turn,
    // so the tree is the only source for its mode. A git tree cannot hold 0600, so conf.txt has to
    // take its mode from the file still on disk.
    fs::permissions(top / "run.sh", fs::perms(0755));
    repo->file("conf.txt", "one\n");
    fs::permissions(top / "conf.txt", fs::perms(0600));
    repo->commit_all();
    const auto n = turn_with(
        [&] {
            fs::remove(top / "run.sh");
            t::write_file(top / "conf.txt", "two\n");
        },
        {"run.sh", "conf.txt"});
    const std::string back = rejected(n, "run.sh");
    EXPECT_EQ(t::read_file(top / "run.sh"), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(t::mode_of(top / "run.sh"), 0755u);
    rejected(n, "conf.txt");
    EXPECT_EQ(t::read_file(top / "conf.txt"), "one\n");
    EXPECT_EQ(t::mode_of(top / "conf.txt"), 0600u);
    EXPECT_EQ(*undo(back), (top / "run.sh").string());
    // Before the reject run.sh did not exist, so undoing the reject removes it again.
    EXPECT_FALSE(fs::exists(top / "run.sh"));
}

// README goes from "hello" to "agent" in the turn and then to "hand" by hand. The forced reject
// writes "hello" and keeps "hand", so undo brings back "hand" and not the agent's text.
TEST_F(Reject, ForceOverridesAHandEditAndUndoRestoresIt) {
    const auto n = turn_with([&] { t::write_file(top / "README", "agent\n"); }, {"README"});
    fs::permissions(top / "README", fs::perms(0640));
    t::write_file(top / "README", "hand\n");
    EXPECT_EQ(refusal(n, "README"), "changed-since");
    const std::string token = rejected(n, "README", true);
    EXPECT_EQ(t::read_file(top / "README"), "hello\n");
    EXPECT_EQ(t::mode_of(top / "README"), 0640u);
    EXPECT_EQ(refusal(n, "README", true), "The file is already as it was before this turn.");
    // Undo only replaces what the reject left, here "hello\n". A refused undo keeps its record, so
    // once the content matches again the same token works.
    t::write_file(top / "README", "again\n");
    EXPECT_EQ(undo(token).error().message, "The file changed after the reject — undo it by hand.");
    EXPECT_TRUE(fs::exists(undo_files() / (token + ".json")));
    t::write_file(top / "README", "hello\n");
    ASSERT_TRUE(undo(token));
    EXPECT_EQ(t::read_file(top / "README"), "hand\n");
    EXPECT_EQ(t::mode_of(top / "README"), 0640u);
    EXPECT_FALSE(fs::exists(undo_files() / (token + ".json")));
    EXPECT_FALSE(fs::exists(undo_files() / (token + ".prev")));
}

// A present file over the review's limit, or one that became a pipe, is
// refused by a forced reject and by an undo: nothing is read whole, copied
// into the undo folder or put in the pipe's place.
TEST_F(Reject, ATooLargeFileOrAPipeIsRefusedNotReplaced) {
    const auto n = turn_with([&] { t::write_file(top / "README", "agent\n"); }, {"README"});
    // A default-made directory_iterator is the end, so this counts the entries. An equal count
    // before and after shows that nothing was copied into the folder.
    const auto undo_count = [&] {
        return std::distance(fs::directory_iterator(undo_files()), fs::directory_iterator());
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"over 20 MB", [&] { fs::resize_file(top / "README", kBigFile + 1); },
         "Too large to track (over 20 MB) — change it by hand."},
        {"a pipe", [&] {
             // Opening a pipe for reading can block until something writes to it, so the kind of
             // file has to be known before its content is read.
             fs::remove(top / "README");
             ASSERT_EQ(::mkfifo((top / "README").c_str(), 0600), 0);
         },
         "This is no regular file now — change it by hand."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing first gives each case a fresh regular file, whatever the case before left in
        // its place.
        fs::remove(top / "README");
        t::write_file(top / "README", "agent\n");
        // This reject is needed to get a valid token. The file is changed only afterwards, so the
        // undo below is refused for the file's size or kind and not for its token.
        const std::string token = rejected(n, "README");
        ASSERT_EQ(t::read_file(top / "README"), "hello\n");
        const auto before = undo_count();
        c.make();
        EXPECT_EQ(refusal(n, "README", true), c.sentence);
        EXPECT_EQ(undo(token).error().message, c.sentence);
        EXPECT_EQ(undo_count(), before);
        EXPECT_EQ(fs::is_fifo(top / "README"), std::string(c.what) == "a pipe");
    }
}

// The token becomes part of a file name, so its characters are checked first. Only hex digits
// pass, which is why "xyz" is bad. "ABCDEF0123" is well formed in spite of its capitals and its
// ten characters, so it gets as far as the lookup and finds no record.
TEST_F(Reject, BadUndoTokensTouchNothing) {
    for (const std::string token : {"", "../x", "ab.json", "a/b", "xyz", "12 34"})
        EXPECT_EQ(undo(token).error().message, "bad undo token") << token;
    EXPECT_EQ(undo("ABCDEF0123").error().message, "Nothing to undo any more.");
}

// A folder of the worktree turned into a link after the turn cannot carry a
// reject or an undo outside the project.
TEST_F(Reject, AFolderTurnedIntoALinkSendsNothingOutside) {
    const auto n = turn_with(
        [&] {
            t::write_file(top / "src" / "a.txt", "agent\n");
            t::write_file(top / "src" / "b.txt", "agent b\n");
        },
        {"src/a.txt", "src/b.txt"});
    const std::string token = rejected(n, "src/b.txt");  // removes the new b.txt
    const fs::path outside = root() / "outside";
    // Same content as at the end of the turn, so comparing contents would find nothing wrong; only
    // the check of the folders on the path can stop the reject.
    t::write_file(outside / "a.txt", "agent\n");
    fs::rename(top / "src", root() / "old-src");
    fs::create_symlink(outside, top / "src");
    EXPECT_EQ(refusal(n, "src/a.txt", true), "A folder on this file's path is a link or no folder — change it by hand.");
    EXPECT_EQ(undo(token).error().message, "A folder on this file's path is a link or no folder — change it by hand.");
    EXPECT_EQ(t::read_file(outside / "a.txt"), "agent\n");
    EXPECT_FALSE(fs::exists(outside / "b.txt"));
    // One entry means that no temporary file was left behind the link either.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// Records are named from r1000, one second apart, oldest first. Of 230, the 30 oldest go, r1000 to
// r1029, so r1030 is the oldest one kept. Only the .json files get a set time, so a record's age
// is read there and its .prev goes with it.
TEST_F(Reject, PruningKeepsTheNewestTwoHundred) {
    const fs::path folder = undo_files();
    auto fill = [&](int count) {
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (int i = 0; i < count; ++i) {
            const fs::path json = folder / ("r" + std::to_string(1000 + i) + ".json");
            t::write_file(json, "{}");
            t::write_file(folder / ("r" + std::to_string(1000 + i) + ".prev"), "p");
            fs::last_write_time(json, base + std::chrono::seconds(i));
        }
    };
    auto jsons = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".json";
        return n;
    };
    fill(230);
    // The count of writes starts afresh, so the next call is the first and prunes. Between two
    // prunings the folder may hold more than 200 records.
    testing::reset_undo_writes();
    prune_undo();  // the first write prunes
    EXPECT_EQ(jsons(), 200);
    EXPECT_FALSE(fs::exists(folder / "r1029.json"));
    EXPECT_FALSE(fs::exists(folder / "r1029.prev"));
    EXPECT_TRUE(fs::exists(folder / "r1030.json"));
    fill(230);
    for (int i = 2; i <= 25; ++i) prune_undo();  // writes 2 to 25 do not
    EXPECT_EQ(jsons(), 230);
    prune_undo();  // the 26th does
    EXPECT_EQ(jsons(), 200);
    // Below the limit a pruning removes nothing.
    fill(150);
    testing::reset_undo_writes();
    prune_undo();
    EXPECT_EQ(jsons(), 150);
}

TEST_F(Reject, UnchangedSinceAndBusyWorktrees) {
    // No entry means that the file is expected to be absent, so a missing path is unchanged and an
    // existing README is not.
    EXPECT_TRUE(unchanged_since(kHere, top, top / "none", "none", std::nullopt));
    EXPECT_FALSE(unchanged_since(kHere, top, top / "README", "README", std::nullopt));
    const std::string tree = *snapshot(kHere, top);
    auto e = *entry(kHere, top, tree, "README");
    EXPECT_TRUE(unchanged_since(kHere, top, top / "README", "README", e));
    t::write_file(top / "README", "changed\n");
    EXPECT_FALSE(unchanged_since(kHere, top, top / "README", "README", e));

    EXPECT_FALSE(worktree_busy(kHere, top, "s1"));
    mark_turn("start", "s2");
    // A session's own open turn does not block it; only another session's does.
    EXPECT_FALSE(worktree_busy(kHere, top, "s2"));
    EXPECT_EQ(worktree_busy(kHere, top, "s1"),
              "Another session is working in this folder — try again when it has finished.");
    Index old = record("s2");
    // 10,800,000 ms is three hours. A turn that old no longer counts as running, so a session that
    // never marked its end cannot block the folder for good. The record is saved because the check
    // reads the store.
    old.turns.back().started = now_ms() - 10'800'000;
    ASSERT_TRUE(save(old));
    EXPECT_FALSE(worktree_busy(kHere, top, "s1"));
}

}  // namespace
}  // namespace corvex::review
