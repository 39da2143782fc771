// Hook receiver support used at start-up.
#pragma once

#include <string>

namespace corvex::hooks {

// A new random token of 32 lower-case hexadecimal digits from the kernel's
// random source. Aborts the program when that source fails: no launch may go
// on with a guessable token.
std::string random_token();

}  // namespace corvex::hooks
