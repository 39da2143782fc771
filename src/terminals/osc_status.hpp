// Status reports that programs print into their terminal as a private OSC
// sequence (ESC ] 7501 ; fields BEL, or ESC \ as terminator), turned into
// "agent-event" status events of the session.
//
// The scanner finds sequences split across reads; the tap drops repeats and
// spaces out bursts (a report of the same state within 100 ms of the last one
// passed on is held and passed on later by a short-lived timer thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/events.hpp"  // OscState and the session event model
#include "base/json.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::osc_status {

using Clock = std::chrono::steady_clock;

// Its name, or its index 0 to 3; anything else is refused with the reader's text.
std::expected<OscState, std::string> state_from_json(const Json& v);

struct Report {
    std::optional<OscState> state;
    std::optional<std::string> msg;  // cleaned, at most 200 characters
    std::optional<std::uint8_t> progress;  // 0 to 100
    bool operator==(const Report&) const = default;
};

// Reads one sequence body (the bytes between "7501;" and the terminator).
// No report when "v" is not 1, "state" is not one of the four names, or no
// field gave a state, a message or a progress.
std::optional<Report> parse(std::string_view body);

// The message cleaning: percent-decoding, lossy UTF-8, white space collapsed,
// controls and invisible characters dropped, cut at 200 characters.
std::string clean_message(std::string_view raw);

// The incremental finder of one terminal, kept between reads.
class Scanner {
public:
    // The reports completed in this chunk, in order.
    std::vector<Report> feed(std::string_view bytes);

private:
    enum class S : std::uint8_t { Ground, Escape, Number, Body, BodyEscape, Overlong, OverlongEscape };
    void finish_body(std::vector<Report>& out);

    S m_state = S::Ground;
    std::string m_number;  // at most 8 digits
    std::string m_body;    // at most 1,024 bytes
};

// The debounce record of one terminal. Not locked itself: the pump guards it.
struct Tap {
    static constexpr auto kInterval = std::chrono::milliseconds(100);

    std::optional<Report> last;
    std::optional<Clock::time_point> last_at;
    std::optional<Report> held;
    std::optional<OscState> last_state;

    // Takes the last report of a chunk (or none) at `now`; answers the report
    // to emit now, if any. May hold the report instead, or drop it as a repeat.
    std::optional<Report> offer(std::optional<Report> report, Clock::time_point now);
    // When a report is held and its time has come: passes it on and answers it.
    std::optional<Report> take_due(Clock::time_point now);
    // When the held report is due: the last pass plus the interval, or now.
    Clock::time_point deadline(Clock::time_point now) const;
    // Records `report` as passed on at `now` and answers it.
    Report pass(Report report, Clock::time_point now);
};

// The "agent-event" envelope of one status report of session `id`.
agents::AgentEnvelope envelope(const std::string& id, const Report& report);
// Emits the status event; emit failures are ignored.
void emit(command::Host* host, const std::string& id, const Report& report);

// The time a pump reads and waits on: the steady clock, or one a test steps.
class Timer {
public:
    virtual ~Timer() = default;
    virtual Clock::time_point now() = 0;
    // Returns once `deadline` has come.
    virtual void sleep_until(Clock::time_point deadline) = 0;
};

// The steady clock and a plain sleep.
std::shared_ptr<Timer> steady_timer();

// The status pump of one terminal: scans each chunk and emits what is due.
// Dropping it discards a held report; what was emitted stays emitted.
class Pump {
public:
    Pump(command::Host* host, std::string id, std::shared_ptr<Timer> timer = steady_timer());
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    void feed(std::string_view bytes);

private:
    struct Shared;
    static void arm(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
};

}  // namespace corvex::osc_status
