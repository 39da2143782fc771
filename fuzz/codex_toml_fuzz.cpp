// The line-keeping reader of Codex's configuration: whatever the text, a
// read never crashes, spans stay inside the file, and cutting a server out
// of a file that reads leaves a file that still reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "plugins/edits.hpp"
#include "plugins/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto servers = corvex::plugins::toml_servers(text);
    if (!servers) return 0;
    const std::size_t lines = corvex::plugins::toml_lines(text).size();
    for (const auto& s : *servers) {
        for (const auto& [first, end] : s.spans) FUZZ_CHECK(first <= end && end <= lines);
        (void)corvex::plugins::toml_definition(s);
        if (!s.table || s.written_inline) continue;
        auto cut = corvex::plugins::take_out_toml_text("/x/config.toml", s.name, text);
        if (cut) FUZZ_CHECK(corvex::plugins::toml_servers(*cut).has_value());
    }
    return 0;
}
