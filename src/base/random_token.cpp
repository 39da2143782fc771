/*
 * Wraps secure_random::hex for callers without an error path: a failure ends the process after a
 * line on stderr.
 */
#include "base/random_token.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/secure_random.hpp"

namespace corvex {

std::string random_token(std::size_t nbytes) {
    auto hex = secure_random::hex(nbytes);
    if (!hex) {
        std::fputs("the system's random source failed; no token can be made\n", stderr);
        std::abort();
    }
    return std::move(*hex);
}

}  // namespace corvex
