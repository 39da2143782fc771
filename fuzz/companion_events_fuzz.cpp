// Fuzz target: the companion's event streams as the reader sees them (chunked
// or line by line, split anywhere), read again with every event passed on as
// written text (the same values), and what is done with the events and the
// other documents of the stream, the computers list and the report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/json_raw.hpp"
#include "check.hpp"
#include "companion/bus_view.hpp"
#include "companion/computers.hpp"
#include "companion/events.hpp"
#include "gateway/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    if (size < 2) return 0;
    const bool chunked = (data[0] & 1) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t split = bytes.empty() ? 0 : data[1] % bytes.size();

    std::atomic<bool> running{true};
    bus_view::Cache cache;
    auto conn = instance::Conn::over_pieces({bytes.substr(0, split), bytes.substr(split)});
    instance::read_events(conn, chunked, running, [&](instance::Event&& ev) {
        if (cache.merge(ev.data, 0) && ev.data.is_object() && ev.data.contains("cursor")) {
            cache.take_cursor(ev.data["cursor"]);
        }
        (void)instance::plan(ev.data, ev.name, true);
        if (cache.rows.size() > bus_view::kMaxRows) __builtin_trap();
    });

    // Read again with every event passed on: each one's data is the first
    // read's value, or that value's text as it dumps.
    std::vector<instance::Event> built;
    {
        auto again = instance::Conn::over_pieces({bytes.substr(0, split), bytes.substr(split)});
        instance::read_events(again, chunked, running, [&](instance::Event&& ev) { built.push_back(std::move(ev)); });
    }
    std::size_t at = 0;
    auto passed = instance::Conn::over_pieces({bytes.substr(0, split), bytes.substr(split)});
    instance::read_events(
        passed, chunked, running,
        [&](instance::Event&& ev) {
            FUZZ_CHECK(at < built.size());
            if (at >= built.size()) return;
            const instance::Event& want = built[at++];
            FUZZ_CHECK(ev.name == want.name);
            if (auto written = json_raw::written_text(ev.data)) {
                FUZZ_CHECK(*written == want.data.dump(-1, ' ', false, Json::error_handler_t::replace));
            } else {
                FUZZ_CHECK(ev.data == want.data);
            }
        },
        [](std::string_view) { return true; });
    FUZZ_CHECK(at == built.size());

    const std::string_view text(bytes);
    (void)bus_view::rfc3339_us(text);
    (void)bus_view::cursor_pos(text);
    (void)computers::list_answer(text, Json::object());
    if (auto doc = parse_json(text)) {
        evidence::Sources s;
        s.gain = *doc;
        s.spend = *doc;
        s.daily = *doc;
        (void)evidence::report_doc(0, 1, s);
        (void)computers::entry(*doc);
    }
    return 0;
}
