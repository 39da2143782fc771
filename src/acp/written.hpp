// A session update's envelope written straight from the agent's line.
//
// Most of what an agent sends while it works is small text chunks, tool
// calls and their results; building each one's update, event and envelope as
// values only for the front end to write them out again costs more than
// reading the line. For the plainest of those lines the envelope's text is
// written here from the parsed line, the same text the general way gives;
// any other line is left to that way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "acp/updates.hpp"

namespace corvex::acp {

// Who an envelope comes from: its first members.
struct EnvelopeHead {
    std::string_view ws_session;
    const std::string* agent_session_id = nullptr;  // null before the agent named its session
    std::string_view agent;
};

// How many readable bytes of any value a line may have after it in its
// buffer for the parser to read it where it lies, without a copy.
inline constexpr std::size_t kLinePadding = 64;

// Whether a line's buffer goes on for at least `kLinePadding` bytes after it.
enum class LineRoom { Bare, Padded };

// The written "agent-event" envelope of `line` when the line is a
// "session/update" notification whose update is one of the common kinds the
// general way gives exactly one event for: an agent message or thought chunk
// of a non-empty "text" block, a tool call announced alone, the last update
// of a tool call whose output is plain text blocks (or its raw output) and
// that shows no app page, or a plan whose entries the contract takes. The
// text is compact JSON equal, byte for byte, to what the general way hands
// the front end for it (its update as "raw"), and `tools` learns what that
// way's translation teaches it. None, with `tools` untouched, for any other
// line and for lines this does not judge alone (repeated keys, large
// objects, deep nesting, numbers with a fraction or exponent, a possible
// "-0", text that is not strict UTF-8), which take the general way with its
// rules and refusals. `room` says whether the line may be read where it lies;
// the answer is the same either way.
[[nodiscard]] std::optional<std::string> written_update_envelope(std::string_view line, const EnvelopeHead& head,
                                                                 ToolKinds& tools, LineRoom room = LineRoom::Bare);

}  // namespace corvex::acp
