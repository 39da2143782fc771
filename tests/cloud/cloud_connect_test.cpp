// The cloud sign-in: the address, label and line rules, the one-run slot,
// the watched run, the key binding, the managed enrolment and the
// organisation's managed configuration.
#include "cloud/cloud_connect.hpp"

#include <gtest/gtest.h>

#include <future>
#include <variant>
#include <stdexcept>
#include <thread>

#include "support/fixtures.hpp"

namespace corvex::cloud_connect {
namespace {

namespace fs = std::filesystem;

TEST(SignInAddress, TheAddressRule) {
    const std::string bad(kBadAddress);
    // The wanted side has three forms: nullopt for a blank address, accepted as none; a string for
    // the cleaned address; false for a refusal with kBadAddress. The host is put in lower case and
    // one final slash goes, but an upper-case scheme is refused. The last two rows mark the length
    // limit: 8 + 245 + 4 = 257 bytes is refused, while 8 + 244 + 4 = 256 passes even though its
    // final slash made it 257, so the length is taken without the slash.
    const std::pair<std::optional<std::string>, std::variant<std::nullopt_t, std::string, bool>> cases[] = {
        {std::nullopt, std::nullopt},
        {"  \t ", std::nullopt},
        {" https://Cloud.Example.COM/ ", std::string("https://cloud.example.com")},
        {"https://cloud.example.com:8443", std::string("https://cloud.example.com:8443")},
        {"https://cloud.example.com.", std::string("https://cloud.example.com.")},
        {"http://localhost", std::string("http://localhost")},
        {"http://LOCALHOST:3000", std::string("http://localhost:3000")},
        {"http://127.0.0.1:80", std::string("http://127.0.0.1:80")},
        {"https://cloud.example.com//", false},
        {"http://cloud.example.com", false},
        {"HTTPS://cloud.example.com", false},
        {"https://cloud.example.com/path", false},
        {"https://cloud.example.com?q=1", false},
        {"https://user@cloud.example.com", false},
        {"https://cloud.example.com:", false},
        {"https://cloud.example.com:0", false},
        {"https://cloud.example.com:65536", false},
        {"https://cloud.example.com:123456", false},
        {"https://.cloud.example.com", false},
        {"https://-cloud.example.com", false},
        {"https://cloud-.example-", false},
        {"https://cloud..example.com", false},
        {"https://", false},
        {"cloud.example.com", false},
        {"https://" + std::string(245, 'a') + ".com", false},  // 257 bytes
        {"https://" + std::string(244, 'a') + ".com/", std::string("https://" + std::string(244, 'a') + ".com")},
    };
    for (const auto& [url, want] : cases) {
        auto got = sign_in_url(url);
        const std::string shown = url.value_or("(none)");
        if (std::holds_alternative<std::nullopt_t>(want)) {
            // Accepted but empty: the outer result holds a value, and that value is an empty
            // optional. Testing only one of the two layers would mix up "no address given" and
            // "bad address".
            ASSERT_TRUE(got) << shown;
            EXPECT_EQ(*got, std::nullopt) << shown;
        } else if (std::holds_alternative<std::string>(want)) {
            ASSERT_TRUE(got) << shown << ": " << got.error();
            EXPECT_EQ(*got, std::get<std::string>(want)) << shown;
        } else {
            ASSERT_FALSE(got) << shown;
            EXPECT_EQ(got.error(), bad);
        }
    }
}

TEST(SignInArgs, UrlThenCleanedLabel) {
    using V = std::vector<std::string>;
    const V base = {"cloud", "connect", "--json", "--no-browser"};
    EXPECT_EQ(sign_in_args(std::nullopt, std::nullopt), base);
    V full = base;
    for (const char* a : {"--url", "https://c.example", "--label", "Desk"}) full.emplace_back(a);
    // The function takes the label first but puts the address first in the arguments. The control
    // character and the outer spaces are removed from the label.
    EXPECT_EQ(sign_in_args(" Desk\x01 ", "https://c.example"), full);
    EXPECT_EQ(sign_in_args("-x", std::nullopt), base) << "a label that cleans to nothing is left out";
}

TEST(EventLine, WhatCountsAsAJsonLine) {
    const std::string object = R"({"event":"waiting","url":"https://c.example/d"})";
    // 8 bytes before the padding, 16370 of padding and 2 after it make 16380, just under the cut
    // at 16384, so this line passes whole. The 20000-byte one loses its closing quote and brace at
    // the cut and no longer parses.
    std::string padded = "{\"pad\":\"" + std::string(16370, 'p') + "\"}";
    ASSERT_LT(padded.size(), 16384u);
    // The whole trimmed line has to be one JSON object: words before it or an array disqualify it.
    // The last row shows that a byte that is not UTF-8 is replaced by U+FFFD and does not cost the
    // line.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {object, object},
        {" \t" + object + " \r", object},
        {"Waiting for the browser " + object, std::nullopt},
        {"[1,2]", std::nullopt},
        {"{not json}", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {padded, padded},
        {"{\"pad\":\"" + std::string(20000, 'p') + "\"}", std::nullopt},  // cut at 16384 bytes
        {"{\"bad\":\"\xff\"}", "{\"bad\":\"\xef\xbf\xbd\"}"},
    };
    for (const auto& [line, text] : cases) EXPECT_EQ(event_line(line), text) << line.substr(0, 60);
}

// RUNNING is shared by the whole process. It is cleared on both sides, so a test that stops half
// way does not make the next one wait for a holder that is gone.
class Slot : public ::testing::Test {
protected:
    void SetUp() override { RUNNING.store(false); }
    void TearDown() override {
        testing::set_turn_wait(std::chrono::nanoseconds(0));
        RUNNING.store(false);
    }
};

TEST_F(Slot, ASecondTakerGivesUpAndLeavesTheFlagToTheHolder) {
    using namespace std::chrono_literals;
    testing::set_turn_wait(200ms);
    // Two signals fix the order between the threads: `holding` says the slot is taken before the
    // second turn() is tried, and `release` keeps the guard alive until the checks on the held
    // slot are over.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        auto held = turn();
        ASSERT_TRUE(held);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(turn()) << "the slot is held";
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms) << "it retried until its wait was over";
    // A failed attempt must not produce a guard that clears the flag, or a third caller would get
    // in while the first is still running.
    EXPECT_TRUE(RUNNING.load()) << "giving up leaves the flag set for its holder";
    release.set_value();
    holder.join();
    EXPECT_FALSE(RUNNING.load()) << "the holder's guard cleared it";
    // The guard is a temporary here and dies within this statement, which is why the flag is
    // already clear on the next line.
    EXPECT_TRUE(turn()) << "free again";
    EXPECT_FALSE(RUNNING.load()) << "a guard that is not kept releases at once";
}

TEST_F(Slot, AWaitingTakerGetsTheSlotWhenTheHolderEnds) {
    using namespace std::chrono_literals;
    std::atomic<bool> flag{true};
    // The 10s are a ceiling. The flag may be cleared before or after the other thread first looks
    // at it, and both orders have to end with the slot taken. Unlike turn(), what take_turn()
    // returns does not release the flag when it goes out of scope.
    auto waiting = std::async(std::launch::async, [&] { return take_turn(flag, 10s); });
    flag.store(false);  // the holder ends
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(flag.load()) << "now held by the taker";
}

TEST_F(Slot, ATaskThatThrowsFreesTheSlot) {
    // The guard lives inside the lambda, so unwinding destroys it before EXPECT_THROW catches the
    // exception. That destructor is the only thing that frees the slot on this path.
    EXPECT_THROW(
        [] {
            auto held = turn();
            ASSERT_TRUE(held);
            throw std::runtime_error("task failed");
        }(),
        std::runtime_error);
    EXPECT_FALSE(RUNNING.load());
}

class RunDir : public test::TempHomeTest {};

TEST_F(RunDir, TheHomeFolderOnlyWhenItIsAnExistingFolder) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    fs::create_directories(home());
    test::write_file(root() / "a-file", "x");
    // A HOME that does not exist and one that names a plain file both fall back to the temporary
    // folder, so the companion gets a working folder it can start in.
    const std::pair<fs::path, fs::path> cases[] = {
        {home(), home()},
        {root() / "missing", tmp},
        {root() / "a-file", tmp},
    };
    for (const auto& [given, expected] : cases) {
        // Lives for one turn of the loop, so each case sees its own HOME.
        test::ScopedEnv env("HOME", given.string());
        EXPECT_EQ(run_dir(), expected) << given;
    }
}

TEST(ConnectCommand, EnvironmentFolderAndStreams) {
    const auto command = connect_command("/opt/cv/cor-vex", "/work/here", {"cloud", "disconnect"},
                                         {{"PATH", "/login/bin"},
                                          {"COR_VEX_CLOUD_ENROLLMENT_TOKEN", "secret"},
                                          {"NO_COLOR", "0"},
                                          {"COR_VEX_LOG", "trace"}});
    EXPECT_EQ(command.program, "/opt/cv/cor-vex");
    EXPECT_EQ(command.args, (std::vector<std::string>{"cloud", "disconnect"}));
    EXPECT_EQ(command.cwd, fs::path("/work/here"));
    // An empty optional means "remove this variable from the child". NO_COLOR and COR_VEX_LOG are
    // passed in with other values above to show that the fixed ones replace them.
    const std::map<std::string, std::optional<std::string>> env = {
        {"PATH", "/login/bin"},       {"COR_VEX_CLOUD_ENROLLMENT_TOKEN", std::nullopt},
        {"NO_COLOR", "1"},            {"COR_VEX_LOG", "error"},
        {std::string(kLogFilterVar), "error"}, {"COR_VEX_NO_BROWSER", "1"},
    };
    EXPECT_EQ(command.env, env) << "ours win over the login environment's, and the token is removed";
    // Since the child inherits the app's own variables, leaving the token out of the list would
    // not be enough; it has to be removed by name.
    EXPECT_FALSE(command.clear_env) << "set over the variables the workspace has";
    EXPECT_EQ(command.in.kind, process::Stdio::Kind::Null);
    EXPECT_EQ(command.out.kind, process::Stdio::Kind::Pipe);
    EXPECT_EQ(command.err.kind, process::Stdio::Kind::Pipe);
    // With a group of its own, the companion and its children can be signalled together without
    // reaching the app.
    EXPECT_EQ(command.group, process::Group::NewGroup);
}

}  // namespace
}  // namespace corvex::cloud_connect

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
#include "app_state/app_key.hpp"
#include "chat_key/binding.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/managed.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "gateway/health.hpp"
#include "support/recording_host.hpp"

namespace corvex::cloud_connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The start of each sign-in command line. The address, the label and the consent argument come
// after these four.
const std::vector<std::string> kSignInArgs = {"cloud", "connect", "--json", "--no-browser"};

// Records the forwarded lines and lets a test wait for them.
class SignInLines final : public command::Host {
public:
    // Runs while the test thread may be waiting or reading, so the list is touched under the lock
    // only. The lock is held during the notify as well.
    void deliver(command::Event event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event, payload);
        m_cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m_mutex);
        // The wait is on the count, not on the notification, so lines that came before the call
        // are seen too. After 20s it returns false instead of hanging the test.
        return m_cv.wait_for(lock, 20s, [&] { return m_events.size() >= n; });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [event, payload] : m_events) {
            // Checks the event name of each delivery on the way, so a test that compares lines
            // also proves they came under the right name.
            EXPECT_EQ(event, "cloud-signin-line");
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
        // Puts the fake companion's folder in front of PATH for a login shell that reads .profile,
        // and keeps the former PATH behind it.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // STOPPED holds the highest attempt number that was stopped. One test here drives it to
        // the largest value there is, and left like that it would cancel each later attempt.
        STOPPED.store(0);
        RUNNING.store(false);
        health::forget_caps();
        // No policy on this machine: an empty folder of our own.
        fs::create_directories(root() / "policy");
        // The policy source is told to expect the test's own user as the owner, because the test
        // cannot create files that belong to root.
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
    // Matches by prefix, so one reply serves the plain command as well as one with an address, a
    // label or the consent argument behind it.
    void answer(Json reply, std::vector<std::string> args = kSignInArgs) {
        reply["args"] = args;
        reply["match"] = "prefix";
        fake->scenario({{"cli", Json::array({reply})}});
    }
    // Calls the runner directly, past connect(): no slot is taken and no version is asked. `n` is
    // the attempt number that raise_stop() is compared with, and the two 20s are the limit for the
    // whole run and the one for silence.
    ConnectEnd run(std::uint64_t n, command::Host* host) {
        auto exe = instance::binary();
        EXPECT_TRUE(exe);
        return run_connect(connect_command(*exe, home(), kSignInArgs, {}), std::nullopt, 20s, 20s, n,
                           EventContext{.bindings = {}, .host = host, .event = "cloud-signin-line", .keys = {}});
    }
};

TEST_F(SignInRun, ForwardsJsonLinesInOrderAndEndsWithTheExitCode) {
    // Of the five lines printed, three are forwarded: "plain words" and "[1]" are no JSON objects,
    // and `b` loses its spaces and carriage return.
    const std::string a = R"({"event":"waiting","url":"https://c.example/d"})";
    const std::string b = R"({"event":"connected"})";
    answer({{"stdout", a + "\nplain words\n  " + b + "  \r\n[1]\n" + R"({"event":"last"})"},
            {"stderr", "  " + std::string(9000, 'e') + "\n"},
            {"exit", 4}});
    SignInLines host;
    const ConnectEnd end = run(1, &host);
    EXPECT_EQ(host.lines(), (std::vector<std::string>{a, b, R"({"event":"last"})"}))
        << "a last line without a line feed, printed just before the exit, is still forwarded";
    // The standard error text is cut before it is trimmed: the first 8192 bytes are two spaces and
    // 8190 letters, and the spaces then go. Exit code 4 is passed on as the status and is not a
    // problem in itself.
    EXPECT_EQ(end.to_json(), (Json{{"status", 4}, {"events", 3}, {"stderr", std::string(8190, 'e')}, {"problem", nullptr}}));
}

TEST_F(SignInRun, HowAQuietOrEndlessCompanionEnds) {
    struct Case {
        Json reply;
        const char* problem;
        std::size_t events;
    };
    // What was heard before the stop decides the name of the problem: words but no JSON line mean
    // "outdated", nothing at all means "no_answer", and an event followed by silence runs into
    // "deadline". An unknown-command error counts as "outdated" as well, even though that
    // companion ended by itself.
    const Case cases[] = {
        {{{"stdout", "Open this link in your browser\n"}, {"hang", true}}, "outdated", 0},
        {{{"hang", true}}, "no_answer", 0},
        {{{"stdout", "{\"event\":\"waiting\"}\n"}, {"hang", true}}, "deadline", 1},
        {{{"stderr", "error: Unknown command 'connect'\n"}, {"exit", 2}}, "outdated", 0},
    };
    for (const auto& c : cases) {
        answer(c.reply);
        auto exe = instance::binary();
        ASSERT_TRUE(exe);
        // The limits must outlast the fake's start, which a loaded machine
        // can stretch past any fixed value: a case that says something but
        // was heard as silent runs again with both limits doubled.
        ConnectEnd end;
        // Goes 3, 6, 12, 24, 48, 96 seconds, with twice that for the whole run. The loop ends at
        // the first result other than "no_answer", or at once for the case that wants that result.
        for (std::chrono::seconds quiet = 3s; quiet <= 96s; quiet *= 2) {
            SignInLines host;
            end = run_connect(connect_command(*exe, home(), kSignInArgs, {}), std::nullopt, 2 * quiet, quiet, 1,
                              EventContext{.bindings = {}, .host = &host, .event = "cloud-signin-line", .keys = {}});
            if (end.problem != "no_answer" || std::string(c.problem) == "no_answer") break;
        }
        EXPECT_EQ(end.problem, c.problem) << c.reply;
        EXPECT_EQ(end.events, c.events) << c.reply;
        // A companion that was stopped has no exit code to report, so only the case that exits by
        // itself carries a status.
        if (std::string(c.problem) == "outdated" && c.reply.contains("exit")) {
            EXPECT_EQ(end.status, 2) << "ended on its own: the code stays";
        } else {
            EXPECT_EQ(end.status, std::nullopt) << c.reply;
        }
        // Signal 0 delivers nothing and only asks whether the process exists. A finished child
        // that was not waited for would still exist, so this also proves it was reaped.
        for (const auto& entry : fake->run_entries()) EXPECT_NE(::kill(entry["pid"].get<pid_t>(), 0), 0) << "ended";
    }
}

TEST_F(SignInRun, CancelAndExitStopARunningCompanion) {
    answer({{"stdout", "{\"event\":\"waiting\"}\n"}, {"hang", true}});
    SignInLines host;
    // The run blocks until its companion ends, so it goes to another thread. The wait below makes
    // sure the companion is up and has printed before anything is stopped.
    auto running = std::async(std::launch::async, [&] { return run(5, &host); });
    ASSERT_TRUE(host.wait_for(1));
    raise_stop(4);  // an earlier attempt: this one goes on
    // Equal numbers stop the run. The event forwarded before the stop still counts in the result,
    // while the status stays null.
    raise_stop(5);
    EXPECT_EQ(running.get().to_json(), (Json{{"status", nullptr}, {"events", 1}, {"stderr", ""}, {"problem", "cancelled"}}));

    // At exit: the holder of the slot is stopped and the exit waits for it.
    SignInLines other;
    auto held = std::async(std::launch::async, [&] {
        // Declared before the run is returned, so the slot is let go only after the companion has
        // ended. That is what stop_on_exit() waits for.
        auto slot = turn();
        EXPECT_TRUE(slot);
        return run(6, &other);
    });
    ASSERT_TRUE(other.wait_for(1));
    stop_on_exit();
    EXPECT_FALSE(RUNNING.load()) << "the exit waited for the run to let go of the slot";
    EXPECT_EQ(held.get().problem, "cancelled");
    // With the mark at the largest value, no attempt number can be above it, so even attempt 1000
    // below is cancelled.
    EXPECT_EQ(STOPPED.load(), std::numeric_limits<std::uint64_t>::max());
    auto later = connect(std::nullopt, 1000, nullptr, chat_key::binders());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->problem, "cancelled") << "every later attempt stops too";
    for (const auto& entry : fake->run_entries()) EXPECT_NE(::kill(entry["pid"].get<pid_t>(), 0), 0);
}

TEST_F(SignInRun, ThePlainSignInCommand) {
    test::ScopedEnv name("COMPUTERNAME", "Desk-01");
    // Set in the app's own environment, to show further down that the child does not inherit it.
    test::ScopedEnv token("COR_VEX_CLOUD_ENROLLMENT_TOKEN", "not-for-the-child-0123");
    app_key::testing::set_key("app-key-of-this-launch");
    // Two replies: the version question first, then the sign-in. 4.0.0 is recent enough for the
    // consent argument, which is why "--accept-runtime" ends the expected command line.
    fake->scenario({{"cli", Json::array({{{"args", {"--version"}}, {"stdout", "cor-vex 4.0.0\n"}},
                                         {{"args", kSignInArgs}, {"match", "prefix"},
                                          {"stdout", "{\"event\":\"connected\"}\n"}}})}});
    SignInLines host;
    auto end = connect("https://cloud.example.com", 1, &host, chat_key::binders());
    // Taken back before the first ASSERT, since a failing one leaves the test at once and the key
    // would stay set for the tests after it.
    app_key::testing::set_key(std::nullopt);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->to_json(), (Json{{"status", 0}, {"events", 1}, {"stderr", ""}, {"problem", nullptr}}));
    EXPECT_FALSE(RUNNING.load());
    // The version question is in the log as well; the sign-in is the last run.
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
    // The mark equals the attempt number used below, which is the case of a cancel that arrives
    // before its attempt has begun.
    STOPPED.store(5);
    auto cancelled = connect(std::nullopt, 5, nullptr, chat_key::binders());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->to_json(), (Json{{"status", nullptr}, {"events", 0}, {"stderr", ""}, {"problem", "cancelled"}}));
    EXPECT_TRUE(fake->log().empty()) << "the companion never started";

    fs::remove(fake->program());
    auto missing = connect(std::nullopt, 6, nullptr, chat_key::binders());
    ASSERT_TRUE(missing);
    // A companion that is not there is a normal end with a named problem, not an error of the
    // call.
    EXPECT_EQ(missing->problem, "not_installed");

    testing::set_turn_wait(100ms);
    // Sets the flag by hand in place of a real holder. This time the call itself fails, after the
    // 100ms wait, and it must not clear a flag it never took.
    RUNNING.store(true);
    EXPECT_EQ(connect(std::nullopt, 7, nullptr, chat_key::binders()), std::unexpected(std::string(kAlreadyRunning)));
    EXPECT_TRUE(RUNNING.load()) << "the holder keeps the slot";
}

TEST_F(SignInRun, TheFrontEndCommands) {
    auto registry = std::make_shared<command::Registry>();
    register_commands(*registry, chat_key::binders());
    test::RecordingHost host;
    command::Dispatcher dispatcher(registry, &host);
    // The address is judged before anything is started: the rejection carries the address message
    // and the companion's log stays empty.
    auto bad = test::invoke(dispatcher, "cloud_connect_start", test::json_payload(R"({"url":"http://evil.example","run":1})"));
    EXPECT_EQ(bad.rejection, kBadAddress);
    EXPECT_TRUE(fake->log().empty());

    answer({{"stdout", "{\"event\":\"connected\"}\n"}});
    auto ok = test::invoke(dispatcher, "cloud_connect_start", test::json_payload(R"({"url":"  ","run":2})"), 30s);
    ASSERT_TRUE(ok.value) << ok.rejection;
    EXPECT_EQ(*ok.value, (Json{{"status", 0}, {"events", 1}, {"stderr", ""}, {"problem", nullptr}}));
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].first, "cloud-signin-line");
    // Index 4 is the first argument after the four fixed ones, where "--url" would stand if the
    // two spaces had counted as an address.
    EXPECT_EQ(fake->run_entries().back()["argv"][4], "--label") << "a blank address: no --url";

    auto cancel = test::invoke(dispatcher, "cloud_connect_cancel", test::json_payload(R"({"run":9})"));
    EXPECT_EQ(cancel.value, Json(nullptr));
    // Cancelling only raises the mark. 9 is taken although no such attempt is running, and the 3
    // that follows must not lower it, or attempts already cancelled could go on.
    EXPECT_EQ(STOPPED.load(), 9u);
    (void)test::invoke(dispatcher, "cloud_connect_cancel", test::json_payload(R"({"run":3})"));
    EXPECT_EQ(STOPPED.load(), 9u) << "a lower number changes nothing";
}

TEST_F(SignInRun, RuntimeConsentByVersion) {
    auto exe = instance::binary();
    ASSERT_TRUE(exe);
    // Consent starts at 3.12.17 and the fields are compared as numbers from the left: 3.13.0
    // passes although 0 is below 17, and 2.99.99 fails although 99 is above 12. A word in place of
    // the version gives no consent argument.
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
    // The same version that passes above, but with exit code 1: the printed text is not used.
    fake->scenario({{"cli", Json::array({{{"args", {"--version"}}, {"stdout", "cor-vex 3.12.17\n"}, {"exit", 1}}})}});
    EXPECT_TRUE(runtime_consent_args_of(*exe, std::nullopt).empty()) << "a failing companion gives no version";
}

}  // namespace
}  // namespace corvex::cloud_connect

// Binding this computer's signing keys at sign-in, on a real Secret Service
// and the fake companion: which way the companion's capabilities choose,
// the document it gets on standard input (signatures checked with OpenSSL),
// where the app key goes, the refusals, and the key store kept in step.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "app_state/app_key.hpp"
#include "app/command_modules.hpp"
#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/binding.hpp"
#include "chat_key/keys.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/managed.hpp"
#include "companion/instance_testing.hpp"
#include "gateway/health.hpp"
#include "support/fake_corvex.hpp"
#include "support/keyring.hpp"

namespace corvex::cloud_connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBindAppKey = "app-key-of-this-launch";
// The question for the instance key that the signatures are made for. It differs from a sign-in in
// its fourth argument, which is what sign_in_entry() looks at.
const std::vector<std::string> kInstanceArgs = {"cloud", "connect", "--json", "--print-instance-key"};

// A verb may be a plain string or an object with a "verb" member, so the list holds Json values
// and not strings.
Json bind_caps_with(std::vector<Json> verbs) {
    return {{"kind", "capabilities"}, {"commands", {{"cloud.connect", verbs}}}};
}

// True when `signature_b64url` is `public_key_b64url`'s Ed25519 signature of `message`.
bool ed25519_verifies(const std::string& public_key_b64url, const std::string& message,
                      const std::string& signature_b64url) {
    auto key = base64::decode_url(public_key_b64url);
    auto sig = base64::decode_url(signature_b64url);
    // Bad Base64 or a key of the wrong length counts as "does not verify". An Ed25519 public key
    // has 32 bytes.
    if (!key || !sig || key->size() != 32) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest name here.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 exactly: a mismatch gives 0 and other failures can give a negative number,
    // which would pass as true if used as a condition.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

class KeyBinding : public test::KeyringTest {
protected:
    void SetUp() override {
        KeyringTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        fs::create_directories(root() / "policy");
        managed::testing::set_source(std::make_shared<managed::FilePolicy>(root() / "policy", ::getuid()));
        health::forget_caps();
        // Remembered capabilities and cloud status belong to the test before, so both are dropped
        // before this one's companion is asked.
        cloud::forget_all();
        STOPPED.store(0);
        RUNNING.store(false);
        app_key::testing::set_key(kBindAppKey);
        start_keyring(true);
    }
    void TearDown() override {
        app_key::testing::set_key(std::nullopt);
        managed::testing::set_source(nullptr);
        health::forget_caps();
        cloud::forget_all();
        // The fake goes before the base fixture does, because it was made from that fixture's
        // folders.
        fake.reset();
        KeyringTest::TearDown();
    }
    // The companion: its capabilities, its cloud status, and a sign-in that
    // reports "connected"; `extra` entries come first.
    void companion(const Json& caps, bool connected, std::vector<Json> extra = {}) {
        Json cli = Json::array();
        // Put ahead of the built-in replies, so a test can answer a question such as the instance
        // key in its own way.
        for (auto& e : extra) cli.push_back(std::move(e));
        cli.push_back({{"args", {"capabilities", "--json"}}, {"json", caps}});
        cli.push_back({{"args", {"cloud", "status", "--json"}}, {"json", {{"connected", connected}}}});
        cli.push_back({{"args", {"cloud", "status"}}, {"stdout", "Workspace: W\n"}});
        cli.push_back({{"args", {"cloud", "connect", "--json", "--no-browser"}},
                       {"match", "prefix"},
                       {"stdout", "{\"event\":\"waiting\"}\n{\"event\":\"connected\"}\n"}});
        fake->scenario({{"cli", cli}});
        // One test calls this several times. Without forgetting, the next sign-in would be judged
        // by the capabilities and status of the scenario before.
        health::forget_caps();
        cloud::forget_all();
    }
    ConnectEnd sign_in(std::uint64_t run) {
        auto end = connect(std::nullopt, run, nullptr, chat_key::binders());
        EXPECT_TRUE(end) << end.error();
        // Goes on with an empty end after a failure, so the caller's own checks still run and
        // report.
        return end.value_or(ConnectEnd{});
    }
    Json sign_in_entry() {
        // The log grows through the whole test, so the last match is the latest sign-in. It stays
        // null when none ran, which is how a refusal is recognised.
        Json last = nullptr;
        for (const auto& e : fake->run_entries())
            if (e["argv"].size() >= 4 && e["argv"][3] == "--no-browser") last = e;
        return last;
    }
    // Whether a sign-in run hands keys over: a binding argument, or anything on standard input.
    static bool sends_keys(const Json& entry) {
        for (const auto& a : entry["argv"])
            if (a == "--app-keys" || a == "--chat-key") return true;
        return entry["stdin"] != "";
    }
    // The statement a key of `kind` signs for `instance`, written out here.
    static std::string statement(chat_key::Bindable kind, const Json& member, const std::string& instance) {
        const auto& facts = chat_key::facts_of(kind);
        // The signature covers these exact bytes: the prefix of the kind, then compact JSON with
        // its members in alphabetical order. A space or another order would make a correct
        // signature fail here.
        return std::string(facts.bind_prefix) + R"({"alg":"ed25519","instance_public_key":")" + instance +
               R"(","key_id":")" + member["key_id"].get<std::string>() + R"(","public_key":")" +
               member["public_key"].get<std::string>() + R"(","scope":")" + std::string(facts.scope) + R"("})";
    }

    std::unique_ptr<test::FakeCorvex> fake;
};

// The instance key of the fake's built-in answer: URL-safe Base64 of SHA-256("cor-vex fake instance").
std::string fake_instance_key() {
    // SHA-256 gives 32 bytes, and `n` receives that length for the encoding below.
    unsigned char digest[32];
    unsigned int n = 0;
    const std::string seed = "cor-vex fake instance";
    EVP_Digest(seed.data(), seed.size(), digest, &n, EVP_sha256(), nullptr);
    return base64::encode_url(std::string(reinterpret_cast<const char*>(digest), n));
}

// Without binders no key loads: a binding sign-in refuses with the chat
// key's code before any sign-in runs, and nothing is found bound or forgotten.
TEST_F(KeyBinding, WithoutBindersNoKeyIsOfferedAndTheSignInRefuses) {
    // A default-made set of binders, in which nothing can load a key. Asking for an offer is an
    // error, while "is it bound" and "forget it" quietly answer no.
    const KeyBinders none;
    const auto offer = key_offer(none, Bindable::Chat);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().message, "The signing keys are not available.");
    EXPECT_FALSE(key_bound(none, Bindable::Chat, "any"));
    const auto forgot = forget_cleared_key(none, Bindable::Chat);
    ASSERT_TRUE(forgot);
    EXPECT_FALSE(*forgot);

    // The first set would choose the way that sends all keys, the second the chat key alone. Both
    // have to refuse with the same code.
    const Json caps[] = {bind_caps_with({"chat_key", "print_instance_key", "app_keys"}),
                         bind_caps_with({"chat_key", "print_instance_key"})};
    for (const Json& c : caps) {
        SCOPED_TRACE(c.dump());
        companion(c, false);
        auto end = connect(std::nullopt, 1, nullptr, none);
        ASSERT_TRUE(end) << end.error();
        EXPECT_EQ(end->problem, std::optional<std::string>("chat_key"));
        EXPECT_EQ(sign_in_entry(), nullptr);
    }
}

TEST_F(KeyBinding, AllKeysAreSignedSentAndMarkedBoundOnConnected) {
    // optin_key comes as an object with a "via" list here and as a plain string further down; both
    // forms switch the third key on.
    companion(bind_caps_with({"chat_key", "print_instance_key", "app_keys", Json{{"verb", "optin_key"}, {"via", {"cli"}}}}),
              false);
    const ConnectEnd end = sign_in(1);
    EXPECT_EQ(end.problem, std::nullopt);
    EXPECT_EQ(end.events, 2u);

    const Json entry = sign_in_entry();
    ASSERT_TRUE(entry.is_object());
    const Json argv = entry["argv"];
    ASSERT_GE(argv.size(), 2u);
    // The final "-" tells the companion to read the document from standard input, so no key or
    // signature shows up in the argument list.
    EXPECT_EQ(argv[argv.size() - 2], "--app-keys");
    EXPECT_EQ(argv.back(), "-");
    EXPECT_EQ(entry["env"]["COR_VEX_APP_KEY"], kBindAppKey);
    const std::string input = entry["stdin"].get<std::string>();
    ASSERT_TRUE(input.ends_with("\n"));
    auto doc = parse_json(input);
    ASSERT_TRUE(doc) << input;
    // Writing the parsed document out again gives the same bytes, so the input held one compact
    // line and no text around it.
    EXPECT_EQ(doc->dump() + "\n", input) << "compact, members in order";
    const std::pair<const char*, chat_key::Bindable> kinds[] = {
        {"chat_key", chat_key::Bindable::Chat},
        {"task_key", chat_key::Bindable::TaskPropose},
        {"optin_key", chat_key::Bindable::Optin},
    };
    std::vector<std::string> names;
    for (const auto& [name, value] : doc->items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"chat_key", "task_key", "optin_key"}));
    const std::string instance = fake_instance_key();
    for (const auto& [name, kind] : kinds) {
        const Json& m = (*doc)[name];
        std::vector<std::string> members;
        for (const auto& [k, v] : m.items()) members.push_back(k);
        EXPECT_EQ(members, (std::vector<std::string>{"alg", "public_key", "key_id", "bind_signature"})) << name;
        // The expected statement is rebuilt from the key and id that were sent, so this fails if
        // the app signed another instance key, scope or prefix.
        EXPECT_TRUE(ed25519_verifies(m["public_key"].get<std::string>(), statement(kind, m, instance),
                                     m["bind_signature"].get<std::string>())) << name;
        EXPECT_TRUE(chat_key::is_bound_here(kind, m["key_id"].get<std::string>())) << name << " marked bound";
    }

    // Only the binding runs see the app key.
    int instance_runs = 0;
    for (const auto& e : fake->run_entries()) {
        // Two runs may see the app key: the question for the instance key and the sign-in that
        // carries the document. The questions for version, capabilities and status must not.
        const bool binding = e["argv"] == Json(kInstanceArgs) || e["argv"] == argv;
        instance_runs += e["argv"] == Json(kInstanceArgs);
        EXPECT_EQ(e["env"].contains("COR_VEX_APP_KEY"), binding) << e["argv"];
        if (!binding) {
            EXPECT_EQ(e["stdin"], "") << e["argv"];
        }
    }
    // One instance key serves all three signatures, so it is asked for once and not once per key.
    EXPECT_EQ(instance_runs, 1);

    // Connected with every key bound: the plain sign-in, nothing on standard input.
    companion(bind_caps_with({"chat_key", "print_instance_key", "app_keys", "optin_key"}), true);
    // Marks where the second sign-in starts in the log, so the binding runs of the first one are
    // left out of the checks.
    const auto before = fake->run_entries().size();
    EXPECT_EQ(sign_in(2).problem, std::nullopt);
    const auto runs = fake->run_entries();
    for (std::size_t i = before; i < runs.size(); ++i) {
        EXPECT_NE(runs[i]["argv"], Json(kInstanceArgs)) << "no instance key asked";
        EXPECT_FALSE(runs[i]["env"].contains("COR_VEX_APP_KEY"));
    }
    EXPECT_FALSE(sends_keys(sign_in_entry()));

    // The team cleared the chat key: forgotten here at once, even with nothing sent.
    keep_keys_said(R"({"event":"error","code":"chat_key_cleared"})", {}, chat_key::binders());
    auto fresh = chat_key::this_computer();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->key_id(), (*doc)["chat_key"]["key_id"].get<std::string>());
}

TEST_F(KeyBinding, TheWayFollowsTheCapabilities) {
    // All keys without task pickup: chat and task keys only.
    companion(bind_caps_with({"chat_key", "print_instance_key", "app_keys"}), true);
    EXPECT_EQ(sign_in(1).problem, std::nullopt);
    auto doc = parse_json(sign_in_entry()["stdin"].get<std::string>());
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->contains("chat_key") && doc->contains("task_key"));
    EXPECT_FALSE(doc->contains("optin_key"));
    // Being connected does not hold the keys back; what counts is whether they are marked as bound
    // on this computer.
    EXPECT_EQ(doc->size(), 2u) << "connected, none bound yet: both are sent";

    // The chat key alone: one object, nothing marked on "connected".
    chat_key::unbind_all_here();
    companion(bind_caps_with({"chat_key", "print_instance_key"}), false);
    EXPECT_EQ(sign_in(2).problem, std::nullopt);
    const Json entry = sign_in_entry();
    EXPECT_EQ(entry["argv"][entry["argv"].size() - 2], "--chat-key");
    auto chat = parse_json(entry["stdin"].get<std::string>());
    ASSERT_TRUE(chat);
    // The chat key stands at the top level here, not under a "chat_key" member as in the document
    // with all keys.
    EXPECT_EQ((*chat)["alg"], "ed25519");
    EXPECT_TRUE(ed25519_verifies((*chat)["public_key"].get<std::string>(),
                                 statement(chat_key::Bindable::Chat, *chat, fake_instance_key()),
                                 (*chat)["bind_signature"].get<std::string>()));
    EXPECT_FALSE(chat_key::is_bound_here(chat_key::Bindable::Chat, (*chat)["key_id"].get<std::string>()));

    // No capabilities at all: the plain sign-in.
    companion(Json{{"kind", "other"}}, false);
    EXPECT_EQ(sign_in(3).problem, std::nullopt);
    EXPECT_FALSE(sends_keys(sign_in_entry()));
    EXPECT_EQ(sign_in_entry()["stdin"], "");
}

TEST_F(KeyBinding, RefusalsStopBeforeTheSignIn) {
    const Json caps = bind_caps_with({"chat_key", "print_instance_key", "app_keys"});
    auto instance_says = [](std::string out) {
        return Json{{"args", kInstanceArgs}, {"stdout", std::move(out)}};
    };
    struct Case {
        std::vector<Json> extra;
        std::optional<std::string> app_key;
        std::optional<std::string> problem;
    };
    // The code names the step that refused. No app key, or a companion that says so itself, gives
    // "app_only"; an answer without a usable instance key gives "app_keys"; one that is present
    // but not valid Base64 fails later, at signing, with "chat_key". In the last row the wanted
    // line is found behind a plain line and another event, with carriage returns, and the sign-in
    // goes through.
    const Case cases[] = {
        {{}, std::nullopt, "app_only"},
        {{instance_says("{\"code\":\"app_only\"}\n")}, kBindAppKey, "app_only"},
        {{instance_says("{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"\"}\n")}, kBindAppKey, "app_keys"},
        {{instance_says("no key here\n")}, kBindAppKey, "app_keys"},
        {{instance_says("{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"not base64!\"}\n")}, kBindAppKey,
         "chat_key"},
        {{instance_says("Starting\r\n{\"event\":\"hello\"}\r\n{\"kind\":\"cloud.instance_key\","
                        "\"instance_public_key\":\"AAAA\"}\r\n")},
         kBindAppKey, std::nullopt},
    };
    for (const auto& c : cases) {
        app_key::testing::set_key(c.app_key);
        companion(caps, false, c.extra);
        const auto before = fake->run_entries().size();
        EXPECT_EQ(sign_in(1).problem, c.problem) << (c.extra.empty() ? "no app key" : c.extra[0].dump());
        bool signed_in = false;
        const auto runs = fake->run_entries();
        // Looks at the runs of this case only, since the log also holds those of the cases before
        // it.
        for (std::size_t i = before; i < runs.size(); ++i)
            signed_in = signed_in || (runs[i]["argv"].size() > 3 && runs[i]["argv"][3] == "--no-browser");
        EXPECT_EQ(signed_in, !c.problem) << "a refusal ends the attempt before the sign-in";
    }
}

TEST(InstanceKeyOf, WhichLineDecides) {
    // The lines are read from the top and the first that decides wins: in the third row "app_only"
    // stands before a good key and is the answer. Plain text and other objects are passed over, a
    // carriage return at the end does no harm, and a key that is empty or not a string gives the
    // same code as no key line at all.
    const std::pair<std::string, std::variant<std::string, const char*>> cases[] = {
        {"{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"K\"}", std::string("K")},
        {"plain\n{\"x\":1}\n{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"K2\"}\r\n", std::string("K2")},
        {"{\"code\":\"app_only\"}\n{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"K\"}", "app_only"},
        {"{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"\"}", "chat_key"},
        {"{\"kind\":\"cloud.instance_key\",\"instance_public_key\":7}", "chat_key"},
        {"", "chat_key"},
    };
    for (const auto& [out, want] : cases) {
        auto got = instance_key_of(out);
        if (std::holds_alternative<std::string>(want)) {
            EXPECT_EQ(got, std::get<std::string>(want)) << out;
        } else {
            EXPECT_EQ(got, std::unexpected(std::string(std::get<const char*>(want)))) << out;
        }
    }
}

TEST(BindingWays, ByCapabilities) {
    EXPECT_FALSE(binds_chat_key(std::nullopt));
    EXPECT_FALSE(binds_app_keys(std::nullopt));
    const Json all = bind_caps_with({"chat_key", "print_instance_key", "app_keys", "optin_key"});
    // Here one verb is written as an object, to show that it counts like the plain string.
    const Json no_optin = bind_caps_with({"chat_key", Json{{"verb", "print_instance_key"}}, "app_keys"});
    const Json chat_only = bind_caps_with({"chat_key", "print_instance_key"});
    // Lacks print_instance_key. There is nothing to sign for without the instance key, so the
    // other three verbs do not help and each way is off.
    const Json half = bind_caps_with({"chat_key", "app_keys", "optin_key"});
    EXPECT_TRUE(binds_app_keys(all) && binds_optin_key(all) && binds_chat_key(all));
    EXPECT_TRUE(binds_app_keys(no_optin) && !binds_optin_key(no_optin));
    EXPECT_TRUE(binds_chat_key(chat_only) && !binds_app_keys(chat_only));
    EXPECT_FALSE(binds_chat_key(half) || binds_app_keys(half) || binds_optin_key(half));
}

}  // namespace
}  // namespace corvex::cloud_connect

// The managed enrolment against the fake companion: the token travels on
// standard input only and never shows, the run's limits, and the text the
// terminal gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "app/command_modules.hpp"
#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/binding.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/managed.hpp"
#include "companion/instance.hpp"
#include "support/recording_host.hpp"

namespace corvex::managed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kEnrollArgs = {"cloud", "connect", "--enrollment-token-stdin"};
// Printable ASCII with the two characters JSON escapes.
const std::string kToken = "tok-\"quoted\"-\\back\\-0123456789";

// Runs the enrolment with a policy folder that belongs to the test's user. The token file is
// written there by token(), and a test without that call has no token.
class Enrolment : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        policy_dir = root() / "policy";
        fs::create_directories(policy_dir);
        // Set explicitly, since the umask could give other bits, and a policy folder that its
        // group may write to is ignored.
        fs::permissions(policy_dir, fs::perms(0755));
        testing::set_source(std::make_shared<FilePolicy>(policy_dir, ::getuid()));
        cloud_connect::STOPPED.store(0);
    }
    void TearDown() override {
        testing::set_source(nullptr);
        testing::set_enroll_limits(0ns, 0ns);
        cloud_connect::STOPPED.store(0);
        CompanionTest::TearDown();
    }
    void token(const std::string& value) {
        // Goes through Json so that the quotes and backslashes of kToken are escaped; joined by
        // hand, the file would not parse.
        test::write_file(policy_dir / "enrollment.json", Json{{"token", value}}.dump());
        fs::permissions(policy_dir / "enrollment.json", fs::perms(0644));
    }
    // Unlike the reply of the sign-in fixture this one does not ask for a prefix match, because
    // the companion here is an old one and gets no further argument.
    void answer(Json reply) {
        reply["args"] = kEnrollArgs;
        fake->scenario({{"cli", Json::array({reply})}});
    }
    // A chat key origin file that records a binding.
    fs::path bound_origin() {
        const fs::path origin = app_data() / "chat-key-origin.json";
        fs::create_directories(app_data());
        // "bound_at" is the member that records the binding. The tests look at whether it is still
        // there after the enrolment.
        test::write_file(origin, R"({"key_id":"0011223344556677","created_at":1,"bound_at":2})");
        return origin;
    }
    // Terminal output travels as Base64 inside the event, so it is decoded before it is compared.
    // The event name and terminal id are checked for each one.
    std::vector<std::string> shown(const test::RecordingHost& host) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : host.events()) {
            EXPECT_EQ(event, "pty-output");
            EXPECT_EQ(payload["id"], "term-1");
            out.push_back(base64::decode(payload["data"].get<std::string>()).value_or("(not base64)"));
        }
        return out;
    }

    fs::path policy_dir;
};

TEST_F(Enrolment, TheTokenGoesOnStandardInputOnlyAndTheKeysAreUnbound) {
    token(kToken);
    // The same token is also in the inherited environment, so its absence in the child shows that
    // it was removed and not merely never set.
    test::ScopedEnv inherited("COR_VEX_CLOUD_ENROLLMENT_TOKEN", kToken);
    answer({{"stdout", "Joined acme\r\n\n"}, {"stderr", "  \n"}, {"exit", 0}});
    const fs::path origin = bound_origin();
    test::RecordingHost host;
    auto text = enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1, chat_key::binders());
    ASSERT_TRUE(text);
    // The companion's output loses its blank end, and the blank standard error adds no line. The
    // text is then closed with two line ends, so what the terminal prints next starts after an
    // empty line.
    EXPECT_EQ(*text, "Enrolled this device in your organization's Corvex team.\r\nJoined acme\r\n\r\n");
    EXPECT_EQ(shown(host), std::vector<std::string>{"Enrolling this device in your organization's Corvex team\u2026 "
                                                    "(up to 2 minutes)\r\n"});

    const auto runs = fake->run_entries();
    ASSERT_EQ(runs.size(), 2u) << "the version, then the enrolment";
    EXPECT_EQ(runs[0]["argv"], Json::array({"--version"}));
    const Json& run = runs[1];
    EXPECT_EQ(run["argv"], Json(kEnrollArgs)) << "no --accept-runtime for an old companion";
    // The token is one line, ended by a line feed. This and the argument check above show that
    // standard input is the only way it travels.
    EXPECT_EQ(run["stdin"], kToken + "\n");
    EXPECT_EQ(run["cwd"], home().string());
    EXPECT_EQ(run["env"]["NO_COLOR"], "1");
    for (const auto& [name, value] : run["env"].items()) {
        EXPECT_NE(name, "COR_VEX_CLOUD_ENROLLMENT_TOKEN");
        // Looks for a piece with a single backslash at its end. It occurs in the token as written
        // and also in its JSON form, where the backslash is doubled, so either form in any
        // variable is caught.
        EXPECT_EQ(value.get<std::string>().find("back\\"), std::string::npos) << name;
    }
    auto doc = parse_json(test::read_file(origin));
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->contains("bound_at")) << "a new team: the keys are sent again";
}

TEST_F(Enrolment, AnEchoedTokenIsMaskedAsWrittenAndAsJson) {
    token(kToken);
    // Standard output repeats the token in JSON form, standard error as written. Quotes and
    // backslashes make the two differ, so masking the plain text alone would leave the first one
    // readable. The "\\n" in the expected text is the escaped line feed of that JSON string, not a
    // real line end.
    answer({{"echo_stdin", "stderr"}, {"echo_stdin_json", "stdout"}, {"exit", 3}});
    const fs::path origin = bound_origin();
    auto text = enroll_provisioned(home(), std::nullopt, 1, chat_key::binders());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "The enrollment token was not accepted; this device signs in through the browser instead.\r\n"
              "\"[token]\\n\"\r\n[token]\r\n\r\n");
    EXPECT_NE(test::read_file(origin).find("bound_at"), std::string::npos) << "a refused token changes no binding";
}

TEST_F(Enrolment, NothingWithoutATokenAndNoProgressWithoutACompanion) {
    test::RecordingHost host;
    EXPECT_EQ(enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1, chat_key::binders()), std::nullopt);
    // Nine characters are below the least length of 16, so this is treated like no token: no text,
    // no progress line and no run of the companion.
    token("too-short");
    EXPECT_EQ(enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1, chat_key::binders()), std::nullopt);
    EXPECT_TRUE(fake->log().empty());

    token(kToken);
    // Now there is a valid token but no program. The user gets a text that says why the browser is
    // used, yet the progress line is left out because nothing was started.
    fs::remove(fake->program());
    EXPECT_EQ(enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1, chat_key::binders()),
              "Corvex is not installed yet, so this device signs in through the browser.\r\n\r\n");
    EXPECT_TRUE(host.events().empty()) << "no progress line";
}

TEST_F(Enrolment, ARecentCompanionGetsTheRuntimeConsent) {
    token(kToken);
    // Answers by prefix, since the command line is longer here: 3.12.17 is the first version that
    // gets the consent argument.
    fake->scenario({{"cli", Json::array({{{"args", {"--version"}}, {"stdout", "cor-vex 3.12.17\n"}},
                                         {{"args", kEnrollArgs}, {"match", "prefix"}, {"exit", 0}}})}});
    ASSERT_TRUE(enroll_provisioned(home(), std::nullopt, 1, chat_key::binders()));
    auto args = kEnrollArgs;
    args.push_back("--accept-runtime");
    EXPECT_EQ(fake->count(args), 1);
}

TEST_F(Enrolment, AHangEndsAtTheLimitAndAStopEndsItAtOnce) {
    token(kToken);
    answer({{"stdout", "waiting\n"}, {"hang", true}});
    // The first limit is for the whole enrolment, the second for the output that is still open
    // after the companion has ended. Only the first is shortened here.
    testing::set_enroll_limits(1500ms, 0ns);
    auto text = enroll_provisioned(home(), std::nullopt, 1, chat_key::binders());
    EXPECT_EQ(text, "The enrollment did not finish (it took too long); this device signs in through the browser "
                    "instead.\r\n\r\n");
    for (const auto& run : fake->run_entries()) EXPECT_NE(::kill(run["pid"].get<pid_t>(), 0), 0) << "ended";

    testing::set_enroll_limits(0ns, 0ns);
    // Raised before the enrolment starts and equal to its attempt number. The companion is still
    // set to hang, so the text can only come from the stop, and it names another reason than the
    // limit does.
    cloud_connect::STOPPED.store(7);  // the attempt was cancelled, or the app exits
    text = enroll_provisioned(home(), std::nullopt, 7, chat_key::binders());
    EXPECT_EQ(text, "The enrollment did not finish (it was stopped); this device signs in through the browser "
                    "instead.\r\n\r\n");
}

TEST_F(Enrolment, TheRunnerKeepsBoundedOutputAndDoesNotWaitForAGrandchild) {
    auto exe = instance::binary();
    ASSERT_TRUE(exe);
    // Calls the runner itself, so the results are the raw output, without the masking and the
    // terminal text around it.
    auto run_with = [&](Json reply) {
        reply["args"] = kEnrollArgs;
        fake->scenario({{"cli", Json::array({reply})}});
        return run_enroll(enroll_command(*exe, home(), {}), "secret", 20s);
    };
    auto big = run_with({{"bytes", 70000}, {"stderr", "note"}, {"exit", 0}});
    ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(big->success);
    // Of the 70000 bytes the first 65536 are kept, and a line feed sets off standard error. The
    // run still counts as a success: long output is cut, not refused.
    EXPECT_EQ(big->output, std::string(65536, 'x') + "\nnote");

    auto word = run_with({{"stderr", "denied\n\n"}, {"exit", 1}});
    ASSERT_TRUE(word);
    EXPECT_FALSE(word->success);
    EXPECT_EQ(word->output, "denied") << "no leading line feed for an empty standard output";

    // The grandchild keeps standard output open for 30 seconds, so no end of file comes when the
    // companion exits. The 200ms bound how long the runner goes on reading after that.
    testing::set_enroll_limits(0ns, 200ms);
    auto held = run_with({{"stdout", "done\n"}, {"child_holds_stdout", 30}, {"exit", 0}});
    // The companion leads its own group, so its process id also names the group that the
    // grandchild belongs to. The kill comes before the checks, so it also happens when one of them
    // fails.
    const pid_t fake_pid = fake->run_entries().back()["pid"].get<pid_t>();
    ::killpg(fake_pid, SIGKILL);  // the grandchild the fake left behind
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(held->success) << "the run ended with the child, not with its grandchild";

    // A program that cannot be started is an error of the call and carries the system's own text,
    // unlike a companion that ran and failed.
    auto missing = run_enroll(enroll_command(root() / "no-such", home(), {}), "secret", 20s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cor-vex did not start: No such file or directory")) << missing.error();
}

TEST(EnrolmentText, TerminalText) {
    // One line end at the end of the input is absorbed and two are added: "a\n\n" keeps one of its
    // own and ends with three, the empty text gets just the two. A line feed that already has its
    // carriage return is not given a second one, and a carriage return alone stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\r\nb\r\n\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n\r\n"},
        {"a\n\n", "a\r\n\r\n\r\n"},
        {"", "\r\n\r\n"},
        {"lone\rcr", "lone\rcr\r\n\r\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(terminal_text(in), out) << in;
}

}  // namespace
}  // namespace corvex::managed

// The organisation's managed configuration: policy files and who may have
// written them, the rules of the view, the enrolment token and the update
// feed it decides at start.
#include "cloud/managed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/updater.hpp"
#include "support/fixtures.hpp"

namespace corvex::managed {
namespace {

namespace fs = std::filesystem;

// Policies are written to a folder of the test's own, and the source is told that this user is the
// rightful owner. Owner and write bits are part of the rules, so both are set up exactly.
class ManagedPolicy : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        dir = root() / "etc-corvex";
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
        testing::set_source(std::make_shared<FilePolicy>(dir, ::getuid()));
    }
    void TearDown() override {
        testing::set_source(nullptr);
        TempHomeTest::TearDown();
    }
    void policy(const std::string& text, const char* file = "managed.json") {
        test::write_file(dir / file, text);
        // Set after each write, so the result does not depend on the umask.
        fs::permissions(dir / file, fs::perms(0644));
    }
    std::string label(const char* file = "managed.json") const { return (dir / file).string(); }

    fs::path dir;
};

TEST_F(ManagedPolicy, TheViewOfEachConfiguration) {
    const std::string L = label();
    // The start of the text shown in place of an update. The reason and the closing bracket are
    // added by `bad`.
    const std::string refused = "Corvex does not update itself while your organization's managed configuration is refused (";
    struct Case {
        std::string file;
        Json view;  // the members that differ from an unmanaged view
    };
    const Json base = {{"managed", true}, {"location", L}, {"org", nullptr},   {"url", nullptr}, {"updates_mode", nullptr},
                       {"feed", nullptr}, {"error", nullptr}, {"enrollment", false}, {"held", nullptr}};
    auto with = [&](Json changes) {
        Json v = base;
        v.update(changes);
        return v;
    };
    // A refused configuration is still a managed one, and its error shows twice: by itself and
    // inside the text that holds updates back.
    auto bad = [&](const std::string& error) { return with({{"error", error}, {"held", refused + error + ")."}}); };
    // Nested and dotted names lead to the same member, and setting both is an error. There are two
    // layers of checks. Value types are checked for unknown members too, which is why "n" can
    // fail: whole numbers from 0 to 4294967295 pass and 4294967296 does not. The rules of each
    // known member follow: 42 is a permitted number, but not a permitted organisation.
    const Case cases[] = {
        {R"({"schema": "corvex.managed-config/v1", "cloud": {"org": " acme ", "url": "https://cloud.acme.example/"},
            "updates.mode": "user"})",
         with({{"org", "acme"}, {"url", "https://cloud.acme.example/"}, {"updates_mode", "user"}})},
        {R"({"updates": {"mode": "mdm"}})",
         with({{"updates_mode", "mdm"},
               {"held", "Your organization installs Corvex updates through its device management."}})},
        {R"({"updates.feed_base": "https://updates.acme.example/corvex//"})",
         with({{"feed", "https://updates.acme.example/corvex/latest.json"}})},
        {R"({"cloud.url": "http://localhost:8443"})", with({{"url", "http://localhost:8443"}})},
        {R"({"cloud.url": "http://[::1]"})", with({{"url", "http://[::1]"}})},
        {R"({"token": "ignored", "Cloud.URL": "ftp://x"})", base},  // unknown members, names matched exactly
        {R"({"schema": "corvex.managed-config/v2"})", bad("member `schema` must be corvex.managed-config/v1")},
        {R"({"cloud.org": 42})", bad("member `cloud.org` must be a non-empty string")},
        {R"({"cloud.org": "   "})", bad("member `cloud.org` must be a non-empty string")},
        {R"({"cloud.org": "two words"})", bad("member `cloud.org` must be an org id without whitespace")},
        {R"({"cloud.org": ")" + std::string(129, 'o') + R"("})",
         bad("member `cloud.org` must be an org id without whitespace")},
        {R"({"cloud.url": ")" + std::string(513, 'u') + R"("})", bad("member `cloud.url` must be a non-empty string")},
        {R"({"updates.mode": "MDM"})", bad("member `updates.mode` must be one of mdm, cloud, user")},
        {R"({"updates.feed_base": "https://x.example/?a=1"})",
         bad("member `updates.feed_base` must be an https URL without query")},
        {R"({"updates.feed_base": "https://"})", bad("member `updates.feed_base` must be an https URL without query")},
        {R"({"cloud.url": "x", "cloud": {"url": "y"}})", bad("member `cloud.url` is set twice")},
        {R"({"cloud.org": ["a"]})", bad(L + ": cloud.org: unsupported value type array")},
        {R"({"cloud": {"org": true}})", bad(L + ": cloud.org: unsupported value type boolean")},
        {R"({"n": -1})", bad(L + ": n: unsupported value type number")},
        {R"({"n": 4294967296})", bad(L + ": n: unsupported value type number")},
        {R"({"n": 1.5})", bad(L + ": n: unsupported value type number")},
        {R"({"n": 4294967295, "cloud.org": "acme"})", with({{"org", "acme"}})},  // a DWORD, ignored as unknown
        {R"({"cloud.org": ")" + std::string(8193, 'o') + R"("})", bad(L + ": cloud.org holds more than 8192 bytes")},
        {"[1, 2]", bad(L + " is not a JSON object")},
        {"{not json", bad(L + " is not a JSON object")},
        {R"({"pad": ")" + std::string(65536, 'p') + R"("})", bad(L + " holds more than 65536 bytes")},
    };
    for (const auto& c : cases) {
        policy(c.file);
        // The file is read again at each call; the cases overwrite one another and still each get
        // their own view.
        EXPECT_EQ(current().to_json(), c.view) << c.file.substr(0, 200);
        // Holds for the refused files as well, so a broken policy does not turn the machine into
        // an unmanaged one.
        EXPECT_TRUE(is_managed());
    }
    policy("{}");
    const Json unmanaged = {{"managed", false}, {"location", nullptr}, {"org", nullptr},       {"url", nullptr},
                            {"updates_mode", nullptr}, {"feed", nullptr}, {"error", nullptr}, {"enrollment", false},
                            {"held", nullptr}};
    EXPECT_EQ(current().to_json(), unmanaged) << "an empty configuration is no configuration";
    fs::remove(dir / "managed.json");
    EXPECT_EQ(current().to_json(), unmanaged);
    EXPECT_FALSE(is_managed());
}

TEST_F(ManagedPolicy, OnlyTheFirst256LeavesAreRead) {
    std::string file = "{";
    for (int i = 0; i < 256; ++i) file += "\"k" + std::to_string(i) + "\": \"v\", ";
    // Leaf number 257, after k0 to k255, with a value that is an error when read. That no error
    // shows up proves the reading stopped before it.
    file += R"("updates.mode": "MDM"})";
    policy(file);
    EXPECT_EQ(current().error, std::nullopt) << "the 257th leaf was not read";
}

TEST_F(ManagedPolicy, FilesNotRootsOrOpenToOthersAreIgnored) {
    const std::string good = R"({"cloud.org": "acme"})";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Each step takes a policy that was just accepted and changes one thing about the file or the
    // folder, so the refusal can have no other cause.
    const Case cases[] = {
        {"file writable by group", [&] { fs::permissions(dir / "managed.json", fs::perms(0664)); }},
        {"file writable by others", [&] { fs::permissions(dir / "managed.json", fs::perms(0646)); }},
        {"folder writable by group", [&] { fs::permissions(dir, fs::perms(0775)); }},
        {"file a link",
         [&] {
             // Moving the file keeps its owner and mode. The link is then the only thing wrong
             // with it.
             fs::rename(dir / "managed.json", root() / "elsewhere.json");
             fs::create_symlink(root() / "elsewhere.json", dir / "managed.json");
         }},
        {"a folder in the file's place",
         [&] {
             fs::remove(dir / "managed.json");
             fs::create_directory(dir / "managed.json");
         }},
        {"folder a link",
         [&] {
             fs::rename(dir, root() / "real-dir");
             fs::create_directory_symlink(root() / "real-dir", dir);
         }},
    };
    for (const auto& c : cases) {
        // After the last kind of case `dir` is a link, and removing it takes away the link but not
        // what it points to. The folder behind it therefore has to be removed by itself.
        fs::remove_all(dir);
        fs::remove_all(root() / "real-dir");
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
        policy(good);
        ASSERT_EQ(current().org, "acme") << c.what;
        c.arrange();
        ::testing::internal::CaptureStderr();
        const auto view = current();
        const std::string log = ::testing::internal::GetCapturedStderr();
        // A file that the wrong people could write is as good as absent: the view is unmanaged and
        // only a log line tells of it. A file with bad content, in contrast, stays managed and
        // reports an error.
        EXPECT_FALSE(view.managed) << c.what;
        EXPECT_NE(log.find(label() + " is ignored: "), std::string::npos) << c.what << ": " << log;
    }
    // Another owner: the policy of someone who is not root.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    policy(good);
    // Keeps the file and moves the expected owner to another user id, since the test cannot give
    // the file away.
    testing::set_source(std::make_shared<FilePolicy>(dir, ::getuid() + 1));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(current().managed);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("is not root's"), std::string::npos);
}

TEST_F(ManagedPolicy, AnUnreadableFileIsAnErrorWithItsErrno) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    policy(R"({"cloud.org": "acme"})");
    // Writable by its owner only, so the rule about foreign write access is kept and the failure
    // comes from opening the file. Error 13 is "permission denied" on Linux.
    fs::permissions(dir / "managed.json", fs::perms(0200));
    const auto view = current();
    EXPECT_TRUE(view.managed);
    EXPECT_EQ(view.error, label() + ": cannot open (error 13)");
    // When the policy cannot be read, updates are held back instead of going on as if there were
    // none.
    EXPECT_EQ(feed_of(view).kind, Feed::Kind::Held);
}

TEST_F(ManagedPolicy, TheEnrollmentToken) {
    const std::string ok(16, 't');
    // After trimming, 16 to 512 printable ASCII characters without spaces are accepted: 15 and 513
    // fail, as do an inner space and an accented letter. The value has to be a string, and the
    // member name is matched by case.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"token": "  )" + ok + R"(\n"})", ok},
        {R"({"token": ")" + std::string(512, 'x') + R"("})", std::string(512, 'x')},
        {R"({"token": "!~\"\\abcdefghijklm"})", "!~\"\\abcdefghijklm"},
        {R"({"token": ")" + std::string(15, 't') + R"("})", std::nullopt},
        {R"({"token": ")" + std::string(513, 'x') + R"("})", std::nullopt},
        {R"({"token": "abcdefgh ijklmnopq"})", std::nullopt},
        {R"({"token": "abcdefgh\u00e9ijklmnopq"})", std::nullopt},
        {R"({"token": 12345678901234567})", std::nullopt},
        {R"({"Token": ")" + ok + R"("})", std::nullopt},
        {R"({"token": ["x"]})", std::nullopt},
    };
    for (const auto& [file, token] : cases) {
        policy(file, "enrollment.json");
        EXPECT_EQ(enrollment(), token) << file;
        // The view tells only that a usable token exists; the token itself comes from enrollment()
        // alone.
        EXPECT_EQ(current().enrollment, token.has_value()) << file;
    }
    fs::permissions(dir / "enrollment.json", fs::perms(0666));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(enrollment(), std::nullopt) << "a token others could have written is not taken";
    (void)::testing::internal::GetCapturedStderr();
}

TEST(ManagedOrigin, TheOriginRule) {
    // Plain http is accepted for loopback hosts only, and the last row shows that the host is
    // compared whole: "localhost" at the start of a longer name is not enough. One final slash is
    // allowed, two are not, and the scheme must be in lower case.
    const std::pair<const char*, bool> cases[] = {
        {"https://cloud.example.com", true},  {"https://cloud.example.com/", true},
        {"https://cloud.example.com:8443", true}, {"http://localhost", true},
        {"http://127.0.0.1:80/", true},       {"http://[::1]:9", true},
        {"http://cloud.example.com", false},  {"https://cloud.example.com//", false},
        {"https://cloud.example.com/path", false}, {"https://cloud.example.com?q", false},
        {"https://cloud.example.com#f", false}, {"https://user@cloud.example.com", false},
        {"https://", false},                  {"HTTPS://cloud.example.com", false},
        {"cloud.example.com", false},         {"http://localhost.evil.example", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(is_origin(url), ok) << url;
}

TEST(ManagedFeed, TheUpdaterUnderTheView) {
    const updater::Settings mine{.endpoint = "https://mine.example/latest.json",
                                 .pubkey = "RWQkey",
                                 .signature = "https://mine.example/sig"};
    // Carries both a reason to hold and a feed, to fix which of the two is looked at first.
    ManagedView held;
    held.managed = true;
    held.held = "Your organization installs Corvex updates through its device management.";
    held.feed = "https://org.example/latest.json";
    EXPECT_EQ(feed_of(held).kind, Feed::Kind::Held) << "held wins over a feed";
    EXPECT_FALSE(with_feed(feed_of(held), mine)) << "no update is looked for";

    ManagedView fed;
    fed.managed = true;
    fed.feed = "https://org.example/latest.json";
    auto replaced = with_feed(feed_of(fed), mine);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->endpoint, "https://org.example/latest.json");
    // The address from our own settings belongs to another feed's document, so it must not survive
    // the change of endpoint. The public key does stay: the organisation's feed is checked with
    // the same key as ours.
    EXPECT_EQ(replaced->signature, "") << "the feed's own signature address";
    EXPECT_EQ(replaced->pubkey, "RWQkey");

    // Without our own settings the feed still needs a key: the updater refuses.
    auto keyless = with_feed(feed_of(fed), std::nullopt);
    ASSERT_TRUE(keyless);
    // Fails with its own message when asked for anything. The message expected below is another
    // one, so it also shows that the missing key was noticed before any request.
    struct NoFetch final : updater::Fetcher {
        Result<std::string> get(const std::string&, size_t) override { return fail("fetched"); }
    } no_fetch;
    auto checked = updater::check(keyless, "1.0.0", no_fetch);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "No key to check updates with is set; no update was looked for.");

    EXPECT_EQ(with_feed(feed_of(ManagedView{}), mine)->endpoint, mine.endpoint) << "unmanaged: unchanged";
}

}  // namespace
}  // namespace corvex::managed
