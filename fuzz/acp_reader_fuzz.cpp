// Fuzz target: an agent's standard output as the protocol reader sees it
// (lines of any length, sorting into answers, notifications and requests,
// error answers, session updates turned into events, and those events in
// their envelope: one the envelope check lets through unchanged must be
// exactly what its reader and writer give back; a line the connection
// writes straight into its envelope must be, to the byte, what the general
// way hands on, and teach the tool kinds table the same, whether the line is
// parsed where it lies or copied).
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "acp/updates.hpp"
#include "acp/wire.hpp"
#include "acp/written.hpp"
#include "agents/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::acp;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ToolKinds tools;
    // A small limit, so that the over-long path is reached too.
    LineSplitter lines(4096);
    auto on_line = [&](std::string_view line) {
        if (line.size() > 4096) __builtin_trap();
        // The written route sees the kinds table as the general way will, on a copy.
        ToolKinds written_tools = tools;
        const auto written = written_update_envelope(line, EnvelopeHead{.ws_session = "w", .agent = "a"}, written_tools);
        FUZZ_CHECK(written || written_tools == tools);
        // Read where it lies, before any bytes (here the input's first ones):
        // the same answer.
        std::string padded(line);
        padded.append(bytes.substr(0, kLinePadding));
        padded.resize(line.size() + kLinePadding, ']');
        ToolKinds padded_tools = tools;
        FUZZ_CHECK(written_update_envelope(std::string_view(padded).substr(0, line.size()),
                                           EnvelopeHead{.ws_session = "w", .agent = "a"}, padded_tools,
                                           LineRoom::Padded) == written &&
                   padded_tools == written_tools);
        int events = 0;
        Incoming msg = read_message(line);
        if (auto* answer = std::get_if<AnswerMsg>(&msg)) {
            (void)answer_outcome(answer->message);
        } else if (auto* note = std::get_if<NotificationMsg>(&msg)) {
            const corvex::Json* update = find_pointer(note->params, "/update");
            for (auto& event : normalize_update(update ? *update : corvex::Json(nullptr), tools)) {
                if (!event.is_object() || !event.contains("type")) __builtin_trap();
                corvex::Json envelope = {{"ws_session", "w"}, {"agent_session_id", nullptr}, {"agent", "a"},
                                         {"driver", "acp"}, {"event", std::move(event)},
                                         {"raw", update ? *update : corvex::Json(nullptr)}};
                ++events;
                if (written) {
                    // What the application sink hands on: the envelope as it
                    // is, or as the contract reads and writes it back.
                    std::string want;
                    if (corvex::agents::in_written_form(envelope)) {
                        want = envelope.dump();
                    } else {
                        auto read = corvex::agents::AgentEnvelope::from_json(envelope);
                        FUZZ_CHECK(read.has_value());
                        corvex::Json back = read->to_json();
                        back["raw"] = envelope["raw"];
                        want = back.dump();
                    }
                    FUZZ_CHECK(events == 1 && *written == want);
                }
                if (corvex::agents::in_written_form(envelope)) {
                    auto read = corvex::agents::AgentEnvelope::from_json(envelope);
                    FUZZ_CHECK(read && read->to_json() == envelope &&
                               read->to_json().dump(-1, ' ', false, corvex::Json::error_handler_t::replace) ==
                                   envelope.dump(-1, ' ', false, corvex::Json::error_handler_t::replace));
                }
            }
        } else if (auto* req = std::get_if<RequestMsg>(&msg)) {
            (void)error_text(req->params);
        }
        // A written line is one the general way gives exactly one event for,
        // and it leaves the kinds table as that way does.
        FUZZ_CHECK(!written || (events == 1 && written_tools == tools));
    };
    // Fed in two reads, so that lines also cross a read.
    lines.feed(bytes.substr(0, size / 2), on_line);
    lines.feed(bytes.substr(size / 2), on_line);
    lines.finish(on_line);
    return 0;
}
