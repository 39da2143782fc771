// Fuzz target: the companion's version output as the login shell printed it,
// read for its version line.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cloud_commands/ws_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto line = corvex::cloud_commands::ws_info::version_line(bytes)) {
        // One whole line, trimmed, that names the companion.
        FUZZ_CHECK(!line->empty() && corvex::utf8::valid(*line));
        FUZZ_CHECK(line->find('\n') == std::string::npos);
        FUZZ_CHECK(corvex::utf8::trim(*line) == *line);
        FUZZ_CHECK(corvex::text::lower_ascii(*line).find("cor-vex") != std::string::npos);
    }
    return 0;
}
