// Transcript plans and moves of sessions to a host and back.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_moves/move_fixture.hpp"
#include "host_moves/remote_move.hpp"
#include "remote/runner.hpp"
#include "host_moves/remote_move_back.hpp"
#include "session_data/reader.hpp"

namespace corvex::remote_move {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::MoveTest;
using test::sh;
using test::write_file;

// Checks how a session's transcript and its git work travel to the host and back. The first tests
// feed made-up sizes and bytes to the planning functions; the fixtures then run whole moves
// between the two real checkouts. A plan reports what a move would do, and a reason in its
// `blocked` field comes back from the move as the error. BackMove builds on SessionMove and swaps
// source and destination. This id names the transcript file on both sides, so the paths and the
// moves have to share it.
const std::string kId = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

TEST(TranscriptPlan, TheRuleOnSizesAndTails) {
    const std::string s150(150, 'x');
    std::string big(210000, 'a');
    big[10] = 'b';  // differs only before the compared tail
    // The destination holds 200000 bytes and shows just its last kTail, which is why its `from` is
    // 200000 - kTail.
    const std::string dest_tail = big.substr(200000 - kTail, kTail);
    struct Case {
        const char* name;
        std::string source;
        // `size` is the destination's length and `from` the offset where its tail starts, so the
        // tail should be size - from bytes long.
        std::uint64_t size, from;
        std::string tail;
        TxPlan plan;
    };
    // Append sends what lies past the destination's end: 150 here and 100 there means 50 bytes
    // from offset 100. Conflict leaves those two numbers at 0 and carries both lengths instead,
    // there first. With size 100 and from 0, a 99-byte tail is a conflict even though its bytes
    // agree. The altered byte in `big` goes unnoticed, so 210000 against 200000 still appends
    // 10000.
    const Case cases[] = {
        {"both empty", "", 0, 0, "", TxPlan{TxPlan::Kind::Equal}},
        {"new", "abc", 0, 0, "", TxPlan{TxPlan::Kind::New, 3}},
        {"append", s150, 100, 0, std::string(100, 'x'), TxPlan{TxPlan::Kind::Append, 50, 100}},
        {"equal", s150, 150, 0, s150, TxPlan{TxPlan::Kind::Equal}},
        {"shorter source", std::string(80, 'x'), 100, 0, std::string(100, 'x'),
         TxPlan{TxPlan::Kind::Conflict, 0, 0, 100, 80}},
        {"different tail", s150, 100, 0, std::string(99, 'x') + "y", TxPlan{TxPlan::Kind::Conflict, 0, 0, 100, 150}},
        {"tail of the wrong length", s150, 100, 0, std::string(99, 'x'), TxPlan{TxPlan::Kind::Conflict, 0, 0, 100, 150}},
        {"from past size", s150, 100, 120, "", TxPlan{TxPlan::Kind::Conflict, 0, 0, 100, 150}},
        {"only the tail is compared", big, 200000, 200000 - kTail, dest_tail,
         TxPlan{TxPlan::Kind::Append, 10000, 200000}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_transcript(c.source, c.size, c.from, c.tail), c.plan) << c.name;
}

TEST(TranscriptPlan, ProbesAndSlugs) {
    struct Case {
        std::string out, err;
        std::string expect;  // a plan name, or the sentence
    };
    // The first line gives the size and the tail's start, and the tail follows the line feed. One
    // number or three are refused. `12 x 5` is accepted, and 12 bytes there against the 3 of `abc`
    // is a conflict. When the output is unreadable, the error text is trimmed and added in
    // brackets.
    const Case cases[] = {
        {"12 x 5\n" + std::string(7, 's'), "", "conflict"},
        {"+3 0\nabc", "", "equal"},
        {"3\nabc", "", "the host's transcript could not be read"},
        {"3 0 1\nabc", "", "the host's transcript could not be read"},
        {"no line feed", "\nssh: boom  \n\n", "the host's transcript could not be read (ssh: boom)"},
    };
    for (const auto& c : cases) {
        auto got = read_probe(remote_move::Run{true, c.out, c.err}, "abc", "the host's transcript");
        if (got) {
            EXPECT_EQ(got->to_json()["plan"], c.expect) << c.out;
        } else {
            EXPECT_EQ(got.error(), c.expect) << c.out;
        }
    }
    EXPECT_EQ(slug("/home/a b/prj.x"), "-home-a-b-prj-x");
    // The accented letter is two bytes in UTF-8 but gives one hyphen, so characters are replaced,
    // not bytes.
    EXPECT_EQ(slug("/tmp/\u00e9"), "-tmp--");
    // $HOME stays unexpanded in the path, for the shell that runs the script to fill in.
    EXPECT_EQ(tx_file("/h/src/a", "ab-1").second, "$HOME/.claude/projects/-h-src-a/ab-1.jsonl");
    // The limit here is 64 characters, inclusive.
    for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{
             {kId, true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"a_b", false}, {"", false}}) {
        EXPECT_EQ(claude_id_ok(id), ok) << id;
    }
    // Pins the key order as well as the values: the struct takes bytes before from, while the JSON
    // writes from first.
    EXPECT_EQ((TxPlan{TxPlan::Kind::Append, 340, 1200}).to_json().dump(), R"({"plan":"append","from":1200,"bytes":340})");
    EXPECT_EQ((TxPlan{TxPlan::Kind::Conflict, 0, 0, 100, 80}).to_json().dump(), R"({"plan":"conflict","there":100,"here":80})");
}

class SessionMove : public MoveTest {
public:
    // The project folder is named after the checkout's path, so the two sides have different
    // folders but the same file name.
    fs::path here_tx() const { return home() / ".claude/projects" / session_data::slug(here.string()) / (kId + ".jsonl"); }
    fs::path host_tx() const {
        return sshd->host_home() / ".claude/projects" / session_data::slug(host.string()) / (kId + ".jsonl");
    }
    std::vector<Tx> txs() const { return {Tx{here.string(), "~/src/repo", kId}}; }
    std::expected<Preflight, std::string> preflight(bool queen = false, std::string rcwd = "~/src/repo") {
        // The checkout here is the source and the host the destination, so the runners go in that
        // order; back_plan reverses them.
        return plan_with(here_runner(), host_runner(), home_text(), here.string(), rcwd, queen, txs());
    }
    std::expected<Moved, std::string> move(bool queen = false, std::string rcwd = "~/src/repo") {
        return move_with(here_runner(), host_runner(), home_text(), here.string(), rcwd, queen, txs());
    }
};

TEST_F(SessionMove, TranscriptThenWorkGoToTheHost) {
    write_file(here_tx(), "{\"a\":1}\n{\"b\":2}\n");
    write_file(here / "wip.txt", "w\n");
    auto pf = preflight();
    ASSERT_TRUE(pf) << pf.error();
    // Comparing the whole dump pins each key and its order. The two lines of the transcript are 8
    // bytes each, hence 16. The tilde comes back resolved to the host's full path, and `top` is
    // canonical because git reports a path with links resolved.
    EXPECT_EQ(pf->to_json().dump(),
              fmt::format(R"({{"home":"{0}","rcwd":"{1}","top":"{2}","repo":true,"branch":"main","behind":false,)"
                          R"("changed":["wip.txt"],"changed_total":1,"stays":[],"secrets":[],"same":false,)"
                          R"("transcripts":[{{"claude_id":"{3}","rcwd":"{1}","plan":"new","bytes":16}}],"blocked":null}})",
                          home_text(), host.string(), fs::canonical(here).string(), kId));
    auto moved = move();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->transcript_bytes, 16u);
    EXPECT_TRUE(moved->applied);
    EXPECT_EQ(test::read_file(host_tx()), test::read_file(here_tx()));
    EXPECT_EQ(fs::status(host_tx()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(same_work());

    // Grown here: only the new bytes travel.
    sh("echo '{\"c\":3}' >> '" + here_tx().string() + "'");
    auto again = move();
    ASSERT_TRUE(again) << again.error();
    // The added line is 7 characters and a line feed, so 8 bytes travel and not all 24.
    EXPECT_EQ(again->transcript_bytes, 8u);
    // The work was already the same on both sides, so this move leaves the fingerprint empty.
    EXPECT_EQ(again->fingerprint, "");
    EXPECT_EQ(test::read_file(host_tx()), test::read_file(here_tx()));

    // Lines of the host's own: nothing is replaced.
    sh("echo '{\"host\":1}' >> '" + host_tx().string() + "'");
    sh("echo '{\"here\":1}' >> '" + here_tx().string() + "'");
    // Both files grew from 24 bytes by an 11-byte line, so the sizes are equal at 35 and the
    // differing content alone makes the conflict.
    auto conflict = move();
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(),
              "Its conversation on the host has lines of its own (35 bytes there, 35 here). Nothing was replaced; "
              "compare the two files first.");
}

TEST_F(SessionMove, BlocksAndTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(SessionMove&)> make;
        std::string blocked;  // empty: not blocked
    };
    const Case cases[] = {
        {".env blocks", [](SessionMove& t) { write_file(t.here / ".env", "KEY=1\n"); },
         "Uncommitted files that look like secrets never leave this computer: .env. Commit them elsewhere, move them "
         "out of the folder, or ignore them, then move again."},
        {".env.example does not", [](SessionMove& t) { write_file(t.here / ".env.example", "KEY=\n"); }, ""},
        {"an unpushed key",
         [](SessionMove& t) {
             // Once committed, the key no longer shows as an uncommitted change, so it has to be
             // found among the unpushed commits.
             write_file(t.here / "deploy/id_ed25519", "k\n");
             sh("git add -A && git commit -qm key", t.here);
         },
         "Unpushed commits on this computer contain files that look like secrets: deploy/id_ed25519. The move would "
         "push them to origin and the host, so nothing was moved. Take them out of those commits (git rebase -i, or "
         "git rm --cached and amend), then move again."},
        {"a conflict wins over a dirty host",
         [](SessionMove& t) {
             // Sets up two obstacles at once, differing transcripts and a changed README on the
             // host. The message expected is the one on the transcripts, which fixes the order of
             // the checks.
             write_file(t.here_tx(), "here\n");
             write_file(t.host_tx(), "there\n");
             write_file(t.host / "README.md", "dirty\n");
             write_file(t.here / "x.txt", "x\n");
         },
         "Its conversation on the host has lines of its own (6 bytes there, 5 here). Nothing was replaced; compare the "
         "two files first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case fresh checkouts. The framework's own SetUp came before the first round
        // and its TearDown follows the last, so the calls stay paired.
        TearDown();
        SetUp();
        c.make(*this);
        auto pf = preflight();
        ASSERT_TRUE(pf) << pf.error();
        // A blocked plan is still a successful result with the reason inside; the move below
        // returns the same sentence as its error.
        EXPECT_EQ(pf->blocked.value_or(""), c.blocked);
        // Read before the move, to show that a refused move leaves the host's commit where it was.
        const std::string host_head = head_of(host);
        auto moved = move();
        if (c.blocked.empty()) {
            EXPECT_TRUE(moved) << moved.error();
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), c.blocked);
            EXPECT_EQ(head_of(host), host_head);
        }
    }
}

TEST_F(SessionMove, ManyChangesAreCappedButCounted) {
    // The zero padding makes name order equal number order, so a list cut at 200 ends with f199
    // while the total still says 250.
    for (int i = 0; i < 250; ++i) write_file(here / fmt::format("many/f{:03}.txt", i), "x\n");
    auto pf = preflight();
    ASSERT_TRUE(pf) << pf.error();
    EXPECT_EQ(pf->changed_total, 250u);
    ASSERT_EQ(pf->changed.size(), 200u);
    EXPECT_EQ(pf->changed.front(), "many/f000.txt");
    EXPECT_EQ(pf->changed.back(), "many/f199.txt");
}

TEST_F(SessionMove, TheOrchestratorsFolderMovesOnlyTranscripts) {
    const std::string rcwd = "~/corvex-orchestrator/queen";
    // `here` is a git checkout, yet the plan must say it is no repo: the `true` flag selects the
    // rules for the Orchestrator's folder. The empty list means no transcripts either.
    auto pf = plan_with(here_runner(), host_runner(), home_text(), here.string(), rcwd, true, {});
    ASSERT_TRUE(pf) << pf.error();
    EXPECT_FALSE(pf->blocked);
    EXPECT_FALSE(pf->repo);
    auto moved = move_with(here_runner(), host_runner(), home_text(), here.string(), rcwd, true, {});
    ASSERT_TRUE(moved) << moved.error();
    const fs::path queen = sshd->host_home() / "corvex-orchestrator/queen";
    // The move creates the folder on the host even with nothing to copy, and opens it to its owner
    // alone.
    EXPECT_EQ(fs::status(queen).permissions() & fs::perms::all, fs::perms::owner_all);
    // An empty .git folder is enough to block; it need not be a working repository.
    fs::create_directories(queen / ".git");
    auto blocked = plan_with(here_runner(), host_runner(), home_text(), here.string(), rcwd, true, {});
    ASSERT_TRUE(blocked) << blocked.error();
    EXPECT_EQ(blocked->blocked, queen.string() +
                                    " on the host has a .git folder. The Orchestrator's folder stays private (no git); "
                                    "ask the lead to remove it. Nothing was moved.");
}

TEST_F(SessionMove, FoldersAndTops) {
    // A path with `..`, a relative path and a path with a line break are refused before anything
    // is planned.
    for (const char* rcwd : {"~/src/../x", "src/app", "/a\nb"}) {
        auto pf = preflight(false, rcwd);
        ASSERT_FALSE(pf) << rcwd;
        EXPECT_EQ(pf.error(), "invalid folder");
    }
    fs::create_directories(scratch() / "plain");
    // One answer per folder, in the order asked. A folder outside a repository gives no value, and
    // a subfolder gives the top of its checkout.
    auto t = tops({here.string(), (scratch() / "plain").string(), (here / "src").string()});
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], fs::canonical(here).string());
    EXPECT_EQ(t[1], std::nullopt);
    EXPECT_EQ(t[2], fs::canonical(here).string());
}

// --- back ---

class BackMove : public SessionMove {
public:
    std::expected<remote_move_back::BackPlan, std::string> back_plan(std::string id = kId) {
        // The host is now the source, so its runner and folder come first. An empty id means that
        // no transcript is planned.
        return remote_move_back::plan_with(host_runner(), here_runner(), home_text(), "~/src/repo", here.string(), id);
    }
    // The host's runner is a parameter, so that a test can wrap it and change things in the middle
    // of a move.
    std::expected<Moved, std::string> back(const Runner& host_r, std::string id = kId) {
        return remote_move_back::move_with(host_r, here_runner(), home_text(), "~/src/repo", here.string(), id);
    }
};

TEST_F(BackMove, TheHostsWorkAndTranscriptComeBack) {
    write_file(host_tx(), "{\"turn\":1}\n");
    write_file(host / "feature.txt", "f\n");
    // The commit is left unpushed and wip.txt uncommitted, so the move has to carry both kinds of
    // work.
    sh("git add -A && git commit -qm feature", host);
    write_file(host / "wip.txt", "w\n");
    auto plan = back_plan();
    ASSERT_TRUE(plan) << plan.error();
    // `behind` is true because this checkout lacks the host's new commit. The transcript line is
    // 10 characters and a line feed, hence 11 bytes.
    EXPECT_EQ(plan->to_json().dump(),
              fmt::format(R"({{"rcwd":"{}","transcript":{{"plan":"new","bytes":11}},"repo":true,"same":false,)"
                          R"("behind":true,"missing":false,"blocked":null}})",
                          host.string()));
    auto moved = back(host_runner());
    ASSERT_TRUE(moved) << moved.error();
    // The host's commit goes to origin, this checkout fast-forwards to it, and the uncommitted
    // change is then applied on top.
    EXPECT_TRUE(moved->pushed);
    EXPECT_TRUE(moved->fast_forward);
    EXPECT_TRUE(moved->applied);
    EXPECT_EQ(moved->transcript_bytes, 11u);
    EXPECT_EQ(test::read_file(here_tx()), "{\"turn\":1}\n");
    EXPECT_TRUE(same_work());

    // No id: no transcript, no final check.
    auto none = back_plan("");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->to_json()["transcript"].is_null());
    EXPECT_TRUE(none->same);
}

TEST_F(BackMove, MissingFoldersSecretsAndConflicts) {
    write_file(host / "keys/server.pem", "k\n");
    sh("git add -A && git commit -qm key", host);
    auto secret = back_plan("");
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(secret->blocked,
              "Unpushed commits on the Host contain files that look like secrets: keys/server.pem. The move would push "
              "them to origin, so nothing was moved. Take them out of those commits on the Host, then move again.");
    EXPECT_TRUE(secret->behind);

    write_file(here_tx(), "here's own\n");
    write_file(host_tx(), "host\n");
    // The transcript lies under the home folder and not in the checkout, so it survives this
    // removal and can still conflict.
    fs::remove_all(here);
    auto both = back_plan();
    ASSERT_TRUE(both) << both.error();
    EXPECT_TRUE(both->missing);
    EXPECT_FALSE(both->repo);
    // The conflict is reported ahead of the absent folder. The first number is the 11 bytes here,
    // the second the 5 on the host.
    EXPECT_EQ(both->blocked, remote_move_back::conflict_text(11, 5));
    // With this side's transcript gone there is no conflict left, so the absent folder becomes the
    // reason.
    fs::remove(here_tx());
    auto missing = back_plan();
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->blocked, here.string() + " is not on this computer. Set the folder up here first.");

    // `~x/app` would mean another user's home; it is refused like a relative path or one with
    // `..`.
    for (const char* rcwd : {"src/app", "~x/app", "/srv/../etc"}) {
        auto bad = remote_move_back::plan_with(host_runner(), here_runner(), home_text(), rcwd, here.string(), "");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "invalid folder");
    }
    auto bad_id = back_plan("a_b");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), "invalid session");
}

TEST_F(BackMove, AHostTranscriptThatGrowsDuringTheMoveStopsIt) {
    write_file(host_tx(), "{\"turn\":1}\n");
    write_file(host / "wip.txt", "w\n");
    // The person's turn writes on the host while the git work moves.
    const std::string grow = "echo '{\"turn\":2}' >> '" + host_tx().string() + "'";
    Runner host_r = host_runner();
    Runner growing = [&](const std::string& script, std::optional<std::string> input, std::chrono::milliseconds limit) {
        // Finds the moment by the text of the script and adds a turn just before that script runs.
        // If the wording of those scripts changes, the turn is not added and the test fails,
        // because the move then succeeds.
        if (script.find("head -c") != std::string::npos || script.find("git -c core.quotepath=off diff --binary") != std::string::npos) {
            sh(grow);
        }
        return host_r(script, std::move(input), limit);
    };
    auto moved = back(growing);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Its turn started on the Host during the move. Move it when the turn ends.");
    // The refusal comes after the git work has arrived, and that work stays. The transcript here
    // holds the first turn without the later one.
    EXPECT_TRUE(same_work());
    EXPECT_EQ(test::read_file(here_tx()), "{\"turn\":1}\n");
}

TEST_F(BackMove, HereTxReportsAndCuts) {
    // Without a number the call just reports the size; with one it also cuts the file to at most
    // that length.
    const auto size = [&](std::optional<std::uint64_t> cut) {
        return remote_move_back::here_tx(here_runner(), here.string(), kId, cut);
    };
    auto none = size(std::nullopt);
    ASSERT_TRUE(none) << none.error();
    // No transcript at all is a success with an empty value, which differs from a size of 0.
    EXPECT_EQ(*none, std::nullopt);
    write_file(here_tx(), std::string(300, 'l'));
    // A cut beyond the end does not pad the file: 300 bytes stay 300 when 500 is asked for.
    EXPECT_EQ(size(500).value(), 300u);
    EXPECT_EQ(test::read_file(here_tx()).size(), 300u);
    // A cut to 0 empties the file but leaves it in place.
    EXPECT_EQ(size(0).value(), 0u);
    EXPECT_EQ(test::read_file(here_tx()), "");

    // The transcript found in another project folder is the one reported.
    fs::remove(here_tx());
    write_file(home() / ".claude/projects/-other" / (kId + ".jsonl"), "12345");
    EXPECT_EQ(size(std::nullopt).value(), 5u);

    // A link in the transcript's place is not cut through.
    fs::remove(home() / ".claude/projects/-other" / (kId + ".jsonl"));
    write_file(scratch() / "target", "keep me");
    fs::create_directories(here_tx().parent_path());
    fs::create_symlink(scratch() / "target", here_tx());
    // Following the link would cut the target to 1 byte, so the call has to fail and the target
    // keep its text.
    auto linked = size(1);
    ASSERT_FALSE(linked);
    EXPECT_EQ(test::read_file(scratch() / "target"), "keep me");

    // A bad folder and a bad id give the same error. The last id is one character over the limit
    // of 64.
    for (auto [folder, id] : std::initializer_list<std::pair<std::string, std::string>>{
             {"relative/x", kId}, {"/a/../b", kId}, {here.string(), "a_b"}, {here.string(), std::string(65, 'a')}}) {
        auto bad = remote_move_back::here_tx(here_runner(), folder, id, std::nullopt);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "invalid session");
    }
}

TEST_F(BackMove, ANewTranscriptCutShortNeverTakesItsPlace) {
    // 2 << 20 is 2097152 bytes, the figure expected in the error below.
    write_file(host_tx(), std::string(2 << 20, 't'));
    // The write is stopped while its bytes are still arriving.
    Runner here_r = here_runner();
    Runner cut_here = [&](const std::string& script, std::optional<std::string> input, std::chrono::milliseconds limit) {
        // Halves the bytes handed to the script that writes the temporary file, so 1048576 arrive.
        // Calls without input, and other scripts, pass through unchanged.
        if (script.find("cat > \"$f.tmp\"") != std::string::npos && input) input->resize(input->size() / 2);
        return here_r(script, std::move(input), limit);
    };
    auto moved = remote_move_back::move_with(host_runner(), cut_here, home_text(), "~/src/repo", here.string(), kId);
    ASSERT_FALSE(moved);
    // The bytes go to a .tmp file first, and a short one does not replace the transcript. That is
    // why 0 bytes are reported here and not half, and why neither file is left behind.
    EXPECT_TRUE(moved.error().starts_with("the transcript is 0 bytes on this computer, 2097152 on the Host (")) << moved.error();
    EXPECT_FALSE(fs::exists(here_tx()));
    EXPECT_FALSE(fs::exists(here_tx().string() + ".tmp"));
    // Repeating the move with an uncut runner succeeds, so the failed attempt left nothing in its
    // way.
    auto again = back(host_runner());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::read_file(here_tx()).size(), 2u << 20);
}

}  // namespace
}  // namespace corvex::remote_move
