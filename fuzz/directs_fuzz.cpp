// Fuzz target: Claude Code transcript text as any bytes, scanned for the
// messages sessions sent each other.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.hpp"
#include "bus/directs.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto found = directs::scan_text(text, "session");
    for (const auto& d : found) {
        FUZZ_CHECK(d.to_session == "session");
        FUZZ_CHECK(d.id.starts_with("dm:session:" + d.timestamp + ":"));
        FUZZ_CHECK(d.message == utf8::trim(d.message));
    }
    return 0;
}
