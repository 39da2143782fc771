// The sink that carries a connection's events to the front end, apart from
// the driver so that the connection can hand it written envelopes without
// knowing the driver.
#pragma once

#include <string>

#include "acp/sink.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::acp {

// The sink that sends a connection's events to the front end: "agent-event"
// only when it fits the event model (otherwise one line on stderr and the
// event is dropped), other names as they are.
// Envelopes in their written form (`json_raw::written`) go to the host as
// text, through `Host::emit_written`.
Sink app_sink(command::Host* host);
// Whether `sink` is one `app_sink` made.
bool takes_written(const Sink& sink);
// Hands an "agent-event" envelope written as JSON text, holding exactly the
// value the sink's check lets through, to the host of an `app_sink` as that
// text, moved and never copied into a value; nothing for any other sink.
void pass_written(const Sink& sink, std::string text);

}  // namespace corvex::acp
