// The retry queue of task actions on an injected clock and an injected send:
// rate limits and their waits, replacement, repeats, the give-up at 900 s,
// the outcome store, two spellings of one task, failed writes, and the
// restore of the queue file at start.
#include "tasks/retry_queue.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// rate_limited() looks at the ok flag first, then at the code, then at the words in "error" and
// "said". A failed answer that counts as a limit but names no wait gets 10 s.
TEST(TaskRateLimit, TextsAndCodesGiveTheServersWait) {
    const struct {
        Json answer;
        // A wait the server names is held between 1 and 900 s: "retry in 0" gives 1 and "retry in
        // 5000" gives 900. The number is taken as seconds, so "2 minutes" gives 2. The limit and
        // the wait may stand in different fields, as in the row with 429 in "error" and "retry in
        // 30" in "said". The code not_connected wins over a 429 in the text.
        std::optional<std::uint64_t> wait;
    } cases[] = {
        {{{"ok", true}, {"code", "rate_limited"}}, std::nullopt},
        {{{"ok", false}, {"code", "rate_limited"}}, 10},
        {{{"ok", false}, {"code", "rate_limited"}, {"error", "retry in 0"}}, 1},
        {{{"ok", false}, {"code", "rate_limited"}, {"error", "retry in 5000"}}, 900},
        {{{"ok", false}, {"code", "rate_limited"}, {"error", "Retry in ~30s"}}, 30},
        {{{"ok", false}, {"code", "rate_limited"}, {"error", "retry in 2 minutes"}}, 2},
        {{{"ok", false}, {"code", "failed"}, {"said", "HTTP 429"}}, 10},
        {{{"ok", false}, {"code", "not_connected"}, {"said", "HTTP 429"}}, std::nullopt},
        {{{"ok", false}, {"error", "Too Many Requests"}}, 10},
        {{{"ok", false}, {"code", "failed"}, {"error", "boom"}}, std::nullopt},
        {{{"ok", false}, {"code", "failed"}, {"error", "HTTP 429 Too Many Requests"}, {"said", "retry in 30"}}, 30},
        {Json::array(), std::nullopt},
    };
    // The empty array row holds the rule that an answer which is not an object is no rate limit
    // and must not throw.
    for (const auto& c : cases) EXPECT_EQ(rate_limited(c.answer), c.wait) << c.answer.dump();

    // The number 429 counts after "http" or "status", with a version, blank, colon, equals sign or
    // bracket between them.
    for (std::string_view yes : {"http 429", "status: 429", "status=429", "http/1.1 429", "x (http (429)", "rate-limit"}) {
        EXPECT_TRUE(rate_words(yes)) << yes;
    }
    // A bare 429, one glued to "http", or one that merely starts a longer number such as 4290 must
    // not match, or ordinary errors would be queued as rate limits.
    for (std::string_view no : {"error 429", "http429", "status 4290", "429", " 429", "http 4291"}) {
        EXPECT_FALSE(rate_words(no)) << no;
    }
    // The search goes on past a "retry in" it cannot use: the first has no number, the second has
    // too many digits for 64 bits, so the third gives 7.
    EXPECT_EQ(retry_in("retry in x retry in 99999999999999999999999 retry in 7"), 7u);
    EXPECT_EQ(retry_in("retry in soon"), std::nullopt);
}

TEST(TaskRateLimit, TheDelayGrowsAndIsJittered) {
    // Builds a wall time the given number of nanoseconds past a whole second, since the jitter is
    // taken from the sub-second part and not from a random source.
    auto at_ns = [](std::int64_t ns) { return Wall(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(1'700'000'000'000'000'000 + ns))); };
    // The factor is 0.8 plus (ns mod 401) / 1000, so 0 gives 0.8, 200 gives 1.0 and 400 gives 1.2.
    // From attempt 1 on, the base is the larger of the server's wait and a back-off of 10 s
    // doubled per attempt: a wait of 20 s at attempt 2 becomes 40 s, times 0.8 is 32 s. Attempt 0
    // has no such back-off, so 1 s stays 1 s.
    const struct {
        std::chrono::seconds wait;
        std::uint32_t attempt;
        std::int64_t ns;  // the sub-second part of the clock
        std::chrono::nanoseconds want;
    } cases[] = {
        {30s, 0, 0, 24s},             // factor 0.8
        {30s, 0, 400, 36s},           // factor 1.2
        {30s, 0, 401, 24s},           // 401 mod 401 = 0
        {1s, 0, 0, 1s},               // under 1 s becomes 1 s
        {0s, 0, 200, 1s},
        {10s, 1, 200, 20s},           // back-off 20 s, factor 1.0
        {20s, 2, 0, 32s},             // back-off 40 s
        {5s, 9, 200, 640s},           // back-off caps at 640 s
        {700s, 1, 200, 700s},         // the server's longer wait wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jittered(c.wait, c.attempt, at_ns(c.ns)), c.want) << c.wait.count() << " " << c.attempt << " " << c.ns;
    }
}

// The clock the queue reads; whole seconds, so the jitter factor is 0.8
// unless a test sets the sub-second part.
struct RqClock {
    // Atomic because the queue's worker threads read the time while the test thread moves it.
    std::atomic<std::int64_t> ns{1'700'000'000'000'000'000};
    // The hook keeps a pointer to this object, so the destructor must take the hook out again
    // before the clock goes away.
    RqClock() {
        testing::set_clock([this] { return Wall(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns.load()))); });
    }
    ~RqClock() { testing::set_clock({}); }
    // Time moves first and the wake follows, because a thread woken before the change would read
    // the old time and go back to waiting. A test that changes ns directly moves the time without
    // waking anyone.
    void advance(std::chrono::nanoseconds by) {
        ns += by.count();
        testing::wake();
    }
};

// Scripted answers of the single send, and what was sent.
struct RqSends {
    // Guards script and sent: the hook runs on the test thread for a first send and on a worker
    // for a retry.
    std::mutex mutex;
    std::condition_variable cv;
    // Must hold an answer before the first send, because the hook reads front() without checking
    // for an empty script.
    std::deque<Json> script;  // the last one repeats
    std::vector<std::pair<std::uint64_t, std::string>> sent;  // number, verb
    RqSends() {
        // Records the send before answering, so count() includes sends that were answered with a
        // rate limit. The last answer stays in the script, which lets one rq_limited() stand for a
        // server that keeps refusing.
        testing::set_send([this](const ActionRunner& r, const ActionArgs& a) {
            std::lock_guard lock(mutex);
            sent.emplace_back(r.number(), a.verb);
            cv.notify_all();
            Json answer = script.front();
            if (script.size() > 1) script.pop_front();
            return answer;
        });
    }
    ~RqSends() { testing::set_send({}); }
    // Replaces what is left of the old script instead of adding to it, so the next send gets the
    // first answer of the new list. The list must not be empty.
    void answers(std::vector<Json> list) {
        std::lock_guard lock(mutex);
        script.assign(list.begin(), list.end());
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }
};

// The code is the general "failed", so the queue has to find both the limit and the wait in the
// error text.
Json rq_limited(int seconds) {
    return {{"ok", false}, {"code", "failed"}, {"error", "HTTP 429 Too Many Requests; retry in " + std::to_string(seconds)}};
}
// The "open" state given here is the one that shows up later in the event of a finished retry.
Json rq_acked() { return {{"ok", true}, {"contract", "local-read/1"}, {"state", "open"}, {"task", nullptr}, {"change", nullptr}}; }

// Members are built before SetUp runs, so the clock and the scripted send are already in place
// when the queue is first used. With whole seconds on the clock, an action limited for 30 s falls
// due after 24 s, and the tests count on that.
class RetryQueue : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset();
        fs::create_directories(app_data());
        project = (root() / "project").string();
        fs::create_directories(project);
    }
    void TearDown() override {
        // The queue is reset before the temporary home and the members go, because its threads
        // call the clock, the send and the host, and write into the data folder.
        testing::reset();
        TempHomeTest::TearDown();
    }
    // Reads the file anew from disk on each call, unlike testing::saved(), which asks the queue.
    // Gives a null Json when there is no readable document.
    Json file() const {
        auto loaded = state_file::read_json(app_data() / kRetryFile);
        return loaded && loaded->doc ? *loaded->doc : Json();
    }
    std::string project;
    test::RecordingHost host;
    RqClock clock;
    RqSends sends;
};

TEST_F(RetryQueue, ARateLimitedActionIsQueuedOnDiskThenSentOnceAndReported) {
    (void)init(&host, app_data());
    sends.answers({rq_limited(30), rq_acked()});
    const Json first = act(project, std::nullopt, "decide", 5, true, "");
    // The first answer reports the server's own 30 s, while the planned retry is jittered to 24 s.
    EXPECT_EQ(first.dump(), Json({{"ok", false}, {"code", "rate_limited"}, {"queued", true}, {"retry_in_s", 30},
                                  {"error", "Your team's Corvex is rate-limiting this computer; the action is queued "
                                            "and retries automatically in about 30 s."}})
                                .dump());
    const Json saved = file();
    ASSERT_EQ(saved["entries"].size(), 1u) << saved.dump();
    EXPECT_EQ(saved["entries"][0]["state"], "queued");
    EXPECT_EQ(saved["entries"][0]["verb"], "decide");
    EXPECT_EQ(saved["next_serial"], 1);

    // The same action again is not sent; its wait counts down (0.8 × 30 s).
    clock.advance(4s);
    // 24 s planned less 4 s gone leaves 20. The unchanged send count below shows that the repeat
    // was answered from the queue.
    EXPECT_EQ(act(project, std::nullopt, "decide", 5, true, "")["retry_in_s"], 20);
    EXPECT_EQ(sends.count(), 1u);

    // 4 s and 20 s reach the planned 24 s exactly, so an entry is due at its time and not just
    // after it.
    clock.advance(20s);
    // The retry runs on a worker thread, so the checks have to wait for the queue to be idle;
    // counting straight after advance() would race with the send.
    ASSERT_TRUE(testing::idle(10s));
    EXPECT_EQ(sends.count(), 2u);
    const auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "cloud-task-retry");
    // The event names the task and the action in full, because by then the call that queued it has
    // long returned.
    EXPECT_EQ(events[0].second.dump(),
              Json({{"host", nullptr}, {"cwd", project}, {"number", 5}, {"verb", "decide"}, {"accept", true},
                    {"ok", true}, {"given_up", false}, {"code", nullptr}, {"error", nullptr}, {"state", "open"}})
                  .dump());
    EXPECT_TRUE(file()["entries"].empty());
    // The next answer on the task carries it once.
    sends.answers({rq_acked()});
    EXPECT_EQ(act(project, std::nullopt, "stop", 5, std::nullopt, "x")["earlier"]["ok"], true);
    // The answer just above took the record out of the store, so a second one has nothing left to
    // carry.
    EXPECT_FALSE(act(project, std::nullopt, "stop", 5, std::nullopt, "x").contains("earlier"));
}

TEST_F(RetryQueue, WithoutInitTheQueueWorksInMemoryAndTellsStandardError) {
    sends.answers({rq_limited(30), rq_acked()});
    EXPECT_EQ(act(project, std::nullopt, "decide", 5, true, "it's")["queued"], true);
    // One waiting action is enough to have a worker, with or without a data folder.
    EXPECT_EQ(testing::threads(), 1u);
    ::testing::internal::CaptureStderr();
    // Capture has to start before the clock moves, since the line is written by the worker as soon
    // as the retry ends.
    clock.advance(30s);
    ASSERT_TRUE(testing::idle(10s));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // With no host to emit to, the outcome goes out as one line that holds the same document an
    // event would carry.
    EXPECT_EQ(said, "corvane: shared task #5 decide: queued action ended: {\"host\":null,\"cwd\":\"" + project +
                        "\",\"number\":5,\"verb\":\"decide\",\"accept\":true,\"ok\":true,\"given_up\":false,"
                        "\"code\":null,\"error\":null,\"state\":\"open\"}\n");
    EXPECT_EQ(sends.count(), 2u);
    // Reporting on standard error does not use up the record: it stays in the store for the next
    // answer on the task.
    ASSERT_EQ(testing::outcomes().size(), 1u);
    EXPECT_EQ(testing::outcomes()[0]["ok"], true);
    EXPECT_FALSE(fs::exists(app_data() / kRetryFile)) << "nothing is kept on disk without the data folder";
}

TEST_F(RetryQueue, ANewerActionReplacesTheQueuedOneBeforeItIsSent) {
    (void)init(&host, app_data());
    sends.answers({rq_limited(30)});
    (void)act(project, std::nullopt, "decide", 5, true, "");
    sends.answers({rq_acked()});
    // The new action differs in verb, so it is sent at once instead of being treated as a repeat.
    // Its answer tells of the old one twice: "cancelled" names what was withdrawn, and "earlier"
    // is that action's outcome record.
    const Json got = act(project, std::nullopt, "stop", 5, false, "enough");
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["cancelled"].dump(), R"({"verb":"decide","accept":true})");
    EXPECT_EQ(got["earlier"]["code"], "cancelled");
    EXPECT_EQ(got["earlier"]["error"], "A newer action on this task replaced it before it was sent.");
    ASSERT_TRUE(testing::idle(10s));
    // 60 s is well past the 24 s at which the replaced action was due, so a leftover entry would
    // show up as a third send.
    clock.advance(60s);
    EXPECT_EQ(sends.count(), 2u);
    EXPECT_TRUE(file()["entries"].empty());
    // A refused request still withdraws a queued action.
    sends.answers({rq_limited(30)});
    (void)act(project, std::nullopt, "decide", 6, true, "");
    // Without the scripted send the answer no longer comes from the test, so "invalid" is the
    // program's own verdict on the unknown verb.
    testing::set_send({});
    const Json refused = act(project, std::nullopt, "bogus", 6, true, "");
    EXPECT_EQ(refused["code"], "invalid");
    EXPECT_EQ(refused["cancelled"]["verb"], "decide");
}

TEST_F(RetryQueue, TwoSpellingsOfOneTaskShareTheQueue) {
    // The link makes a path that differs in its text and still leads to the same folder, so
    // comparing strings alone would not find the queued action.
    fs::create_directory_symlink(project, root() / "link");
    (void)init(&host, app_data());
    sends.answers({rq_limited(30)});
    (void)act(project, std::nullopt, "decide", 5, true, "");
    // An empty host and "local", with or without blanks around it, mean the same as no host. The
    // paths differ by a trailing slash, a link and a "/./" step.
    for (const auto& [h, cwd] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"local", project + "/"}, {"", (root() / "link").string()}, {" local ", project + "/./"}}) {
        // No time has passed, so each repeat reports the full jittered wait, 0.8 × 30 = 24 s.
        EXPECT_EQ(act(cwd, h, "decide", 5, true, "")["retry_in_s"], 24) << cwd;
    }
    EXPECT_EQ(sends.count(), 1u);
    // A named host is trimmed too and the trailing slash of its path dropped, but the host stays
    // part of the key: the same path on another machine is another task.
    EXPECT_EQ(task_key("box", "/w/p/", 1), task_key(" box", "/w/p", 1));
    EXPECT_NE(task_key("box", "/w/p", 1), task_key(std::nullopt, "/w/p", 1));
}

TEST_F(RetryQueue, AnActionIsGivenUpPast900Seconds) {
    (void)init(&host, app_data());
    // 900 s with a factor above 1.0: given up at once, after 0 s.
    clock.ns += 201;
    // The extra 201 ns make the factor 1.001, so the retry would be planned at 900.9 s, just over
    // the limit.
    sends.answers({rq_limited(900)});
    EXPECT_EQ(act(project, std::nullopt, "decide", 8, true, "")["retry_in_s"], 900);
    ASSERT_TRUE(testing::idle(10s));
    auto o = testing::outcomes();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0]["given_up"], true);
    EXPECT_EQ(o[0]["code"], "rate_limited");
    EXPECT_EQ(o[0]["error"], "Your team's Corvex still rate-limited this computer after 0 s; the action was not sent.");
    EXPECT_EQ(sends.count(), 1u);

    // Retries that stay limited end within 900 s of the first queuing. Each
    // retry writes twice: its "sending" mark, then one write that queues it
    // again or, for the last, removes it with its give-up; never an entry
    // planned past 900 s that a kill could leave behind.
    clock.ns -= 201;
    // The factor is 0.8 again, so each wait of 300 s is planned as 240 s. The clock moves in steps
    // of 300 s, so retries run at 300, 600 and 900 s, planned for 240, 540 and 840 s. The next
    // would be due at 900 + 240 = 1140 s, which ends the action.
    sends.answers({rq_limited(300)});
    (void)act(project, std::nullopt, "decide", 9, true, "");
    std::uint32_t retries = 0;
    // The loop ends by itself once the give-up leaves no worker; the bound of 10 keeps a queue
    // that never gives up from looping on.
    for (std::uint32_t attempt = 1; attempt <= 10 && testing::threads() > 0; ++attempt) {
        // Read before the clock moves, because the woken worker may write at once.
        const auto before = testing::writes();
        clock.advance(300s);
        ASSERT_TRUE(testing::wait_saved(
            [&](const Json& saved) { return !saved["entries"].empty() && saved["entries"][0]["attempt"] == attempt; },
            10s));
        EXPECT_EQ(testing::writes() - before, 2u) << "retry " << attempt;
        const Json saved = testing::saved();  // the loop must not outlive it
        for (const auto& e : saved["entries"]) {
            // first_queued_ms has to survive each new queuing; if it were set afresh, the distance
            // would stay at 240 s and the action would never be given up.
            EXPECT_LE(e["due_ms"].get<std::int64_t>() - e["first_queued_ms"].get<std::int64_t>(), 900'000) << e;
        }
        retries = attempt;
    }
    EXPECT_EQ(retries, 3u);
    ASSERT_TRUE(testing::idle(10s));
    o = testing::outcomes();
    ASSERT_EQ(o.size(), 2u);
    // Outcomes are kept in the order they ended. The one of task 8 is still there because no later
    // answer on that task took it.
    EXPECT_EQ(o[1]["number"], 9);
    EXPECT_EQ(o[1]["given_up"], true);
    EXPECT_EQ(o[1]["error"], "Your team's Corvex still rate-limited this computer after 900 s; the action was not sent.");
    // The first send, then retries at 300, 600 and 900 s; the next would fall past 900 s.
    EXPECT_EQ(sends.count(), 1u + 4u);
}

// Tasks 1 to 70 are more than the store's 64 places, so both a leak of taken records and a missing
// cap would show.
TEST_F(RetryQueue, TheOutcomeStoreKeeps64OnePerTask) {
    (void)init(nullptr, app_data());
    for (std::uint64_t n = 1; n <= 70; ++n) {
        sends.answers({rq_limited(30)});
        (void)act(project, std::nullopt, "decide", n, true, "");
        // This answer takes the "cancelled" record it has just caused; if it did not, the store
        // would fill up with them in this loop.
        sends.answers({rq_acked()});
        (void)act(project, std::nullopt, "decide", n, false, "");  // replaces, takes its own earlier
    }
    // Each replacement's record was taken by its own answer.
    EXPECT_TRUE(testing::outcomes().empty());
    sends.answers({rq_limited(30)});
    for (std::uint64_t n = 1; n <= 70; ++n) (void)act(project, std::nullopt, "stop", n, std::nullopt, "r");
    // The script changes before the clock moves, so the retries that are due after 24 s find the
    // acknowledging answer.
    sends.answers({rq_acked()});
    clock.advance(60s);
    ASSERT_TRUE(testing::idle(20s));
    const auto o = testing::outcomes();
    // 70 actions end and 64 records stay. The set of numbers shows that these belong to 64
    // different tasks, and the file is held to the same cap as the memory.
    EXPECT_EQ(o.size(), 64u);
    std::set<std::uint64_t> numbers;
    for (const auto& r : o) numbers.insert(r["number"].get<std::uint64_t>());
    EXPECT_EQ(numbers.size(), 64u);
    EXPECT_EQ(file()["outcomes"].size(), 64u);
}

TEST_F(RetryQueue, AFailedWriteQueuesNothingAndSaysSo) {
    (void)init(&host, app_data());
    sends.answers({rq_limited(30)});
    // Makes the next write fail, which here is the one that would store the new entry. An action
    // is called queued only once it is on disk, because otherwise a restart would lose it after
    // the user was told it would retry.
    testing::fail_writes(1);
    const Json got = act(project, std::nullopt, "decide", 5, true, "");
    EXPECT_EQ(got.dump(), Json({{"ok", false}, {"code", "rate_limited"}, {"queued", false}, {"retry_in_s", 30},
                                {"error", "Your team's Corvex is rate-limiting this computer; try again later."}})
                              .dump());
    EXPECT_EQ(testing::threads(), 0u);
    EXPECT_TRUE(testing::saved()["entries"].empty());
    // A replacement that cannot be saved leaves the queued action and sends nothing.
    (void)act(project, std::nullopt, "decide", 5, true, "");
    testing::fail_writes(1);
    // accept is now false, so this is a replacement and not a repeat.
    const Json refused = act(project, std::nullopt, "decide", 5, false, "");
    EXPECT_EQ(refused["code"], "failed");
    // The two sends are the two limited ones. The withdrawal has to be on disk before the new
    // action goes out; otherwise a restart could send the old one after the new.
    EXPECT_EQ(sends.count(), 2u);
    EXPECT_EQ(file()["entries"].size(), 1u);
}

// Builds an entry as the queue file holds it. The serial equals the task number, so a test can
// tell which serials are taken after a restore.
Json rq_entry(const std::string& cwd, std::uint64_t number, const std::string& state, std::int64_t first_ms,
              std::int64_t due_ms) {
    return {{"key", task_key(std::nullopt, cwd, number)}, {"host", nullptr}, {"cwd", cwd}, {"number", number},
            {"verb", "decide"}, {"reason", ""}, {"accept", true}, {"serial", number}, {"first_queued_ms", first_ms},
            {"due_ms", due_ms}, {"attempt", 0}, {"last_wait_s", 30}, {"state", state}};
}

TEST_F(RetryQueue, AtStartQueuedEntriesResumeAndSendingOnesAreNeverSentAgain) {
    const std::int64_t now_ms = clock.ns / 1'000'000;
    // One entry for each way a start can go: task 1 was being sent, task 2 was queued 901 s ago
    // and is past the limit, and task 3 is 10 s old and due in 20 s.
    Json doc = {{"next_serial", 3},
                {"entries",
                 {rq_entry(project, 1, "sending", now_ms - 10'000, now_ms),
                  rq_entry(project, 2, "queued", now_ms - 901'000, now_ms),
                  rq_entry(project, 3, "queued", now_ms - 10'000, now_ms + 20'000)}},
                {"outcomes", Json::array()}};
    ASSERT_TRUE(state_file::write_json(app_data() / kRetryFile, doc));
    sends.answers({rq_acked()});
    // The count covers the entries that wait again, here task 3. The other two have ended and been
    // reported by the time init returns.
    EXPECT_EQ(init(&host, app_data()), 1u);
    auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    // Nobody knows whether a send that was under way arrived, so it is reported and not repeated;
    // a second send could act on the task twice.
    EXPECT_EQ(events[0].second["code"], "interrupted");
    EXPECT_EQ(events[0].second["error"],
              "The app stopped while this action was being sent; look at the task before sending it again.");
    EXPECT_EQ(events[1].second["given_up"], true);
    EXPECT_EQ(sends.count(), 0u);
    clock.advance(20s);
    ASSERT_TRUE(testing::idle(10s));
    EXPECT_EQ(sends.count(), 1u);
    EXPECT_EQ(sends.sent[0].first, 3u);
    EXPECT_TRUE(file()["entries"].empty());
    // The restored serials are not handed out again.
    sends.answers({rq_limited(30)});
    (void)act(project, std::nullopt, "decide", 4, true, "");
    // Serials 1 to 3 came from the file, so the new entry takes 4 even though the file's
    // next_serial said 3.
    EXPECT_EQ(file()["entries"][0]["serial"], 4);
}

// However many actions wait, a few workers serve them: 10,000 entries left
// on disk get no thread each at start, and forty queued at once are each
// sent once by at most four workers.
TEST_F(RetryQueue, AFewWorkersServeAnyNumberOfQueuedActions) {
    const std::int64_t now_ms = clock.ns / 1'000'000;
    Json entries = Json::array();
    // Due a minute ahead on a clock that stands still, so the start can be checked without a send
    // getting in between.
    for (std::uint64_t n = 1; n <= 10'000; ++n) entries.push_back(rq_entry(project, n, "queued", now_ms, now_ms + 60'000));
    ASSERT_TRUE(state_file::write_json(app_data() / kRetryFile,
                                       Json{{"next_serial", 10'000}, {"entries", entries}, {"outcomes", Json::array()}}));
    EXPECT_EQ(init(&host, app_data()), 10'000u);
    EXPECT_LE(testing::threads(), 4u);
    EXPECT_GE(testing::threads(), 1u);
    EXPECT_EQ(testing::saved()["entries"].size(), 10'000u);
    EXPECT_EQ(sends.count(), 0u);
    testing::reset();
    // The reset clears the queue's memory and not its file, so without this the next init would
    // restore the 10,000 entries again.
    fs::remove(app_data() / kRetryFile);
    EXPECT_EQ(init(&host, app_data()), 0u);

    std::atomic<std::size_t> most{0};
    std::mutex sent_lock;
    std::multiset<std::uint64_t> sent;
    std::deque<Json> script = {rq_limited(30)};
    // Takes the place of the fixture's scripted send, so sends.count() no longer moves from here
    // on.
    testing::set_send([&](const ActionRunner& r, const ActionArgs&) {
        std::lock_guard lock(sent_lock);
        sent.insert(r.number());
        std::size_t now = testing::threads();
        // Raises the high-water mark if this send sees more workers than before. A failed exchange
        // loads the current mark into m, and the loop then compares again.
        for (std::size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
        return script.front();
    });
    for (std::uint64_t n = 1; n <= 40; ++n) EXPECT_EQ(act(project, std::nullopt, "decide", n, true, "")["queued"], true);
    EXPECT_LE(testing::threads(), 4u);
    {
        // The lock is held just for the change of script. The send hook needs the same lock, so
        // keeping it through the wait below would block the workers and the queue would not become
        // idle.
        std::lock_guard lock(sent_lock);
        script = {rq_acked()};
    }
    clock.advance(30s);
    ASSERT_TRUE(testing::idle(20s));
    EXPECT_LE(most.load(), 4u);
    std::lock_guard lock(sent_lock);
    ASSERT_EQ(sent.size(), 80u) << "a first send and one retry each";
    // The total of 80 alone could hide one action sent three times and another sent once, so each
    // number is counted too.
    for (std::uint64_t n = 1; n <= 40; ++n) EXPECT_EQ(sent.count(n), 2u) << n;
    EXPECT_EQ(testing::outcomes().size(), 40u);
    EXPECT_TRUE(file()["entries"].empty());
}

// What the queue writes, its next start reads: long reasons are kept as they
// are sent, and an entry too large for the file is refused, not written.
TEST_F(RetryQueue, LongReasonsAreQueuedAndAllComeBackAfterARestart) {
    (void)init(&host, app_data());
    sends.answers({rq_limited(30)});
    for (std::uint64_t n = 1; n <= 5; ++n) {
        // The number comes first, so it survives the cut to kReasonChars and shows later that each
        // reason came back to its own task.
        const std::string reason = "reason " + std::to_string(n) + " " + std::string(1'000'000, 'r');
        EXPECT_EQ(act(project, std::nullopt, "stop", n, std::nullopt, reason)["queued"], true) << n;
    }
    // Far too large to fit: answered as not queued, and the file keeps the five.
    const std::string deep = project + "/" + std::string(5'000'000, 'd');
    // The long folder name is part of the entry and, unlike the reason, is not cut, so the entry
    // would take the file past kRetryFileMaxBytes. Writing it would put the five good entries at
    // risk at the next start.
    const Json refused = act(deep, std::nullopt, "stop", 6, std::nullopt, "x");
    EXPECT_EQ(refused["queued"], false) << refused.dump();
    EXPECT_LE(fs::file_size(app_data() / kRetryFile), kRetryFileMaxBytes);

    // Stands for a restart: the memory is dropped, and what init finds next comes from the file.
    testing::reset();
    std::mutex lock;
    std::map<std::uint64_t, std::string> reasons;
    testing::set_send([&](const ActionRunner& r, const ActionArgs& a) {
        std::lock_guard guard(lock);
        reasons[r.number()] = a.reason;
        return rq_acked();
    });
    EXPECT_EQ(init(&host, app_data()), 5u);
    // A file set aside as damaged would mean that the queue wrote something its own reader does
    // not accept.
    EXPECT_FALSE(fs::exists(app_data() / (std::string(kRetryFile) + ".damaged")));
    clock.advance(60s);
    ASSERT_TRUE(testing::idle(20s));
    std::lock_guard guard(lock);
    ASSERT_EQ(reasons.size(), 5u);
    for (const auto& [n, reason] : reasons) {
        // The reason that is sent after the restart has the full length allowed, so storing it did
        // not shorten it further.
        EXPECT_EQ(reason.size(), kReasonChars) << n;
        EXPECT_TRUE(reason.starts_with("reason " + std::to_string(n) + " r")) << n;
    }
}

TEST_F(RetryQueue, TheExitEndsWaitingThreadsWithoutSending) {
    (void)init(&host, app_data());
    sends.answers({rq_limited(30)});
    (void)act(project, std::nullopt, "decide", 5, true, "");
    EXPECT_EQ(testing::threads(), 1u);
    // True means that the waiting worker ended within the 5 s. It must leave its wait without
    // taking the action as due.
    EXPECT_TRUE(stop(5s));
    clock.advance(60s);
    EXPECT_EQ(sends.count(), 1u);
    // The entry stays "queued" and not "sending", so the next start resumes it instead of
    // reporting it as interrupted.
    EXPECT_EQ(file()["entries"][0]["state"], "queued");
}

}  // namespace
}  // namespace corvex::tasks
