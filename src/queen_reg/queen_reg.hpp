// Registration of running Orchestrator sessions with the companion of the
// place where each runs (this computer or one host), so that bus posts made
// as the Orchestrator from them count as verified. A process-wide registry of
// wanted registrations and removals is worked through by one background
// thread, which retries on a fixed schedule and tells the person what
// happened ("queen-registration" and a faint line in the session's view).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::queen_reg {

using Clock = std::chrono::steady_clock;

// This computer (no alias) or one host.
struct Instance {
    std::optional<std::string> alias;
    auto operator<=>(const Instance&) const = default;
};

enum class State : std::uint8_t { Pending = 0, Registered = 1, Unsupported = 2, Failed = 3, Removing = 4 };
std::string_view name_of(State s);       // "pending", ...
std::string_view label_of(State s);      // "Pending", ...

struct Entry {
    std::string name;
    std::optional<std::string> why;
    Clock::time_point due{};
    std::uint64_t generation = 0;
    std::uint32_t attempts = 0;
    bool noticed = false;
    State state = State::Pending;
};

struct Sent {
    enum class Kind { Confirmed, Unsupported, Failed };
    Kind kind = Kind::Confirmed;
    std::string why;
    static Sent confirmed() { return {Kind::Confirmed, {}}; }
    static Sent unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
    static Sent failed(std::string t) { return {Kind::Failed, std::move(t)}; }
    bool operator==(const Sent&) const = default;
};

struct Notice {
    std::string session_id;
    std::optional<std::string> host;
    State state = State::Pending;
    std::optional<std::string> why;
    std::optional<std::uint64_t> retry_s;
    bool operator==(const Notice&) const = default;
};
Json to_json(const Notice& n);

using Send = std::function<Sent(const Instance&, bool add, const std::string& id, const std::string& name)>;
using Notify = std::function<void(const Notice&)>;

// The retry delay after `n` earlier failures: 5, 10, 20, 40, 60, 60, ... s.
std::chrono::seconds delay(std::uint32_t n);
inline constexpr std::uint32_t kRemovalTries = 20;
inline constexpr std::chrono::seconds kUnsupportedRetry{300};

class Registry {
public:
    Registry(Send send, Notify notify, std::function<Clock::time_point()> clock = Clock::now);

    void started(const std::string& id, const Instance& inst, const std::string& name);
    // True when at least one entry matched.
    bool ended(const std::string& id, const std::optional<Instance>& inst);
    void reconnected(const std::string& id);
    void run_due(Clock::time_point now);
    std::optional<Clock::time_point> next_due() const;

    // A copy of the entries, for tests and diagnostics.
    std::map<std::pair<std::string, Instance>, Entry> entries() const;

private:
    std::uint64_t next_generation() { return m_generation.fetch_add(1) + 1; }
    void to_removal(Entry& e, Clock::time_point now);

    Send m_send;
    Notify m_notify;
    std::function<Clock::time_point()> m_clock;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, Instance>, Entry> m_entries;
    std::atomic<std::uint64_t> m_generation{0};
};

// 8 to 128 of ASCII letters, digits, "-", ".", ":" and "_".
bool session_id_ok(std::string_view id);

// The outcome of a companion answer (`status` 200 to 299 counts as 2xx).
Sent judge(bool add, const std::string& id, std::int64_t status, std::string_view body);

// The line written into the session's view for a notice, framed (CR LF,
// faint, "[Corvex] ", reset, CR LF), before Base64. Control characters of
// `why` (it comes from the companion or a host) are dropped.
std::string terminal_line(const Notice& n);
// The line on standard error, with its line end.
std::string stderr_line(const Notice& n);

// Sends through the companion here or the host's file service.
Sent send(const Instance& inst, bool add, const std::string& id, const std::string& name);
// The stderr line always; the event and the view's line when `init` stored a handle.
void notify(const Notice& n);

// Entry points; none fails towards its caller.
enum class AgentPhase { Started, Stopped, Exited };
void init(command::Host* app);
void wake();
void queen_started(const std::string& id, const std::optional<std::string>& host, const std::string& name);
void agent(const std::string& id, AgentPhase phase, bool orchestrator);
void ended(const std::string& id, const std::optional<std::optional<std::string>>& place);
void reconnected(const std::string& id);
Registry& global();
// At exit: the handle is dropped (after an emission in progress) and the
// thread told to end; an attempt still running finishes on its own.
void stop();

namespace testing {
// Replaces the handle `init` stored (none: notices reach standard error only).
void set_app(command::Host* app);
// Sends of the process-wide registry go to `send` instead (none: the real ones).
void set_send(Send send);
// Rounds the thread has run (each `run_due`).
std::uint64_t rounds();
// Waits until the thread has run more than `after` rounds, or `limit` passes.
bool wait_rounds(std::uint64_t after, std::chrono::milliseconds limit);
// The thread's current wait, or none when it is not waiting.
std::optional<std::chrono::milliseconds> current_wait();
}  // namespace testing

}  // namespace corvex::queen_reg
