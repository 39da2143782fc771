// Fuzz target: one raw page in any shape through the page reader and its
// list summary; the counts and bounds hold whatever it holds.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "docs/answers.hpp"
#include "docs/fields.hpp"
#include "docs/page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::docs;
    // Pages reach the reader from decoded text.
    const std::string bytes = corvex::utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto raw = corvex::parse_json(bytes);
    if (!raw) {
        // Text that is no JSON still makes a page as its markdown body.
        raw = corvex::Json{{"id", "fuzz"}, {"body", bytes}};
    }
    const auto p = page(*raw);
    FUZZ_CHECK(p["sections"].is_array() && p["sections"].size() <= kMaxItems);
    for (const auto& s : p["sections"]) {
        FUZZ_CHECK(s["text"].get_ref<const std::string&>().size() <= kSectionText + kCutMarker.size());
        FUZZ_CHECK(s["level"].get<std::uint64_t>() <= 6 || s["heading"] != "");
    }
    const std::string state = p["anchor_state"];
    FUZZ_CHECK(state == "fresh" || state == "noted" || state == "gone" || state == "to_verify");
    if (auto row = summary(*raw)) FUZZ_CHECK((*row)["id"] == p["id"]);
    (void)p.dump();
    return 0;
}
