// The Landing poller: local status files on an injected clock, the team
// service through real curl and the fake service, the back-off, the wake
// and the change-only events; and the task lookup on the poller's answer.
#include <future>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/siphash.hpp"
#include "landing/curl.hpp"
#include "landing/poller.hpp"
#include "landing/source.hpp"
#include "landing/task.hpp"
#include "support/fake_landing_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::landing {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::write_file;

// Each test gets a temporary home, a fake Landing host and poll dependencies whose clock and
// environment are plain members. The module keeps process-wide state, the last snapshot and WAKE,
// which is why both ends of a test reset it.
class LandingPollerTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The last answer and a raised wake outlive a test in this process. Left over, the first
        // would answer a task lookup made before any poll, and the second would end a wait at
        // once.
        testing::reset();
        (void)WAKE.take();
        m_fake = std::make_unique<test::FakeLandingHost>(root() / "fake");
        // Both lambdas read the members through this at call time, so a test that changes m_now or
        // m_env after SetUp affects its very next poll.
        deps.now = [this] { return m_now; };
        deps.env = [this](std::string_view name) -> std::optional<std::string> {
            auto it = m_env.find(std::string(name));
            if (it == m_env.end()) return std::nullopt;
            return it->second;
        };
    }
    void TearDown() override {
        // The fake was given a folder under root(), so it is destroyed before the base fixture
        // tears down.
        m_fake.reset();
        testing::reset();
        TempHomeTest::TearDown();
    }

    // This computer's Landing host with its state folder "state".
    fs::path use_local_host() {
        // An empty configuration file is enough to make this computer a Landing host. Without it
        // the status file is not looked at, and the poll answers that there is no source.
        write_file(app_data() / "queue" / "etc" / "corvex-host.toml", "");
        return app_data() / "queue" / "state" / "status.json";
    }
    double now_seconds() const {
        return std::chrono::duration<double>(m_now.time_since_epoch()).count();
    }
    // Writes the document as if reported age_seconds before the injected clock; a negative age
    // dates it in the future. Calling it also creates the host configuration, so it switches the
    // local source on.
    void status(const std::string& doc, double age_seconds = 0) {
        m_fake->write_status(use_local_host(), doc, now_seconds() - age_seconds);
    }

    PollDeps deps;
    // 1'800'000'000 seconds is 15 January 2027, 08:00 UTC. Tests against the team service replace
    // it with the real time, because the fake dates its documents that way.
    std::chrono::system_clock::time_point m_now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    std::map<std::string, std::string> m_env;
    std::unique_ptr<test::FakeLandingHost> m_fake;
};

// The document has no generated_at, so its age can come only from the time given to write_status.
// The one claim is there because claims feed the hints but do not appear in the view.
const char* kDoc = R"({"v":1,"mode":"m","projects":[{"name":"app","queue":[{"number":7,"state":"waiting","position":2,"branch":"b7"}],)"
                   R"("claims":[{"kind":"trunk_conflict","a":7}]}]})";

// Changed sets 5 s, Same multiplies the last delay by 1.5 up to 30 s, and Failed doubles it up to
// 120 s. Four times Same gives 7.5, 11.25, 16.875 and 25.3125 s; the fifth would be about 38 s and
// is held at 30 s. Five failures run 10, 20, 40, 80 and then 120 s instead of 160 s.
TEST(LandingBackoff, FollowsTheOutcomes) {
    struct Case {
        std::vector<Outcome> outcomes;
        std::chrono::nanoseconds last;
    } cases[] = {
        {{Outcome::Same}, 7500ms},
        {{Outcome::Same, Outcome::Same, Outcome::Same, Outcome::Same}, 25312500us},
        {{Outcome::Same, Outcome::Same, Outcome::Same, Outcome::Same, Outcome::Same}, 30s},
        {{Outcome::Failed}, 10s},
        {{Outcome::Failed, Outcome::Failed, Outcome::Failed, Outcome::Failed, Outcome::Failed}, 120s},
        {{Outcome::Failed, Outcome::Failed, Outcome::Changed}, 5s},
        {{Outcome::Off}, 60s},
        {{Outcome::Off, Outcome::Same}, 30s},
        {{Outcome::Off, Outcome::Failed}, 120s},
    };
    for (const auto& c : cases) {
        // A new Backoff for each row, since every delay is worked out from the one before it. Off
        // leaves 60 s behind, so a following Same is cut from 90 s to 30 s and a following Failed
        // doubles to 120 s.
        Backoff b;
        std::chrono::nanoseconds got{};
        for (auto o : c.outcomes) got = b.next(o);
        EXPECT_EQ(got, c.last) << c.outcomes.size();
    }
}

// Having no source is a proper answer, not a failure: ok is true and present is false. The first
// turn emits it, the second finds it unchanged, and both keep the fixed 60 s delay.
TEST_F(LandingPollerTest, NoSourceIsAnsweredOnceAndKeptQuiet) {
    PollLoop loop;
    int events = 0;
    Json seen;
    auto emit = [&](const Json& a) { ++events, seen = a; };
    EXPECT_EQ(loop.turn(deps, emit), 60s);
    EXPECT_EQ(loop.turn(deps, emit), 60s);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(seen.dump(), R"({"ok":true,"present":false,"source":null,"status":null})");
}

TEST_F(LandingPollerTest, LocalFileAgeOnTheInjectedClock) {
    // The limit is one day, inclusive: 86400 s is accepted and half a second more is stale. A file
    // dated 100 s ahead of the clock is accepted too, so a small clock difference does not hide
    // the status.
    struct Case {
        double age;
        bool ok;
    } cases[] = {{86400.0, true}, {86400.5, false}, {-100.0, true}, {0.0, true}};
    for (const auto& c : cases) {
        status(kDoc, c.age);
        const Json a = poll_once(deps).answer;
        EXPECT_EQ(a["ok"], c.ok) << c.age;
        if (!c.ok) {
            EXPECT_EQ(a.dump(), R"({"ok":false,"present":true,"source":"local","status":null,"error":)"
                                R"("Landing on this computer has not reported for over a day.","stale":true})");
            // A stale answer also clears the snapshot. The rows alternate between good and stale,
            // so a snapshot kept from the row before would show up here.
            EXPECT_EQ(last_snapshot(), nullptr);
        } else {
            ASSERT_NE(last_snapshot(), nullptr);
            EXPECT_EQ(last_snapshot()->projects.at(0).name, "app");
        }
    }
}

// Each way the local file can fail has its own sentence, and only the two-part question of age
// sets the stale flag. The configuration exists throughout, so the source stays local even when
// the file is missing.
TEST_F(LandingPollerTest, LocalFailures) {
    const fs::path file = use_local_host();
    // The states are built by a function and not up front, because all rows share one path and
    // each must be set up just before its own poll.
    struct Case {
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {[&] { fs::remove(file); }, "Landing has no status on this computer yet."},
        {[&] { status(std::string("{\"v\":1,\"mode\":\"") + std::string(kStatusMaxBytes, 'x') + "\"}"); },
         "The Landing status is too large to read."},
        {[&] { status("{\"v\":1,\"mode\":\"\xFF\"}"); }, "Could not read the Landing status on this computer."},
        {[&] { status("{\"v\":3}"); }, "The Landing status has version 3, this app reads version 1: update Corvex Code."},
        {[&] { status(R"({"v":1,"generated_at":"2026-01-01T00:00:00Z"})"); },
         "Landing on this computer has not reported for over a day."},
        {[&] {
             // A folder in the file's place exists but cannot be read as a status, so it gives the
             // read error and not the sentence for a missing file.
             fs::remove(file);
             fs::create_directories(file);
         },
         "Could not read the Landing status on this computer."},
    };
    for (const auto& c : cases) {
        c.make();
        const Json a = poll_once(deps).answer;
        EXPECT_EQ(a["error"], c.error);
        // The row with generated_at in January 2026 was written at age 0, yet it is stale against
        // the 2027 clock. The date inside the document therefore counts even when the file itself
        // is new.
        EXPECT_EQ(a["stale"], c.error.find("over a day") != std::string::npos);
        // The last row leaves a folder at this path, which is why the clean-up uses remove_all.
        fs::remove_all(file);
    }
}

// Follows one loop through a first answer, a repeat, a change in the claims and a repeated
// failure. An event goes out when the answer differs from the last one sent, and the back-off sees
// the same difference as Changed or Same.
TEST_F(LandingPollerTest, EventsOnlyOnChangeAndClaimsAloneAreAChange) {
    status(kDoc);
    PollLoop loop;
    std::vector<Json> events;
    auto emit = [&](const Json& a) { events.push_back(a); };
    EXPECT_EQ(loop.turn(deps, emit), 5s);
    EXPECT_EQ(loop.turn(deps, emit), 7500ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["hints"].get<std::string>().size(), 16u);

    std::string changed = kDoc;
    // The search text occurs only in the claim, since the queue entry spells its 7 as a number
    // key. Both texts are five characters long, so the rest of the document stays as it was.
    changed.replace(changed.find("\"a\":7"), 5, "\"a\":8");
    status(changed);
    EXPECT_EQ(loop.turn(deps, emit), 5s);
    ASSERT_EQ(events.size(), 2u);
    // The view has no claims, so the status is equal in both events and the hints are the sole
    // difference. If the hints were dropped from the answer, a change in the claims would pass
    // without an event.
    EXPECT_EQ(events[1]["status"], events[0]["status"]);
    EXPECT_NE(events[1]["hints"], events[0]["hints"]);

    // A failure that repeats is sent once.
    fs::remove(use_local_host());
    loop.turn(deps, emit);
    loop.turn(deps, emit);
    EXPECT_EQ(events.size(), 3u);
    // The change before left the delay at 5 s, so two failures double it to 10 s and then 20 s.
    // The second failure still lengthens the delay although it sends no event.
    EXPECT_EQ(loop.backoff.last(), 20s);
}

TEST_F(LandingPollerTest, HintsOfNoProjectsAreTheHashOfNothing) {
    char hex[17];
    EXPECT_EQ(hints(Snapshot{}), siphash::hex16(siphash::hash13(0, 0, ""), hex));
    Snapshot one;
    // A project with nothing filled in must still feed the hash, or a list of one empty project
    // would look the same as an empty list.
    one.projects.push_back(Project{});
    EXPECT_NE(hints(one), hints(Snapshot{}));
}

// Saving a team address must cut short a wait that began under the old source, and the next turn
// must already ask the new one.
TEST_F(LandingPollerTest, SourceSetDuringAWaitPollsAtOnce) {
    status(kDoc);
    PollLoop loop;
    auto delay = loop.turn(deps, [](const Json&) {});
    delay = loop.turn(deps, [](const Json&) {});
    ASSERT_EQ(delay, 7500ms);
    const auto team_port = m_fake->team();
    m_fake->scenario({{"status", 200}});
    // The poll thread sleeps out a long delay; the save wakes it well before.
    const auto began = std::chrono::steady_clock::now();
    // It does not matter whether the save comes before or after this thread starts to wait,
    // because WAKE stays raised until something takes it. If the assertion below fails, the
    // future's destructor still waits for the thread, up to the full 60 s.
    auto waiting = std::async(std::launch::async, [] { return wait_out(60s); });
    ASSERT_TRUE(set_source("http://127.0.0.1:" + std::to_string(team_port) + "/status", std::nullopt));
    EXPECT_TRUE(waiting.get());
    // The bound is half of the 60 s wait: wide enough for a slow machine, yet impossible to meet
    // if the wake were missed.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    // The wake was taken by that wait: the next one sleeps its whole delay.
    EXPECT_FALSE(wait_out(1ms));
    // The fake service dates its status with the real clock.
    m_now = std::chrono::system_clock::now();
    std::vector<Json> events;
    loop.turn(deps, [&](const Json& a) { events.push_back(a); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["source"], "team");
    EXPECT_EQ(events[0]["status"]["projects"][0]["queue"][0]["title"], "Team change");
}

// Runs the real curl against the fake service and checks how each reply becomes a sentence. A
// wrong token and a 403 read the same, 404 means there is no status yet, and 500 counts as not
// reachable.
TEST_F(LandingPollerTest, TeamAnswers) {
    const auto port = m_fake->team();
    ASSERT_TRUE(set_source("http://localhost:" + std::to_string(port) + "/landing", "CORVEX_LANDING_TOKEN"));
    // The token holds a quote, a backslash and a space, which have a meaning in curl's
    // configuration text. It arrives whole only if the quoting is right, and the header check
    // further down compares it in full.
    const std::string token = "t\"o\\k en";
    m_env["CORVEX_LANDING_TOKEN"] = token;
    struct Case {
        Json scenario;
        std::string error;
        bool stale;
    } cases[] = {
        {{{"token", token}}, "", false},
        {{{"token", "other"}}, "Your team's Corvex refused the Landing status: check the sign-in.", false},
        {{{"status", 403}}, "Your team's Corvex refused the Landing status: check the sign-in.", false},
        {{{"status", 404}}, "Your team's Corvex has no Landing status yet.", false},
        {{{"status", 500}}, "Could not reach your team's Corvex for Landing.", false},
        {{{"stale", true}}, "Your team's Landing has not reported for over a day.", true},
    };
    for (const auto& c : cases) {
        m_fake->scenario(c.scenario);
        // The fake's `generated_at` is real time.
        m_now = std::chrono::system_clock::now();
        const Json a = poll_once(deps).answer;
        if (c.error.empty()) {
            EXPECT_EQ(a["ok"], true) << a.dump();
            EXPECT_NE(last_snapshot(), nullptr);
        } else {
            EXPECT_EQ(a["error"], c.error) << c.scenario.dump();
            EXPECT_EQ(a["stale"], c.stale);
            EXPECT_EQ(last_snapshot(), nullptr);
        }
    }
    const auto asked = m_fake->requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0]["path"], "/landing");
    // The first request belongs to the first row. Later rows change what the fake expects or
    // replies, not the token that is sent.
    EXPECT_EQ(asked[0]["headers"]["Authorization"], "Bearer " + token);
    EXPECT_EQ(asked[0]["headers"]["Accept"], "application/json");

    // Without the variable no sign-in is sent, and the service decides.
    m_env.clear();
    m_fake->scenario({{"token", token}});
    EXPECT_EQ(poll_once(deps).answer["error"], "Your team's Corvex refused the Landing status: check the sign-in.");
    EXPECT_FALSE(m_fake->requests().back()["headers"].contains("Authorization"));
}

// curl gets its address and token through standard input, so neither its arguments nor the process
// list shows the token. A wrapper script stands in for curl and records both.
TEST_F(LandingPollerTest, CurlSeesOnlyItsThreeArgumentsAndNoTokenOnAnyCommandLine) {
    const auto port = m_fake->team();
    m_fake->scenario(Json::object());
    ASSERT_TRUE(set_source("http://127.0.0.1:" + std::to_string(port) + "/s", "CORVEX_LANDING_TOKEN"));
    const std::string token = "secret-landing-token-4711";
    m_env["CORVEX_LANDING_TOKEN"] = token;
    m_now = std::chrono::system_clock::now();
    // The wrapper writes one argument per line, copies the command lines of the running processes,
    // and then replaces itself with the real curl. With exec the standard input is handed on
    // unread, so the configuration still reaches curl and the poll succeeds.
    fake_program("curl", "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > \"" + (root() / "argv").string() + "\"\n"
                         "cat /proc/[0-9]*/cmdline > \"" + (root() / "cmdlines").string() + "\" 2>/dev/null\n"
                         "exec /usr/bin/curl \"$@\"\n");
    const Json a = poll_once(deps).answer;
    EXPECT_EQ(a["ok"], true) << a.dump();
    // -q must come first for curl to skip the user's own configuration file, and the single dash
    // makes --config read from standard input.
    EXPECT_EQ(test::read_file(root() / "argv"), "-q\n--config\n-\n");
    const std::string lines = test::read_file(root() / "cmdlines");
    // This shows that the copy did catch the call. Without it, an empty or late copy would pass
    // the token check below for no reason.
    EXPECT_NE(lines.find("--config"), std::string::npos);
    EXPECT_EQ(lines.find(token), std::string::npos);
}

TEST_F(LandingPollerTest, CurlIsLookedUpInAbsoluteFoldersOnly) {
    const fs::path rel = root() / "rel";
    write_file(rel / "curl", "#!/bin/sh\n");
    // The file is executable and the working folder is changed to its parent, so \"rel\" would
    // really lead to it. The only thing left to rule it out is that the PATH entry is relative.
    fs::permissions(rel / "curl", fs::perms::owner_all);
    const fs::path cwd = fs::current_path();
    fs::current_path(root());
    std::optional<fs::path> mixed, relative_only;
    {
        test::ScopedEnv path("PATH", "rel:/usr/bin");
        mixed = find_curl();
    }
    {
        test::ScopedEnv path("PATH", "rel");
        relative_only = find_curl();
    }
    // The working folder belongs to the whole process, so it is put back before anything is
    // checked; the results were stored for that purpose.
    fs::current_path(cwd);
    EXPECT_EQ(mixed, fs::path("/usr/bin/curl"));
    EXPECT_EQ(relative_only, std::nullopt);
    // This one lasts to the end of the test, because the poll below looks curl up for itself. A
    // team address is saved first, since the local source needs no curl.
    test::ScopedEnv only_relative("PATH", "rel");
    // And the poll says so.
    const auto port = m_fake->team();
    ASSERT_TRUE(set_source("http://127.0.0.1:" + std::to_string(port) + "/s", std::nullopt));
    EXPECT_EQ(poll_once(deps).answer["error"], "Landing needs curl on this computer.");
}

// Looks changes up by number, with branch and project as optional hints, in the snapshot that the
// last poll left. Before any poll there is none, so the first lookup finds nothing.
TEST_F(LandingPollerTest, TaskLookupReadsTheLastAnswer) {
    EXPECT_EQ(landing_task(7, std::nullopt, std::nullopt).dump(), R"({"found":false})");
    status(R"({"v":1,"projects":[
        {"name":"App","forge":"github","target_branch":"main","queue":[
            {"number":7,"state":"waiting","position":2,"branch":"b7","reason":"r"},
            {"number":9,"state":"landing","position":1,"branch":"other"},
            {"number":9,"state":"checking","position":4,"branch":"b9"},
            {"number":11,"state":"waiting"}],
         "last_landed":[{"number":5,"at":"then"}]},
        {"name":"lib","queue":[{"number":7,"state":"checking","position":3,"branch":"x"},
                               {"number":12,"state":"waiting","source_branch":"b12"}]}]})");
    ASSERT_EQ(poll_once(deps).answer["ok"], true);
    // Number 7 is queued in two projects, so without a hint it is not found. A branch or project
    // hint settles it, after trimming; the project name also ignores case, and a blank hint counts
    // as none. Number 9 is twice in one project, so the entry with position 1 comes first, but its
    // position is left out of the answer because it is landing. Number 11 has no branch, so a
    // branch hint does not rule it out.
    struct Case {
        std::uint64_t number;
        std::optional<std::string> branch, project;
        std::string answer;
    } cases[] = {
        {7, std::nullopt, std::nullopt, R"({"found":false})"},
        {7, " b7 ", std::nullopt,
         R"({"found":true,"landing":{"project":"App","forge":"github","target_branch":"main","number":7,"state":"waiting","reason":"r","since":null,"position":2}})"},
        {7, std::nullopt, " app ",
         R"({"found":true,"landing":{"project":"App","forge":"github","target_branch":"main","number":7,"state":"waiting","reason":"r","since":null,"position":2}})"},
        {7, "  ", "LIB",
         R"({"found":true,"landing":{"project":"lib","forge":"","target_branch":"","number":7,"state":"checking","reason":null,"since":null,"position":3}})"},
        {9, std::nullopt, std::nullopt,
         R"({"found":true,"landing":{"project":"App","forge":"github","target_branch":"main","number":9,"state":"landing","reason":null,"since":null,"position":null}})"},
        {9, "b9", std::nullopt,
         R"({"found":true,"landing":{"project":"App","forge":"github","target_branch":"main","number":9,"state":"checking","reason":null,"since":null,"position":4}})"},
        {11, "any", std::nullopt,
         R"({"found":true,"landing":{"project":"App","forge":"github","target_branch":"main","number":11,"state":"waiting","reason":null,"since":null,"position":null}})"},
        {5, std::nullopt, std::nullopt,
         R"({"found":true,"landing":{"project":"App","forge":"github","target_branch":"main","number":5,"state":"landed","reason":null,"since":"then","position":null}})"},
        {7, std::nullopt, "äpp", R"({"found":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(landing_task(c.number, c.branch, c.project).dump(), c.answer) << c.number;

    // Here the branch must match exactly after trimming: \"B7\" finds nothing. Unlike the lookup
    // above, an entry without a branch is no match, and a blank branch gives an empty list.
    EXPECT_EQ(projects_with_branch(7, " b7 "), std::vector<std::string>{"App"});
    EXPECT_EQ(projects_with_branch(7, "B7"), std::vector<std::string>{});
    EXPECT_EQ(projects_with_branch(12, "b12"), std::vector<std::string>{"lib"});
    EXPECT_EQ(projects_with_branch(11, "x"), std::vector<std::string>{});
    EXPECT_EQ(projects_with_branch(7, "  "), std::vector<std::string>{});

    // A failed poll takes the change away.
    fs::remove(use_local_host());
    poll_once(deps);
    // Both lookups depend on the last poll alone. They do not fall back to an older snapshot, so a
    // change is not reported from a status that can no longer be read.
    EXPECT_EQ(landing_task(7, "b7", std::nullopt).dump(), R"({"found":false})");
    EXPECT_EQ(projects_with_branch(7, "b7"), std::vector<std::string>{});
}

// A view writes every key of every record, so a valid status under 1 MiB
// can give a view of several: it is still read back for the lookups.
TEST_F(LandingPollerTest, AViewLargerThanTheStatusCapIsStillLookedUp) {
    // The most view per status byte: 32 projects of 500 queue entries of the
    // shortest kind, then the shortest landed changes up to the status cap.
    std::string doc = R"({"v":1,"projects":[)";
    for (int p = 0; p < 32; ++p) {
        if (p) doc += ',';
        doc += R"({"name":"p)" + std::to_string(p) + R"(","queue":[)";
        for (int e = 0; e < 500; ++e) {
            if (e) doc += ',';
            // The last entry of the last project is the one looked up later, so it is found only
            // if the view was read back to its end. It is the 500th of its queue, still within the
            // limit for a queue.
            doc += p == 31 && e == 499 ? R"({"number":7777,"state":"waiting","branch":"b-x"})"
                                       : R"({"number":)" + std::to_string(e % 10) + R"(,"state":"landed"})";
        }
        doc += R"(],"last_landed":[)";
        if (p == 31) {
            const std::string tail = "]}]}";
            const std::string one = R"({"number":0})";
            // The loop keeps room for one more entry, a comma and the four closing characters that
            // the lines below add. It stops when 12 + 1 + 4 bytes no longer fit, so the finished
            // text ends at most 12 bytes under the cap, which the check against 16 allows for.
            for (bool first = true; doc.size() + one.size() + 1 + tail.size() <= kStatusMaxBytes; first = false) {
                if (!first) doc += ',';
                doc += one;
            }
        }
        doc += "]}";
    }
    doc += "]}";
    ASSERT_LE(doc.size(), kStatusMaxBytes);
    ASSERT_GT(doc.size(), kStatusMaxBytes - 16);

    auto read = parse(doc);
    // The message after << is evaluated only when the assertion fails, so std::get does not throw
    // for a document that was parsed.
    ASSERT_TRUE(std::holds_alternative<Snapshot>(read)) << std::get<std::string>(read);
    const std::size_t view_bytes = to_json(std::get<Snapshot>(read)).dump().size();
    // Entries that leave out their optional keys get them written as null or empty text in the
    // view, which makes it more than three times the status cap. It therefore needs the larger
    // kViewMaxBytes.
    EXPECT_GT(view_bytes, 3 * kStatusMaxBytes) << "the case the status's cap refused";
    EXPECT_LE(view_bytes, kViewMaxBytes);

    status(doc);
    ASSERT_EQ(poll_once(deps).answer["ok"], true);
    EXPECT_EQ(landing_task(7777, "b-x", std::nullopt).dump(),
              R"({"found":true,"landing":{"project":"p31","forge":"","target_branch":"","number":7777,"state":"waiting","reason":null,"since":null,"position":null}})");
    EXPECT_EQ(projects_with_branch(7777, "b-x"), std::vector<std::string>{"p31"});
}

}  // namespace
}  // namespace corvex::landing
