// Where a connection's events go, apart from the connection so that the
// sinks built above it (the app's) need not know the connection.
#pragma once

#include <functional>
#include <string>

#include "base/json.hpp"
#include "command/event.hpp"

namespace corvex::acp {

// Where the connection's events go: an event name and its payload. Called
// from any thread, possibly at the same time; never fails towards the caller.
// The payload is the sink's own, so that a large document is moved on rather
// than copied.
using Sink = std::function<void(command::Event name, Json payload)>;

}  // namespace corvex::acp
