/*
 * Checks that a session's checkpoints stay in step in two places: a JSON book that lists points
 * and saved states, and git refs under refs/corvex/turns that hold on to their commits. The first
 * tests cover reading, numbering and naming without a repository. The Checkpoints fixture then
 * supplies a repository and a data folder; its tests pass a snapshot tree to remember and read the
 * outcome back through load and for-each-ref. The last group reaches the same code from outside,
 * through review::mark with turn_start_hook and through the command dispatcher. The store must be
 * pointed at the test's own folder before a book is loaded or saved.
 */
#include "rewind/remember.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "review/snapshot.hpp"
#include "review/store.hpp"
#include "rewind/book.hpp"
#include "rewind/op.hpp"
#include "support/fixtures.hpp"
#include "support/repo_builder.hpp"

namespace corvex::rewind {
namespace {

namespace t = corvex::test;
using namespace std::chrono_literals;

// No host name means this computer, so the snapshots below are taken locally.
const hostfs::At kHereAt = *hostfs::At::of(std::nullopt);

TEST(RewindBook, ReadingRulesTable) {
    struct Case {
        std::string text;
        bool reads;
    };
    const std::string point = R"({"n":1,"tree":"t","commit":"c","at":5})";
    // Unknown fields are ignored and head may be absent or null, but root, a point's commit and a
    // saved state's time are required. A negative number, a repeated key and text after the
    // closing brace each make the whole book unreadable.
    const Case cases[] = {
        {R"({"id":"s","root":"/r","points":[]})", true},
        {R"({"id":"s","root":"/r","points":[)" + point + R"(],"saved":[{"k":1,"tree":"t","commit":"c","at":1}]})", true},
        {R"({"id":"s","root":"/r","points":[{"n":1,"tree":"t","commit":"c","head":null,"at":5}],"x":1})", true},
        {R"({"id":"s","points":[]})", false},
        {R"({"id":"s","root":"/r","points":[{"n":1,"tree":"t","at":5}]})", false},
        {R"({"id":"s","root":"/r","points":[],"saved":[{"k":1,"tree":"t","commit":"c"}]})", false},
        {R"({"id":"s","root":"/r","points":[],"next":-1})", false},
        {R"({"id":"s","root":"/r","points":[],"root":"/x"})", false},
        {R"({"id":"s","root":"/r","points":[]}x)", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_book(c.text).has_value(), c.reads) << c.text;
    auto b = parse_book(R"({"id":"s","root":"/r","points":[)" + point +
                        R"(],"saved":[{"k":2,"tree":"t","commit":"c","at":1}]})");
    ASSERT_TRUE(b);
    // A book without next reads as 0, which number_point copes with by looking at the highest
    // point as well.
    EXPECT_EQ(b->next, 0u);
    EXPECT_FALSE(b->points[0].head);
    EXPECT_FALSE(b->saved[0].partial);
    // Writing fills in what the input left out: head as null, partial as false and both counters
    // as 0. A book therefore comes back from disk with its fields spelled out.
    EXPECT_EQ(review::compact(b->to_json()),
              R"({"id":"s","root":"/r","points":[{"n":1,"tree":"t","commit":"c","head":null,"at":5}],)"
              R"("saved":[{"k":2,"tree":"t","commit":"c","at":1,"partial":false}],"next":0,"next_saved":0})");
}

TEST(RewindBook, NumberingTable) {
    struct Case {
        std::vector<std::uint32_t> points;
        std::uint32_t next;
        std::uint32_t number;
    };
    // The number is the larger of next and one past the highest point, and at least 1. Points 3
    // and 7 with next 5 give 8, while an emptied book with next 40 gives 40, so numbers of dropped
    // points are not used again.
    const Case cases[] = {{{3, 7}, 5, 8}, {{}, 0, 1}, {{}, 40, 40}, {{2}, 0, 3}};
    for (const auto& c : cases) {
        Book b;
        for (auto n : c.points) b.points.push_back(Point{n, "t", "c", std::nullopt, 0});
        b.next = c.next;
        EXPECT_EQ(number_point(b), c.number);
        EXPECT_EQ(b.next, c.number + 1);
    }
}

TEST(RewindNames, NamedTable) {
    // Paths inside the folder are shortened to their relative form; one outside keeps its full
    // path, so the reader can tell them apart.
    EXPECT_EQ(named("/w", {"/w/a", "/w/b/c", "/x/y"}), "a, b/c, /x/y");
    // Three names are spelled out and the rest become a count: 5 paths leave 2 more.
    EXPECT_EQ(named("/w", {"/w/1", "/w/2", "/w/3", "/w/4", "/w/5"}), "1, 2, 3, 2 more");
    EXPECT_EQ(named("/w", {}), "");
    EXPECT_EQ(local(std::string("box")).error().message,
              "Going back is only available for folders on this computer for now.");
    EXPECT_TRUE(local(std::string("")));
    EXPECT_TRUE(local(std::nullopt));
}

// Gives each test a temporary home, a repository and a review store of its own. The helpers
// dereference their results unchecked, so they suit cases where the snapshot or load is expected
// to succeed.
class Checkpoints : public t::TempHomeTest {
protected:
    // The base class goes first because root() and app_data() belong to it. The store's folder is
    // reset before init_at so that one set by an earlier test in the process does not carry over.
    void SetUp() override {
        TempHomeTest::SetUp();
        review::testing::reset_dir();
        review::init_at(app_data());
        repo = std::make_unique<t::RepoBuilder>(root() / "repo");
        // Books store the resolved path, so the tests compare against the canonical form; a
        // temporary folder reached through a link would differ otherwise.
        top = fs::canonical(repo->path());
    }
    void TearDown() override {
        set_spans({});
        review::testing::reset_dir();
        TempHomeTest::TearDown();
    }
    std::string tree() { return *review::snapshot(kHereAt, top); }
    Book book(const std::string& id = "s1") { return *load(id); }
    // Lists the refs of all sessions in this one repository. The text carries no newline after the
    // last ref, which matters to the searches and comparisons made on it.
    std::string refs() { return repo->repo().git({"for-each-ref", "--format=%(refname)", "refs/corvex/"}); }
    std::unique_ptr<t::RepoBuilder> repo;
    fs::path top;
};

TEST_F(Checkpoints, APointCommitsTheTreeUnderItsRef) {
    const std::string head = repo->repo().git({"rev-parse", "HEAD"});
    // The file is left uncommitted, so the snapshot tree differs from the tree of HEAD and the
    // commit checked below must have been built from the snapshot.
    t::write_file(top / "a.txt", "a\n");
    const std::string tr = tree();
    remember(std::nullopt, "s1", top, tr, 10'000);
    const Book b = book();
    ASSERT_EQ(b.points.size(), 1u);
    EXPECT_EQ(b.root, top.string());
    EXPECT_EQ(b.points[0].n, 1u);
    EXPECT_EQ(b.points[0].head, head);
    EXPECT_EQ(b.next, 2u);
    const std::string commit = repo->repo().git({"rev-parse", "refs/corvex/turns/s1/1"});
    EXPECT_EQ(commit, b.points[0].commit);
    // The commit carries a fixed identity instead of the user's, has HEAD as its parent and holds
    // exactly the given tree.
    EXPECT_EQ(repo->repo().git({"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s|%P|%T", commit}),
              "Corvex <checkpoints@corvex.localhost>|Corvex <checkpoints@corvex.localhost>|"
              "Corvex: the worktree before a prompt|" + head + "|" + tr);
    // Within 1500 ms the same tree makes no second point; 2 s later it does.
    remember(std::nullopt, "s1", top, tr, 11'400);
    EXPECT_EQ(book().points.size(), 1u);
    // The gap is measured from the point kept at 10,000, not from the skipped call at 11,400,
    // which would be just 600 ms ago.
    remember(std::nullopt, "s1", top, tr, 12'000);
    EXPECT_EQ(book().points.size(), 2u);
    // A host does nothing; a bad id changes nothing.
    remember(std::string("box"), "s1", top, tr, 20'000);
    // The id becomes part of the book's file name and of the ref name, so one that climbs out of
    // its folder is turned away.
    remember(std::nullopt, "../s1", top, tr, 20'000);
    EXPECT_EQ(book().points.size(), 2u);
}

TEST_F(Checkpoints, ARepositoryWithoutCommitsGivesARootCommit) {
    t::RepoBuilder empty(root() / "empty", false);
    t::write_file(empty / "x.txt", "x\n");
    const fs::path dir = fs::canonical(empty.path());
    const std::string tr = *review::snapshot(kHereAt, dir);
    remember(std::nullopt, "s2", dir, tr, 1);
    const Book b = book("s2");
    ASSERT_EQ(b.points.size(), 1u);
    // Without a commit there is no HEAD to record, so head stays empty and the checkpoint's commit
    // has no parent.
    EXPECT_FALSE(b.points[0].head);
    EXPECT_EQ(empty.repo().git({"log", "-1", "--format=%P", "refs/corvex/turns/s2/1"}), "");
}

TEST_F(Checkpoints, TheHundredAndFirstPointDropsTheOldestAndItsRef) {
    Book b = Book::fresh("s1");
    b.root = top.string();
    const std::string tr = tree();
    // One commit serves all hundred refs, since the test is about dropping entries and not about
    // their content.
    const std::string commit = *commit_of(Op::quick(), top, tr, std::nullopt, "seed");
    for (std::uint32_t n = 1; n <= 100; ++n) {
        b.points.push_back(Point{n, tr, commit, std::nullopt, n});
        // Each point gets its ref as well, so that the removal of the oldest ref can be observed.
        repo->repo().git({"update-ref", refname("s1", std::to_string(n)), commit});
    }
    b.next = 101;
    ASSERT_TRUE(save(b));
    t::write_file(top / "new.txt", "n\n");
    // The new file and the late time make sure the call is not skipped as a repeat of point 100.
    remember(std::nullopt, "s1", top, tree(), 1'000'000);
    const Book after = book();
    ASSERT_EQ(after.points.size(), 100u);
    EXPECT_EQ(after.points.front().n, 2u);
    EXPECT_EQ(after.points.back().n, 101u);
    // The newline in the search keeps the name ending in 1 from matching 10 or 100. Refs come
    // sorted by name, so this one would be first and have a newline after it.
    EXPECT_EQ(refs().find("refs/corvex/turns/s1/1\n"), std::string::npos);
    EXPECT_NE(refs().find("refs/corvex/turns/s1/101"), std::string::npos);
}

TEST_F(Checkpoints, AnotherFolderStartsAfreshKeepingTheNumbers) {
    remember(std::nullopt, "s1", top, tree(), 1);
    t::write_file(top / "b.txt", "b\n");
    remember(std::nullopt, "s1", top, tree(), 5'000);
    // The same folder named through a link keeps the book.
    fs::create_symlink(top, root() / "via");
    t::write_file(top / "c.txt", "c\n");
    // The folder is given as a link, yet it resolves to the same root, so this becomes the third
    // point and the earlier two stay.
    remember(std::nullopt, "s1", root() / "via", tree(), 10'000);
    EXPECT_EQ(book().points.size(), 3u);
    EXPECT_EQ(book().root, top.string());

    t::RepoBuilder other(root() / "other");
    const fs::path dir = fs::canonical(other.path());
    remember(std::nullopt, "s1", dir, *review::snapshot(kHereAt, dir), 20'000);
    const Book b = book();
    EXPECT_EQ(b.root, dir.string());
    ASSERT_EQ(b.points.size(), 1u);
    // The list is emptied for the new root while next is carried over: after points 1 to 3 comes
    // 4.
    EXPECT_EQ(b.points[0].n, 4u);
    // refs() asks the first repository; the ref of point 4 is in the other one and does not show
    // up here.
    EXPECT_EQ(refs(), "") << "the old folder's point refs are gone";
}

// A number whose ref exists (kept by forgetting, or left by another run) is
// never overwritten: the point moves on to the next number.
TEST_F(Checkpoints, ATakenRefIsNeverOverwritten) {
    const std::string tr = tree();
    const std::string other = *commit_of(Op::quick(), top, tr, std::nullopt, "someone else's");
    // The book is still empty, so 1 is the number it would give out first; the foreign ref is
    // placed exactly there.
    repo->repo().git({"update-ref", refname("s1", "1"), other});
    remember(std::nullopt, "s1", top, tr, 1);
    const Book b = book();
    ASSERT_EQ(b.points.size(), 1u);
    EXPECT_EQ(b.points[0].n, 2u);
    EXPECT_EQ(repo->repo().git({"rev-parse", refname("s1", "1")}), other);
}

TEST_F(Checkpoints, ForgettingKeepsPartialSavedStates) {
    remember(std::nullopt, "s1", top, tree(), 1);
    Book b = book();
    const std::string commit = b.points[0].commit;
    // Two saved states that differ in the partial flag: number 1 is partial, number 2 is complete.
    b.saved = {Saved{1, b.points[0].tree, commit, 1, true, {}}, Saved{2, b.points[0].tree, commit, 2, false, {}}};
    ASSERT_TRUE(save(b));
    // Saved states use refs named undo- and their number. The ref 99 has no entry in the book, so
    // it goes away just if forgetting looks at the refs themselves and not merely at the book.
    for (const char* ref : {"undo-1", "undo-2", "99"}) repo->repo().git({"update-ref", refname("s1", ref), commit});
    ASSERT_TRUE(forget("s1"));
    EXPECT_EQ(refs(), "refs/corvex/turns/s1/undo-1");
    EXPECT_FALSE(fs::exists(*book_path("s1")));
    // Forgetting a session whose book is already gone succeeds, so the call can be repeated.
    ASSERT_TRUE(forget("s1"));
    EXPECT_EQ(forget("a/b").error().message, "bad session id");
    // Numbering starts again after a forget, but the kept ref is not reused.
    remember(std::nullopt, "s1", top, tree(), 100'000);
    EXPECT_EQ(book().points[0].n, 1u);
}

TEST_F(Checkpoints, ADamagedBookIsMovedAside) {
    const fs::path path = *book_path("s1");
    t::write_file(path, "{broken");
    // Loading does not fail on unreadable text: it renames the file and goes on with a fresh book,
    // so the old content stays available.
    EXPECT_EQ(book(), Book::fresh("s1"));
    EXPECT_EQ(t::read_file(fs::path(path.string() + ".damaged")), "{broken");
    EXPECT_EQ(load("a.b").error().message, "bad session id");

    // A 3 GB book is not read at all: kept aside beside the first copy.
    t::write_file(path, "{}");
    fs::resize_file(path, 3ull << 30);
    EXPECT_EQ(book(), Book::fresh("s1"));
    // The second copy gets a number of its own, so the first damaged book is not overwritten.
    EXPECT_EQ(fs::file_size(fs::path(path.string() + ".damaged-2")), 3ull << 30);
    EXPECT_EQ(t::read_file(fs::path(path.string() + ".damaged")), "{broken");

    // What the reader would refuse is never written.
    Book big = Book::fresh("s1");
    // The root alone fills the limit, so the JSON around it takes the book over.
    big.root = std::string(kMaxBookBytes, 'r');
    EXPECT_EQ(save(big).error().message, "The rewind book is too large to save.");
    // The earlier file was moved aside and the refused save leaves nothing in its place.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Checkpoints, TheGuardCancelsAndStopsAtTheDeadline) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The operation shares the flag with its caller, so setting it later also stops an operation
    // that already exists.
    const Op op(flag, 60s);
    EXPECT_TRUE(op.line(top, {"rev-parse", "HEAD"}));
    flag->store(true);
    EXPECT_EQ(op.line(top, {"rev-parse", "HEAD"}).error().message, "Cancelled. Nothing was changed.");
    // With no time allowed, the deadline has passed by the first check.
    const Op late(std::make_shared<std::atomic<bool>>(false), 0s);
    EXPECT_EQ(late.check().error().message, "This took too long and was stopped.");
    const Op both(flag, 0s);
    // When both reasons hold, cancelling is reported ahead of the deadline.
    EXPECT_EQ(both.check().error().message, "Cancelled. Nothing was changed.");
    const Op short_op(std::make_shared<std::atomic<bool>>(false), 300ms);
    // exec replaces the shell with sleep, so stopping the process leaves no sleeping child behind.
    fake_program("git", "#!/bin/sh\nexec sleep 30\n");
    // The 300 ms that remain become the time limit of the git call, and the message rounds them up
    // to a whole second.
    EXPECT_EQ(short_op.line(top, {"status"}).error().message, "timed out after 1 s");
    fs::remove(bin() / "git");
    // A failed git call is reported with its subcommand in front. Searching backwards from
    // position 0 checks that the text starts with it.
    EXPECT_EQ(Op::quick().line(top, {"update-ref", "-d", "HEAD~99"}).error().message.rfind("git update-ref: ", 0), 0u);

    // The table of running operations.
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto second = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(cancel("op-1"));
    // The lock lasts for this statement alone, so it is released again before cancel is called.
    if (auto table = running().lock()) (**table)["op-1"] = first;
    if (auto table = running().lock()) (**table)["op-1"] = second;
    // A second operation under the same id replaces the first in the table, so cancelling reaches
    // the newer flag and leaves the older one unset.
    EXPECT_TRUE(cancel("op-1"));
    EXPECT_FALSE(first->load());
    EXPECT_TRUE(second->load());
    // The table outlives the test, so the entry is taken out again.
    if (auto table = running().lock()) (*table)->erase("op-1");
}

TEST_F(Checkpoints, HoldsComparesWithGitsOwnView) {
    t::write_file(top / "a.txt", "a\n");
    repo->link("ln", "a.txt");
    const std::string tr = tree();
    const std::string blob = repo->repo().git({"rev-parse", tr + ":a.txt"});
    const std::string link = repo->repo().git({"rev-parse", tr + ":ln"});
    const Op op = Op::quick();
    EXPECT_TRUE(*holds(op, top, "a.txt", "100644", blob, top / "a.txt"));
    t::write_file(top / "a.txt", "b\n");
    // The mode still matches; the changed content alone is enough to say the file no longer holds
    // the blob.
    EXPECT_FALSE(*holds(op, top, "a.txt", "100644", blob, top / "a.txt"));
    EXPECT_TRUE(*holds(op, top, "ln", "120000", link, top / "ln"));
    // The name in the repository and the file on disk are passed separately. Here a regular file
    // is offered for the link's entry and must not pass as one.
    EXPECT_FALSE(*holds(op, top, "ln", "120000", link, top / "a.txt"));
    Book b = Book::fresh("s");
    b.points.push_back(Point{4, "t4", "c", std::string("h"), 1});
    b.saved.push_back(Saved{2, "u2", "c", 1, false, {}});
    // The flag picks the list: false looks among the points, true among the saved states, whose
    // numbers are separate. A saved state has no head to give.
    EXPECT_EQ(tree_of(b, false, 4)->tree, "t4");
    EXPECT_EQ(tree_of(b, true, 2)->tree, "u2");
    EXPECT_FALSE(tree_of(b, true, 2)->head);
    EXPECT_EQ(tree_of(b, false, 3).error().message, "This point is no longer kept.");
}

}  // namespace
}  // namespace corvex::rewind

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "app/wiring.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "review/turns.hpp"
#include "rewind/commands.hpp"
#include "rewind/preview.hpp"
#include "support/recording_host.hpp"

namespace corvex::rewind {
namespace {

// A turn's start mark keeps a checkpoint; the commands list and forget it.
TEST_F(Checkpoints, MarksKeepPointsAndTheCommandsShowAndForgetThem) {
    t::write_file(top / "a.txt", "a\n");
    auto turn = review::mark(kHereAt, "s1", top.string(), "start", rewind::turn_start_hook());
    ASSERT_TRUE(turn && *turn) << (turn ? "" : turn.error().message);
    ASSERT_EQ(book().points.size(), 1u);
    // The checkpoint reuses the tree the turn began from, so going back leads to the state the
    // turn is measured against.
    EXPECT_EQ(book().points[0].tree, (*turn)->start);

    t::RecordingHost host;
    host.set_data_dir(app_data());
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    command::Dispatcher d(registry, &host);
    // The app state is built on the fixture's data folder, so the commands read the book that the
    // mark above wrote.
    d.manage(app::make_app_state({.data_dir = app_data()}));
    auto call = [&](const std::string& name, const Json& args) {
        return t::invoke(d, name, t::json_payload(args.dump()), 30s);
    };
    auto points = call("rewind_points", {{"id", "s1"}});
    ASSERT_TRUE(points.value) << points.rejection;
    EXPECT_EQ(*points.value, Json::array({book().points[0].to_json()}));
    // A session without a book is answered with an empty list, not with a rejection.
    EXPECT_EQ(*call("rewind_points", {{"id", "nobody"}}).value, Json::array());
    // Cancelling an operation that is not running is answered with false, not with an error.
    EXPECT_EQ(*call("rewind_cancel", {{"op", "none"}}).value, false);
    EXPECT_EQ(*call("rewind_forget", {{"id", "s1"}}).value, Json(nullptr));
    EXPECT_EQ(refs(), "");
    EXPECT_EQ(*call("rewind_points", {{"id", "s1"}}).value, Json::array());
    EXPECT_EQ(call("rewind_forget", {{"id", "a b"}}).rejection, "bad session id");
}

// The turn review sits below the checkpoints: the hook its commands are
// handed is what has a start mark keep a point, and nothing is kept without it.
TEST_F(Checkpoints, TheHandedHookIsWhatMakesStartMarksKeepPoints) {
    t::write_file(top / "a.txt", "a\n");
    ASSERT_TRUE(review::mark(kHereAt, "s1", top.string(), "start"));
    // Holds whether no book can be loaded or the loaded one has no points; either way nothing was
    // kept.
    EXPECT_FALSE(load("s1") && !load("s1")->points.empty());
    EXPECT_EQ(refs(), "");
    // Closes the first turn, so that the start mark below opens a new one instead of returning the
    // one already open.
    ASSERT_TRUE(review::mark(kHereAt, "s1", top.string(), "end"));

    t::write_file(top / "a.txt", "b\n");
    auto turn = review::mark(kHereAt, "s1", top.string(), "start", rewind::turn_start_hook());
    ASSERT_TRUE(turn && *turn) << (turn ? "" : turn.error().message);
    ASSERT_EQ(book().points.size(), 1u);
    EXPECT_EQ(book().points[0].tree, (*turn)->start);
}

// A repository's monitor hook, external diff and text conversion are the
// repository's programs: a turn's start mark and the going-back preview never run them.
TEST_F(Checkpoints, TheRepositorysOwnGitProgramsNeverRun) {
    // The planted script appends its name and arguments to this file, so the file's mere existence
    // shows that one of the programs ran.
    const fs::path ran = root() / "ran";
    const fs::path script = fake_program("planted", "#!/bin/sh\necho \"$0 $*\" >> '" + ran.string() + "'\n");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"core.fsmonitor", script.string()},
             {"diff.external", script.string()},
             {"diff.planted.textconv", script.string()}})
        repo->repo().git({"config", key, value});
    // A text conversion applies just to files whose attributes select its driver. This line
    // selects it for all of them, so the setting would take effect if git were allowed to use it.
    t::write_file(top / ".gitattributes", "* diff=planted\n");
    t::write_file(top / "a.txt", "a\n");
    auto start = review::mark(kHereAt, "s1", top.string(), "start", rewind::turn_start_hook());
    ASSERT_TRUE(start && *start) << (start ? "" : start.error().message);
    t::write_file(top / "a.txt", "changed\n");
    t::write_file(top / "b.txt", "b\n");
    auto plan = preview("s1", 1, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(plan) << plan.error().message;
    // Finding b.txt shows that the preview did compare the trees; without this, the last check
    // could pass because no diff was made.
    EXPECT_NE(plan->dump().find("b.txt"), std::string::npos) << plan->dump();
    EXPECT_FALSE(fs::exists(ran)) << t::read_file(ran);
}

}  // namespace
}  // namespace corvex::rewind
