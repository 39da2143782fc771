// A token that must not be guessed: hook tokens, bearer tokens, temporary names on hosts.
#pragma once

#include <cstddef>
#include <string>

namespace corvex {

// A new random token of `nbytes` bytes from the kernel's random source, as
// lower-case hexadecimal digits (32 by default). Aborts the program when
// that source fails: no launch may go on with a guessable token.
std::string random_token(std::size_t nbytes = 16);

}  // namespace corvex
