// What server tests read from servers and from their definitions: answers
// on a line, error values, capped lines, addresses and the endpoint an SSE
// stream names. Whatever the bytes, nothing crashes and the rules hold: a
// resolved endpoint that passes the origin check has the stream's origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "plugins/probe.hpp"
#include "plugins/probe_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::plugins;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto answer = answer_to(text, 1)) {
        FUZZ_CHECK(answer->is_object());
        (void)rpc_error(*answer);
    }
    for (const std::string& line : read_capped(text, 64)) FUZZ_CHECK(line.size() <= 64);
    const std::string filled = expand(text, {{"A", "x"}, {"B", ""}});
    FUZZ_CHECK(filled.size() <= text.size() + text.size());
    const std::size_t cut = text.find('\n');
    const std::string stream = "http://h.example:8080/a/sse";
    const std::string endpoint(text.substr(0, cut));
    const std::string resolved = resolve_endpoint(stream, endpoint);
    auto a = origin(resolved);
    auto b = origin(stream);
    FUZZ_CHECK(b.has_value());
    if (a && *a == *b) FUZZ_CHECK(resolved.size() >= 4);
    (void)curl_q(text);
    return 0;
}
