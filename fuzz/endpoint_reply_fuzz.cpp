// The endpoint client's answer reader: head, status, session id and body of
// any answer, as a server on loopback could send it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "endpoint/agent.hpp"

namespace {

bool hex_only(std::string_view s) {
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto reply = corvex::agent::parse_reply(raw);
    if (!reply) return 0;
    FUZZ_CHECK(reply->body.size() <= raw.size());
    if (reply->session) FUZZ_CHECK(!reply->session->empty() && hex_only(*reply->session));
    FUZZ_CHECK(reply->status.find_first_of(" \t\r\n") == std::string::npos);
    return 0;
}
