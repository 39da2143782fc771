// The threads around the companion's event streams: a supervisor
// ("corvex-events") that every 2 s keeps exactly one follower running per
// watched folder, and the followers ("corvex-events-p", the name cut to
// Linux's 15 bytes) that take the service channel, follow the folder's
// stream, and try again: 2 s after a stream that went live, else after a
// back-off of 4, 8, 16, 32 and then 60 s. A follower is keyed by its folder
// and whether it is the first watched one (only that one asks for the bus
// messages of all projects), so a folder that moves to or from the first
// place gets a new follower. A waiting follower sleeps until its time or
// until `stop_follower` clears its flag.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/instance_channel.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::instance {

struct FollowKey {
    std::string folder;
    bool primary = false;
    auto operator<=>(const FollowKey&) const = default;
};

// Shared by the supervisor (which only clears it) and one follower.
using RunFlag = std::shared_ptr<std::atomic<bool>>;

// The keys of a watch list: the first folder primary, the rest not.
std::vector<FollowKey> follow_keys(const std::vector<std::string>& wanted);

// The followers map, owned by the supervisor thread.
class Followers {
public:
    // Starts a follower for the key with its flag; false when its thread
    // could not be started.
    using Start = std::function<bool(const FollowKey&, RunFlag)>;

    explicit Followers(Start start) : m_start(std::move(start)) {}

    // One supervisor pass: stops the followers of keys no longer wanted and
    // starts one for each new key. A follower that could not be started
    // leaves no key, so the next pass tries again.
    void pass(const std::vector<std::string>& wanted);

    std::vector<FollowKey> keys() const;

private:
    Start m_start;
    std::map<FollowKey, RunFlag> m_running;
};

// What a follower does, as functions, so that tests can stand in for the
// service and the clock.
struct FollowerWorld {
    std::function<std::optional<Channel>()> channel;
    // Follows the stream; true when it went live.
    std::function<bool(const Channel&, const FollowKey&, const std::atomic<bool>&, std::uint64_t generation)> stream;
    // The attempt ended: its live entry is removed.
    std::function<void(std::uint64_t generation)> ended;
    std::function<void()> invalidate;
    std::function<void(std::chrono::seconds, const std::atomic<bool>&)> wait;
};

// The follower's world in the app: `channel_with(Wait::No)`, `stream`,
// `set_live` without an entry, `invalidate` and `wait_while_running`.
FollowerWorld app_world(command::Host* app);

// The wait after an attempt: 2 s after a live stream, else twice the smaller
// of the last wait and 30 s.
std::chrono::seconds next_wait(std::chrono::seconds last, bool was_live);

// One follower's life, until `running` turns false.
void follow(const FollowKey& key, const std::atomic<bool>& running, const FollowerWorld& world);

// Clears a follower's flag and wakes it if it is waiting.
void stop_follower(std::atomic<bool>& running);

// Sleeps `how_long`, returning as soon as `stop_follower` clears `running`.
void wait_while_running(std::chrono::milliseconds how_long, const std::atomic<bool>& running);

// Starts a detached follower thread of the app; false when it cannot start.
bool start_follower(command::Host* app, const FollowKey& key, RunFlag running);

// Starts the supervisor thread, which never ends. A failed start is ignored.
void start_events(command::Host* app);

}  // namespace corvex::instance
