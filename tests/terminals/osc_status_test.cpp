#include "terminals/osc_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "support/answer_check.hpp"
#include "support/event_host.hpp"

namespace corvex::osc_status {
namespace {

using namespace std::chrono_literals;

const std::string kEsc = "\x1b";
const std::string kBel = "\x07";
const std::string kSt = "\x1b\\";

std::string seq(const std::string& body, const std::string& term = kBel) {
    return kEsc + "]7501;" + body + term;
}

Report rep(std::optional<OscState> st, std::optional<std::string> msg = std::nullopt,
           std::optional<std::uint8_t> progress = std::nullopt) {
    return Report{st, std::move(msg), progress};
}

std::vector<Report> scan_whole(const std::string& stream) {
    Scanner s;
    return s.feed(stream);
}

std::vector<Report> scan_split(const std::string& stream, const std::vector<size_t>& cuts) {
    Scanner s;
    std::vector<Report> out;
    size_t at = 0;
    for (size_t cut : cuts) {
        auto got = s.feed(std::string_view(stream).substr(at, cut - at));
        out.insert(out.end(), got.begin(), got.end());
        at = cut;
    }
    auto rest = s.feed(std::string_view(stream).substr(at));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(OscScanner, SequenceSplitAcrossThreeReadsGivesOneReport) {
    Scanner s;
    EXPECT_TRUE(s.feed("output " + kEsc).empty());
    EXPECT_TRUE(s.feed("]7501;state=work").empty());
    auto got = s.feed("ing;msg=build" + kBel + " more");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], rep(OscState::Working, "build"));
}

// A stream mixing plain text, colour escapes, other OSC sequences, both
// terminators, a cancelled body and an overlong one.
std::string mixed_stream() {
    std::string s = "hello \x1b[31mred\x1b[0m\r\n";
    s += seq("state=working;msg=compiling;progress=10");
    s += "\x1b]0;window title\x07";
    s += "text\x1b]7500;state=done\x07";
    s += seq("state=waiting;msg=need%20input", kSt);
    s += kEsc + "]7501;state=error" + "\x18";  // CAN cancels
    s += kEsc + "]7501;msg=" + std::string(1100, 'x') + kBel;  // overlong: dropped
    s += "\x1b\x1b]7501;v=1;state=done;progress=100" + kBel;
    s += "tail";
    return s;
}

std::vector<Report> mixed_expected() {
    return {rep(OscState::Working, "compiling", 10), rep(OscState::Waiting, "need input"),
            rep(OscState::Done, std::nullopt, 100)};
}

TEST(OscScanner, MixedStreamWholeByteByByteAndRandomSplitsAgree) {
    const std::string stream = mixed_stream();
    EXPECT_EQ(scan_whole(stream), mixed_expected());

    std::vector<size_t> every;
    for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(scan_split(stream, every), mixed_expected());

    std::mt19937 rng(7501);
    for (int trial = 0; trial < 300; ++trial) {
        std::uniform_int_distribution<size_t> count(1, 12);
        std::uniform_int_distribution<size_t> pos(0, stream.size());
        std::vector<size_t> cuts;
        for (size_t n = count(rng); n > 0; --n) cuts.push_back(pos(rng));
        std::sort(cuts.begin(), cuts.end());
        ASSERT_EQ(scan_split(stream, cuts), mixed_expected()) << "trial " << trial;
    }
}

TEST(OscScanner, EscapeInsideBodyStartsOver) {
    // ESC ] inside a body abandons it and opens a new sequence.
    EXPECT_EQ(scan_whole(kEsc + "]7501;state=done" + kEsc + "]7501;state=error" + kBel),
              std::vector{rep(OscState::Error)});
    // ESC followed by anything but a backslash or bracket drops the body.
    EXPECT_TRUE(scan_whole(kEsc + "]7501;state=done" + kEsc + "x" + kBel).empty());
}

TEST(OscScanner, OtherNumbersAreIgnored) {
    for (const char* number : {"75010", "7500", "750", "007501x", "123456789"}) {
        EXPECT_TRUE(scan_whole(kEsc + "]" + number + ";state=done" + kBel).empty()) << number;
    }
}

TEST(OscScanner, OverlongBodyIsSkippedUpToItsTerminator) {
    std::string body1024 = "msg=" + std::string(1020, 'a');
    EXPECT_EQ(scan_whole(seq(body1024)).size(), 1u);
    std::string body1025 = "msg=" + std::string(1021, 'a');
    EXPECT_TRUE(scan_whole(seq(body1025)).empty());
    // The part after the overflow must not be read as a fresh body.
    std::string stream = seq(body1025 + ";state=done") + seq("state=waiting");
    EXPECT_EQ(scan_whole(stream), std::vector{rep(OscState::Waiting)});
}

TEST(OscScanner, ControlBytesInsideBodyAreIgnored) {
    EXPECT_EQ(scan_whole(kEsc + "]7501;sta\x01te=do\x7fne" + kBel), std::vector{rep(OscState::Done)});
}

struct ParseCase {
    std::string body;
    std::optional<Report> expected;
};

TEST(OscParse, FieldRules) {
    const std::vector<ParseCase> cases = {
        {"state=working", rep(OscState::Working)},
        {"v=1;state=done", rep(OscState::Done)},
        {"v=0001;state=done", rep(OscState::Done)},
        {"v=2;state=done", std::nullopt},
        {"v=00001;state=done", std::nullopt},
        {"v=;state=done", std::nullopt},
        {"state=Working", std::nullopt},
        {"state=bogus;msg=x", std::nullopt},
        {"state=done;progress=101", rep(OscState::Done)},
        {"state=done;progress=1a", rep(OscState::Done)},
        {"state=done;progress=0100", rep(OscState::Done)},
        {"state=done;progress=100", rep(OscState::Done, std::nullopt, 100)},
        {"progress=007", rep(std::nullopt, std::nullopt, 7)},
        {"progress=50;progress=x", std::nullopt},
        {"msg=first;msg=%20", std::nullopt},
        {"msg=a;msg=b", rep(std::nullopt, "b")},
        {"state=done;nonsense;=x;toolongkey=1;other=2", rep(OscState::Done)},
        {"State=done", std::nullopt},
        {"", std::nullopt},
        {"msg=a=b", rep(std::nullopt, "a=b")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.expected) << c.body;
}

TEST(OscParse, MessageDecoding) {
    EXPECT_EQ(clean_message("a%3Bb%20%20c%zz"), "a;b c%zz");
    EXPECT_EQ(clean_message("a+b"), "a+b");
    EXPECT_EQ(clean_message("%e2%9c%93 ok"), "\u2713 ok");
    EXPECT_EQ(clean_message("x%FFy"), "x\uFFFDy");
    EXPECT_EQ(clean_message("x%E2%82"), "x\uFFFD");  // a cut-off character is one replacement
    EXPECT_EQ(clean_message("  lead\t\r\ntrail  "), "lead trail");
    EXPECT_EQ(clean_message("a%07b%C2%85c"), "ab c");  // BEL dropped, NEL is white space
    EXPECT_EQ(clean_message("%E2%80%AEevil%E2%81%A6x"), "evilx");
    EXPECT_EQ(clean_message("%F3%A0%80%81tag"), "tag");
    EXPECT_EQ(clean_message("%20%20"), "");
}

TEST(OscParse, MessageIsCutAtTwoHundredCharacters) {
    std::string raw = "ab%09c%E2%80%8Bd" + std::string(300, 'x');
    std::string m = clean_message(raw);
    EXPECT_EQ(m.substr(0, 5), "ab cd");
    EXPECT_EQ(m.size(), 200u);
    // Characters, not bytes, are counted.
    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "%C3%A9";
    std::string w = clean_message(wide);
    EXPECT_EQ(w.size(), 400u);
}

TEST(OscState, ReadFromJsonByNameOrIndex) {
    EXPECT_EQ(state_from_json(Json("waiting")).value(), OscState::Waiting);
    EXPECT_EQ(state_from_json(Json(3)).value(), OscState::Error);
    auto bad = state_from_json(Json(4));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("variant index 0 <= i < 4"), std::string::npos);
    EXPECT_FALSE(state_from_json(Json("Done")));
    EXPECT_FALSE(state_from_json(Json(true)));
}

TEST(OscEvent, PayloadIsAStatusEnvelope) {
    Json j = envelope("s1", rep(OscState::Done, std::nullopt, 40)).to_json();
    EXPECT_EQ(j.dump(),
              R"({"ws_session":"s1","agent_session_id":null,"agent":"","driver":"osc",)"
              R"("event":{"type":"status","state":"done","msg":null,"progress":40},"raw":null})");
}

TEST(OscTap, RepeatsHoldsAndNewStates) {
    Tap tap;
    const auto t0 = Clock::now();
    auto a = rep(OscState::Working, "a");
    EXPECT_EQ(tap.offer(a, t0), a);                      // nothing passed yet: at once
    EXPECT_EQ(tap.offer(a, t0 + 500ms), std::nullopt);   // a repeat, however late
    auto b = rep(OscState::Working, "b");
    EXPECT_EQ(tap.offer(b, t0 + 520ms), b);              // same state, but 100 ms on
    auto c = rep(OscState::Working, "c");
    EXPECT_EQ(tap.offer(c, t0 + 540ms), std::nullopt);   // same state within 100 ms: held
    EXPECT_TRUE(tap.held);
    EXPECT_EQ(tap.offer(std::nullopt, t0 + 600ms), std::nullopt);  // not due yet
    EXPECT_EQ(tap.take_due(t0 + 619ms), std::nullopt);
    EXPECT_EQ(tap.take_due(t0 + 620ms), c);
    EXPECT_FALSE(tap.held);

    // A new state passes at once and drops what is held.
    EXPECT_EQ(tap.offer(rep(OscState::Working, "d"), t0 + 630ms), std::nullopt);
    auto w = rep(OscState::Waiting);
    EXPECT_EQ(tap.offer(w, t0 + 640ms), w);
    EXPECT_FALSE(tap.held);

    // A held report is dropped together with a repeat of the last one passed.
    EXPECT_EQ(tap.offer(rep(OscState::Waiting, "x"), t0 + 650ms), std::nullopt);
    EXPECT_TRUE(tap.held);
    EXPECT_EQ(tap.offer(w, t0 + 660ms), std::nullopt);
    EXPECT_FALSE(tap.held);
    EXPECT_EQ(tap.take_due(t0 + 2s), std::nullopt);

    // A report without a state counts as the same state.
    EXPECT_EQ(tap.offer(rep(std::nullopt, std::nullopt, 5), t0 + 670ms), std::nullopt);
    EXPECT_TRUE(tap.held);
    // A chunk without a report passes the held one once it is due.
    EXPECT_EQ(tap.offer(std::nullopt, t0 + 740ms), rep(std::nullopt, std::nullopt, 5));
    EXPECT_EQ(tap.last_state, OscState::Waiting);  // a stateless pass keeps the last state
}

std::vector<Json> statuses(const test::EventHost& host) {
    std::vector<Json> out;
    for (const auto& e : host.events())
        if (e.name == "agent-event") out.push_back(e.payload.at("event"));
    return out;
}

TEST(OscPump, OnlyTheLastReportOfAChunkCounts) {
    test::EventHost host;
    Pump pump(&host, "s");
    pump.feed(seq("state=working;msg=one") + seq("state=done;msg=two"));
    auto got = statuses(host);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["msg"], "two");
}

// Time that moves only when the test steps it. Every sleep of the timer
// thread is recorded, so the test can wait for the thread to be asleep
// until a given time.
class SteppedTimer final : public Timer {
public:
    Clock::time_point now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep_until(Clock::time_point deadline) override {
        std::unique_lock lock(m_mutex);
        m_sleeps.push_back(deadline);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_now >= deadline; });
    }
    void step(Clock::duration by) {
        {
            std::lock_guard lock(m_mutex);
            m_now += by;
        }
        m_changed.notify_all();
    }
    // Whether the timer thread went to sleep until `deadline`; the bound
    // only ends a test whose thread never does.
    bool asleep_until(Clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] {
            return std::find(m_sleeps.begin(), m_sleeps.end(), deadline) != m_sleeps.end();
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_now = Clock::time_point() + 1h;
    std::vector<Clock::time_point> m_sleeps;
};

TEST(OscPump, BurstIsSpacedOutByTheTimerThread) {
    test::EventHost host;
    auto timer = std::make_shared<SteppedTimer>();
    const auto t0 = timer->now();
    Pump pump(&host, "s", timer);
    pump.feed(seq("state=working;msg=a"));
    timer->step(20ms);
    pump.feed(seq("state=working;msg=b"));
    ASSERT_EQ(statuses(host).size(), 1u);  // b is held

    // The thread sleeps until the interval since a's pass is over, and b
    // goes out only then.
    ASSERT_TRUE(timer->asleep_until(t0 + Tap::kInterval));
    timer->step(79ms);
    EXPECT_EQ(statuses(host).size(), 1u);
    timer->step(1ms);
    ASSERT_TRUE(host.wait_until([](const auto& ev) { return ev.size() == 2; }, 10s));
    EXPECT_EQ(statuses(host).back()["msg"], "b");

    // b's pass counts from when it went out: c is held for another interval.
    pump.feed(seq("state=working;msg=c"));
    EXPECT_EQ(statuses(host).size(), 2u);
    ASSERT_TRUE(timer->asleep_until(t0 + 2 * Tap::kInterval));

    // A new state 5 ms on goes out at once and drops c.
    timer->step(5ms);
    pump.feed(seq("state=waiting"));
    ASSERT_EQ(statuses(host).size(), 3u);
    EXPECT_EQ(statuses(host).back()["state"], "waiting");
    timer->step(Tap::kInterval);  // the thread wakes to nothing held and ends
}

TEST(OscPump, DroppedPumpDiscardsItsHeldReport) {
    test::EventHost host;
    auto timer = std::make_shared<SteppedTimer>();
    const auto t0 = timer->now();
    // The pump and its thread share this handle: the promise is kept once
    // both have let go of it, that is once the thread has ended.
    auto let_go = std::make_shared<std::promise<void>>();
    auto ended = let_go->get_future();
    {
        std::shared_ptr<Timer> handle(timer.get(), [timer, let_go](Timer*) { let_go->set_value(); });
        Pump pump(&host, "s", std::move(handle));
        pump.feed(seq("state=working;msg=a"));
        pump.feed(seq("state=working;msg=b"));
        ASSERT_TRUE(timer->asleep_until(t0 + Tap::kInterval));
    }
    timer->step(Tap::kInterval);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(statuses(host).size(), 1u);
}

}  // namespace
}  // namespace corvex::osc_status
