// The status scanner of terminal output: any bytes, split anywhere, give the
// same reports as the whole, and every report is within its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "terminals/osc_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the output is split into reads.
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    corvex::osc_status::Scanner whole;
    const std::vector<corvex::osc_status::Report> at_once = whole.feed(bytes);

    corvex::osc_status::Scanner pieces;
    std::vector<corvex::osc_status::Report> split;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        for (auto& r : pieces.feed(bytes.substr(at, step))) split.push_back(std::move(r));
    }
    FUZZ_CHECK(split == at_once);
    for (const auto& r : at_once) {
        FUZZ_CHECK(r.state || r.msg || r.progress);
        if (r.progress) FUZZ_CHECK(*r.progress <= 100);
    }
    (void)corvex::osc_status::parse(bytes);
    (void)corvex::osc_status::clean_message(bytes);
    return 0;
}
