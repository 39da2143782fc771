// The poll end to end against the shared fake clients and a real bare
// origin behind a forge-looking address: the failure forms, the answer's
// shape, automatic merges and their memories across polls and heads, the
// size cap's reports, failed jobs, and updates of accepted requests made
// with real git, one at a time per head.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "forges/failed_jobs.hpp"
#include "forges/poll.hpp"
#include "forges/pr_review.hpp"
#include "forges/size_cap.hpp"
#include "git/git_fixture.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/sshd.hpp"

namespace corvex::pipelines {
namespace poll_test {

namespace t = corvex::test;

// Built from no host alias, so polls at this place run on this machine. PollHostTest builds its
// own place from the sshd alias instead.
const hostfs::At kHere = *hostfs::At::of(std::nullopt);
// Looks like a forge address so that poll picks gh and the name o/r, but git never reaches it:
// SetUp makes git rewrite it to the local bare origin.
const std::string kUrl = "https://github.com/o/r.git";

// Reads one JSON object per line from the log the fake clients share. A log that does not exist
// yet gives an empty vector, which is how FailureForms sees that no client ran.
std::vector<Json> poll_calls(const fs::path& state) {
    std::vector<Json> out;
    std::ifstream in(state / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}

// Counts the calls whose arguments begin with `words`. It is a prefix match on whole arguments:
// {"pr", "merge"} counts merges of any pull, while {"pr", "merge", "4"} counts those of pull 4
// alone.
std::size_t poll_count(const std::vector<Json>& log, const std::vector<std::string>& words) {
    std::size_t n = 0;
    for (const Json& c : log) {
        const auto& argv = c["argv"];
        // The length is compared first because indexing past the end of a const JSON array is
        // undefined. A call shorter than `words` cannot match.
        bool match = argv.size() >= words.size();
        for (std::size_t i = 0; match && i < words.size(); ++i) match = argv[i] == words[i];
        n += match;
    }
    return n;
}

// One pull request as gh lists it.
struct Pull {
    // The defaults describe a pull that automatic mode merges: accepted, mergeable, green and far
    // below the cap of 400 lines. A test changes just the fields that should stop it.
    std::uint64_t number = 1;
    // A full 40-character head, since merge_check refuses shorter ones. Tests that list several
    // pulls vary the letter, so memories kept per head stay apart.
    std::string sha = std::string(40, 'a');
    std::vector<std::string> labels{"accepted"};
    std::string mergeable = "MERGEABLE";
    std::string conclusion = "SUCCESS";
    // Goes out as additions to a single file with no deletions, so this number is the pull's whole
    // changed size.
    std::uint64_t lines = 10;
    std::string branch = "feature";
    // The run number 77 inside detailsUrl is where the "pipeline": "77" expected in the merged
    // reports comes from.
    Json json() const {
        // Starting from an array keeps the labels of an unlabelled pull an empty list; a default
        // Json would be dumped as null.
        Json l = Json::array();
        for (const auto& x : labels) l.push_back({{"name", x}});
        return {{"number", number},
                {"title", "pull " + std::to_string(number)},
                {"url", "https://github.com/o/r/pull/" + std::to_string(number)},
                {"headRefName", branch},
                {"headRefOid", sha},
                {"baseRefName", "main"},
                {"isCrossRepository", false},
                {"isDraft", false},
                {"labels", l},
                {"mergeable", mergeable},
                {"statusCheckRollup",
                 Json::array({{{"status", "COMPLETED"},
                               {"conclusion", conclusion},
                               {"detailsUrl", "https://github.com/o/r/actions/runs/77/job/1"}}})},
                {"files", Json::array({{{"path", "src/a.go"}, {"additions", lines}, {"deletions", 0}}})}};
    }
};

// These memories live in the process and outlast a single poll, which the tests rely on. Tests
// also reuse pull numbers and heads, so without this a refusal or a size remembered in one test
// could answer for another.
void forget_poll_state() {
    testing::forget_memories();
    change_size::testing::forget_cache();
    pipeline_jobs::testing::forget_cache();
    pr_review::testing::forget_caches();
}

class PollTest : public t::GitTest {
protected:
    // The base fixture comes first because root(), bin() and the git helpers are used from here
    // on. The state folder must exist before the first answer() writes into it.
    void SetUp() override {
        GitTest::SetUp();
        forget();
        for (const char* client : {"gh", "glab"}) install_fake(client);
        fs::create_directories(state());
        // Both fakes get the same folder, so one scenario file and one call log serve gh and glab
        // alike.
        m_env.push_back(std::make_unique<t::ScopedEnv>("CORVEX_FAKE_GH", state().string()));
        m_env.push_back(std::make_unique<t::ScopedEnv>("CORVEX_FAKE_GLAB", state().string()));
        make_origin_and_clone();
        // The clone keeps the forge address as its origin, which poll reads to choose the client,
        // while git's insteadOf rule sends fetches and pushes to the bare repository on disk.
        t::sh("git config --global url." + origin().string() + ".insteadOf " + kUrl, root());
        in_work({"remote", "set-url", "origin", kUrl});
        // A standing answer for the default branch. It stays in the scenario when a test adds its
        // own answers, because answer() extends the same object.
        answer("api --hostname github.com repos/o/r", {{"stdout", R"({"default_branch": "main"})"}});
    }
    void TearDown() override {
        forget();
        m_env.clear();
        GitTest::TearDown();
    }
    static void forget() { forget_poll_state(); }
    fs::path state() const { return root() / "fake-state"; }
    // Rewrites the whole scenario file with every answer given so far. Giving the same words again
    // replaces the earlier answer, so a test can change what a client says between two polls.
    void answer(const std::string& words, const Json& a) {
        m_scenario[words] = a;
        t::write_file(state() / "scenario.json", m_scenario.dump());
    }
    // The list is dumped to text first and stored as a string, because the fake has to print it as
    // gh's standard output.
    void list(const std::vector<Pull>& pulls) {
        Json all = Json::array();
        for (const auto& p : pulls) all.push_back(p.json());
        answer("pr list", {{"stdout", all.dump()}});
    }
    std::vector<Json> log() const { return poll_calls(state()); }
    // Pushes `feature_files` on a new branch `name` from main's first commit
    // and `main_files` on main; answers the branch head.
    std::string branch(const std::string& name, const std::map<std::string, std::string>& main_files,
                       const std::map<std::string, std::string>& feature_files) {
        // Starting at the root commit makes the branch diverge from whatever main has gained
        // since, so bringing it up to date needs a real merge.
        const std::string first = in_work({"rev-list", "--max-parents=0", "HEAD"});
        in_work({"checkout", "-q", "-b", name, first});
        for (const auto& [p, c] : feature_files) t::write_file(work() / p, c);
        in_work({"add", "-A"});
        in_work({"commit", "-q", "-m", "work on " + name});
        in_work({"push", "-q", "origin", name});
        const std::string head = in_work({"rev-parse", "HEAD"});
        // Back to main before its files are written, so they land on the target and the clone is
        // ready for another call.
        in_work({"checkout", "-q", "main"});
        // With no files there would be nothing to commit, and git commit fails on an unchanged
        // tree.
        if (!main_files.empty()) {
            for (const auto& [p, c] : main_files) t::write_file(work() / p, c);
            in_work({"add", "-A"});
            in_work({"commit", "-q", "-m", "main moves on"});
            in_work({"push", "-q", "origin", "main"});
        }
        return head;
    }
    // Asks the bare origin and not the clone, so it shows what was really pushed. The trailing
    // newline is cut so the answer compares equal to a plain sha.
    std::string on_origin(const std::string& ref) const {
        std::string s = t::sh("git --git-dir=origin.git rev-parse " + ref, root());
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

private:
    Json m_scenario = Json::object();
    std::vector<std::unique_ptr<t::ScopedEnv>> m_env;
};

TEST_F(PollTest, FailureForms) {
    // A repository without an origin gives no forge to ask, so poll has to answer before starting
    // a client.
    fs::create_directories(root() / "plain");
    t::sh("git init -q", root() / "plain");
    EXPECT_EQ(poll(kHere, root() / "plain", true).dump(), R"({"ok":false,"reason":"the folder has no origin remote"})");
    EXPECT_TRUE(log().empty()) << "no client ran";

    // The rows cover a 401, the word "unauthorized" in odd case with blank space around it, an
    // error whose useful text is on the second line, JSON followed by other text, and no JSON at
    // all.
    const struct {
        Json answer;
        std::string reason;
    } rows[] = {
        {{{"stderr", "HTTP 401: Bad credentials\n"}, {"exit", 1}}, "gh is not logged in (HTTP 401: Bad credentials)"},
        {{{"stderr", "\n  You are UnAuthorized here\n"}, {"exit", 1}}, "gh is not logged in (You are UnAuthorized here)"},
        {{{"stderr", "error\nGraphQL: something broke\n"}, {"exit", 4}}, "GraphQL: something broke"},
        {{{"stdout", "[] and more"}}, "gh did not answer in JSON"},
        {{{"stdout", "nothing at all"}}, "gh did not answer in JSON"},
    };
    for (const auto& r : rows) {
        answer("pr list", r.answer);
        const Json got = poll(kHere, work(), true);
        EXPECT_EQ(got, Json::parse(Json({{"ok", false}, {"reason", r.reason}}).dump())) << r.answer.dump();
    }

    // A warning line before the list and blank lines after it are tolerated, unlike the trailing
    // words in the rows above.
    answer("pr list", {{"stdout", "warning: old gh\n[]\n  \n"}});
    // Comparing the dumped text pins the order of the keys as well as their values, and shows that
    // empty lists are present and not left out.
    EXPECT_EQ(poll(kHere, work(), true).dump(),
              R"({"ok":true,"forge":"github","sign":"#","repo":"o/r","listed":0,"complete":true,"mrs":[],)"
              R"("merged":[],"refused":[],"size_refused":[],"updated":[],"update_conflicts":[],"update_failed":[]})");

    // Comes last because nothing puts the client back within this test.
    fs::remove(bin() / "gh");
    EXPECT_EQ(poll(kHere, work(), true).dump(), R"({"ok":false,"reason":"gh is not installed"})");
}

// Several rows break two rules at once to show which reason wins. A draft with squash on, for
// example, is reported as "a draft", because that check comes before the squash one.
TEST(PollRules, MergeCheckOrder) {
    Mr ok;
    ok.labels = {"accepted"};
    ok.conflicts = false;
    ok.sha = std::string(40, 'a');
    ok.pipeline = Pipeline{"1", "success", std::string(40, 'a'), {}, std::nullopt};
    EXPECT_FALSE(merge_check(ok, true));
    // Changes a fresh copy, so rows do not affect each other. If the request would be merged after
    // all, the empty string makes the comparison fail.
    const auto with = [&](auto change) {
        Mr m = ok;
        change(m);
        return merge_check(m, true).value_or("");
    };
    EXPECT_EQ(merge_check(ok, false), "automatic merge is off");
    // The label is matched with its case, so "Accepted" does not count.
    EXPECT_EQ(with([](Mr& m) { m.labels = {"Accepted"}; }), "not labeled accepted");
    EXPECT_EQ(with([](Mr& m) { m.draft = true; m.squash = true; }), "a draft");
    EXPECT_EQ(with([](Mr& m) { m.squash = true; m.conflicts.reset(); }), "squash is on, merge by hand");
    // `conflicts` has three states: unset means the forge has not decided yet, which is a
    // different reason from true.
    EXPECT_EQ(with([](Mr& m) { m.conflicts.reset(); m.pipeline.reset(); }), "mergeability not known yet");
    EXPECT_EQ(with([](Mr& m) { m.conflicts = true; }), "has conflicts");
    EXPECT_EQ(with([](Mr& m) { m.pipeline.reset(); }), "no pipeline");
    EXPECT_EQ(with([](Mr& m) { m.pipeline->sha.back() = 'b'; }), "the pipeline ran on another commit");
    // Both shas lose their last character and are still equal, yet the merge is refused: equality
    // is not enough, the sha must also be complete.
    EXPECT_EQ(with([](Mr& m) { m.sha.pop_back(); m.pipeline->sha.pop_back(); }), "the pipeline ran on another commit");
    EXPECT_EQ(with([](Mr& m) { m.pipeline->status = "running"; }), "the pipeline is not green");
}

TEST_F(PollTest, MergesAndTheirMemoriesAcrossPollsAndHeads) {
    // Six pulls, one per outcome: merged, over the cap, over the cap but labelled for it, refused
    // for good, failed for the moment, and a red pipeline. Answers keep the list's order, so
    // mrs[1] is pull 2.
    Pull small;
    small.number = 1;
    Pull over;
    over.number = 2;
    over.sha = std::string(40, 'b');
    over.lines = 500;
    Pull labelled;
    labelled.number = 3;
    labelled.sha = std::string(40, 'c');
    labelled.labels = {"accepted", "large-change"};
    // 450 lines is over the cap of 400, but the large-change label lets it through, and the merge
    // is then reported with "size_override": 450.
    labelled.lines = 450;
    Pull lasting;
    lasting.number = 4;
    lasting.sha = std::string(40, 'd');
    Pull passing;
    passing.number = 5;
    passing.sha = std::string(40, 'e');
    Pull red;
    red.number = 6;
    red.sha = std::string(40, 'f');
    red.conclusion = "FAILURE";
    list({small, over, labelled, lasting, passing, red});
    // Both merges exit with 1, so the message alone tells them apart: a protected pull is a
    // lasting refusal, while a reset connection is tried again at the next poll.
    answer("pr merge 4", {{"stderr", "Pull request is protected\n"}, {"exit", 1}});
    answer("pr merge 5", {{"stderr", "read: connection reset by peer\n"}, {"exit", 1}});
    // The check run's id 31 leads to the job log answered below. Of that log's two lines, the
    // report is expected to keep just the error.
    answer("api --hostname github.com repos/o/r/commits/" + red.sha + "/check-runs?per_page=100",
           {{"stdout", R"({"check_runs": [{"id": 31, "name": "test", "conclusion": "failure",
                           "app": {"slug": "github-actions"}}]})"}});
    answer("api --hostname github.com repos/o/r/actions/jobs/31/logs", {{"stdout", "ok\nError: 2 tests failed\n"}});

    // Automatic mode off: nothing is merged, nothing is reported.
    const Json off = poll(kHere, work(), false);
    ASSERT_EQ(off["ok"], true) << off.dump();
    EXPECT_EQ(off["listed"], 6);
    EXPECT_EQ(off["complete"], true);
    for (const char* key : {"merged", "refused", "size_refused"}) EXPECT_TRUE(off[key].empty()) << key;
    EXPECT_EQ(poll_count(log(), {"pr", "merge"}), 0u);
    // Size and failed jobs are still worked out with automatic mode off; it is the refusal that
    // must be missing, since no merge was considered.
    EXPECT_EQ(off["mrs"][1]["size"]["over"], true);
    EXPECT_FALSE(off["mrs"][1].contains("merge_refused"));
    EXPECT_EQ(off["mrs"][5]["pipeline"]["failed_jobs"][0]["log"], "Error: 2 tests failed");

    const Json first = poll(kHere, work(), true);
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["merged"], Json::parse(R"([
        {"number": 1, "ref": "#1", "title": "pull 1", "sha": ")" + small.sha + R"(", "pipeline": "77"},
        {"number": 3, "ref": "#3", "title": "pull 3", "sha": ")" + labelled.sha + R"(", "pipeline": "77", "size_override": 450}])"));
    const std::string cap = "500 changed lines, over the cap of 400 (derived files and lockfiles not counted): split it, "
                            "or label it large-change with a reason";
    ASSERT_EQ(first["size_refused"].size(), 1u);
    EXPECT_EQ(first["size_refused"][0]["reason"], cap);
    EXPECT_EQ(first["size_refused"][0]["branch"], "feature");
    // All 500 lines sit in one file, and the expected proposal is a single MR.
    EXPECT_TRUE(first["size_refused"][0]["split"].get<std::string>().starts_with("Split it into 1 MRs of at most 400 changed lines"));
    EXPECT_EQ(first["refused"], Json::parse(R"([{"number": 4, "ref": "#4", "title": "pull 4", "sha": ")" + lasting.sha +
                                            R"(", "reason": "Pull request is protected"}])"));
    EXPECT_EQ(first["mrs"][1]["merge_refused"], cap);
    EXPECT_EQ(first["mrs"][3]["merge_refused"], "Pull request is protected");
    // A passing failure is shown as merge_retry and must stay out of merge_refused, which would
    // mark it as settled.
    EXPECT_EQ(first["mrs"][4]["merge_retry"], "read: connection reset by peer");
    EXPECT_FALSE(first["mrs"][4].contains("merge_refused"));

    // Same heads again: the top-level lists report news and are now empty, while the fields on the
    // requests keep showing the remembered reasons.
    const Json second = poll(kHere, work(), true);
    EXPECT_TRUE(second["size_refused"].empty()) << "reported once per head";
    EXPECT_TRUE(second["refused"].empty());
    EXPECT_EQ(second["mrs"][1]["merge_refused"], cap);
    EXPECT_EQ(second["mrs"][3]["merge_refused"], "Pull request is protected");
    EXPECT_EQ(poll_count(log(), {"pr", "merge", "4"}), 1u) << "a lasting refusal is not tried again";
    EXPECT_EQ(poll_count(log(), {"pr", "merge", "5"}), 2u) << "a passing one is";
    // Three polls have seen the red pull by now, the one with automatic mode off included, and its
    // log was fetched just once.
    EXPECT_EQ(poll_count(log(), {"api", "--hostname", "github.com", "repos/o/r/actions/jobs/31/logs"}), 1u)
        << "a failed pipeline's jobs are read once";

    // A full report set is emptied before the next key goes in, so the head
    // is reported again.
    testing::fill_size_told(kSizeToldMax);
    const Json third = poll(kHere, work(), true);
    EXPECT_EQ(third["size_refused"].size(), 1u);
    // Pull 2 is the one request reported for its size, so after the emptying its key is alone in
    // the set.
    EXPECT_EQ(testing::size_told_count(), 1u);

    // New heads start over.
    lasting.sha = std::string(40, '4');
    over.sha = std::string(40, '2');
    list({over, lasting});
    const Json pushed = poll(kHere, work(), true);
    EXPECT_EQ(pushed["size_refused"].size(), 1u);
    EXPECT_EQ(pushed["refused"].size(), 1u);
    EXPECT_EQ(poll_count(log(), {"pr", "merge", "4"}), 2u);
}

TEST_F(PollTest, AcceptedConflictingRequestsAreBroughtUpToDateOnce) {
    // A package.json with a single script, so two versions differ in exactly one line and clash
    // there.
    const auto package = [](const std::string& test) {
        return "{\n  \"scripts\": {\n    \"test\": \"" + test + "\"\n  }\n}\n";
    };
    t::write_file(work() / "package.json", package("unit"));
    in_work({"add", "-A"});
    in_work({"commit", "-q", "-m", "package"});
    in_work({"push", "-q", "origin", "main"});
    // The branch starts at the first commit and so lacks the package commit made above. Both sides
    // then carry their own "test" line, a conflict the update is expected to resolve by itself.
    const std::string fixable = branch("fixable", {{"package.json", package("unit && e2e")}},
                                       {{"package.json", package("unit && lint")}});
    // Two different texts for the same README line, which the update must report and not resolve.
    const std::string clash = branch("clash", {{"README.md", "main\n"}}, {{"README.md", "clash\n"}});
    Pull a;
    a.number = 11;
    a.sha = fixable;
    a.mergeable = "CONFLICTING";
    a.branch = "fixable";
    Pull b;
    b.number = 12;
    b.sha = clash;
    b.mergeable = "CONFLICTING";
    b.branch = "clash";
    Pull unlabelled;
    unlabelled.number = 13;
    // Shares head and branch with pull 12, so the missing label is the one thing that can keep it
    // from being updated.
    unlabelled.sha = clash;
    unlabelled.labels = {};
    unlabelled.mergeable = "CONFLICTING";
    unlabelled.branch = "clash";
    list({a, b, unlabelled});

    const Json off = poll(kHere, work(), false);
    EXPECT_TRUE(off["updated"].empty());
    // With automatic mode off the origin must not move, even though an accepted pull conflicts.
    EXPECT_EQ(on_origin("fixable"), fixable);

    const Json first = poll(kHere, work(), true);
    ASSERT_EQ(first["updated"].size(), 1u) << first.dump();
    const Json& up = first["updated"][0];
    EXPECT_EQ(up["number"], 11);
    EXPECT_EQ(up["branch"], "fixable");
    EXPECT_EQ(up["target"], "main");
    // `sha` is the head the forge listed, while `head` is the new commit the update pushed.
    EXPECT_EQ(up["sha"], fixable);
    EXPECT_EQ(up["head"], on_origin("fixable"));
    EXPECT_EQ(up["resolved"], Json::parse(R"(["package.json"])"));
    EXPECT_EQ(first["update_conflicts"], Json::parse(R"([{"number": 12, "ref": "#12", "title": "pull 12",
        "branch": "clash", "target": "main", "sha": ")" + clash + R"(", "files": ["README.md"]}])"));
    EXPECT_EQ(first["mrs"][1]["update_conflict"], Json::parse(R"(["README.md"])"));
    EXPECT_FALSE(first["mrs"][2].contains("update_conflict")) << "not accepted: never updated";

    // The forge still reports the old heads: nothing runs again, and the
    // remembered conflict is still shown.
    const std::string pushed = on_origin("fixable");
    const Json second = poll(kHere, work(), true);
    EXPECT_TRUE(second["updated"].empty());
    EXPECT_TRUE(second["update_conflicts"].empty());
    EXPECT_EQ(second["mrs"][1]["update_conflict"], Json::parse(R"(["README.md"])"));
    EXPECT_EQ(on_origin("fixable"), pushed);
}

TEST_F(PollTest, TwoPollsAtOnceMakeOneUpdate) {
    // The target's script waits at two FIFOs, so the first poll's update is
    // held while the second poll runs.
    const fs::path arrived = root() / "arrived", release = root() / "release";
    ASSERT_EQ(::mkfifo(arrived.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // Dumping the paths as JSON gives quoted and escaped strings that Python reads as literals
    // too. Opening a FIFO waits for its other end, so the script reports its arrival and then
    // stays at the second one.
    const std::string script = "open(" + Json(arrived.string()).dump() + ", 'w').write('x')\n" +
                               "open(" + Json(release.string()).dump() + ").read()\n";
    // The branches touch different files, so the merge itself has no conflict. The pull is still
    // listed as CONFLICTING, because that is what starts an update.
    const std::string head = branch("held", {{"scripts/derivations.py", script}}, {{"b.txt", "x\n"}});
    Pull p;
    p.number = 21;
    p.sha = head;
    p.mergeable = "CONFLICTING";
    p.branch = "held";
    list({p});

    Json first;
    // Lets the waiting loop notice that the first poll has ended without touching `first`, which
    // the thread may still be writing. `first` is read only after the join.
    std::atomic<bool> first_done{false};
    std::thread one([&] {
        first = poll(kHere, work(), true);
        first_done = true;
    });
    {
        // Waits for the script's byte, or for a first poll that ended without
        // running it (then the test fails with its answer instead of hanging).
        const int gate = ::open(arrived.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(gate, 0);
        bool arrived_byte = false;
        // At most 1200 waits of 100 ms, about two minutes.
        for (int waited = 0; !arrived_byte && !first_done && waited < 1200; ++waited) {
            pollfd ready{gate, POLLIN, 0};
            char c;
            if (::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN) && ::read(gate, &c, 1) == 1) arrived_byte = true;
        }
        ::close(gate);
        if (!arrived_byte) {
            // The join has to come before FAIL, which returns from the test: destroying a thread
            // that can still be joined ends the whole process.
            one.join();
            FAIL() << "the first poll never ran the update's script: " << first.dump();
        }
    }
    // Runs to its end while the first update is held at the second FIFO, so it must find that head
    // busy and put the update off.
    const Json second = poll(kHere, work(), true);
    {
        // Closing the stream at the end of this block matters as much as the write: the script's
        // read() returns only at end of file.
        std::ofstream gate(release);
        gate << "go\n";
    }
    one.join();
    EXPECT_TRUE(second["updated"].empty());
    // The second poll says the update is already running, so the caller knows to expect it later
    // and does not take it for a failure.
    EXPECT_EQ(second["mrs"][0]["update_retry"], std::string(kUpdateRunning));
    ASSERT_EQ(first["updated"].size(), 1u) << first.dump();
    EXPECT_EQ(on_origin("held"), first["updated"][0]["head"]);
}

TEST_F(PollTest, GitLabEntriesWithoutAUsableNumberAreLeftOut) {
    in_work({"remote", "set-url", "origin", "https://gitlab.com/t/a.git"});
    // Of the four entries one is usable; the others have no iid, a negative one, and one given as
    // text. `listed` still counts 4, and `complete` turns false because entries were dropped.
    answer("mr list", {{"stdout", R"([{"iid": 5}, {"title": "no iid"}, {"iid": -1}, {"iid": "6"}])"}});
    answer("mr view 5", {{"stdout", R"({"iid": 5, "title": "five", "sha": ")" + std::string(40, 'a') +
                                        R"(", "source_branch": "b", "target_branch": "main", "draft": false})"}});
    // The project path is one URL segment, so its slash is written as %2F. An empty diff list
    // gives a size of 0 lines.
    answer("api --hostname gitlab.com projects/t%2Fa/merge_requests/5/diffs?per_page=100&page=1", {{"stdout", "[]"}});
    const Json got = poll(kHere, work(), false);
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["forge"], "gitlab");
    EXPECT_EQ(got["sign"], "!");
    EXPECT_EQ(got["repo"], "t/a");
    EXPECT_EQ(got["listed"], 4);
    EXPECT_EQ(got["complete"], false);
    ASSERT_EQ(got["mrs"].size(), 1u);
    EXPECT_EQ(got["mrs"][0]["number"], 5);
    EXPECT_EQ(got["mrs"][0]["size"]["lines"], 0);
    // The unusable entries must not cost a call: just number 5 is looked up.
    EXPECT_EQ(poll_count(log(), {"mr", "view"}), 1u);
}

// On a host the list runs through the host file service and the update is
// the host program's own, read back with Outcome::of_json.
class PollHostTest : public t::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
        forget_poll_state();
    }
    // The connection is closed by alias first, while the base fixture's sshd is still there to
    // name it.
    void TearDown() override {
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        forget_poll_state();
        SshdTest::TearDown();
    }
};

TEST_F(PollHostTest, OnePollWithItsUpdateOnTheHost) {
    fs::create_directories(sshd->host_bin());
    // Puts the fake client among the host's own programs, since on this path gh is run there and
    // not by the test's machine.
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/gh", sshd->host_bin() / "gh");
    const fs::path home = fs::canonical(sshd->host_home());
    const fs::path dir = home / "src/r";
    fs::create_directories(dir);
    t::sh("git init -q -b main seed && cd seed && git -c user.name=S -c user.email=s@e.invalid commit -q "
          "--allow-empty -m first && git clone -q --bare . ../origin.git",
          home);
    // This rewrite rule goes into the test's own git configuration and serves the clone here. The
    // next command writes the same rule under the host's home, where the update started over ssh
    // looks for it.
    t::sh("git config --global url." + (home / "origin.git").string() + ".insteadOf git@github.com:o/r.git && "
          "git clone -q git@github.com:o/r.git src/r",
          home);
    t::sh("HOME='" + home.string() + "' git config --global url." + (home / "origin.git").string() +
              ".insteadOf git@github.com:o/r.git",
          home);
    // Each side adds a different file, so the branches diverge but merge cleanly; the listing
    // below says CONFLICTING to start the update.
    t::sh("git checkout -q -b feature && echo x > x.txt && git add x.txt && "
          "git -c user.name=S -c user.email=s@e.invalid commit -q -m x && git push -q origin feature && "
          "git checkout -q main && echo y > y.txt && git add y.txt && "
          "git -c user.name=S -c user.email=s@e.invalid commit -q -m y && git push -q origin main",
          dir);
    // Keeps the 40 characters of the sha and drops the newline after it.
    const std::string head = t::sh("git rev-parse feature", dir).substr(0, 40);
    // This fixture sets no CORVEX_FAKE_GH, so the scenario goes under the host's home.
    const fs::path state = home / ".fake-gh";
    Pull p;
    p.number = 31;
    p.sha = head;
    p.mergeable = "CONFLICTING";
    p.branch = "feature";
    t::write_file(state / "scenario.json",
                  Json{{"pr list", {{"stdout", Json::array({p.json()}).dump()}}},
                       {"api --hostname github.com repos/o/r", {{"stdout", R"({"default_branch": "main"})"}}}}
                      .dump());

    const auto place = hostfs::At::of(sshd->alias());
    ASSERT_TRUE(place);
    const Json got = poll(*place, dir, true);
    ASSERT_EQ(got["ok"], true) << got.dump();
    ASSERT_EQ(got["updated"].size(), 1u) << got.dump();
    const std::string pushed = t::sh("git --git-dir=origin.git rev-parse feature", home).substr(0, 40);
    EXPECT_EQ(got["updated"][0]["head"], pushed);
    // A new head on the origin shows that something was pushed, and the author address checked
    // next shows that the commit is the update's own and not one of the test's.
    EXPECT_NE(pushed, head);
    EXPECT_TRUE(t::sh("git --git-dir=origin.git log -1 --format=%ae feature", home).starts_with("merge@corvex.invalid"));
}

}  // namespace poll_test
}  // namespace corvex::pipelines
