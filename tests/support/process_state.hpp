// The process-wide caches every test starts and ends without: what the
// companion client knows (its executable, channel, call record, live
// streams), the gateway's capabilities and health, and what the account
// scope saw. One listener forgets them before each test's fixture is made
// and after it is gone, so no test resets them by hand and a whole-binary
// run behaves as one test per process does.
//
// Hooks a test injects (clocks, loaders, runners) are still restored by the
// fixture that set them: they may hold the fixture's own members.
#pragma once

namespace corvex::test {

// Forgets the caches above; what the listener runs.
void forget_process_state();

}  // namespace corvex::test
