// The desktop application: builds the window shell and runs it until the
// application ends; returns the process exit code.
#pragma once

namespace corvex::shell {

int run();

}  // namespace corvex::shell
