// The channel to the companion's local service: where it listens and its
// capabilities document, looked up once and kept in one process-wide cache
// (usable 120 s; a look-up that found no socket or no valid document is kept
// 30 s). When nothing listens, a look-up starts the service itself
// ("cor-vex serve --daemon", at most once per 300 s per process, never while
// the person holds the service stopped) and records the daemon as the app's
// own, so that the exit stops it.
//
// Locks, in the only order they are taken together: the look-up lock (held
// for one whole look-up, the only lock held across exchanges), the start
// stamp, the cache.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "companion/instance.hpp"

namespace corvex::instance {

namespace fs = std::filesystem;

// The cached look-up.
struct State {
    std::optional<fs::path> socket;  // where the service listened; none: nothing was found
    std::optional<Json> caps;        // its valid capabilities document; none: read failed or invalid
    Clock::time_point at;            // when the look-up finished
};

// A usable channel.
struct Channel {
    fs::path socket;
    Json caps;
};

// Whether a caller waits for a look-up that another thread is running.
enum class Wait { No, Yes };

// How long a cached look-up counts: 120 s with capabilities, 30 s without.
inline constexpr std::chrono::seconds kUsableFor{120};
inline constexpr std::chrono::seconds kUnusableFor{30};
// At most one start of the service per this long, whether it worked or not.
inline constexpr std::chrono::seconds kStartEvery{300};

// The hold file's name in the app's data folder and its content.
inline constexpr std::string_view kHoldFile = "corvex-service-stopped";
inline constexpr std::string_view kHoldText = "stopped in Settings > Corvex\n";

// True for a JSON object whose `kind` is "capabilities" and whose `routes`
// is an array.
bool valid_caps(const Json& doc);

// The usable channel: from the cache, else looked up (and the service
// started when nothing listens and no hold is set). While another thread
// looks up, `Wait::Yes` waits for it and `Wait::No` answers at once from the
// cache of any age (none when nothing was ever stored). None when no usable
// channel can be had.
std::optional<Channel> channel_with(Wait wait);

// The cached usable channel within its time, else a quick look-up that never
// starts the service, never waits for another thread and stores only a
// usable result.
std::optional<Channel> channel_now();

// Forgets the cached look-up.
void invalidate();

// The socket of the cached look-up, also one without a valid document; none
// when nothing is cached (or the cache is damaged).
std::optional<fs::path> cached_socket();

// The capabilities of `channel_with(Wait::No)` / `channel_now()`.
std::optional<Json> capabilities();
std::optional<Json> capabilities_now();

// For the health page: whether a socket of the service is found, and whether
// its capabilities answer is a document of kind "capabilities". A usable
// cached channel answers (true, true) at once. Stores and notes nothing.
struct ServiceState {
    bool listening = false;
    bool local_read = false;
    bool operator==(const ServiceState&) const = default;
};
ServiceState service_state();

// The cache in one number, without looking up and whatever its age: 0 no
// look-up stored (or the cache is damaged), 1 nothing listens, 2 a socket
// without usable capabilities, 3 a usable channel.
int reach();

// At start: remembers the app's data folder for the own-daemon record and the
// hold file (each once), and sets the hold from the hold file's presence.
void init_hold(const fs::path& data_dir);

// Sets the hold; writes the hold file (held) or removes it (not held) when
// its folder is known, ignoring file errors; then forgets the cache.
void set_held(bool held);
bool held();

// Waits until the service answers GET "/health" (any status), trying a fresh
// look-up at most every 250 ms. The elapsed time, or, when `deadline` passes
// first, what was missing: "nothing listens on <socket>", "nothing accepts a
// connection on <socket>", "<socket> took the connection but gave no answer
// (<why>)", or "no attempt fit in the time limit". Forgets the cache before
// and after.
std::expected<std::chrono::nanoseconds, std::string> wait_up(std::chrono::nanoseconds deadline);

namespace testing::detail {
// Forgets the channel, its start stamp and the hold (`testing::reset`'s part here).
void reset_channel();
}  // namespace testing::detail

}  // namespace corvex::instance
