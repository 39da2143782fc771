// The review against the shared fake clients gh, glab and tea: reading a
// request on each forge, the detail answer, the signed-in-user cache, the
// verdict text as each client received it, self-check shots, the stacking
// check and the merge; then one detail and one merge on a host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "command/registry.hpp"
#include "forges/pr_review.hpp"
#include "git/git_fixture.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::pr_review {
namespace forge_test {

namespace t = corvex::test;

// Stands for this machine in the direct calls to detail, read, verdict, upload, under and merge.
// Calls made through invoke carry the place in the payload's "host" instead.
const hostfs::At kHere = *hostfs::At::of(std::nullopt);
// Forty lower-case hex digits, the one form the review takes as a head commit. The golden answer
// and the GitLab request spell the same digits out in their literals, so a change here has to be
// made there as well.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

// A malformed literal throws from the parser, so a typing mistake in a test's JSON ends that test
// at once instead of comparing against something empty.
Json J(std::string_view text) { return Json::parse(text); }

// The log holds one JSON object per line. When the file does not exist the stream fails at the
// first read and the list is empty, which is how a test sees that no client ran after clear_log.
std::vector<Json> calls(const fs::path& folder) {
    std::vector<Json> out;
    std::ifstream in(folder / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}

// The calls whose arguments begin with `words`.
std::size_t count(const std::vector<Json>& log, const std::vector<std::string>& words) {
    // Words are compared with whole arguments from the front, so {"api"} counts every api call
    // while {"api", "--hostname", "github.com", "user"} counts just the lookup of the signed-in
    // user. The length is compared first, so a call shorter than `words` is no match and is never
    // indexed past its end.
    std::size_t n = 0;
    for (const Json& c : log) {
        const auto& argv = c["argv"];
        bool match = argv.size() >= words.size();
        for (std::size_t i = 0; match && i < words.size(); ++i) match = argv[i] == words[i];
        n += match;
    }
    return n;
}

// Runs the review against fake clients that share one state folder: scenario.json holds the
// answers by the words of the command, and calls.jsonl collects the arguments of each call. A test
// writes a scenario, makes a project folder whose origin selects the forge, calls the review and
// then reads the log. A key may be just the beginning of a command: "pr merge" answers the full
// merge call with all its options.
class ReviewForgeTest : public t::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        // The signed-in user and the default branch are remembered beyond a single call. Without
        // this, a value learned by an earlier test in the same process would answer here, and the
        // counts of logged calls would be off.
        testing::forget_caches();
        for (const char* client : {"gh", "glab", "tea"}) install_fake(client);
        fs::create_directories(state());
        m_env.push_back(std::make_unique<t::ScopedEnv>("CORVEX_FAKE_GH", state().string()));
        m_env.push_back(std::make_unique<t::ScopedEnv>("CORVEX_FAKE_GLAB", state().string()));
        m_env.push_back(std::make_unique<t::ScopedEnv>("CORVEX_FAKE_TEA", state().string()));
        // Ties codeberg.org to the login named "cb". The verdict test relies on it when it expects
        // "--login cb" among the arguments of tea.
        t::write_file(config_home() / "tea/config.yml", "logins:\n  - name: cb\n    url: https://codeberg.org\n");
    }
    void TearDown() override {
        testing::forget_caches();
        // The variables go before the base class tears down, the reverse of the order in SetUp.
        m_env.clear();
        GitTest::TearDown();
    }
    fs::path state() const { return root() / "fake-state"; }
    // Replaces the whole file, so answers from an earlier scenario are gone unless they are
    // written again. The log and the review's caches stay as they are; a test that needs them
    // empty clears them itself.
    void scenario(const Json& s) const { t::write_file(state() / "scenario.json", s.dump()); }
    // One more answer in the scenario already written.
    void add_answer(const std::string& words, const Json& answer) const {
        // Reads the file, sets one key and writes everything back, so adding the same words twice
        // keeps the later answer.
        Json s = Json::parse(t::read_file(state() / "scenario.json"));
        s[words] = answer;
        scenario(s);
    }
    // A project folder whose origin is `url`.
    fs::path project(const std::string& url) const {
        // The counter gives each call a new folder (p1, p2 and so on), so one test can hold
        // several projects, even with the same origin. It is mutable because this method is const.
        // The address goes into the shell command between single quotes and must not contain one.
        const fs::path dir = root() / ("p" + std::to_string(++m_projects));
        fs::create_directories(dir);
        t::sh("git init -q . && git remote add origin '" + url + "'", dir);
        return dir;
    }
    std::vector<Json> log() const { return calls(state()); }
    // Removing a file that is not there is no error, so this may be called before any client has
    // run.
    void clear_log() const { fs::remove(state() / "calls.jsonl"); }

private:
    std::vector<std::unique_ptr<t::ScopedEnv>> m_env;
    mutable int m_projects = 0;
};

// A GitHub pull request as "gh pr view --json" answers it.
Json gh_pull(std::uint64_t number, const std::string& branch, const std::string& target, bool fork = false) {
    // Holds just the fields a listing needs, with alice as the author and kHead as the head
    // whatever the number. Tests that read the request in full add "mergeable",
    // "statusCheckRollup" and "comments" themselves. `fork` marks a request from another
    // repository, which the stacking check does not count.
    return Json{{"number", number},        {"title", "T" + std::to_string(number)},
                {"headRefName", branch},   {"headRefOid", kHead},
                {"baseRefName", target},   {"isCrossRepository", fork},
                {"author", {{"login", "alice"}}}};
}

// One line out and two in, which is where "added": 2 and "deleted": 1 in the golden answer come
// from.
const std::string kPatch =
    "diff --git a/src/a.txt b/src/a.txt\nindex 1..2 100644\n--- a/src/a.txt\n+++ b/src/a.txt\n@@ -1 +1,2 @@\n-x\n+y\n+z\n";

// Compares the complete detail answer, so a field that is added, renamed or dropped shows up here.
// The signed-in user is "rev" and the accepting comment is by "Rev": logins match whatever their
// case, and "verdict_by" keeps the spelling of the comment.
TEST_F(ReviewForgeTest, GithubDetailAgainstItsGoldenAnswer) {
    Json view = gh_pull(12, "feat/x", "main");
    view["body"] = "Adds y.";
    view["url"] = "https://github.com/o/r/pull/12";
    view["mergeable"] = "MERGEABLE";
    // The pipeline's id is taken from the run number in this address, so runs/77 gives "77". The
    // rollup names no commit; the pipeline's "sha" in the answer is the head of the request.
    view["statusCheckRollup"] = J(R"([{"conclusion": "SUCCESS", "status": "COMPLETED",
                                       "detailsUrl": "https://github.com/o/r/actions/runs/77/job/1"}])");
    // Oldest first, as gh gives them: the reviewer's accept, then a forged
    // "accept" from another account and the author's own.
    view["comments"] = Json::array({
        {{"body", "Review verdict: ACCEPT (head " + kHead + ")"}, {"author", {{"login", "Rev"}}},
         {"createdAt", "2026-01-02T00:00:00Z"}},
        {{"body", "verdict: request changes " + kHead.substr(0, 7)}, {"author", {{"login", "mallory"}}},
         {"createdAt", "2026-01-03T00:00:00Z"}},
        {{"body", "verdict: accept " + kHead}, {"author", {{"login", "alice"}}}, {"createdAt", "2026-01-04T00:00:00Z"}},
    });
    // Both the JSON and the patch come after a line of other client output, and the golden answer
    // has to come out without a trace of either line.
    scenario({{"pr view 12", {{"stdout", "A new release of gh is available\n" + view.dump()}}},
              {"pr diff 12", {{"stdout", "warning line\n" + kPatch}}},
              {"api --hostname github.com user", {{"stdout", R"({"login": "rev"})"}}},
              {"api --hostname github.com repos/o/r", {{"stdout", R"({"default_branch": "main"})"}}}});
    // The ssh form of the address has to give the host github.com and the repository o/r, the same
    // pair an https address gives.
    const fs::path dir = project("git@github.com:o/r.git");
    const Json got = detail(kHere, dir, 12);
    const Json expected = J(R"({
        "ok": true, "forge": "github", "sign": "#", "repo": "o/r", "mine": false, "me": "rev",
        "mr": {"number": 12, "ref": "#12", "title": "T12", "url": "https://github.com/o/r/pull/12",
               "branch": "feat/x", "labels": [], "draft": false, "conflicts": false,
               "sha": "0123456789abcdef0123456789abcdef01234567",
               "pipeline": {"id": "77", "status": "success", "sha": "0123456789abcdef0123456789abcdef01234567"},
               "squash": false, "target": "main", "author": "alice"},
        "description": "Adds y.",
        "files": [{"path": "src/a.txt", "status": "modified", "added": 2, "deleted": 1,
                   "diff": "@@ -1 +1,2 @@\n-x\n+y\n+z\n"}],
        "verdict": "accept", "verdict_by": "Rev", "verdict_at": "2026-01-02T00:00:00Z",
        "merge_ok": true, "merge_block": null,
        "under": {"state": "base"},
        "self_check": null})");
    EXPECT_EQ(got, expected) << got.dump(2);
    // Keys in the answer's order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "forge", "sign", "repo", "mine", "me", "mr", "description",
                                              "files", "verdict", "verdict_by", "verdict_at", "merge_ok",
                                              "merge_block", "under", "self_check"}));
    // Without the signed-in user nothing a comment says counts.
    testing::forget_caches();
    scenario({{"pr view 12", {{"stdout", view.dump()}}},
              {"pr diff 12", {{"stdout", kPatch}}},
              {"api --hostname github.com user", {{"stderr", "HTTP 401"}, {"exit", 1}}},
              {"api --hostname github.com repos/o/r", {{"stdout", R"({"default_branch": "main"})"}}}});
    // The request still carries Rev's accept for this head. With nobody known to be signed in it
    // is not counted, and as no label or forge review stands in for it, the merge is blocked.
    const Json anon = detail(kHere, dir, 12);
    EXPECT_EQ(anon["me"], nullptr);
    EXPECT_EQ(anon["verdict"], nullptr);
    EXPECT_EQ(anon["merge_block"], "not accepted yet");
}

// Diffs are read in pages of 100 and notes in a single newest-first page, from which the
// self-check note is picked.
TEST_F(ReviewForgeTest, GitlabPagesNotesAndTheSelfCheckNote) {
    // The names differ by index alone, so the number of files in the answer shows how many records
    // were read.
    const auto records = [](int n) {
        Json a = Json::array();
        for (int i = 0; i < n; ++i)
            a.push_back({{"new_path", "f" + std::to_string(i)}, {"old_path", "f" + std::to_string(i)},
                         {"diff", "@@ -1 +1 @@\n-a\n+b\n"}});
        return a;
    };
    // The project's path is one segment of the address, so g/p is written g%2Fp. The page number
    // comes last, which lets the loop below add it to this prefix.
    const std::string diffs = "api --hostname gitlab.com projects/g%2Fp/merge_requests/3/diffs?per_page=100&page=";
    const std::string notes = "api --hostname gitlab.com projects/g%2Fp/merge_requests/3/notes?per_page=100&sort=desc&order_by=created_at";
    const Json view = J(R"({"iid": 3, "sha": "0123456789abcdef0123456789abcdef01234567", "description": "D",
                            "target_branch": "main", "source_branch": "s", "author": {"username": "alice"}})");
    const std::string heading = "### Self-check in a browser\n";
    // Note 9 is the newest, but its heading is written in lower case and does not count. Note 8 is
    // the next with the exact heading, and its author REV is the signed-in "rev" in another case.
    // Note 7 would do as well but is older.
    const Json note_list = Json::array({
        {{"id", 9}, {"body", "### self-check in a browser\nwrong case"}, {"author", {{"username", "rev"}}}},
        {{"id", 8}, {"body", heading + "newest"}, {"author", {{"username", "REV"}}}},
        {{"id", 7}, {"body", heading + "older"}, {"author", {{"username", "rev"}}}},
    });
    struct Case {
        std::vector<Json> pages;
        std::size_t asked, files;
    };
    // A full page of 100 leads to the next one and a shorter page ends the reading. Three full
    // pages give 300 files and no fourth request; 99 records end it after one. A page that is an
    // object instead of an array also ends it, with no files but still an "ok" answer.
    const Case cases[] = {
        {{records(100), records(100), records(100)}, 3, 300},
        {{records(99)}, 1, 99},
        {{Json::object()}, 1, 0},
    };
    const fs::path dir = project("https://gitlab.com/g/p.git");
    for (const auto& c : cases) {
        Json s = {{"mr view 3", {{"stdout", view.dump()}}},
                  {notes, {{"stdout", note_list.dump()}}},
                  {"api --hostname gitlab.com user", {{"stdout", R"({"username": "rev"})"}}},
                  {"api --hostname gitlab.com projects/g%2Fp", {{"stdout", R"({"default_branch": "main"})"}}}};
        // Pages are numbered from 1, so the first element of the vector answers page=1.
        for (std::size_t p = 0; p < c.pages.size(); ++p) s[diffs + std::to_string(p + 1)] = {{"stdout", c.pages[p].dump()}};
        scenario(s);
        clear_log();
        // Each round has to ask for the user and the default branch again, because the count below
        // takes off a fixed number of calls.
        testing::forget_caches();
        const Json got = detail(kHere, dir, 3);
        ASSERT_EQ(got["ok"], true) << got.dump();
        // The three calls taken off are the notes, the user and the project's default branch. With
        // three full pages the log holds six api calls, and 6 - 3 = 3.
        EXPECT_EQ(count(log(), {"api", "--hostname", "gitlab.com"}) - 3, c.asked) << c.asked;
        EXPECT_EQ(got["files"].size(), c.files);
        EXPECT_EQ(got["sign"], "!");
        EXPECT_EQ(got["self_check"], (Json{{"body", heading + "newest"}, {"note", 8}, {"by", "REV"}}));
    }
    // Without the diff: no diff pages, no files; notes that are not an array pass unchanged.
    scenario({{"mr view 3", {{"stdout", view.dump()}}}, {notes, {{"stdout", R"({"odd": 1})"}}}});
    clear_log();
    // Reading alone looks up neither the signed-in user nor the default branch; detail adds those.
    // With the diff switched off, the notes are the one api call left.
    const auto r = read(kHere, dir, 3, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->files.empty());
    EXPECT_EQ(r->notes, J(R"({"odd": 1})"));
    EXPECT_EQ(r->description, "D");
    EXPECT_EQ(count(log(), {"api"}), 1u);
}

// Comments are read 50 to a page and at most the last two pages are fetched. The status of the
// head is asked for only when the head is a full commit id.
TEST_F(ReviewForgeTest, GiteaCommentPagesAndHeadStatus) {
    const fs::path dir = project("https://codeberg.org/o/r.git");
    const auto pull = [](std::uint64_t comments, const std::string& sha) {
        return Json{{"number", 5}, {"comments", comments}, {"body", "B"}, {"head", {{"sha", sha}, {"ref", "s"}}},
                    {"base", {{"ref", "main"}}}};
    };
    struct Case {
        std::uint64_t comments;
        std::string sha;
        std::vector<std::string> pages;
        bool status;
    };
    // The count of comments in the request decides the pages. None still asks for page 1, 50 fit
    // on it and 51 need a second. With 120 the last page is 120 / 50 rounded up, 3, so pages 2 and
    // 3 are read and page 1 is left out. A head of 39 digits, or one with a "g" in it, gets no
    // status call.
    const Case cases[] = {
        {0, kHead, {"1"}, true},
        {50, std::string(40, 'A'), {"1"}, true},  // upper case is lowered
        {51, kHead, {"1", "2"}, true},
        {120, kHead.substr(0, 39), {"2", "3"}, false},
        {1, kHead.substr(0, 39) + "g", {"1"}, false},
    };
    for (const auto& c : cases) {
        // The status call is answered with HTTP 500 and the read still has to succeed: a status
        // that can't be had does not cost the reader the request.
        scenario({{"api -i repos/o/r/pulls/5", {{"http", 200}, {"stdout", pull(c.comments, c.sha).dump()}}},
                  {"api -i repos/o/r/pulls/5.diff", {{"http", 200}, {"stdout", kPatch}}},
                  {"api -i repos/o/r/commits/" + text::lower_ascii(c.sha) + "/status", {{"http", 500}, {"stdout", "{}"}}}});
        // All three pages have an answer in every case, so it is the log that shows which were
        // asked for. Each page holds one comment, which makes the number of notes equal to the
        // number of pages read.
        for (const char* page : {"1", "2", "3"})
            add_answer("api -i repos/o/r/issues/5/comments?limit=50&page=" + std::string(page),
                       {{"http", 200}, {"stdout", R"([{"id": 1, "body": "b", "user": {"login": "u"}, "created_at": "c"}])"}});
        clear_log();
        const auto r = read(kHere, dir, 5, true);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->files.size(), 1u);
        EXPECT_EQ(r->description, "B");
        std::vector<std::string> pages, statuses;
        for (const Json& call : log()) {
            // tea gets the path as its last argument, so both the comment pages and the status
            // calls can be told apart by it.
            const std::string path = call["argv"].back();
            if (path.find("/comments?limit=50&page=") != std::string::npos) pages.push_back(path.substr(path.rfind('=') + 1));
            if (path.find("/commits/") != std::string::npos) statuses.push_back(path);
        }
        EXPECT_EQ(pages, c.pages) << c.comments;
        EXPECT_EQ(statuses.size(), c.status ? 1u : 0u) << c.sha;
        if (c.status) {
            EXPECT_EQ(statuses[0], "repos/o/r/commits/" + text::lower_ascii(c.sha) + "/status");
        }
        EXPECT_EQ(r->notes.size(), c.pages.size());
    }
}

// One review command through its registered function, as the dispatcher runs it.
Result<Json> invoke(const std::string& name, Json payload) {
    // Two kinds of failure come back differently: a payload the command rejects gives a Result
    // without a value, while a review that could not be done gives a value with "ok": false and a
    // reason. The registry is new for each call, but the review's caches live outside it and carry
    // over from one invoke to the next.
    command::Registry registry;
    register_commands(registry);
    command::Call call(name, std::move(payload), nullptr, nullptr);
    return (*registry.find(name))(call);
}

TEST_F(ReviewForgeTest, SignedInUserIsKeptOnceLearnedAndAskedAgainAfterAFailure) {
    // Two repositories on one forge host, given once as ssh and once as https address. The
    // signed-in user belongs to the host, so what is learned through `a` has to answer for `b`.
    const fs::path a = project("git@github.com:o/r.git"), b = project("https://github.com/o/other.git");
    scenario({{"api --hostname github.com user", {{"stderr", "gh: not logged in"}, {"exit", 4}}}});
    // " local " with blanks around it, null, an empty string and no "host" at all each mean this
    // machine; the calls in this test go through all four.
    EXPECT_EQ(*invoke("pr_review_me", {{"cwd", a.string()}, {"host", " local "}}),
              J(R"({"ok": false, "reason": "gh: not logged in"})"));
    // An empty login is a failure even though the client ended well, and like the failure before
    // it, it is not kept: the next call asks again.
    scenario({{"api --hostname github.com user", {{"stdout", R"({"login": ""})"}}}});
    EXPECT_EQ(*invoke("pr_review_me", {{"cwd", a.string()}}),
              J(R"({"ok": false, "reason": "the forge did not say who is signed in"})"));
    scenario({{"api --hostname github.com user", {{"stdout", "{\"login\": \"rev\"}"}}}});
    EXPECT_EQ(*invoke("pr_review_me", {{"cwd", a.string()}, {"host", nullptr}}), J(R"({"ok": true, "me": "rev"})"));
    // One lookup for each of the three scenarios, two failed and one answered.
    EXPECT_EQ(count(log(), {"api"}), 3u);
    // Answered from the cache, also for another folder with the same forge host.
    EXPECT_EQ(*invoke("pr_review_me", {{"cwd", b.string()}, {"host", ""}}), J(R"({"ok": true, "me": "rev"})"));
    EXPECT_EQ(count(log(), {"api"}), 3u);
    // A bad host is answered at once; a missing argument rejects the call.
    EXPECT_EQ(*invoke("pr_review_me", {{"cwd", a.string()}, {"host", "-bad"}}),
              J(R"({"ok": false, "reason": "invalid host"})"));
    EXPECT_FALSE(invoke("pr_review_detail", {{"cwd", a.string()}}));
    // A folder without an origin.
    const fs::path bare = root() / "bare";
    fs::create_directories(bare);
    t::sh("git init -q .", bare);
    EXPECT_EQ(*invoke("pr_review_detail", {{"cwd", bare.string()}, {"number", 1}}),
              J(R"({"ok": false, "reason": "the folder has no origin remote"})"));
}

TEST_F(ReviewForgeTest, VerdictTextReachesEachClientByteForByte) {
    // Holds what could go wrong on the way to a client: both kinds of quotes, a line break with
    // indent, a tab, multi-byte letters and trailing newlines.
    const std::string reason = "Don't \"merge\" yet:\n  caf\xc3\xa9 \xe2\x9c\x93\tneeds tests\n\n";
    // The line break with its indent and the tab each become one space and the trailing newlines
    // go. The quotes and the multi-byte letters have to arrive unchanged.
    const std::string text = "Review verdict: REQUEST CHANGES (head " + kHead +
                             ")\n\nReason: Don't \"merge\" yet: caf\xc3\xa9 \xe2\x9c\x93 needs tests";
    struct Case {
        std::string url;
        std::vector<std::string> argv;  // without the text
    };
    const Case cases[] = {
        {"git@github.com:o/r.git", {"pr", "comment", "4", "-R", "o/r", "--body"}},
        {"https://gitlab.com/g/p.git", {"mr", "note", "4", "-R", "g/p", "-m"}},
        {"https://codeberg.org/o/r.git", {"api", "--login", "cb", "-i", "-X", "POST", "-d"}},
    };
    // This answers the tea call, although its arguments also hold "--login cb" after "api". gh and
    // glab have no answer of their own here, and their posts still count as done.
    scenario({{"api -i -X POST", {{"http", 201}, {"stdout", "{}"}}}});
    for (const auto& c : cases) {
        clear_log();
        const Json got = *invoke("pr_review_verdict", {{"cwd", project(c.url).string()}, {"number", 4}, {"sha", kHead},
                                                        {"accept", false}, {"reason", reason}});
        EXPECT_EQ(got, J(R"({"ok": true})")) << c.url;
        const auto calls_seen = log();
        // Posting is a single call. The request is not read first, so the verdict names the head
        // the caller passed in.
        ASSERT_EQ(calls_seen.size(), 1u) << c.url;
        const auto& argv = calls_seen[0]["argv"];
        for (std::size_t i = 0; i < c.argv.size(); ++i) EXPECT_EQ(argv[i], c.argv[i]) << c.url;
        // The argument right after the listed ones. For gh and glab it is the plain text and the
        // last argument; for tea it is a JSON object with the text as "body", followed by the
        // path.
        const std::string sent = argv[c.argv.size()];
        if (c.url.find("codeberg") == std::string::npos) {
            EXPECT_EQ(sent, text);
            EXPECT_EQ(argv.size(), c.argv.size() + 1);
        } else {
            EXPECT_EQ(Json::parse(sent), (Json{{"body", text}}));
            EXPECT_EQ(argv.back(), "repos/o/r/issues/4/comments");
        }
    }
    // A head that is not 40 lower-case hex digits posts nothing.
    clear_log();
    EXPECT_EQ(*invoke("pr_review_verdict", {{"cwd", project("git@github.com:o/r.git").string()}, {"number", 4},
                                            {"sha", std::string(40, 'A')}, {"accept", true}, {"reason", nullptr}}),
              J(R"({"ok": false, "reason": "not a head commit"})"));
    // A client's failure is its reason.
    scenario({{"pr comment", {{"stderr", "error\nGraphQL: Could not resolve"}, {"exit", 1}}}});
    EXPECT_EQ(verdict(kHere, project("git@github.com:o/r.git"), 4, kHead, true, std::nullopt),
              J(R"({"ok": false, "reason": "GraphQL: Could not resolve"})"));
    // The log was last cleared before the refused head, so this one call belongs to the failing
    // client and the refusal added none.
    EXPECT_EQ(count(log(), {"pr", "comment"}), 1u);
}

// A shot has to begin with the PNG signature and be no larger than kShotMax, the signature
// included.
TEST_F(ReviewForgeTest, SelfCheckShotsUpToEightMebibytes) {
    const std::string secret(32, 'c');
    const fs::path gl = project("https://gitlab.com/g/sub/p.git");
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    const fs::path exact = root() / "exact.png", over = root() / "over.png", other = root() / "other.bin";
    // The signature counts towards the limit, so its length is taken off the padding: this file
    // has exactly kShotMax bytes and the next one has one more. The padding is no image data, so
    // the signature and the size are what decide.
    t::write_file(exact, png + std::string(kShotMax - png.size(), '\0'));
    t::write_file(over, png + std::string(kShotMax - png.size() + 1, '\0'));
    t::write_file(other, "GIF89a....");
    // Each slash in a nested group is encoded, so g/sub/p becomes g%2Fsub%2Fp.
    const std::string key = "api --hostname gitlab.com projects/g%2Fsub%2Fp/uploads/" + secret + "/";
    scenario({{key + "exact.png", {{"stdout_file", exact.string()}}},
              {key + "over.png", {{"stdout_file", over.string()}}},
              {key + "other.png", {{"stdout_file", other.string()}}},
              {key + "small.png", {{"stdout", "x"}}},
              {key + "tiny.png", {{"stdout_file", (root() / "tiny").string()}}}});
    // The scenario holds just the path, so the file can be written after it as long as it exists
    // before the upload. It is the signature alone, the shortest content that passes.
    t::write_file(root() / "tiny", png);
    const Json got = upload(kHere, gl, secret, "exact.png");
    // A failure message is cut to 200 characters because the answer may hold the whole picture as
    // base64.
    ASSERT_EQ(got["ok"], true) << got.dump().substr(0, 200);
    // Base64 turns each started group of three bytes into four characters. The eight bytes of
    // tiny.png, for example, give (8 + 2) / 3 * 4 = 12.
    EXPECT_EQ(got["png"].get<std::string>().size(), (kShotMax + 2) / 3 * 4);
    EXPECT_EQ(*base64::decode(got["png"].get<std::string>()), t::read_file(exact));
    EXPECT_EQ(upload(kHere, gl, secret, "tiny.png")["png"], base64::encode(png));
    for (const char* file : {"over.png", "other.png", "small.png"})
        EXPECT_EQ(upload(kHere, gl, secret, file), J(R"({"ok": false, "reason": "the forge did not answer with a PNG"})"))
            << file;
    clear_log();
    // Refused before anything runs: a bad name, and a GitHub or Gitea project.
    EXPECT_EQ(*invoke("pr_review_upload", {{"cwd", gl.string()}, {"secret", secret}, {"file", "../x.png"}}),
              J(R"({"ok": false, "reason": "not a self-check shot"})"));
    for (const char* url : {"git@github.com:o/r.git", "https://codeberg.org/o/r.git"})
        EXPECT_EQ(upload(kHere, project(url), secret, "exact.png"),
                  J(R"({"ok": false, "reason": "self-check shots are on GitLab only"})"));
    // Covers all three refusals since the log was cleared: a client that was started and then
    // ignored would show here.
    EXPECT_TRUE(log().empty());
}

// A GitHub stack: the request under review and the listings by head branch.
class ReviewStackTest : public ReviewForgeTest {
protected:
    void SetUp() override {
        ReviewForgeTest::SetUp();
        dir = project("git@github.com:o/r.git");
        // The scenario under construction. listing() changes it in memory only; check() writes it
        // out, so listings pile up over a test and a second one for the same branch replaces the
        // first.
        base = {{"api --hostname github.com repos/o/r", {{"stdout", R"({"default_branch": "main"})"}}}};
    }
    void listing(const std::string& branch, const Json& pulls) { base["pr list -R o/r --head " + branch] = {{"stdout", pulls.dump()}}; }
    Under check(const pipelines::Mr& request) {
        // The log is cleared for each check, so the counts after it belong to that check alone.
        // The caches are kept, so the default branch is asked for only by the first check of a
        // test that learns it.
        scenario(base);
        clear_log();
        return under(kHere, dir, {"github.com", "o/r", pipelines::ForgeKind::GitHub}, request);
    }
    std::size_t listings() const { return count(log(), {"pr", "list"}); }
    static pipelines::Mr request(std::uint64_t number, const std::string& branch, const std::string& target) {
        // Sets what tells one request from another in a stack; draft state, labels and pipeline
        // keep their defaults.
        pipelines::Mr m;
        m.number = number;
        m.ref = "#" + std::to_string(number);
        m.branch = branch;
        m.target = target;
        return m;
    }
    fs::path dir;
    Json base;
};

TEST_F(ReviewStackTest, BaseFromTheCacheAndForksThatDoNotCount) {
    // A request into the default branch has nothing under it. The first check needs one call to
    // learn that branch, the second none.
    EXPECT_EQ(check(request(1, "a", "main")).state, Under::State::Base);
    EXPECT_EQ(count(log(), {"api"}), 1u);
    EXPECT_EQ(check(request(1, "a", "main")).state, Under::State::Base);
    EXPECT_TRUE(log().empty());

    // With 19 forks the listing is complete and shows that no request of this repository comes
    // from the branch, so the state is None. A listing of 20 is full and may have left some out,
    // so nothing can be said and the state is Unknown. That one is marked lasting, unlike the
    // failed call further down.
    for (const int n : {19, 20}) {
        Json forks = Json::array();
        for (int i = 0; i < n; ++i) forks.push_back(gh_pull(50 + i, "t", "main", true));
        listing("t", forks);
        const Under u = check(request(1, "a", "t"));
        if (n == 19) {
            EXPECT_EQ(u.state, Under::State::None);
            EXPECT_EQ(u.default_branch, "main");
        } else {
            EXPECT_EQ(u.state, Under::State::Unknown);
            EXPECT_EQ(u.reason, "more than 20 open requests come from a branch named t");
            EXPECT_TRUE(u.lasting);
        }
    }
    // The listing's failure is a passing unknown.
    base["pr list -R o/r --head t"] = {{"stderr", "HTTP 502"}, {"exit", 1}};
    const Under failed = check(request(1, "a", "t"));
    EXPECT_EQ(failed.state, Under::State::Unknown);
    EXPECT_EQ(failed.reason, "HTTP 502");
    EXPECT_FALSE(failed.lasting);
}

TEST_F(ReviewStackTest, NamesOutsideTheRuleRunNothing) {
    // If the default branch were not known yet, looking it up would be logged in the first round
    // below and the log would not be empty.
    check(request(1, "a", "main"));  // fills the default-branch cache
    // Each name breaks one rule of branch_ok: a blank, a letter outside ASCII, two dots in a row,
    // a leading dash, and one character over the limit of 250.
    for (const std::string& target :
         std::vector<std::string>{"a b", "caf\xc3\xa9", "a..b", "-x", std::string(251, 'b')}) {
        const Under u = check(request(1, "a", target));
        EXPECT_EQ(u.state, Under::State::Unknown) << target;
        EXPECT_EQ(u.reason, "the app does not look up a branch named like " + target);
        EXPECT_TRUE(u.lasting);
        EXPECT_TRUE(log().empty()) << target;
    }
    const Under none = check(request(1, "a", ""));
    EXPECT_EQ(none.reason, "the forge did not name the branch it merges into");
    EXPECT_FALSE(none.lasting);
}

TEST_F(ReviewStackTest, LoopsAndLongChains) {
    // A <-> B: A merges into b, B merges into a.
    listing("b", Json::array({gh_pull(9, "other", "b"), gh_pull(2, "b", "a")}));
    const Under loop = check(request(1, "a", "b"));
    EXPECT_EQ(loop.state, Under::State::Loop);
    ASSERT_EQ(loop.prs.size(), 1u);
    EXPECT_EQ(loop.prs[0].number, 2u);
    // A loop gives no sentence, so it does not hold up the merge.
    EXPECT_EQ(under_block("#1", loop), std::nullopt);

    // A chain of 25 requests b1 <- b2 <- ... <- main: 21 listings of the walk.
    for (int i = 1; i <= 25; ++i)
        listing("b" + std::to_string(i),
                Json::array({gh_pull(100 + i, "b" + std::to_string(i), i == 25 ? "main" : "b" + std::to_string(i + 1))}));
    const Under chain = check(request(1, "a", "b1"));
    // The walk stops before it has followed all 25 requests to main. The answer is Open all the
    // same, since #101 is open and that is enough to hold #1 back.
    EXPECT_EQ(chain.state, Under::State::Open);
    EXPECT_EQ(listings(), 22u);  // the first listing and 21 of the walk
    EXPECT_EQ(under_block("#1", chain), "merge #101 first: #1 is stacked on it and would merge into b1");
}

// Goes through the refusals of merge one by one, a head that differs, no valid accept and an open
// request underneath, with the one successful merge in between.
TEST_F(ReviewForgeTest, MergeOnlyTheHeadThatWasReadWhenReady) {
    const fs::path dir = project("git@github.com:o/r.git");
    Json view = gh_pull(12, "feat/x", "main");
    view["mergeable"] = "MERGEABLE";
    view["statusCheckRollup"] = J(R"([{"conclusion": "SUCCESS", "status": "COMPLETED"}])");
    view["comments"] = Json::array({{{"body", "Review verdict: ACCEPT (head " + kHead + ")"}, {"author", {{"login", "mallory"}}}}});
    const Json forge = {{"pr view 12", {{"stdout", view.dump()}}},
                        {"api --hostname github.com user", {{"stdout", R"({"login": "rev"})"}}},
                        {"api --hostname github.com repos/o/r", {{"stdout", R"({"default_branch": "main"})"}}},
                        {"pr merge", {{"stdout", ""}}}};
    scenario(forge);
    std::string upper = kHead;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards the premise of the next check: a head made of digits only would be the same in upper
    // case.
    ASSERT_NE(upper, kHead);
    // The head is compared character by character, so even the same commit in upper case counts as
    // a different one.
    EXPECT_EQ(merge(kHere, dir, 12, upper),
              J(R"({"ok": false, "reason": "new commits arrived since you read it: read it again"})"));
    // A forged accept from another account does not make it ready.
    EXPECT_EQ(*invoke("pr_review_merge", {{"cwd", dir.string()}, {"number", 12}, {"sha", kHead}}),
              J(R"({"ok": false, "reason": "not accepted yet"})"));
    EXPECT_EQ(count(log(), {"pr", "merge"}), 0u);
    // The signed-in reviewer's accept does.
    view["comments"].push_back({{"body", "verdict: accept " + kHead.substr(0, 12)}, {"author", {{"login", "rev"}}}});
    Json ready = forge;
    ready["pr view 12"] = {{"stdout", view.dump()}};
    scenario(ready);
    EXPECT_EQ(*invoke("pr_review_merge", {{"cwd", dir.string()}, {"number", 12}, {"sha", kHead}}), J(R"({"ok": true})"));
    const auto merged = log().back()["argv"];
    // "--match-head-commit" has the forge compare the head once more, so a commit pushed between
    // the read and the merge is not merged unseen.
    EXPECT_EQ(merged, Json({"pr", "merge", "12", "-R", "o/r", "--merge", "--match-head-commit", kHead, "--delete-branch"}));
    // Stacked on an open request: refused before merging.
    view["baseRefName"] = "feat/base";
    ready["pr view 12"] = {{"stdout", view.dump()}};
    ready["pr list -R o/r --head feat/base"] = {{"stdout", Json::array({gh_pull(11, "feat/base", "main")}).dump()}};
    scenario(ready);
    clear_log();
    EXPECT_EQ(merge(kHere, dir, 12, kHead),
              J(R"({"ok": false, "reason": "merge #11 first: #12 is stacked on it and would merge into feat/base"})"));
    EXPECT_EQ(count(log(), {"pr", "merge"}), 0u);
}

// On a host every client runs through its file service.
class ReviewHostTest : public t::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
        testing::forget_caches();
    }
    void TearDown() override {
        // The connection is closed while the ssh server is still there; SshdTest takes that down
        // last.
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        testing::forget_caches();
        SshdTest::TearDown();
    }
};

TEST_F(ReviewHostTest, DetailAndMergeOnAHost) {
    fs::create_directories(sshd->host_bin());
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/gh", sshd->host_bin() / "gh");
    // No variable points the fake at its folder here, unlike on this machine; on the host it works
    // from .fake-gh in the home folder.
    const fs::path state = sshd->host_home() / ".fake-gh";
    fs::create_directories(state);
    Json view = gh_pull(12, "feat/x", "main");
    view["mergeable"] = "MERGEABLE";
    view["statusCheckRollup"] = J(R"([{"conclusion": "SUCCESS", "status": "COMPLETED"}])");
    view["comments"] = Json::array({{{"body", "Review verdict: ACCEPT (head " + kHead + ")"}, {"author", {{"login", "rev"}}}}});
    t::write_file(state / "scenario.json",
                  Json{{"pr view 12", {{"stdout", view.dump()}}},
                       {"pr diff 12", {{"stdout", kPatch}}},
                       {"api --hostname github.com user", {{"stdout", R"({"login": "rev"})"}}},
                       {"api --hostname github.com repos/o/r", {{"stdout", R"({"default_branch": "main"})"}}},
                       {"pr merge", {{"stdout", ""}}}}
                      .dump());
    const fs::path dir = fs::canonical(sshd->host_home()) / "src/r";
    fs::create_directories(dir);
    t::sh("git init -q . && git remote add origin git@github.com:o/r.git", dir);

    // The alias in "host" is what sends the call to the host. The folder is a path on that host,
    // and the git remote is read there too.
    const Json got = *invoke("pr_review_detail", {{"cwd", dir.string()}, {"host", sshd->alias()}, {"number", 12}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["me"], "rev");
    EXPECT_EQ(got["verdict"], "accept");
    EXPECT_EQ(got["merge_ok"], true);
    EXPECT_EQ(got["under"], J(R"({"state": "base"})"));
    ASSERT_EQ(got["files"].size(), 1u);
    EXPECT_EQ(got["files"][0]["path"], "src/a.txt");

    EXPECT_EQ(*invoke("pr_review_merge", {{"cwd", dir.string()}, {"host", sshd->alias()}, {"number", 12}, {"sha", kHead}}),
              J(R"({"ok": true})"));
    // The log lies in the host's home folder, so entries in it show that gh ran there.
    const auto seen = calls(state);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["argv"][1], "merge");
    // The host's signed-in user was asked once and kept.
    EXPECT_EQ(count(seen, {"api", "--hostname", "github.com", "user"}), 1u);
}

}  // namespace forge_test
}  // namespace corvex::pr_review
