// What the terminals' readers do besides moving bytes: status reports become
// "agent-event"s, an ended terminal leaves the share runs, a host terminal
// that could not attach says why.
#pragma once

#include "pty/pty.hpp"

namespace corvex::terminals {

// The readers' hooks, which the app's terminal registry is made with.
pty::ReaderHooks reader_hooks();

}  // namespace corvex::terminals
