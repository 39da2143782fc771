#include "hooks/hooks.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/rand.h>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::hooks {

std::string random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fputs("the system's random source failed; no token can be made\n", stderr);
        std::abort();
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::string remote_token() {
    static const std::string token = random_token();
    return token;
}

bool host_mode() {
    auto value = platform::env_text("CORVEX_CLOUD_HOST");
    return value && utf8::trim(*value) == "1";
}

std::string ping_value(bool host, std::string_view token) {
    if (host) return "cloud-host:" + std::string(token);
    return std::string(token);
}

std::string ping_id() {
    static const std::string id = ping_value(host_mode(), random_token());
    return id;
}

}  // namespace corvex::hooks
