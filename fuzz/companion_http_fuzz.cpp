// Fuzz target: the companion service's answers as the HTTP reader sees them
// (status line, headers, sized, chunked and closing bodies).
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/instance_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::instance;
    auto conn = Conn::over(std::string(reinterpret_cast<const char*>(data), size));
    auto h = head(conn);
    if (h) {
        auto b = body(conn, *h);
        if (b && b->size() > kMaxBody) __builtin_trap();
    }
    return 0;
}
