// What the terminals' readers do besides moving bytes: status reports become
// "agent-event"s, an ended terminal leaves the share runs, a host terminal
// that could not attach says why.
#pragma once

#include "pty/pty.hpp"

namespace corvex::terminals {

// The readers' hooks; app/'s wiring fills `pty::set_reader_hooks` with them
// at start-up, before the first terminal starts.
pty::ReaderHooks reader_hooks();

}  // namespace corvex::terminals
