// The reset of the companion client for tests that share one process: it
// forgets the process-wide state of every part of the client. Not used by
// the application. Each part's own reset and the clock are in its header
// (`instance::testing`).
#pragma once

namespace corvex::instance::testing {

// Forgets every process-wide cache and record of the companion client: the
// executable, the print-socket knowledge, the channel and its start stamp,
// the hold and its file, the call record, the watch list, the live streams
// and the bus messages cache. The own-daemon
// folder, being set once, stays.
void reset();

}  // namespace corvex::instance::testing
