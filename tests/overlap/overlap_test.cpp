/*
 * Feeds hook bodies to `check` and `handle` through a fake request and compares the Answer that
 * comes back. The fake asker, bound into `given` before each test, takes the place of whoever
 * decides: it stores the question and its time limit, then returns a preset reply. The tables vary
 * one side at a time, so the body settles whether and what is asked, and the reply settles what is
 * answered. `Answer{}` is the result that lets an edit go on. The last two tests use real git
 * worktrees for the file key and real threads for the cap on waiting requests.
 */
#include "overlap/overlap.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/repo_builder.hpp"

namespace corvex::overlap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A request as the hook receiver would hand it over.
class FakeRequest final : public Request {
public:
    FakeRequest(std::optional<std::string> session, std::string body)
        : m_session(std::move(session)), m_body(std::move(body)) {}
    std::optional<std::string> ws_session() const override { return m_session; }
    Result<std::string> body(std::size_t limit) override {
        // A body of exactly `limit` bytes still passes; one byte more fails, which the `kBodyLimit
        // + 1` row below relies on.
        if (m_body.size() > limit) return fail("too large");
        return m_body;
    }
    void respond(const Answer& answer) override {
        // `handle` responds from another thread while the test sits in `answer`, so both sides
        // take the same mutex.
        std::lock_guard lock(m_mutex);
        m_answers.push_back(answer);
        m_cv.notify_all();
    }
    // Waits for the answer.
    std::optional<Answer> answer(std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(m_mutex);
        // The predicate makes an answer that came before the wait count at once. On a timeout the
        // list is still empty and the caller gets nullopt.
        m_cv.wait_for(lock, wait, [&] { return !m_answers.empty(); });
        if (m_answers.empty()) return std::nullopt;
        // A request may be answered once only; a second answer already stored by now fails the
        // test here.
        EXPECT_EQ(m_answers.size(), 1u);
        return m_answers.front();
    }

private:
    std::optional<std::string> m_session;
    std::string m_body;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Answer> m_answers;
};

// Records each question and answers as told.
struct FakeAsker {
    std::vector<Json> questions;
    std::vector<std::chrono::nanoseconds> limits;
    Result<Json> reply = Json::object();
    Asker fn() {
        // The lambda keeps `this`, so the FakeAsker must outlive the Asker and stay in place. The
        // vectors have no lock, so it suits tests that call `check` directly; the `handle` test
        // brings its own asker.
        return [this](const command::Host*, const std::string& event, Json q, std::chrono::nanoseconds limit) {
            EXPECT_EQ(event, "overlap-check");
            questions.push_back(std::move(q));
            limits.push_back(limit);
            return reply;
        };
    }
};

class Overlap : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // `reply` is read at each call through the captured pointer, so a test can change
        // `asker.reply` later without binding again.
        given = asker.fn();
    }
    Answer run(const Json& hook, std::optional<std::string> session = "ws1", bool from_host = true) {
        FakeRequest request(std::move(session), hook.dump());
        return check(nullptr, request, from_host, given);
    }
    // Builds a hook body. A null `cwd` leaves the key out entirely, which is how the tables get a
    // hook without a working folder.
    static Json edit(Json input, const char* tool = "Edit", Json cwd = "/w/p/") {
        Json h = {{"tool_name", tool}, {"tool_input", std::move(input)}, {"session_id", "cc-1"}};
        if (!cwd.is_null()) h["cwd"] = std::move(cwd);
        return h;
    }
    FakeAsker asker;
    Asker given;  // what the receiver would hand the guard
};

TEST_F(Overlap, PathsAreMadeWholeTable) {
    struct Case {
        Json hook;
        std::vector<std::string> paths;
    };
    // Relative paths are joined to `cwd` and leading `./` parts dropped, so `././x` in `/w` gives
    // `/w/x`; without `cwd` they hang from `/`. An empty `file_path` falls through to `path`. The
    // `ops` list a, b, a yields two files, the repeat dropped and first-seen order kept. A tool
    // name counts with its `mcp__cloud__` prefix too.
    const Case cases[] = {
        {edit({{"file_path", "src/a.rs"}}), {"/w/p/src/a.rs"}},
        {edit({{"file_path", "././x"}}, "Edit", "/w"), {"/w/x"}},
        {edit({{"path", "x"}}, "Write", nullptr), {"/x"}},
        {edit({{"notebook_path", "/abs/n.ipynb"}}, "NotebookEdit"), {"/abs/n.ipynb"}},
        {edit({{"file_path", ""}, {"path", "b"}}), {"/w/p/b"}},
        {edit({{"ops", {{{"path", "a"}}, {{"file_path", "b"}}, {{"path", "a"}}}}}, "ctx_patch"), {"/w/p/a", "/w/p/b"}},
        {edit({{"file_path", "m"}}, "mcp__cloud__ctx_write"), {"/w/p/m"}},
    };
    for (const auto& c : cases) {
        // Emptied for each row so that index 0 is this row's question. `limits` is not emptied and
        // keeps growing.
        asker.questions.clear();
        run(c.hook);
        ASSERT_EQ(asker.questions.size(), 1u) << c.hook.dump();
        std::vector<std::string> got;
        for (const auto& f : asker.questions[0]["files"]) {
            got.push_back(f["path"]);
            EXPECT_EQ(f["file"], f["path"]) << "a host's key is the path itself";
        }
        EXPECT_EQ(got, c.paths) << c.hook.dump();
    }
    // After the loop this is the last row's question. Comparing the dumped text pins the key order
    // as well as the values.
    const Json& q = asker.questions[0];
    EXPECT_EQ(q.dump(), R"({"ws_session":"ws1","agent_session_id":"cc-1","tool":"mcp__cloud__ctx_write","files":[{"file":"/w/p/m","path":"/w/p/m"}]})");
    EXPECT_EQ(asker.limits[0], 590s);
}

TEST_F(Overlap, RequestsThatAskNobodyTable) {
    struct Case {
        std::string body;
        std::optional<std::string> session;
    };
    // Each row breaks one condition for asking: no session or a blank one, unreadable JSON, a tool
    // that only reads, no `tool_input`, a tool name that is a number, an input without a path, and
    // a body one byte over the limit.
    const Case cases[] = {
        {edit({{"file_path", "a"}}).dump(), std::nullopt},
        {edit({{"file_path", "a"}}).dump(), ""},
        {"{not json", "ws1"},
        {edit({{"file_path", "a"}}, "mcp__x__Read").dump(), "ws1"},
        {Json{{"tool_name", "Edit"}, {"cwd", "/w"}}.dump(), "ws1"},
        {Json{{"tool_name", 5}, {"tool_input", {{"file_path", "a"}}}}.dump(), "ws1"},
        {edit({{"old_string", "x"}}).dump(), "ws1"},
        {std::string(kBodyLimit + 1, ' '), "ws1"},
    };
    for (const auto& c : cases) {
        FakeRequest request(c.session, c.body);
        EXPECT_EQ(check(nullptr, request, true, given), Answer{}) << c.body.substr(0, 80);
    }
    // An allowed edit also gets `Answer{}`, so only the empty question list proves that nobody was
    // asked.
    EXPECT_TRUE(asker.questions.empty());
}

TEST_F(Overlap, DecisionsTable) {
    struct Case {
        Result<Json> reply;
        Answer answer;
    };
    // Pastes the reason in without escaping, so reasons in this table must not hold quotes or
    // backslashes.
    const auto deny = [](const std::string& reason) {
        return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
               reason + R"("}})";
    };
    // A string reason is used as it is, even when empty; a missing or non-string one gets the
    // default sentence. Replies that are not objects let the edit pass. Of the two failures, the
    // time-out becomes an `ask` while `busy` passes.
    const Case cases[] = {
        {Json{{"decision", "deny"}, {"reason", "Busy in s2."}}, Answer{200, deny("Busy in s2.")}},
        {Json{{"decision", "deny"}, {"reason", ""}}, Answer{200, deny("")}},
        {Json{{"decision", "deny"}}, Answer{200, deny("Another session is changing this file.")}},
        {Json{{"decision", "deny"}, {"reason", 3}}, Answer{200, deny("Another session is changing this file.")}},
        {Json{{"decision", "allow"}}, Answer{}},
        {Json("deny"), Answer{}},
        {Json(nullptr), Answer{}},
        {fail("The app did not answer in time."),
         Answer{200, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"Corvex: another session changed this file lately and nobody answered the card yet."}})"}},
        {fail("busy"), Answer{}},
    };
    for (const auto& c : cases) {
        asker.reply = c.reply;
        EXPECT_EQ(run(edit({{"file_path", "a"}})), c.answer);
    }
}

// The stand-in asker (no Orchestrator) lets every edit go on.
TEST_F(Overlap, WithoutTheOrchestratorEditsGoOn) {
    given = {};
    EXPECT_EQ(run(edit({{"file_path", "a"}})), Answer{});
}

// The key is the shared `.git` folder, then `::/`, then the path inside the checkout.
// `repo/src/a.rs` and `wt/src/a.rs` therefore both give `<repo>/.git::/src/a.rs`, and sessions in
// different worktrees meet on the same file.
TEST_F(Overlap, LinkedWorktreesShareAKey) {
    test::RepoBuilder repo(root() / "repo");
    const fs::path wt = repo.linked_worktree(root() / "wt", "side");
    const std::string git = fs::canonical(repo / ".git").string();
    EXPECT_EQ(file_key((repo / "src/a.rs").string(), true), git + "::/src/a.rs");
    EXPECT_EQ(file_key((wt / "src/a.rs").string(), true), git + "::/src/a.rs");
    // With `false` no repository is looked up and the path itself is the key, as for requests from
    // a host.
    EXPECT_EQ(file_key((wt / "src/a.rs").string(), false), (wt / "src/a.rs").string());
    fs::create_directories(root() / "plain");
    // Outside a repository the path is the key, though `x` was never created. A `.git` file
    // without a gitdir entry falls back the same way.
    EXPECT_EQ(file_key((root() / "plain" / "x").string(), true), (root() / "plain" / "x").string());
    test::write_file(root() / "odd" / ".git", "no gitdir here\n");
    EXPECT_EQ(file_key((root() / "odd" / "x").string(), true), (root() / "odd" / "x").string());
    // Through the guard, a local request carries the key.
    FakeRequest request("ws1", edit({{"file_path", (wt / "b.txt").string()}}).dump());
    check(nullptr, request, false, given);
    EXPECT_EQ(asker.questions.back()["files"][0]["file"], git + "::/b.txt");
}

TEST_F(Overlap, HandleAnswersOnItsOwnThreadAndCapsTheWaiting) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Holds each question open until `release` is set, so the requests handed over stay waiting
    // and fill the cap.
    given = [&](const command::Host*, const std::string&, Json, std::chrono::nanoseconds) -> Result<Json> {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return Json{{"decision", "deny"}};
    };
    // The guard owns what it is handed; the test keeps the request itself.
    struct Forward final : Request {
        // Shared, so the test can still read the answer after the guard has destroyed its Forward.
        std::shared_ptr<FakeRequest> to;
        std::optional<std::string> ws_session() const override { return to->ws_session(); }
        Result<std::string> body(std::size_t limit) override { return to->body(limit); }
        void respond(const Answer& a) override { to->respond(a); }
    };
    auto hand = [&](const std::shared_ptr<FakeRequest>& request) {
        auto forward = std::make_unique<Forward>();
        forward->to = request;
        handle(nullptr, std::move(forward), true, given);
    };
    std::vector<std::shared_ptr<FakeRequest>> waiting;
    // `hand` has to return while the asker is blocked; if `handle` asked on the calling thread,
    // this loop would never get past its first round.
    for (std::size_t i = 0; i < kMaxWaiting; ++i) {
        waiting.push_back(std::make_shared<FakeRequest>("ws1", edit({{"file_path", "a"}}).dump()));
        hand(waiting.back());
    }
    // One more than the cap is answered at once, without a question.
    auto extra = std::make_shared<FakeRequest>("ws1", edit({{"file_path", "a"}}).dump());
    hand(extra);
    auto at_once = extra->answer(1s);
    ASSERT_TRUE(at_once);
    EXPECT_EQ(*at_once, Answer{});
    // Shows that the first request is really still open, so the quick answer above came from the
    // cap and not from a released asker.
    EXPECT_FALSE(waiting[0]->answer(50ms));
    {
        // Set under the mutex so that no waiter can test the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (const auto& r : waiting) {
        auto a = r->answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
    }
}

}  // namespace
}  // namespace corvex::overlap
