// The one model of what happens in an agent session, whatever runs it.
//
// Every producer (the protocol driver, the headless Claude driver, the hook
// receiver, the terminal status scanner, the Orchestrator's approval gate)
// wraps an `AgentEvent` in an `AgentEnvelope` and emits it as "agent-event".
// The JSON form is fixed key by key: writers emit compact text in the declared
// order; optional fields are written as null except tool_end's `app` and
// `result`, which are left out. Readers are strict: a known field given twice,
// a missing required field or a value of the wrong type is refused, unknown
// keys are skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The event records hold free JSON values by value, so the full type is needed.
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::osc_status {

// The state of a terminal status report, written as its lower-case word.
enum class OscState : std::uint8_t { Working, Waiting, Done, Error };

std::string_view state_word(OscState state);
std::optional<OscState> parse_state_word(std::string_view word);

}  // namespace corvex::osc_status

namespace corvex::agents {

// The reason of the "exit" that ends a session the person stopped: the end is
// theirs, not the signal it took or the agent's last words on its way out.
inline constexpr std::string_view kYouStopped = "You stopped this session.";

// One step of a plan.
struct PlanEntry {
    std::string content;
    std::string status;
    std::optional<std::string> priority;  // left out of the JSON when absent

    bool operator==(const PlanEntry&) const = default;
    Json to_json() const;
    static std::expected<PlanEntry, std::string> from_json(const Json& v);
};

// One answer the person may give to a permission request.
struct PermOption {
    std::string id;     // sent back as the answer
    std::string label;  // the button text
    std::string kind;   // "allow_once", "allow_always", "reject_once", "reject_always"

    bool operator==(const PermOption&) const = default;
    Json to_json() const;
    static std::expected<PermOption, std::string> from_json(const Json& v);
};

// The sixteen kinds of event, in their fixed order.
namespace ev {

struct SessionStart {
    std::optional<std::string> agent_session_id;
    bool operator==(const SessionStart&) const = default;
};
struct TurnStart {
    std::string prompt;
    bool operator==(const TurnStart&) const = default;
};
struct Message {
    std::string text;
    bool thought = false;
    bool operator==(const Message&) const = default;
};
struct ToolStart {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> title;
    Json input;
    bool operator==(const ToolStart&) const = default;
};
struct ToolEnd {
    std::optional<std::string> id;
    std::string name;
    bool ok = false;
    std::optional<std::string> output;
    std::optional<Json> app;     // left out when absent
    std::optional<Json> result;  // left out when absent
    bool operator==(const ToolEnd&) const = default;
};
struct NeedsPermission {
    std::optional<std::string> request_id;
    std::string tool;
    std::string detail;
    Json input;
    std::vector<PermOption> options;
    bool operator==(const NeedsPermission&) const = default;
};
struct Question {
    std::optional<std::string> request_id;
    std::string text;
    std::vector<std::string> options;
    std::optional<Json> questions;
    bool operator==(const Question&) const = default;
};
struct Plan {
    std::vector<PlanEntry> entries;
    bool operator==(const Plan&) const = default;
};
struct Mode {
    std::string id;
    bool operator==(const Mode&) const = default;
};
struct TurnEnd {
    std::optional<std::string> summary;
    std::optional<std::string> stop_reason;
    bool operator==(const TurnEnd&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Limit {
    std::string provider;
    std::string message;
    bool operator==(const Limit&) const = default;
};
struct Access {
    std::string provider;
    std::string reason;  // "signed_out" or "billing"
    std::string message;
    bool operator==(const Access&) const = default;
};
struct Notice {
    std::string kind;
    std::string message;
    bool operator==(const Notice&) const = default;
};
struct Status {
    std::optional<osc_status::OscState> state;
    std::optional<std::string> msg;
    std::optional<std::uint8_t> progress;
    bool operator==(const Status&) const = default;
};
struct Exit {
    std::optional<std::string> reason;
    bool operator==(const Exit&) const = default;
};

}  // namespace ev

using AgentEvent = std::variant<ev::SessionStart, ev::TurnStart, ev::Message, ev::ToolStart, ev::ToolEnd,
                                ev::NeedsPermission, ev::Question, ev::Plan, ev::Mode, ev::TurnEnd, ev::Error,
                                ev::Limit, ev::Access, ev::Notice, ev::Status, ev::Exit>;

// The "type" tag of an event ("session_start", ...).
std::string_view event_tag(const AgentEvent& event);

Json event_to_json(const AgentEvent& event);

// Reads an event from a JSON value. The error names the field, the tag or the
// expected shape; it is for logs, never for the person.
std::expected<AgentEvent, std::string> event_from_json(const Json& v);

// Reads an event from JSON text, refusing a known field given twice.
std::expected<AgentEvent, std::string> parse_event(std::string_view text);

// The payload of "agent-event".
struct AgentEnvelope {
    std::string ws_session;                       // the workspace session id
    std::optional<std::string> agent_session_id;  // the agent's own session id
    std::string agent;                            // catalogue id; empty for terminal status
    std::string driver;                           // "acp", "claude-stream", "claude-pty" or "osc"
    AgentEvent event;
    std::optional<Json> raw;  // the document the event was made from

    bool operator==(const AgentEnvelope&) const = default;

    Json to_json() const;
    // Compact JSON text; text that is not valid UTF-8 is written with
    // replacement characters rather than failing.
    std::string to_text() const;
    static std::expected<AgentEnvelope, std::string> from_json(const Json& v);
    // Reads JSON text, refusing a known field given twice at any level.
    static std::expected<AgentEnvelope, std::string> parse(std::string_view text);
};

// Whether `v` is already an envelope in its written form: `from_json` reads
// it and `to_json` gives back an equal value, with the same members in the
// same order. Reads only, so a producer that builds its events in that form
// can hand them on without the round trip. False for whatever it cannot tell
// cheaply (terminal status events among them): those take the round trip.
bool in_written_form(const Json& v);

// Emits "agent-event" with the envelope. Never fails for the caller: without a
// host, or when the host cannot deliver it, the event is dropped. Callable from
// any thread.
void emit(command::Host* host, const AgentEnvelope& envelope);

// A text as JSON, or null when absent: how optional texts are written.
Json text_or_null(const std::optional<std::string>& s);

}  // namespace corvex::agents
