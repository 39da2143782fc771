#include "callers/tokens.hpp"

#include <openssl/sha.h>

#include "base/random_token.hpp"

namespace corvex::caller {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// A weaker token would be a guessable bearer secret: `random_token` makes
// none when the random source fails.
std::string fresh_token() { return random_token(32); }

}  // namespace corvex::caller
