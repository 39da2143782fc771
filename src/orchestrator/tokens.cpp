/*
 * Makes random tokens and gives the SHA-256 digest of a string as lower-case hex, two helpers that
 * share no state.
 */
#include "orchestrator/tokens.hpp"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "base/secure_random.hpp"

namespace corvex::caller {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        // High half first, so the byte 0x0A becomes "0a"; the 32 digest bytes fill the 64
        // characters reserved.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::string fresh_token() {
    auto hex = secure_random::hex(32);
    if (!hex) {
        // A weaker token would be a guessable bearer secret: none is made.
        std::fputs("the system's random source failed; no token can be made\n", stderr);
        std::abort();
    }
    return std::move(*hex);
}

}  // namespace corvex::caller
