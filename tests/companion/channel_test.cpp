// Finding the companion's service and the channel to it: data folders, the
// socket search, the cached look-up, the start rules and the hold.
#include "companion/instance_channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion/instance_find.hpp"
#include "companion_fixture.hpp"
#include "platform/platform.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;
using SteadyClock = std::chrono::steady_clock;

// These argument lists serve both to script the fake companion's answers and to count how often it
// was run in a given way.
const std::vector<std::string> kDaemon = {"serve", "--daemon"};
const std::vector<std::string> kHelp = {"serve", "--help"};
const std::vector<std::string> kPrint = {"serve", "--print-socket", "--json"};

// The smallest answer that makes a channel usable: it needs the "routes" array as well as the
// kind, though the array may be empty.
Json caps_doc() { return Json{{"kind", "capabilities"}, {"routes", Json::array()}}; }

// Scripts a fake companion and its service, then checks the result through request and run counts.
// Those counts show whether an answer came from the cache or from a new look-up.
class ServiceChannel : public CompanionTest {
protected:
    // A scenario whose capabilities answer waits `delay` seconds.
    void slow_caps(double delay) const {
        fake->scenario({{"service",
                         {{"routes", Json::array({{{"method", "GET"},
                                                   {"path", "/v1/local/capabilities"},
                                                   {"delay", delay},
                                                   {"json", caps_doc()}}})}}}});
    }
    // A scenario whose capabilities answer waits until `gate` exists.
    void gated_caps(const fs::path& gate) const {
        fake->scenario({{"service",
                         {{"routes", Json::array({{{"method", "GET"},
                                                   {"path", "/v1/local/capabilities"},
                                                   {"await_file", gate.string()},
                                                   {"json", caps_doc()}}})}}}});
    }
    // Waits until the service has been asked for its capabilities `n` times.
    bool caps_asked(size_t n) const {
        // Polls, because the request is made on another thread; false after 30 s lets the caller
        // fail instead of hanging.
        for (const auto until = SteadyClock::now() + 30s; SteadyClock::now() < until;) {
            if (caps_requests() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A companion whose "serve --daemon" fails.
    void failing_start() const {
        // A failed run is still counted, so tests can tell a start that was tried from one that
        // was held back.
        fake->scenario({{"cli", Json::array({{{"args", kDaemon}, {"builtin", true}, {"fail", true}}})}});
    }
    size_t caps_requests() const { return fake->requests_to("/v1/local/capabilities").size(); }
};

TEST_F(ServiceChannel, DataFoldersFollowTheVariablesOrTheirDefaults) {
    const fs::path h = platform::home();
    {
        // Spaces around the value are trimmed, and an absolute setting replaces the three default
        // folders rather than joining them.
        test::ScopedEnv own("COR_VEX_DATA_DIR", " /srv/corvex ");
        EXPECT_EQ(data_dirs(), std::vector<fs::path>{"/srv/corvex"});
        EXPECT_EQ(pid_dirs(), std::vector<fs::path>{"/srv/corvex"});
    }
    test::ScopedEnv relative("COR_VEX_DATA_DIR", "relative/dir");
    EXPECT_EQ(data_dirs(), (std::vector<fs::path>{h / ".cor-vex", config_home() / "cor-vex", data_home() / "cor-vex"}));
    // The overrides add up from here: the data folder setting is still relative and ignored, and a
    // relative or blank XDG value gives way to the default under the home folder.
    test::ScopedEnv config("XDG_CONFIG_HOME", "cfg");
    test::ScopedEnv data("XDG_DATA_HOME", "   ");
    EXPECT_EQ(data_dirs(), (std::vector<fs::path>{h / ".cor-vex", h / ".config" / "cor-vex",
                                                  h / ".local" / "share" / "cor-vex"}));
}

// Lines that are not JSON are skipped, but the last one that parses is final: if it has another
// kind, a good line before it does not count. A "listening" value that is not a boolean reads as
// false, while a socket that is not text voids the answer.
TEST(PrintSocket, TheLastLineThatParsesDecides) {
    struct Case {
        const char* out;
        std::optional<Printed> expected;
    };
    const Case cases[] = {
        {"starting\n{\"kind\":\"service.socket\",\"socket\":\"/d/daemon.sock\",\"listening\":false}\n",
         Printed{"/d/daemon.sock", false}},
        {"{\"kind\":\"service.socket\",\"socket\":\"/d/s\",\"listening\":true}\nnot json\n", Printed{"/d/s", true}},
        {"{\"kind\":\"service.socket\",\"socket\":\"/d/s\",\"listening\":\"yes\"}", Printed{"/d/s", false}},
        {"{\"kind\":\"other\",\"socket\":\"/d/s\",\"listening\":true}", std::nullopt},
        {"{\"kind\":\"service.socket\",\"socket\":\"/d/s\"}\n{\"kind\":\"other\"}", std::nullopt},
        {"{\"kind\":\"service.socket\",\"socket\":7}", std::nullopt},
        {"nothing here", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_print_socket(c.out), c.expected) << c.out;
    // Either of the two texts may name the option, and it must appear in full.
    EXPECT_TRUE(lists_print_socket("", "usage: --print-socket"));
    EXPECT_FALSE(lists_print_socket("usage: --print", ""));
}

TEST_F(ServiceChannel, TheSocketIsFoundInTheDataFolderOrAskedOfTheCompanion) {
    // Nothing listens: the companion is asked, and says where it would listen.
    auto quiet = listening_socket();
    EXPECT_EQ(quiet.path, std::nullopt);
    EXPECT_EQ(quiet.printed, (Printed{fake->socket(), false}));

    fake->start_service();
    auto found = listening_socket();
    EXPECT_EQ(found.path, fake->socket());
    EXPECT_EQ(found.printed, std::nullopt) << "a listening socket file needs no question";

    // A companion without the option is asked for its help once per process.
    fake->stop_services();
    // Forgets what the first help text said; otherwise the new one would not be read.
    instance::testing::reset();
    fake->scenario({{"cli", Json::array({{{"args", kHelp}, {"stdout", "usage: cor-vex serve [--daemon]\n"}}})}});
    const int asked = fake->count(kPrint);
    EXPECT_EQ(listening_socket().printed, std::nullopt);
    EXPECT_EQ(listening_socket().printed, std::nullopt);
    EXPECT_EQ(fake->count(kHelp), 2) << "once before the reset, once after";
    // No further run with the print option: the help text did not list it, so it is not tried.
    EXPECT_EQ(fake->count(kPrint), asked);
}

TEST_F(ServiceChannel, TwoThreadsWaitingShareOneLookUp) {
    // Half a second keeps the first look-up running long enough for the second thread to join it.
    slow_caps(0.5);
    fake->start_service();
    auto a = std::async(std::launch::async, [] { return channel_with(Wait::Yes); });
    auto b = std::async(std::launch::async, [] { return channel_with(Wait::Yes); });
    auto ca = a.get();
    auto cb = b.get();
    ASSERT_TRUE(ca);
    ASSERT_TRUE(cb);
    EXPECT_EQ(ca->socket, fake->socket());
    EXPECT_EQ(ca->caps, caps_doc());
    EXPECT_EQ(caps_requests(), 1u);
    // The tests in this file show the scale: 0 is nothing cached, 1 a look-up that found no
    // service, 2 a socket without usable capabilities, 3 a usable channel.
    EXPECT_EQ(reach(), 3);

    auto rec = calls();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->labels.at("socket GET /v1/local/capabilities").calls, 1u);
}

TEST_F(ServiceChannel, ACallerThatDoesNotWaitGetsOnlyWhatIsCached) {
    // The look-up cannot finish before the gate opens: a caller that waited
    // for it would still be waiting when the test opens it.
    const fs::path gate = root() / "caps-gate";
    gated_caps(gate);
    fake->start_service();
    auto looking = std::async(std::launch::async, [] { return channel_with(Wait::Yes); });
    // Makes sure the look-up is under way; without this the caller below might run before it and
    // prove nothing.
    ASSERT_TRUE(caps_asked(1));
    const auto started = SteadyClock::now();
    EXPECT_EQ(channel_with(Wait::No), std::nullopt) << "nothing was ever stored";
    EXPECT_LT(SteadyClock::now() - started, 10s) << "it did not wait for the look-up";
    test::write_file(gate, "");
    ASSERT_TRUE(looking.get());

    // Stale but stored: answered at once while another look-up runs.
    fs::remove(gate);
    // Old enough that a waiting caller asks the service again, though the stored channel is still
    // there for one that does not wait.
    advance(121s);
    auto again = std::async(std::launch::async, [] { return channel_with(Wait::Yes); });
    ASSERT_TRUE(caps_asked(2));
    auto stale = channel_with(Wait::No);
    // The gate opens before the assertion: a failed assertion leaves the test, and the destructor
    // of the async future would then wait for a look-up that is still blocked.
    test::write_file(gate, "");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->socket, fake->socket());
    ASSERT_TRUE(again.get());
    EXPECT_EQ(caps_requests(), 2u);
}

TEST_F(ServiceChannel, TheHoldStartsNothingButAListeningServiceIsUsed) {
    // The hold is given its folder first, which is where set_held() then leaves its file.
    init_hold(app_data());
    fs::create_directories(app_data());
    set_held(true);
    EXPECT_EQ(test::read_file(app_data() / "corvex-service-stopped"), "stopped in Settings > Corvex\n");

    // Nothing listens and the hold forbids a start, so the look-up ends empty without running the
    // daemon command.
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(fake->count(kDaemon), 0);
    EXPECT_EQ(reach(), 1);

    // A restart of the app reads the hold back from its file.
    instance::testing::reset();
    // The hold is not read from the file until init_hold() is given the folder again.
    EXPECT_FALSE(held());
    init_hold(app_data());
    EXPECT_TRUE(held());
    EXPECT_EQ(channel_now(), std::nullopt);

    // The hold bars starting a service, not using one that already runs.
    fake->start_service();
    EXPECT_TRUE(channel_with(Wait::Yes));
    EXPECT_EQ(fake->count(kDaemon), 0);

    set_held(false);
    EXPECT_FALSE(fs::exists(app_data() / "corvex-service-stopped"));
    EXPECT_EQ(reach(), 0) << "changing the hold forgets the channel";
}

TEST_F(ServiceChannel, AStartIsTriedAtMostOnceEvery300Seconds) {
    failing_start();
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(fake->count(kDaemon), 1);
    EXPECT_EQ(reach(), 1);

    advance(31s);  // the empty look-up is kept 30 s; the start stamp 300 s
    // The empty look-up has lapsed, so the search runs again, but the start stamp is only 31 s old
    // and no second start is made.
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(fake->count(kDaemon), 1);

    // 31 s and 270 s make 301 s, just past the start limit.
    advance(270s);
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(fake->count(kDaemon), 2);
}

TEST_F(ServiceChannel, CapabilitiesWithoutRoutesLeaveTheSocketCachedButUnusable) {
    // The answer has the right kind but no routes.
    fake->scenario({{"service", {{"capabilities", {{"kind", "capabilities"}}}}}});
    fake->start_service();
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(reach(), 2);
    EXPECT_EQ(cached_socket(), fake->socket());
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(caps_requests(), 1u) << "known unusable for 30 s";
    // Exactly 30 s is enough for the service to be asked again.
    advance(30s);
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(caps_requests(), 2u);
    // A service that listens but cannot be used is not a reason to start another.
    EXPECT_EQ(fake->count(kDaemon), 0);
    EXPECT_EQ(service_state(), (ServiceState{.listening = true, .local_read = true}))
        << "the kind alone makes a local read for the health page";
}

TEST_F(ServiceChannel, ServiceStateForTheHealthPage) {
    EXPECT_EQ(service_state(), (ServiceState{.listening = false, .local_read = false}));
    // The body is a good capabilities answer, so only the status of 500 makes the local read fail.
    fake->scenario({{"service",
                     {{"routes", Json::array({{{"method", "GET"}, {"path", "/v1/local/capabilities"}, {"status", 500},
                                               {"json", caps_doc()}}})}}}});
    fake->start_service();
    EXPECT_EQ(service_state(), (ServiceState{.listening = true, .local_read = false}));
    // An empty scenario brings back the fake's usual answers, and the running service picks it up
    // without a restart.
    fake->scenario(Json::object());
    EXPECT_EQ(service_state(), (ServiceState{.listening = true, .local_read = true}));
    EXPECT_EQ(reach(), 0) << "nothing is stored";
    EXPECT_EQ(fake->count(kDaemon), 0);
}

TEST_F(ServiceChannel, WaitUpSaysWhatWasMissing) {
    auto nothing = wait_up(1s);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "nothing listens on " + fake->socket().string());

    // The connection is accepted but /health stays silent, which must give a different message
    // from a socket nobody listens on.
    fake->scenario({{"service", {{"routes", Json::array({{{"method", "GET"}, {"path", "/health"}, {"silence", true}}})}}}});
    fake->start_service();
    auto silent = wait_up(1s);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), fake->socket().string() +
                                  " took the connection but gave no answer (the Corvex service did not answer in time)");

    // A 503 still counts as up: the wait is for an answer, not for a healthy one. The value
    // returned is the time it took.
    fake->scenario({{"service", {{"health", {{"status", 503}, {"body", "starting"}}}}}});
    auto up = wait_up(5s);
    ASSERT_TRUE(up) << up.error();
    EXPECT_LT(*up, 5s);
    EXPECT_EQ(reach(), 0);
}

}  // namespace
}  // namespace corvex::instance
