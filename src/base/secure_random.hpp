// Randomness from the kernel, for tokens and ids that must not be guessed.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.hpp"

namespace corvex::secure_random {

// Fills `out` from getrandom(2); falls back to OpenSSL's generator only when
// the system call is missing. Fails rather than hand out weaker bytes.
[[nodiscard]] Status fill(std::span<unsigned char> out);

// `nbytes` random bytes, each as two lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> hex(std::size_t nbytes);

}  // namespace corvex::secure_random
