/*
 * Runs turn bookkeeping against a git repository: a start mark records the tree a turn begins
 * from, touched paths are noted on the open turn or as loose, and an end mark compares trees to
 * fill in the counts. Most cases go through the fixture's mark_turn, touch_paths and record, then
 * compare the stored index with snapshots taken directly. The order of marks matters, because an
 * end is measured from the open turn's start or, with none open, from the base the previous mark
 * left. Other cases call changes, snapshot_changes, worktree_path or the entry and blob readers
 * directly.
 */
#include "review/turns.hpp"

#include <gtest/gtest.h>

#include "review/review_fixture.hpp"

namespace corvex::review {
namespace {

using test_support::kHere;
using test_support::ReviewTest;
namespace t = corvex::test;

class Turns : public ReviewTest {};

TEST_F(Turns, TwoStartsWithoutAChangeKeepOneOpenTurn) {
    auto first = mark_turn("start");
    auto second = mark_turn("start");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->n, 1u);
    // The tree is the same at both marks, so the second start returns the turn already open, still
    // number 1, instead of opening number 2.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(record().turns.size(), 1u);
    EXPECT_EQ(record().root, top.string());
}

TEST_F(Turns, AnEndWithoutOwnChangesDropsTheTurnButMovesTheBase) {
    mark_turn("start");
    t::write_file(top / "other.txt", "x\n");  // not the agent's
    // other.txt was not passed to touch_paths, so the tree has changed but the turn has no file of
    // its own, and the end mark gives back no turn.
    EXPECT_FALSE(mark_turn("end"));
    const Index x = record();
    EXPECT_TRUE(x.turns.empty());
    ASSERT_TRUE(x.base);
    // The base is the tree as it stands now, other.txt included. Left at the start tree, it would
    // put this outside change into the range of a later end mark that has no open turn.
    EXPECT_EQ(*x.base, *snapshot(kHere, top));
    // The dropped turn used up number 1, which is not handed out again.
    EXPECT_EQ(x.next, 2u);
}

TEST_F(Turns, AnEndMarkWithoutAnOpenTurnCoversTheChangesSinceTheBase) {
    mark_turn("start");
    t::write_file(top / "a.txt", "a\n");
    touch_paths({"a.txt"});
    auto first = mark_turn("end");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->files, 1u);
    t::write_file(top / "b.txt", "b\nb\n");
    touch_paths({"b.txt"});  // no turn open: loose
    EXPECT_EQ(record().loose, std::vector<std::string>{"b.txt"});
    auto between = mark_turn("end");
    ASSERT_TRUE(between);
    EXPECT_EQ(between->n, 2u);
    // The new turn's range begins where the first one ended, so a.txt is outside it and the two
    // lines of b.txt give the count of 2 below.
    EXPECT_EQ(between->start, *first->end);
    // No start mark gave this turn a beginning, so it carries its end time in both fields.
    EXPECT_EQ(between->started, *between->ended);
    EXPECT_EQ(between->touched, std::vector<std::string>{"b.txt"});
    EXPECT_EQ(between->add, 2u);
    // The loose paths moved into the turn's touched list; left here, they would be claimed a
    // second time by the next turn.
    EXPECT_TRUE(record().loose.empty());
    // Nothing changed since: no turn.
    EXPECT_FALSE(mark_turn("end"));
    // A phase that is neither start nor end is accepted but yields no turn.
    EXPECT_FALSE(mark_turn("later"));
}

TEST_F(Turns, CountsOwnAndOutsideFiles) {
    mark_turn("start");
    t::write_file(top / "mine.txt", "1\n2\n3\n");
    t::write_file(top / "README", "changed\n");
    t::write_file(top / "theirs.txt", "t\n");
    touch_paths({"mine.txt", "README"});
    auto turn = mark_turn("end");
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->files, 2u);
    // mine.txt adds 3 lines and README swaps its single line for another, which is 1 added and 1
    // deleted: 4 and 1 in total. The line in theirs.txt is in neither sum, as that file is counted
    // under outside.
    EXPECT_EQ(turn->add, 4u);
    EXPECT_EQ(turn->del, 1u);
    EXPECT_EQ(turn->outside, 1u);
}

TEST_F(Turns, TheOldestOfFortyOneTurnsIsDropped) {
    for (int i = 0; i < 41; ++i) {
        mark_turn("start");
        // A different number on each pass changes the tree each time; with an own change in it,
        // the turn survives its end mark.
        t::write_file(top / "f.txt", std::to_string(i) + "\n");
        touch_paths({"f.txt"});
        mark_turn("end");
    }
    const Index x = record();
    ASSERT_EQ(x.turns.size(), 40u);
    // With 41 turns made and 40 kept, number 1 is gone and the list runs from 2 to 41, oldest
    // first.
    EXPECT_EQ(x.turns.front().n, 2u);
    EXPECT_EQ(x.turns.back().n, 41u);
}

TEST_F(Turns, ASecondWorktreeStartsAfreshButNumbersGoOn) {
    mark_turn("start");
    t::write_file(top / "a.txt", "a\n");
    touch_paths({"a.txt"});
    mark_turn("end");
    const fs::path wt = repo->linked_worktree(root() / "wt", "side");
    // mark is called directly here so that the same session can be given the linked worktree as
    // its folder.
    auto turn = mark(kHere, "s1", wt.string(), "start");
    ASSERT_TRUE(turn && *turn);
    // The number continues from the turn made in the first worktree, although that turn is no
    // longer in the list: a session's index holds the turns of one root at a time.
    EXPECT_EQ((*turn)->n, 2u);
    const Index x = record();
    EXPECT_EQ(x.root, fs::canonical(wt).string());
    EXPECT_EQ(x.turns.size(), 1u);
}

// A listing that fails while a turn closes leaves the turn uncounted; the
// next mark counts it.
TEST_F(Turns, AFailedListingLeavesTheTurnForTheNextMark) {
    mark_turn("start");
    t::write_file(top / "a.txt", "a\n");
    touch_paths({"a.txt"});
    const fs::path flag = root() / "fail-diff";
    // The real path has to be looked up before the wrapper named git is installed, or the wrapper
    // could end up running itself.
    const std::string real_git = t::sh("command -v git");
    // The subcommand comes after the "-c" settings the app puts first.
    fake_program("git", "#!/bin/sh\nif [ -e '" + flag.string() +
                            "' ]; then for a; do case \"$a\" in diff-tree|diff-index) echo broken >&2; exit 1;; esac; done; fi\n"
                            "exec '" + real_git + "' \"$@\"\n");
    // The flag is raised after the start mark and stops just diff-tree and diff-index, so the end
    // mark can still take its snapshot and close the turn.
    t::write_file(flag, "");
    auto closed = mark_turn("end");
    ASSERT_TRUE(closed);
    // An empty count means not counted yet, which is different from a count of 0.
    EXPECT_FALSE(closed->files);
    ASSERT_EQ(record().turns.size(), 1u);
    fs::remove(flag);
    // This phase opens and closes nothing, yet it still counts the turn left over from the failed
    // listing, now that the flag is gone.
    EXPECT_FALSE(mark_turn("other"));
    ASSERT_EQ(record().turns.size(), 1u);
    EXPECT_EQ(record().turns[0].files, 1u);
}

TEST_F(Turns, ChangesListBinaryLinksSubmodulesAndSkipBigDeletions) {
    // The length is given because the text holds a zero byte, where a plain C string would stop.
    // That byte is also what makes git treat the file as binary.
    repo->file("bin.dat", std::string("a\0b", 3), true);
    // At exactly kBigFile the file still goes into a snapshot, so the start tree contains it; one
    // byte more keeps it out of the end tree.
    repo->sparse("big.bin", kBigFile);
    const std::string start = *snapshot(kHere, top);
    repo->file("bin.dat", std::string("c\0d", 3));
    repo->link("ln", "README");
    repo->submodule("sub");
    repo->sparse("big.bin", kBigFile + 1);  // grew out of the snapshots
    repo->file("z.txt", "z\n");
    const std::string end = *snapshot(kHere, top);
    auto list = changes(kHere, top, start, end, {"ln", "z.txt"});
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> paths;
    for (const auto& c : *list) paths.push_back(c.path);
    // big.bin is missing from this list on purpose: the trees alone would show it as deleted while
    // it is still on disk. Adding the submodule brings .gitmodules along as a change of its own.
    EXPECT_EQ(paths, (std::vector<std::string>{".gitmodules", "bin.dat", "ln", "sub", "z.txt"}));
    const auto& bin = (*list)[1];
    EXPECT_TRUE(bin.binary);
    // Git gives no line counts for binary content, so the numbers stay 0 and the binary flag tells
    // this apart from a change without lines.
    EXPECT_EQ(bin.add, 0u);
    EXPECT_EQ(bin.status, "M");
    EXPECT_TRUE((*list)[2].special && (*list)[2].own);
    EXPECT_TRUE((*list)[3].special);
    EXPECT_EQ((*list)[4].status, "A");
    EXPECT_TRUE((*list)[4].own);
    EXPECT_TRUE(changes(kHere, top, end, end, {})->empty());
}

// The list and its line counts come from one listing in which the records
// of the second kind follow those of the first: names that look like either
// kind, or that git must quote, keep their own counts.
TEST_F(Turns, ChangesKeepEachNamesCountsFromOneListing) {
    t::write_file(top / "tab\there", "1\n2\n");
    t::write_file(top / "gone\nline", "a\nb\nc\n");
    // Line counts in git's listing read as added, tab, deleted, tab, name, so this name could pass
    // for a record of 3 and 4. Its real change below is 2 added, 1 deleted.
    t::write_file(top / "3\t4\tlooks counted", "x\n");
    const std::string start = *snapshot(kHere, top);
    t::write_file(top / ":colon", "a\nb\n");
    t::write_file(top / "tab\there", "1\n2\n3\n");
    fs::remove(top / "gone\nline");
    t::write_file(top / "3\t4\tlooks counted", "y\nz\n");
    // This byte on its own is not valid UTF-8, so the name is expected back with the replacement
    // character U+FFFD in its place.
    t::write_file(top / "caf\xe9", "e\n");
    t::write_file(top / "-bin", std::string("\0\1", 2));
    const std::string end = *snapshot(kHere, top);
    auto list = changes(kHere, top, start, end, {":colon"});
    ASSERT_TRUE(list) << list.error().message;
    struct Row {
        std::string path, status;
        std::uint32_t add, del;
        bool binary;
    };
    // Rows are compared by position, so they must stay in the byte order of the names: the hyphen,
    // the digit and the colon sort before the letters.
    const Row rows[] = {
        {"-bin", "A", 0, 0, true},         {"3\t4\tlooks counted", "M", 2, 1, false},
        {":colon", "A", 2, 0, false},      {"caf\xEF\xBF\xBD", "A", 1, 0, false},
        {"gone\nline", "D", 0, 3, false}, {"tab\there", "M", 1, 0, false},
    };
    ASSERT_EQ(list->size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].path);
        const auto& c = (*list)[i];
        EXPECT_EQ(c.path, rows[i].path);
        EXPECT_EQ(c.status, rows[i].status);
        EXPECT_EQ(c.add, rows[i].add);
        EXPECT_EQ(c.del, rows[i].del);
        EXPECT_EQ(c.binary, rows[i].binary);
        EXPECT_EQ(c.own, rows[i].path == ":colon");
    }
    // Read from the staged copy while the tree is written: the same tree and
    // the same list, counts, binary markers and names.
    auto taken = snapshot_listing(kHere, top, start);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_TRUE(taken->listing);
    auto now = snapshot_changes(kHere, top, start, {":colon"});
    // The tree and the changes are separate results: a snapshot can succeed while its listing
    // fails, so both are tested before use.
    ASSERT_TRUE(now && now->changes);
    EXPECT_EQ(now->tree, end);
    EXPECT_EQ(*now->changes, *list);
}

// An open turn's files come from a fresh snapshot: the list is the one the
// two trees' diff gives, own files marked; a start that is no tree is git's
// error, as the diff of the trees gives it.
TEST_F(Turns, AnOpenTurnListsTheChangesSinceItsStart) {
    mark_turn("start");
    t::write_file(top / "mine.txt", "1\n2\n");
    t::write_file(top / "README", "changed\n");
    touch_paths({"mine.txt"});
    auto listed = files_json("s1", 1);
    ASSERT_TRUE(listed) << listed.error().message;
    const std::string start = record().turns.back().start;
    // Nothing is written between files_json and this snapshot, so both see the same tree and the
    // two lists can be compared as text.
    const std::string now = *snapshot(kHere, top);
    Json expected = Json::array();
    const auto diffed = changes(kHere, top, start, now, {"mine.txt"});
    ASSERT_TRUE(diffed);
    for (const auto& c : *diffed) expected.push_back(c.to_json());
    EXPECT_EQ(listed->dump(), expected.dump());
    ASSERT_EQ(listed->size(), 2u);
    // README sorts before mine.txt because capitals come first in byte order, which puts the
    // agent's file at index 1.
    EXPECT_EQ((*listed)[1]["own"], true);

    const std::string bad(40, '0');
    auto fresh = snapshot_changes(kHere, top, bad, {});
    ASSERT_TRUE(fresh);
    // The bad start spoils just the comparison; the snapshot itself still yields the right tree.
    EXPECT_EQ(fresh->tree, now);
    ASSERT_FALSE(fresh->changes);
    EXPECT_EQ(fresh->changes.error().message, changes(kHere, top, bad, now, {}).error().message);
}

TEST_F(Turns, TouchedPathsTable) {
    fs::create_directories(top / "sub");
    fs::create_directories(root() / "outside");
    // The link lies outside the worktree but points into it, so a path through it has to be
    // resolved before it can be placed as sub/e.txt.
    fs::create_symlink(top / "sub", root() / "via-link");
    mark_turn("start");
    struct Case {
        std::string cwd;
        std::string path;
        std::optional<std::string> rel;
    };
    // A path is joined to the cwd, resolved, and expressed relative to the worktree: ./c.txt from
    // sub becomes sub/c.txt. No value comes back when it lands outside, as ../../outside/x does,
    // or when it names the worktree itself.
    const Case cases[] = {
        {top.string(), "./src/a.txt", "src/a.txt"},  // folders that do not exist yet
        {top.string(), "././b.txt", "b.txt"},
        {(top / "sub").string(), "./c.txt", "sub/c.txt"},
        {(top / "sub").string(), "../../outside/x", std::nullopt},
        {top.string(), (top / "sub" / "d.txt").string(), "sub/d.txt"},
        {top.string(), (root() / "via-link" / "e.txt").string(), "sub/e.txt"},
        {top.string(), "~/f.txt", std::nullopt},
        {top.string(), top.string(), std::nullopt},
        {top.string(), "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(worktree_path(kHere, top.string(), c.cwd, c.path), c.rel) << c.cwd << " " << c.path;
    // A home inside the worktree makes "~/" paths placeable.
    t::ScopedEnv home("HOME", (top / "sub").string());
    EXPECT_EQ(worktree_path(kHere, top.string(), top.string(), "~/g.txt"), "sub/g.txt");
}

TEST_F(Turns, TheTwoThousandAndFirstTouchedPathIsNotRecorded) {
    mark_turn("start");
    std::vector<std::string> paths;
    for (int i = 0; i < 2001; ++i) paths.push_back("f" + std::to_string(i));
    touch_paths(paths);
    // Touching f0 again neither adds a second entry nor moves it to the back, so the last entry is
    // still f1999.
    touch_paths({"f0"});
    const auto touched = record().turns.back().touched;
    EXPECT_EQ(touched.size(), 2000u);
    EXPECT_EQ(touched.back(), "f1999");
}

TEST_F(Turns, EntriesBlobsAndThePresentFile) {
    repo->file("x.sh", "#!/bin/sh\n", false);
    fs::permissions(top / "x.sh", fs::perms(0755));
    const std::string tree = *snapshot(kHere, top);
    auto e = entry(kHere, top, tree, "x.sh");
    // The outer result tells whether git could be asked, the inner one whether the path exists. A
    // missing path is therefore a success without a value, as the checks for nope show.
    ASSERT_TRUE(e && *e);
    // Git records just the executable bit of a regular file, so 0755 on disk becomes 100755 in the
    // tree.
    EXPECT_EQ((*e)->mode, "100755");
    EXPECT_EQ((*e)->size, 10u);
    EXPECT_FALSE(*entry(kHere, top, tree, "nope"));
    EXPECT_EQ(**blob(kHere, top, tree, "x.sh"), "#!/bin/sh\n");
    EXPECT_FALSE(*blob(kHere, top, tree, "nope"));
    EXPECT_EQ(mode_in(kHere, top, tree, "README"), "100644");
    EXPECT_FALSE(*current(kHere, top / "nope"));
    EXPECT_FALSE(*current(kHere, top));  // a folder is no file
    EXPECT_EQ(**current(kHere, top / "README"), "hello\n");
    repo->link("ln", "README");
    EXPECT_TRUE(is_link(kHere, top / "ln"));
    EXPECT_FALSE(is_link(kHere, top / "README"));
}

TEST_F(Turns, ProjectListsSessionsWithOwnFiles) {
    mark_turn("start", "mine");
    t::write_file(top / "a.txt", "a\n");
    touch_paths({"a.txt"}, "mine");
    mark_turn("end", "mine");
    mark_turn("start", "idle");
    auto listed = project(kHere, (top / ".git").parent_path().string());
    ASSERT_TRUE(listed);
    // The idle session has an open turn but no touched file, so it is left out.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "mine");
    fs::create_directories(root() / "plain");
    // A folder that is no repository gives an empty list, not an error.
    EXPECT_TRUE(project(kHere, (root() / "plain").string())->empty());
}

}  // namespace
}  // namespace corvex::review
