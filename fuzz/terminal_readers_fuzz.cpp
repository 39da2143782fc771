// Fuzz target: the terminals' readers of outside text (process listings of
// this computer and of hosts, command lines, `claude --version` output, the
// iTerm2 profiles that `plutil` prints).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "terminals/iterm.hpp"
#include "terminals/side_commands.hpp"
#include "terminals/term_agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& row : term_agent::rows_of(text)) (void)term_agent::agent_of(row.args);
    (void)term_agent::one_line(text);
    const std::uint32_t root = size > 0 ? data[0] : 1;
    (void)term_agent::find_local(root, text);
    (void)term_agent::find(root, text);
    (void)terminals::version_line(text);
    if (auto doc = parse_json(text)) {
        if (auto profile = iterm::parse(*doc, std::string("G"))) (void)profile->to_json().dump();
        (void)iterm::color(*doc);
    }
    return 0;
}
