// The followers of the companion's event streams: one per watched folder and
// place, their back-off, their waits, and real followers against the fake
// service as the front end changes the watch list.
#include "companion/followers.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion/events.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_stats.hpp"
#include "companion_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;

using Keys = std::vector<FollowKey>;

// A start that records keys and flags instead of starting threads.
struct Starts {
    std::vector<std::pair<FollowKey, RunFlag>> started;
    int refuse = 0;  // how many starts fail next

    Followers::Start fn() {
        return [this](const FollowKey& key, RunFlag flag) {
            if (refuse > 0) {
                --refuse;
                return false;
            }
            started.emplace_back(key, std::move(flag));
            return true;
        };
    }
    bool running(const FollowKey& key) const {
        for (const auto& [k, flag] : started) {
            if (k == key && flag->load()) return true;
        }
        return false;
    }
};

TEST(Followers, OnePerFolderAndPlace) {
    Starts starts;
    Followers followers(starts.fn());
    const FollowKey a1{"/a", true}, b0{"/b", false}, b1{"/b", true}, a0{"/a", false};

    followers.pass({"/a", "/b"});
    EXPECT_EQ(followers.keys(), (Keys{a1, b0}));
    followers.pass({"/a", "/b"});
    EXPECT_EQ(starts.started.size(), 2u) << "a key already followed is left alone";

    followers.pass({"/b", "/a"});
    EXPECT_EQ(followers.keys(), (Keys{a0, b1}));
    ASSERT_EQ(starts.started.size(), 4u);
    EXPECT_FALSE(starts.running(a1));
    EXPECT_FALSE(starts.running(b0));
    EXPECT_TRUE(starts.running(b1) && starts.running(a0));

    followers.pass({});
    EXPECT_TRUE(followers.keys().empty());
    for (const auto& [key, flag] : starts.started) EXPECT_FALSE(flag->load()) << key.folder;
}

TEST(Followers, AFollowerThatCouldNotStartIsTriedAgain) {
    Starts starts;
    starts.refuse = 1;
    Followers followers(starts.fn());
    followers.pass({"/a"});
    EXPECT_TRUE(followers.keys().empty());
    followers.pass({"/a"});
    EXPECT_EQ(followers.keys(), (Keys{{"/a", true}}));
    EXPECT_EQ(starts.started.size(), 1u);
}

// A follower's world whose stream outcomes come from a list, and whose waits
// are only written down.
struct Script {
    std::vector<std::optional<bool>> attempts;  // none: no channel; else whether the stream went live
    std::size_t next = 0;
    std::vector<std::chrono::seconds> waits;
    std::vector<std::uint64_t> ended;
    int invalidated = 0;

    FollowerWorld world(std::atomic<bool>& running) {
        return FollowerWorld{
            .channel = [this]() -> std::optional<Channel> {
                if (!attempts.at(next)) return std::nullopt;
                return Channel{.socket = "/nowhere", .caps = Json::object()};
            },
            .stream = [this](const Channel&, const FollowKey&, const std::atomic<bool>&, std::uint64_t) {
                return *attempts.at(next);
            },
            .ended = [this](std::uint64_t g) { ended.push_back(g); },
            .invalidate = [this] { ++invalidated; },
            .wait = [this, &running](std::chrono::seconds s, const std::atomic<bool>&) {
                waits.push_back(s);
                if (++next == attempts.size()) running = false;
            },
        };
    }
};

std::vector<long> seconds(const std::vector<std::chrono::seconds>& waits) {
    std::vector<long> out;
    for (auto w : waits) out.push_back(static_cast<long>(w.count()));
    return out;
}

TEST(Followers, BackOffGrowsToAMinuteAndRestartsAfterALiveStream) {
    struct Case {
        std::vector<std::optional<bool>> attempts;
        std::vector<long> waits;
        int invalidated;
    };
    const Case cases[] = {
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {4, 8, 16, 32, 60, 60, 60}, 0},
        {{false, std::nullopt, true, false, false, true, std::nullopt}, {4, 8, 2, 4, 8, 2, 4}, 2},
    };
    for (const auto& c : cases) {
        Script script;
        script.attempts = c.attempts;
        std::atomic<bool> running{true};
        follow({"/a", true}, running, script.world(running));
        EXPECT_EQ(seconds(script.waits), c.waits);
        EXPECT_EQ(script.invalidated, c.invalidated);
        ASSERT_EQ(script.ended.size(), c.attempts.size()) << "every attempt removes its live entry";
        for (auto g : script.ended) EXPECT_EQ(g, script.ended.front()) << "one generation per follower";
    }
    Script a, b;
    a.attempts = b.attempts = {std::nullopt};
    std::atomic<bool> ra{true}, rb{true};
    follow({"/a", true}, ra, a.world(ra));
    follow({"/a", true}, rb, b.world(rb));
    EXPECT_LT(a.ended.at(0), b.ended.at(0)) << "each follower takes a new generation";
}

TEST(Followers, AWaitEndsSoonAfterTheFlagIsCleared) {
    std::atomic<bool> running{true};
    const auto begin = std::chrono::steady_clock::now();
    std::thread waiter([&] { wait_while_running(60s, running); });
    // Aims the stop into the wait; a stop before it began ends it as well.
    std::this_thread::sleep_for(100ms);
    stop_follower(running);
    waiter.join();
    // Far short of the 60 s the wait was given: the cleared flag ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);

    std::atomic<bool> on{true};
    const auto start = std::chrono::steady_clock::now();
    wait_while_running(300ms, on);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Real followers, each on a thread the test joins, against the fake service.
class FollowersLive : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        for (const char* d : {"a", "b"}) fs::create_directories(root() / d);
        Json route = {{"method", "GET"}, {"path", "/v1/local/agent/messages"}, {"kind", "agent.messages"},
                      {"params", {"project_root", "all"}}, {"json", {{"contract", "local-read/1"}}}};
        Json events = {{"path", "/v1/local/events"}, {"types", {"agent", "message"}}, {"end", "hold"},
                       {"blocks", Json::array({Json{{"event", "hello"}, {"data", {{"all", true}}}}})}};
        fake->scenario({{"service", {{"routes", Json::array({route})}, {"events", events}}}});
        fake->start_service();
    }
    void TearDown() override {
        for (auto& [key, flag] : flags) flag->store(false);
        for (auto& t : threads) t.join();
        CompanionTest::TearDown();
    }

    Followers::Start start() {
        return [this](const FollowKey& key, RunFlag flag) {
            flags.emplace_back(key, flag);
            threads.emplace_back([this, key, flag] { follow(key, *flag, app_world(&host)); });
            return true;
        };
    }

    std::string dir(const char* d) const { return (root() / d).string(); }

    // The projects of the newest "corvex-channel" event.
    Json projects() const {
        Json last;
        for (const auto& [name, payload] : host.events()) {
            if (name == "corvex-channel") last = payload;
        }
        return last.is_object() && last.contains("projects") ? last["projects"] : Json::array();
    }

    bool wait_for(const std::function<bool()>& done) const {
        for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    // (project root, all) of every stream request so far.
    std::vector<std::pair<std::string, bool>> asked() const {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& r : fake->requests_to("/v1/local/events")) {
            std::string q = r["query"];
            auto at = q.find("project_root=") + 13;
            std::string root = q.substr(at, q.find('&', at) - at);
            out.emplace_back(root, q.find("&all=true") != std::string::npos);
        }
        return out;
    }

    test::RecordingHost host;
    std::vector<std::pair<FollowKey, RunFlag>> flags;
    std::vector<std::thread> threads;
};

TEST_F(FollowersLive, TheWatchListDecidesWhichStreamsAreFollowed) {
    const std::string a = enc(dir("a")), b = enc(dir("b"));
    watch({dir("a"), dir("b"), dir("a"), (root() / "missing").string()});
    Followers followers(start());
    followers.pass(wanted());
    ASSERT_TRUE(wait_for([&] { return projects().size() == 2; })) << projects().dump();
    auto first = asked();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::pair<std::string, bool>>{{a, true}, {b, false}}));

    watch({dir("b"), dir("a")});
    followers.pass(wanted());
    ASSERT_TRUE(wait_for([&] { return asked().size() == 4 && projects().size() == 2; })) << projects().dump();
    auto second = asked();
    second.erase(second.begin(), second.begin() + 2);
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<std::pair<std::string, bool>>{{a, false}, {b, true}}));

    watch({});
    const auto cleared = std::chrono::steady_clock::now();
    followers.pass(wanted());
    for (auto& t : threads) t.join();
    threads.clear();
    // A follower that missed its cleared flag would hold its stream open for good.
    EXPECT_LT(std::chrono::steady_clock::now() - cleared, 30s) << "every follower stopped at its flag";
    EXPECT_EQ(live(), std::nullopt);
    EXPECT_EQ(host.events().back().second.dump(), R"({"live":false,"types":[]})");
}

}  // namespace
}  // namespace corvex::instance
