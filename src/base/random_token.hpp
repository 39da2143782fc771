// A token that must not be guessed: hook tokens, temporary names on hosts.
#pragma once

#include <string>

namespace corvex {

// A new random token of 32 lower-case hexadecimal digits from the kernel's
// random source. Aborts the program when that source fails: no launch may go
// on with a guessable token.
std::string random_token();

}  // namespace corvex
