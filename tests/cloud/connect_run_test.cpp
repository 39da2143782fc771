// The sign-in run against the fake companion: the lines it forwards, how it
// ends (on its own, quiet, cancelled, at exit), the command it runs and the
// front-end commands around it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "app/app_key.hpp"
#include "app/dispatch.hpp"
#include "app/registry.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/managed.hpp"
#include "companion/instance.hpp"
#include "gateway/health.hpp"
#include "support/recording_host.hpp"

namespace corvex::cloud_connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests start the fake companion as a real child process, either through run_connect alone
// or through connect and the dispatcher, which add the checks and the run slot. The answers are
// scripted first, then the outcome is read from the returned ConnectEnd, the forwarded lines and
// the fake's log. STOPPED holds the highest cancelled attempt number and RUNNING says whether the
// slot is taken. Both are process-wide, so SignInRun resets them around each test along with the
// time limits. Tests that stop a running sign-in put it on another thread and wait for its first
// line before acting.
const std::vector<std::string> kSignInArgs = {"cloud", "connect", "--json", "--no-browser"};

// Records the forwarded lines and lets a test wait for them.
class SignInLines final : public app::Host {
public:
    void emit(const std::string& event, const Json& payload) override {
        // Lines may arrive on the thread that runs the sign-in while the test thread waits or
        // reads, so both sides take the mutex.
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event, payload);
        m_cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m_mutex);
        // The condition is checked before sleeping, so lines that came earlier count too. After 20
        // seconds this returns false, and a silent companion fails the test instead of hanging it.
        return m_cv.wait_for(lock, 20s, [&] { return m_events.size() >= n; });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [event, payload] : m_events) {
            EXPECT_EQ(event, "cloud-signin-line");
            // The payload is the line's text as a JSON string, not the parsed object.
            out.push_back(payload.get<std::string>());
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, Json>> m_events;
};

class SignInRun : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        STOPPED.store(0);
        RUNNING.store(false);
        health::forget_caps();
        // No policy on this machine: an empty folder of our own.
        fs::create_directories(root() / "policy");
        managed::testing::set_source(std::make_shared<managed::FilePolicy>(root() / "policy", ::getuid()));
    }
    void TearDown() override {
        testing::set_limits(0ns, 0ns, 0ns, 0ns);
        testing::set_turn_wait(0ns);
        managed::testing::set_source(nullptr);
        STOPPED.store(0);
        RUNNING.store(false);
        health::forget_caps();
        CompanionTest::TearDown();
    }
    void answer(Json reply, std::vector<std::string> args = kSignInArgs) {
        reply["args"] = args;
        // The real command goes on after these arguments with a label or an address, so an exact
        // match would miss it.
        reply["match"] = "prefix";
        fake->scenario({{"cli", Json::array({reply})}});
    }
    ConnectEnd run(std::uint64_t n, app::Host* host) {
        auto exe = instance::binary();
        EXPECT_TRUE(exe);
        // Both time limits are 20 seconds, far longer than the scripted answers need, so a run is
        // expected to end by its own exit or by a stop.
        return run_connect(connect_command(*exe, home(), kSignInArgs, {}), std::nullopt, 20s, 20s, n,
                           EventContext{.bindings = {}, .host = host, .event = "cloud-signin-line"});
    }
};

TEST_F(SignInRun, ForwardsJsonLinesInOrderAndEndsWithTheExitCode) {
    const std::string a = R"({"event":"waiting","url":"https://c.example/d"})";
    const std::string b = R"({"event":"connected"})";
    // Of five lines three are forwarded. "plain words" is not JSON and "[1]" is JSON but not an
    // object, so both are dropped. The second event loses its surrounding spaces and carriage
    // return.
    answer({{"stdout", a + "\nplain words\n  " + b + "  \r\n[1]\n" + R"({"event":"last"})"},
            {"stderr", "  " + std::string(9000, 'e') + "\n"},
            {"exit", 4}});
    SignInLines host;
    const ConnectEnd end = run(1, &host);
    EXPECT_EQ(host.lines(), (std::vector<std::string>{a, b, R"({"event":"last"})"}))
        << "a last line without a line feed, printed just before the exit, is still forwarded";
    // The companion writes 9003 bytes of errors: two spaces, 9000 letters and a line feed. The
    // first 8192 are kept and then trimmed, which leaves 8192 - 2 = 8190 letters.
    EXPECT_EQ(end.to_json(), (Json{{"status", 4}, {"events", 3}, {"stderr", std::string(8190, 'e')}, {"problem", nullptr}}));
}

TEST_F(SignInRun, HowAQuietOrEndlessCompanionEnds) {
    testing::set_limits(0ns, 0ns, 0ns, 0ns);
    struct Case {
        Json reply;
        const char* problem;
        std::size_t events;
    };
    // What was seen before the time ran out picks the problem: words but no event give "outdated",
    // silence gives "no_answer", and an event with no end gives "deadline". The last case exits by
    // itself, and its unknown command message also means "outdated".
    const Case cases[] = {
        {{{"stdout", "Open this link in your browser\n"}, {"hang", true}}, "outdated", 0},
        {{{"hang", true}}, "no_answer", 0},
        {{{"stdout", "{\"event\":\"waiting\"}\n"}, {"hang", true}}, "deadline", 1},
        {{{"stderr", "error: Unknown command 'connect'\n"}, {"exit", 2}}, "outdated", 0},
    };
    for (const auto& c : cases) {
        answer(c.reply);
        SignInLines host;
        auto exe = instance::binary();
        ASSERT_TRUE(exe);
        const ConnectEnd end = run_connect(connect_command(*exe, home(), kSignInArgs, {}), std::nullopt, 2s, 700ms, 1,
                                           EventContext{.bindings = {}, .host = &host, .event = "cloud-signin-line"});
        EXPECT_EQ(end.problem, c.problem) << c.reply;
        EXPECT_EQ(end.events, c.events) << c.reply;
        if (std::string(c.problem) == "outdated" && c.reply.contains("exit")) {
            EXPECT_EQ(end.status, 2) << "ended on its own: the code stays";
        } else {
            // A companion that had to be stopped has no exit code of its own, so no status is
            // reported.
            EXPECT_EQ(end.status, std::nullopt) << c.reply;
        }
        // Signal 0 sends nothing and just asks whether the process exists. An ended child that
        // nobody has waited for still exists, so this also shows that it was collected.
        for (const auto& entry : fake->run_entries()) EXPECT_NE(::kill(entry["pid"].get<pid_t>(), 0), 0) << "ended";
    }
}

TEST_F(SignInRun, CancelAndExitStopARunningCompanion) {
    answer({{"stdout", "{\"event\":\"waiting\"}\n"}, {"hang", true}});
    SignInLines host;
    // std::launch::async is required: a deferred task would start only at get(), and the wait
    // below would run out.
    auto running = std::async(std::launch::async, [&] { return run(5, &host); });
    ASSERT_TRUE(host.wait_for(1));
    // Stopping is by number and inclusive: a mark of 4 leaves run 5 alone, a mark of 5 ends it.
    raise_stop(4);  // an earlier attempt: this one goes on
    raise_stop(5);
    EXPECT_EQ(running.get().to_json(), (Json{{"status", nullptr}, {"events", 1}, {"stderr", ""}, {"problem", "cancelled"}}));

    // At exit: the holder of the slot is stopped and the exit waits for it.
    SignInLines other;
    auto held = std::async(std::launch::async, [&] {
        // The `run` helper goes straight to run_connect and takes no slot, so the slot is taken
        // here and held until the run returns. That gives stop_on_exit something to wait for.
        auto slot = turn();
        EXPECT_TRUE(slot);
        return run(6, &other);
    });
    ASSERT_TRUE(other.wait_for(1));
    stop_on_exit();
    EXPECT_FALSE(RUNNING.load()) << "the exit waited for the run to let go of the slot";
    EXPECT_EQ(held.get().problem, "cancelled");
    EXPECT_EQ(STOPPED.load(), std::numeric_limits<std::uint64_t>::max());
    // The mark is now the largest 64-bit number, so run 1000 is below it, as any other number
    // would be.
    auto later = connect(std::nullopt, 1000, nullptr);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->problem, "cancelled") << "every later attempt stops too";
    for (const auto& entry : fake->run_entries()) EXPECT_NE(::kill(entry["pid"].get<pid_t>(), 0), 0);
}

TEST_F(SignInRun, ThePlainSignInCommand) {
    test::ScopedEnv name("COMPUTERNAME", "Desk-01");
    test::ScopedEnv token("COR_VEX_CLOUD_ENROLLMENT_TOKEN", "not-for-the-child-0123");
    // An app key is set so that its absence from the child's environment below proves something.
    app_key::testing::set_key("app-key-of-this-launch");
    fake->scenario({{"cli", Json::array({{{"args", {"--version"}}, {"stdout", "cor-vex 4.0.0\n"}},
                                         {{"args", kSignInArgs}, {"match", "prefix"},
                                          {"stdout", "{\"event\":\"connected\"}\n"}}})}});
    SignInLines host;
    auto end = connect("https://cloud.example.com", 1, &host);
    // Cleared before the first ASSERT, which would leave the test early. This fixture's TearDown
    // does not clear the app key.
    app_key::testing::set_key(std::nullopt);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->to_json(), (Json{{"status", 0}, {"events", 1}, {"stderr", ""}, {"problem", nullptr}}));
    EXPECT_FALSE(RUNNING.load());
    const Json entry = fake->run_entries().back();
    EXPECT_EQ(entry["argv"], Json::array({"cloud", "connect", "--json", "--no-browser", "--url",
                                          "https://cloud.example.com", "--label", "Desk-01", "--accept-runtime"}));
    EXPECT_EQ(entry["stdin"], "");
    EXPECT_EQ(entry["cwd"], home().string());
    const Json& env = entry["env"];
    EXPECT_EQ(env["COR_VEX_NO_BROWSER"], "1");
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_FALSE(env.contains("COR_VEX_CLOUD_ENROLLMENT_TOKEN"));
    EXPECT_FALSE(env.contains("COR_VEX_APP_KEY")) << "no keys bound: the app key stays with the app";
}

TEST_F(SignInRun, EarlyEnds) {
    // Equal numbers count as cancelled, and the mark is looked at before the companion is started
    // for anything.
    STOPPED.store(5);
    auto cancelled = connect(std::nullopt, 5, nullptr);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->to_json(), (Json{{"status", nullptr}, {"events", 0}, {"stderr", ""}, {"problem", "cancelled"}}));
    EXPECT_TRUE(fake->log().empty()) << "the companion never started";

    fs::remove(fake->program());
    auto missing = connect(std::nullopt, 6, nullptr);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->problem, "not_installed");

    // The slot is never released here, so the wait for it is cut to 100 ms. A taken slot comes
    // back as an error, while cancelled and not installed are normal ends with a problem set.
    testing::set_turn_wait(100ms);
    RUNNING.store(true);
    EXPECT_EQ(connect(std::nullopt, 7, nullptr), std::unexpected(std::string(kAlreadyRunning)));
    EXPECT_TRUE(RUNNING.load()) << "the holder keeps the slot";
}

TEST_F(SignInRun, TheFrontEndCommands) {
    auto registry = std::make_shared<app::Registry>();
    register_commands(*registry);
    test::RecordingHost host;
    app::Dispatcher dispatcher(registry, &host);
    // The plain http address is refused before anything runs, so the log stays empty.
    auto bad = test::invoke(dispatcher, "cloud_connect_start", test::json_payload(R"({"url":"http://evil.example","run":1})"));
    EXPECT_EQ(bad.rejection, kBadAddress);
    EXPECT_TRUE(fake->log().empty());

    answer({{"stdout", "{\"event\":\"connected\"}\n"}});
    auto ok = test::invoke(dispatcher, "cloud_connect_start", test::json_payload(R"({"url":"  ","run":2})"), 30s);
    ASSERT_TRUE(ok.value) << ok.rejection;
    EXPECT_EQ(*ok.value, (Json{{"status", 0}, {"events", 1}, {"stderr", ""}, {"problem", nullptr}}));
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].first, "cloud-signin-line");
    // Index 4 is the first argument after the four fixed ones, where --url would stand if an
    // address had been given.
    EXPECT_EQ(fake->run_entries().back()["argv"][4], "--label") << "a blank address: no --url";

    auto cancel = test::invoke(dispatcher, "cloud_connect_cancel", test::json_payload(R"({"run":9})"));
    EXPECT_EQ(cancel.value, Json(nullptr));
    EXPECT_EQ(STOPPED.load(), 9u);
    (void)test::invoke(dispatcher, "cloud_connect_cancel", test::json_payload(R"({"run":3})"));
    // The mark only rises, so a late cancel for run 3 cannot make runs 4 to 9 valid again.
    EXPECT_EQ(STOPPED.load(), 9u) << "a lower number changes nothing";
}

TEST_F(SignInRun, RuntimeConsentByVersion) {
    auto exe = instance::binary();
    ASSERT_TRUE(exe);
    // The flag starts at 3.12.17, compared number by number from the left: 2.99.99 fails on its
    // first number, and 3.13.0 passes on its second. Text without a version gets no flag.
    const std::pair<const char*, bool> cases[] = {
        {"cor-vex 3.12.16\n", false}, {"cor-vex 3.12.17\n", true}, {"cor-vex 3.13.0\n", true},
        {"cor-vex 4.0.0\n", true},    {"cor-vex 2.99.99\n", false}, {"cor-vex next\n", false},
    };
    for (const auto& [line, consent] : cases) {
        fake->scenario({{"cli", Json::array({{{"args", {"--version"}}, {"stdout", line}}})}});
        EXPECT_EQ(runtime_consent_args_of(*exe, std::nullopt),
                  consent ? std::vector<std::string>{"--accept-runtime"} : std::vector<std::string>{})
            << line;
    }
    // The same version passes in the table above, so the exit code alone makes the difference
    // here.
    fake->scenario({{"cli", Json::array({{{"args", {"--version"}}, {"stdout", "cor-vex 3.12.17\n"}, {"exit", 1}}})}});
    EXPECT_TRUE(runtime_consent_args_of(*exe, std::nullopt).empty()) << "a failing companion gives no version";
}

}  // namespace
}  // namespace corvex::cloud_connect
