// The endpoint client's chunked decoder: any body is decoded or refused, and
// what it decodes is never longer than what came.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "endpoint/agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto body = corvex::agent::dechunk(raw);
    if (body) FUZZ_CHECK(body->size() <= raw.size());
    else FUZZ_CHECK(!body.error().message.empty());
    return 0;
}
