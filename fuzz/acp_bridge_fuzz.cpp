// Fuzz target: npm's standard error as the adapter installer reads it (the
// error code, the reason and the last line that says something) and node's
// version answer.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acp/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::acp_bridge;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const NpmFault fault = npm_fault(bytes);
    FUZZ_CHECK(!fault.reason.empty() && !fault.detail.empty());
    (void)node_major(bytes);
    return 0;
}
