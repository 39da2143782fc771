/*
 * Keeps a detached thread per wanted folder that reopens the folder's event stream whenever it
 * ends. A supervisor thread compares the wanted folders with the running followers, pausing two
 * seconds between passes, and stops or starts followers to match. Supervisor and follower share
 * one atomic flag per follower, which ends the stream, the wait between tries and the loop.
 * Nothing joins a follower, so a stopped one may still be winding down when its replacement
 * starts.
 */
#include "companion/followers.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "companion/events.hpp"
#include "companion/instance_stats.hpp"

namespace corvex::instance {

using namespace std::chrono_literals;

namespace {

// Waiting followers sleep on this, so one that waits a minute between tries
// costs no wake-ups meanwhile. Never destroyed: detached followers may still
// be waiting on it while the program exits.
struct StopBell {
    std::mutex mutex;
    std::condition_variable stopped;
};
StopBell& BELL = *new StopBell;

}  // namespace

std::vector<FollowKey> follow_keys(const std::vector<std::string>& wanted) {
    std::vector<FollowKey> keys;
    keys.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) keys.push_back(FollowKey{.folder = wanted[i], .primary = i == 0});
    return keys;
}

void Followers::pass(const std::vector<std::string>& wanted) {
    const auto keys = follow_keys(wanted);
    std::erase_if(m_running, [&](const auto& entry) {
        if (std::find(keys.begin(), keys.end(), entry.first) != keys.end()) return false;
        stop_follower(*entry.second);
        return true;
    });
    for (const auto& key : keys) {
        // Also skips a key that occurs twice in this pass.
        if (m_running.contains(key)) continue;
        auto flag = std::make_shared<std::atomic<bool>>(true);
        // A failed start leaves the key out of the map, so the next pass tries it again.
        if (m_start(key, flag)) m_running.emplace(key, std::move(flag));
    }
}

std::vector<FollowKey> Followers::keys() const {
    std::vector<FollowKey> out;
    for (const auto& [key, flag] : m_running) out.push_back(key);
    return out;
}

// Doubles the wait after each failed try, up to a minute: from 2 s it gives 4, 8, 16, 32, then 60
// (2 * 30) from there on. A stream that went live resets it to 2 s.
std::chrono::seconds next_wait(std::chrono::seconds last, bool was_live) {
    if (was_live) return 2s;
    return 2 * std::min(last, std::chrono::seconds(30));
}

void follow(const FollowKey& key, const std::atomic<bool>& running, const FollowerWorld& world) {
    // One generation serves all tries of this thread, so `ended` removes just its own live entry.
    const std::uint64_t generation = NEXT_GENERATION.fetch_add(1);
    std::chrono::seconds wait = 2s;
    while (running.load()) {
        bool was_live = false;
        if (auto channel = world.channel()) was_live = world.stream(*channel, key, running, generation);
        world.ended(generation);
        if (was_live) world.invalidate();
        wait = next_wait(wait, was_live);
        world.wait(wait, running);
    }
}

void stop_follower(std::atomic<bool>& running) {
    {
        // Without the lock, the flag could turn between a waiter's check and its sleep; the
        // notification would be lost and the follower would sleep out its full wait.
        std::lock_guard lock(BELL.mutex);
        running.store(false);
    }
    // All followers share the bell, so waking just one could miss the stopped one; the others find
    // their flag still set and sleep on.
    BELL.stopped.notify_all();
}

void wait_while_running(std::chrono::milliseconds how_long, const std::atomic<bool>& running) {
    std::unique_lock lock(BELL.mutex);
    BELL.stopped.wait_for(lock, how_long, [&] { return !running.load(); });
}

FollowerWorld app_world(command::Host* app) {
    return FollowerWorld{
        .channel = [] { return channel_with(Wait::No); },
        .stream = [app](const Channel& channel, const FollowKey& key, const std::atomic<bool>& running,
                        std::uint64_t generation) {
            return stream(app, channel.socket, channel.caps, key.folder, key.primary, running, generation);
        },
        .ended = [app](std::uint64_t generation) { set_live(app, generation, {}, std::nullopt); },
        .invalidate = [] { invalidate(); },
        .wait = [](std::chrono::seconds s, const std::atomic<bool>& running) { wait_while_running(s, running); },
    };
}

bool start_follower(command::Host* app, const FollowKey& key, RunFlag running) {
    try {
        // The thread holds its own share of the flag, which must outlive the map entry that `pass`
        // erases.
        std::thread([app, key, running] {
            ::pthread_setname_np(::pthread_self(), "corvex-events-p");
            follow(key, *running, app_world(app));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void start_events(command::Host* app) {
    try {
        std::thread([app] {
            ::pthread_setname_np(::pthread_self(), "corvex-events");
            // Lives on this thread's stack and is used by it alone, so its map needs no lock.
            Followers followers([app](const FollowKey& key, RunFlag flag) { return start_follower(app, key, flag); });
            for (;;) {
                followers.pass(wanted());
                std::this_thread::sleep_for(2s);
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the supervisor no stream is followed; the app still works.
    }
}

}  // namespace corvex::instance
