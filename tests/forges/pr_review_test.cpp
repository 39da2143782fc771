// The review's pure parts: patches made by real git cut into files, GitLab's
// diff records, the verdict reader with forged comments, the readiness
// check, branch names, reason cleaning, the verdict text and shot names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "forges/pr_review.hpp"
#include "support/fixtures.hpp"

namespace corvex::pr_review {
namespace pure_test {

namespace t = corvex::test;

// The forge tests define a function of the same name. The namespace around this one keeps the two
// apart when both are linked into one program.
Json J(std::string_view text) { return Json::parse(text); }

// A repository whose two commits the test fills; `patch` is git's diff of them.
class ReviewPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Commits need a name and an address. autocrlf is switched off so that git leaves the line
        // ends of crlf.txt alone whatever the machine's own settings are.
        t::sh("git init -q . && git config user.email t@t && git config user.name t && git config core.autocrlf false",
              dir.path());
    }
    void write(const std::string& name, const std::string& content) const { t::write_file(dir / name, content); }
    // "add -A" also stages removed files, and "--allow-empty" lets a commit without changes
    // through.
    void commit() const { t::sh("git add -A && git commit -q -m c --allow-empty", dir.path()); }
    // Needs at least two commits, since HEAD~1 does not exist after the first. "-M" makes git
    // report a moved file as one rename instead of a removal and an addition.
    std::string patch() const { return t::sh("git diff -M HEAD~1 HEAD", dir.path()); }
    t::TempDir dir;
};

const FileDiff* find(const std::vector<FileDiff>& files, std::string_view path) {
    // The result points into `files` and is good only as long as that vector lives unchanged. A
    // path that is not there gives null, which is why the tests assert the pointer before they use
    // it.
    for (const FileDiff& f : files)
        if (f.path == path) return &f;
    return nullptr;
}

// The first commit holds one file for each kind of change and the second commit makes the changes,
// so the patch is what git really writes.
TEST_F(ReviewPatchTest, GitsShapesBecomeTheirFiles) {
    write("keep.txt", "one\ntwo\nthree\n");
    write("old/name.txt", "a stable line\nanother stable line\nand a third\n");
    write("gone.txt", "bye\n");
    // The length is given because the content begins with a zero byte, which would end a plain
    // literal. That byte also makes git treat the file as binary.
    write("bin.dat", std::string("\0\1\2\3", 4));
    write("run.sh", "echo hi\n");
    write("crlf.txt", "a\r\nb\r\n");
    commit();
    write("keep.txt", "one\nTWO\nthree\nfour\n");
    // The content stays the same, so git writes a rename without any hunk.
    t::sh("mkdir -p new && git mv old/name.txt new/name.txt", dir.path());
    fs::remove(dir / "gone.txt");
    write("bin.dat", std::string("\0\1\2\4", 4));
    // Only the mode changes, which gives a header and no text at all.
    t::sh("chmod +x run.sh", dir.path());
    write("added.txt", "fresh\n");
    write("crlf.txt", "a\r\nB\r\n");
    commit();
    const std::string text = patch();
    const auto files = split_patch(text);
    // The six files of the first commit and added.txt. The moved file counts once.
    ASSERT_EQ(files.size(), 7u) << text;

    const FileDiff* keep = find(files, "keep.txt");
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->status, "modified");
    // "TWO" in place of "two" is one line out and one in, and "four" is a second line in.
    EXPECT_EQ(keep->added, 2u);
    EXPECT_EQ(keep->deleted, 1u);
    EXPECT_TRUE(keep->diff.starts_with("@@ -1,3 +1,4 @@\n"));
    // The old path is filled in for renames only, although the header names both sides for each
    // file.
    EXPECT_EQ(keep->old_path, "");
    EXPECT_FALSE(keep->not_shown);

    const FileDiff* moved = find(files, "new/name.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, "renamed");
    EXPECT_EQ(moved->old_path, "old/name.txt");
    EXPECT_EQ(moved->diff, "");
    // A pure rename has an empty diff but nothing is withheld: the move is the whole change. The
    // binary file and the mode change below are empty too, and those are marked as not shown.
    EXPECT_FALSE(moved->not_shown);

    const FileDiff* gone = find(files, "gone.txt");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, "deleted");
    EXPECT_EQ(gone->deleted, 1u);

    const FileDiff* added = find(files, "added.txt");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, "added");
    EXPECT_EQ(added->diff, "@@ -0,0 +1 @@\n+fresh\n");

    const FileDiff* bin = find(files, "bin.dat");
    ASSERT_TRUE(bin);
    EXPECT_TRUE(bin->not_shown);
    EXPECT_EQ(bin->diff, "");
    // For binary content the patch has no lines to count, so both numbers stay zero.
    EXPECT_EQ(bin->added + bin->deleted, 0u);

    const FileDiff* mode = find(files, "run.sh");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->status, "modified");
    EXPECT_TRUE(mode->not_shown);
    EXPECT_EQ(mode->diff, "");

    // Carriage returns at line ends are dropped from the kept text.
    const FileDiff* crlf = find(files, "crlf.txt");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->diff.find('\r'), std::string::npos);
    EXPECT_EQ(crlf->added, 1u);

    // Text ahead of the first header, and CRLF line ends, change nothing.
    EXPECT_EQ(split_patch("From abc Mon\nSubject: x\n+not a file\n" + text), files);
    std::string crlf_text;
    for (const char c : text) {
        // The changed lines of crlf.txt already end in a carriage return, and those get no second
        // one.
        if (c == '\n' && !crlf_text.ends_with('\r')) crlf_text += '\r';
        crlf_text += c;
    }
    EXPECT_EQ(split_patch(crlf_text), files);
}

TEST_F(ReviewPatchTest, ALongHunkIsCutAt3000LinesAndCountedWhole) {
    std::string big, exact;
    // 3001 lines and the "@@" line make 3002, two over the limit. The text is cut to 3000 lines,
    // but the count of added lines still covers all 3001.
    for (int i = 0; i < 3001; ++i) big += "line " + std::to_string(i) + "\n";
    for (int i = 0; i < 2999; ++i) exact += "l" + std::to_string(i) + "\n";
    write("seed", "s\n");
    commit();
    write("big.txt", big);
    write("exact.txt", exact);  // 2999 lines and the "@@" line: exactly 3000
    commit();
    const auto files = split_patch(patch());
    const FileDiff* b = find(files, "big.txt");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->truncated);
    EXPECT_EQ(b->added, 3001u);
    std::size_t lines = 0;
    for (const char c : b->diff) lines += c == '\n';
    EXPECT_EQ(lines, 3000u);
    // The key stands in the JSON only for a text that was cut.
    EXPECT_TRUE(to_json(*b).contains("truncated"));
    const FileDiff* e = find(files, "exact.txt");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->truncated);
    EXPECT_EQ(e->added, 2999u);
}

TEST_F(ReviewPatchTest, OnlyThe300FirstFilesAreRead) {
    write("seed", "s\n");
    commit();
    // Names start at f1000 so that they all have the same length and git's order by name is the
    // order of the numbers. The 301st, f1300, is the one left out.
    for (int i = 0; i < 301; ++i) write("f" + std::to_string(1000 + i), "x\n");
    commit();
    const auto files = split_patch(patch());
    ASSERT_EQ(files.size(), 300u);
    EXPECT_EQ(files.front().path, "f1000");
    EXPECT_EQ(files.back().path, "f1299");
    // All these files have the same content, but the seed file stays in place and nothing was
    // removed, so none of them may look like a rename.
    for (const auto& f : files) EXPECT_EQ(f.old_path, "");
}

TEST(SplitPatch, HeadersWithoutTheUsualSides) {
    struct Case {
        std::string patch;
        std::string path, old_path, status;
    };
    // The fourth entry's two sides disagree on the name without a "rename" line, so it stays
    // "modified" and the old name is not kept. In the last one the new side is /dev/null and the
    // path comes from the header.
    const Case cases[] = {
        // No " b/": the whole rest is the path.
        {"diff --git weird name\n@@ -1 +1 @@\n-a\n+b\n", "weird name", "", "modified"},
        // An a-side without "a/" is taken whole, and kept for a rename.
        {"diff --git x/old b/new\nrename from x/old\nrename to new\n", "new", "x/old", "renamed"},
        // "+++ b/" replaces the header's path; "+++ /dev/null" does not.
        {"diff --git a/p b/p\n--- a/p\n+++ b/q\n@@ -1 +1 @@\n-a\n+b\n", "q", "", "modified"},
        {"diff --git a/p b/p\ndeleted file mode 100644\n--- a/p\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n", "p", "",
         "deleted"},
    };
    for (const auto& c : cases) {
        const auto files = split_patch(c.patch);
        ASSERT_EQ(files.size(), 1u) << c.patch;
        EXPECT_EQ(files[0].path, c.path) << c.patch;
        EXPECT_EQ(files[0].old_path, c.old_path) << c.patch;
        EXPECT_EQ(files[0].status, c.status) << c.patch;
    }
    EXPECT_TRUE(split_patch("").empty());
    // Lines that look like part of a patch mean nothing until a "diff --git" header has opened a
    // file.
    EXPECT_TRUE(split_patch("just text\n+++ b/x\n@@ -1 +1 @@\n").empty());
}

TEST(GitlabFiles, RecordsBecomeFilesWithinTheCaps) {
    // The first record has no new path and takes the old one. The fifth has two different paths
    // but is not marked as renamed, so it is "modified" and the old path is dropped, as is the
    // line ahead of its "@@". The last has no path at all and gives no file, which leaves six of
    // seven.
    const Json page = J(R"([
        {"new_path": "", "old_path": "was.txt", "diff": "@@ -1 +0,0 @@\n-a\n", "deleted_file": true},
        {"new_path": "new.txt", "old_path": "new.txt", "diff": "", "new_file": true},
        {"new_path": "big.bin", "old_path": "big.bin", "diff": "", "too_large": true},
        {"new_path": "b.txt", "old_path": "a.txt", "diff": "@@ -1 +1 @@\r\n-x\r\n+y\r\n", "renamed_file": true,
         "generated_file": true},
        {"new_path": "m.txt", "old_path": "m0.txt", "diff": "header\n@@ -1 +1 @@\n-x\n+y\n", "renamed_file": false},
        {"new_path": "same.txt", "old_path": "same.txt", "diff": ""},
        {"diff": "@@ -1 +1 @@\n-x\n+y\n"}
    ])");
    // An object in place of a page and an empty page add nothing and do not stop the pages after
    // them from being read.
    const auto files = gitlab_files({Json::object(), Json::array(), page});
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(to_json(files[0]), J(R"({"path": "was.txt", "status": "deleted", "added": 0, "deleted": 1,
                                       "diff": "@@ -1 +0,0 @@\n-a\n"})"));
    // An empty text is complete for a new file, which may simply be empty. For same.txt, with no
    // mark to explain it, an empty text means the change is not shown.
    EXPECT_EQ(to_json(files[1]), J(R"({"path": "new.txt", "status": "added", "added": 0, "deleted": 0, "diff": ""})"));
    EXPECT_TRUE(files[2].not_shown);
    EXPECT_EQ(to_json(files[3]), J(R"({"path": "b.txt", "old_path": "a.txt", "status": "renamed", "added": 1,
                                       "deleted": 1, "diff": "@@ -1 +1 @@\n-x\n+y\n", "generated": true})"));
    EXPECT_EQ(files[4].status, "modified");
    EXPECT_EQ(files[4].old_path, "");
    EXPECT_EQ(files[4].diff, "@@ -1 +1 @@\n-x\n+y\n");
    EXPECT_TRUE(files[5].not_shown);

    // Records after the 300th are dropped; a 3001-line text is cut.
    Json many = Json::array();
    // With the long record ahead of them there are 306 records for 300 places: "long" and f0 to
    // f298.
    for (int i = 0; i < 305; ++i) many.push_back({{"new_path", "f" + std::to_string(i)}, {"diff", "@@ -0,0 +1 @@\n+x\n"}});
    // The "@@" line and 3000 added lines make 3001, one over the limit. The cut takes the last
    // line from the text but not from the count.
    std::string lines = "@@ -0,0 +1,3000 @@\n";
    for (int i = 0; i < 3000; ++i) lines += "+x\n";
    const auto capped = gitlab_files({Json::array({{{"new_path", "long"}, {"diff", lines}}}), many});
    ASSERT_EQ(capped.size(), 300u);
    EXPECT_TRUE(capped[0].truncated);
    EXPECT_EQ(capped[0].added, 3000u);
    EXPECT_EQ(capped.back().path, "f298");
}

// ---------------------------------------------------------------- verdicts

const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

// The shape gh gives, with "login" and "createdAt". Cases in GitLab's shape, with "username" and
// "created_at", are written out where they are used.
Json comment(std::string_view body, std::string_view login, std::string_view at = "t") {
    return Json{{"body", body}, {"author", {{"login", login}}}, {"createdAt", at}};
}

TEST(VerdictOf, CountsOnlyTheSignedInUsersVerdictForThisHead) {
    // The capital letter is deliberate work for the test: the author's comments come from "alice",
    // and they still have to be recognised as the author's own.
    pipelines::Mr plain;
    plain.author = "Alice";
    pipelines::Mr agent_made = plain;
    // On a request made by an agent the author's own verdict counts. The mark changes nothing for
    // other accounts.
    agent_made.agent = true;
    const std::string accept = "Review verdict: ACCEPT (head " + kHead + ")";
    const std::string changes = "Review verdict: REQUEST CHANGES (head " + kHead + ")";
    struct Case {
        std::string name;
        Json comments;
        const pipelines::Mr* request;
        std::optional<std::string> me;
        std::optional<std::string> word;
        std::string by;
    };
    // Comments stand newest first here, the reverse of gh's order in the forge tests. A verdict
    // needs the signed-in user, the right word after "verdict" and at least seven lower-case
    // digits of this head: "0123456" passes, "012345" is too short. A newer verdict for another
    // head is passed over and does not cancel an older one for this head.
    const Case cases[] = {
        {"app's own text from the signed-in user", Json::array({comment(accept, "rev")}), &plain, "REV", "accept",
         "rev"},
        {"forged accept from another account is ignored", Json::array({comment(accept, "mallory")}), &plain, "rev",
         std::nullopt, ""},
        {"forged newer accept does not hide the user's changes",
         Json::array({comment(accept, "mallory"), comment(changes, "rev")}), &plain, "rev", "changes", "rev"},
        {"signed-in user unknown: nothing counts", Json::array({comment(accept, "rev")}), &plain, std::nullopt,
         std::nullopt, ""},
        {"author's own on a plain request", Json::array({comment(accept, "alice")}), &plain, "alice", std::nullopt,
         ""},
        {"author's own on an agent-made request", Json::array({comment(accept, "alice")}), &agent_made, "alice",
         "accept", "alice"},
        {"agent mark lifts no one else's", Json::array({comment(accept, "bob")}), &agent_made, "alice",
         std::nullopt, ""},
        {"GitLab author from username", Json::array({{{"body", accept}, {"author", {{"username", "rev"}}}}}), &plain,
         "rev", "accept", "rev"},
        {"comment without author", Json::array({{{"body", accept}}}), &plain, "rev", std::nullopt, ""},
        {"no commit named", Json::array({comment("verdict: accept", "rev")}), &plain, "rev", std::nullopt, ""},
        {"seven lower-case characters", Json::array({comment("verdict: accept 0123456", "rev")}), &plain, "rev",
         "accept", "rev"},
        {"seven upper-case characters", Json::array({comment("verdict: accept 0123456789ABCDEF", "rev")}), &plain,
         "rev", std::nullopt, ""},
        {"six characters", Json::array({comment("verdict: accept 012345", "rev")}), &plain, "rev", std::nullopt, ""},
        {"bold word and a later request changes",
         Json::array({comment("the verdict is long. **Verdict:** **request changes** 0123456789", "rev")}), &plain,
         "rev", "changes", "rev"},
        {"hyphen before the word", Json::array({comment("verdict - accept 0123456789", "rev")}), &plain, "rev",
         std::nullopt, ""},
        {"reject is changes", Json::array({comment("VERDICT reject 0123456789", "rev")}), &plain, "rev", "changes",
         "rev"},
        {"newest names an older head, older accepts this one",
         Json::array({comment("verdict: request changes deadbeefdeadbeef", "rev"), comment(accept, "rev")}), &plain,
         "rev", "accept", "rev"},
        {"not an array", Json::object(), &plain, "rev", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto found = verdict_of(c.comments, kHead, *c.request, c.me);
        // Asserted because both values are read below: past this line they are either both there
        // or both missing.
        ASSERT_EQ(found.has_value(), c.word.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->word, *c.word) << c.name;
        EXPECT_EQ(found->author, c.by) << c.name;
    }
    // Time from "created_at", else "createdAt".
    const Json gl = Json::array({{{"body", accept}, {"author", {{"username", "rev"}}}, {"created_at", "T1"}}});
    EXPECT_EQ(verdict_of(gl, kHead, plain, "rev")->at, "T1");
    EXPECT_EQ(verdict_of(Json::array({comment(accept, "rev", "T2")}), kHead, plain, "rev")->at, "T2");
}

// ---------------------------------------------------------------- readiness

pipelines::Mr ready() {
    // Passes the check as it stands: an accepted label, no conflicts and a successful pipeline on
    // the same head. `conflicts` is optional, and false is not the same as unset, which means the
    // forge has not said yet.
    pipelines::Mr m;
    m.number = 5;
    m.ref = "#5";
    m.labels = {"accepted"};
    m.conflicts = false;
    m.sha = kHead;
    m.pipeline = pipelines::Pipeline{"1", "success", kHead, {}, {}};
    return m;
}

TEST(MergeReady, ReasonsComeInTheirOrder) {
    struct Case {
        std::string name;
        std::function<void(pipelines::Mr&)> change;
        std::optional<std::string> word;
        std::optional<std::string> reason;
    };
    // Where two reasons apply the table fixes which is given: requested changes before the
    // accepted label, draft before conflicts, squash before unknown mergeability. Labels and the
    // pipeline status match exactly, so "Accepted" and "Success" do not count. The pipeline's
    // commit must be the full head; seven digits, enough in a verdict, are not enough here.
    const Case cases[] = {
        {"ready", [](pipelines::Mr&) {}, std::nullopt, std::nullopt},
        {"label and newer changes", [](pipelines::Mr&) {}, "changes", "changes were requested on this head"},
        {"no acceptance", [](pipelines::Mr& m) { m.labels = {"Accepted", "accepted-later"}; }, std::nullopt,
         "not accepted yet"},
        {"forge review approved", [](pipelines::Mr& m) { m.labels.clear(), m.review = "approved"; }, std::nullopt,
         std::nullopt},
        {"verdict accept", [](pipelines::Mr& m) { m.labels.clear(); }, "accept", std::nullopt},
        {"draft with conflicts", [](pipelines::Mr& m) { m.draft = true, m.conflicts = true; }, std::nullopt, "a draft"},
        {"squash, mergeability unknown", [](pipelines::Mr& m) { m.squash = true, m.conflicts.reset(); }, std::nullopt,
         "squash is on, merge by hand"},
        {"mergeability unknown", [](pipelines::Mr& m) { m.conflicts.reset(); }, std::nullopt,
         "mergeability not known yet"},
        {"conflicts", [](pipelines::Mr& m) { m.conflicts = true; }, std::nullopt, "has conflicts"},
        {"no pipeline", [](pipelines::Mr& m) { m.pipeline.reset(); }, std::nullopt, "no pipeline"},
        {"short pipeline sha", [](pipelines::Mr& m) { m.pipeline->sha = kHead.substr(0, 7); }, std::nullopt,
         "the pipeline ran on another commit"},
        {"other commit", [](pipelines::Mr& m) { m.pipeline->sha = std::string(40, 'f'); }, std::nullopt,
         "the pipeline ran on another commit"},
        {"status case", [](pipelines::Mr& m) { m.pipeline->status = "Success"; }, std::nullopt,
         "the pipeline is not green"},
    };
    for (const auto& c : cases) {
        pipelines::Mr m = ready();
        c.change(m);
        // A view into the case's own string, which lives in the table for longer than the call.
        const auto word = c.word ? std::optional<std::string_view>(*c.word) : std::nullopt;
        EXPECT_EQ(merge_ready(m, word), c.reason) << c.name;
    }
}

TEST(BranchOk, OnlyPlainNamesAreLookedUp) {
    // Letters, digits and / + _ . - are allowed, up to 250 characters. A leading dot is fine; a
    // leading dash is not, as a client could read it as an option.
    const std::pair<std::string, bool> cases[] = {
        {"main", true},        {"feat/a+b_c.d-e", true}, {".hidden", true},     {std::string(250, 'a'), true},
        {std::string(251, 'a'), false}, {"", false},      {"-x", false},         {"a..b", false},
        {"a b", false},        {"caf\xc3\xa9", false},    {"a~1", false},        {"a;rm", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(branch_ok(name), ok) << name;
}

TEST(UnderBlock, SentencesForOpenAndUnknownOnly) {
    pipelines::Mr first = ready(), second = ready();
    first.ref = "!3", first.branch = "feat/base";
    second.ref = "!4";
    // Only the first request is named, the one directly underneath, together with the branch the
    // merge would really go into.
    EXPECT_EQ(under_block("!9", Under{Under::State::Open, {first, second}, {}, {}, false}),
              "merge !3 first: !9 is stacked on it and would merge into feat/base");
    EXPECT_EQ(under_block("!9", Under{Under::State::Unknown, {}, {}, "why", true}),
              "can't tell whether a pull request under it is still open (why)");
    // A request is listed in each of these, so it is the state and not an empty list that keeps
    // the sentence away.
    for (const auto state : {Under::State::Base, Under::State::Loop, Under::State::None})
        EXPECT_EQ(under_block("!9", Under{state, {first}, {}, {}, false}), std::nullopt);
    // An unknown default branch is written as null and not left out, while "lasting" below appears
    // only when it is true.
    EXPECT_EQ(to_json(Under{Under::State::None, {}, std::nullopt, {}, false}), J(R"({"state": "none", "default": null})"));
    EXPECT_EQ(to_json(Under{Under::State::Unknown, {}, {}, "r", false}), J(R"({"state": "unknown", "reason": "r"})"));
    EXPECT_EQ(to_json(Under{Under::State::Unknown, {}, {}, "r", true}),
              J(R"({"state": "unknown", "reason": "r", "lasting": true})"));
}

// ---------------------------------------------------------------- posting

TEST(VerdictText, ReasonsAreCleanedAndCut) {
    const std::string first = "Review verdict: ACCEPT (head " + kHead + ")";
    // A reason of nothing but blanks is the same as none: the text ends after its first line.
    EXPECT_EQ(verdict_text(true, kHead, " \n\t \r\n "), first);
    EXPECT_EQ(verdict_text(false, kHead, "first line\n    second line\n\n\n"),
              "Review verdict: REQUEST CHANGES (head " + kHead + ")\n\nReason: first line second line");
    // The literal is split because b and c are hex digits and would be taken into the escapes
    // before them. NEL is two bytes long and becomes a single space.
    EXPECT_EQ(clean_reason("a\x7f" "b\xc2\x85" "c"), "a b c");  // DEL and NEL are control characters
    // 999 letters, a space, then a two-byte letter at 1,001: cut at 1,000 and the space dropped.
    const std::string long_reason = std::string(999, 'x') + " \xc3\xa9\xc3\xa9";
    // clean_reason cuts but leaves the space at the end; verdict_text drops it when it builds the
    // message.
    EXPECT_EQ(clean_reason(long_reason), std::string(999, 'x') + " ");
    EXPECT_EQ(verdict_text(true, kHead, long_reason), first + "\n\nReason: " + std::string(999, 'x'));
    // A multi-byte character is never split.
    const std::string wide = std::string(998, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";
    EXPECT_EQ(clean_reason(wide), std::string(998, 'x') + "\xc3\xa9\xc3\xa9");
    // Upper case, one digit short, one too many, and a letter outside the hex digits.
    for (const std::string& sha : {std::string(40, 'A'), kHead.substr(0, 39), kHead + "0", std::string(40, 'g')})
        EXPECT_FALSE(head_ok(sha)) << sha;
    EXPECT_TRUE(head_ok(kHead));
}

TEST(ShotNames, OnlySelfCheckShotsAreFetched) {
    const std::string secret(32, 'a');
    // The name before ".png" may have up to 120 characters and must not be empty, begin with a dot
    // or hold a slash or blank; two dots inside it are harmless without a slash. The ending is
    // lower case only. The secret has exactly 32 characters, and upper case is refused.
    const std::pair<std::pair<std::string, std::string>, bool> cases[] = {
        {{secret, "shot.png"}, true},
        {{secret, "a..b.png"}, true},
        {{secret, std::string(120, 'a') + ".png"}, true},
        {{secret, std::string(121, 'a') + ".png"}, false},
        {{secret, "shot.PNG"}, false},
        {{secret, "dir/shot.png"}, false},
        {{secret, ".shot.png"}, false},
        {{secret, ".png"}, false},
        {{secret, "sh ot.png"}, false},
        {{std::string(31, 'a'), "shot.png"}, false},
        {{std::string(32, 'A'), "shot.png"}, false},
    };
    for (const auto& [names, ok] : cases) EXPECT_EQ(shot_name_ok(names.first, names.second), ok) << names.second;
}

}  // namespace pure_test
}  // namespace corvex::pr_review
