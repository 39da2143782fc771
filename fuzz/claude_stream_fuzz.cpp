// The headless Claude reader: Claude Code's output split into reads
// anywhere gives the same lines as read whole; every line that parses turns
// into events, prompt decisions and answers without failing, tool output
// stays within its limit, and every event can be written.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/events.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "claude/lines.hpp"
#include "claude/stream.hpp"

namespace {

using namespace corvex;

// The lines of `bytes` read `step` bytes at a time, a skipped line as "\x01".
std::vector<std::string> lines_of(std::string_view bytes, std::size_t step) {
    std::vector<std::string> out;
    claude_stream::LineSplitter lines(4096);
    auto on_line = [&](std::string_view l) { out.emplace_back(l); };
    auto on_skipped = [&] { out.emplace_back("\x01"); };
    for (std::size_t at = 0; at < bytes.size(); at += step) lines.feed(bytes.substr(at, step), on_line, on_skipped);
    lines.finish(on_line, on_skipped);
    return out;
}

void writable(const agents::AgentEvent& event) {
    // Throws (and so fails the run) on text that is not UTF-8.
    (void)agents::event_to_json(event).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 97;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto whole = lines_of(bytes, bytes.size() + 1);
    FUZZ_CHECK(lines_of(bytes, step) == whole);

    std::map<std::string, std::string> tools;
    for (const auto& raw : whole) {
        const std::string text = utf8::lossy(raw);
        auto parsed = parse_json(utf8::trim(text));
        if (!parsed) continue;
        for (const auto& event : claude_stream::events_of(*parsed, tools, "anthropic")) {
            writable(event);
            if (const auto* end = std::get_if<agents::ev::ToolEnd>(&event); end && end->output)
                FUZZ_CHECK(end->output->size() <= claude_stream::kToolOutputMax + 3);
        }
        for (const char* mode : {"default", "auto"}) {
            auto d = claude_stream::decide_ask(*parsed, mode);
            if (d.kind != claude_stream::AskDecision::Kind::Ask) continue;
            FUZZ_CHECK(d.event.has_value());
            writable(*d.event);
            for (const char* answer : {"", "allow", "always", "deny", "{\"q\":\"a\"}"})
                (void)claude_stream::response_for(d.ask, answer).dump();
        }
    }
    return 0;
}
