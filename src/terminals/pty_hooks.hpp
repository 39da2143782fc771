// What the terminals' readers do besides moving bytes: status reports become
// "agent-event"s, an ended terminal leaves the share runs, a host terminal
// that could not attach says why.
#pragma once

namespace corvex::terminals {

// Installs the readers' hooks (`pty::set_reader_hooks`); once at start-up,
// before the first terminal starts.
void install_pty_hooks();

}  // namespace corvex::terminals
