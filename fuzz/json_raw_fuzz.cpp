// The readers of JSON text as written: a member's text and the compact form
// agree with the parser on every document it reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/json_raw.hpp"
#include "check.hpp"

// Runs both raw readers on the input before the parser has judged it, so they also meet text that
// is not JSON. Once the parser accepts the text, it becomes the reference, and the readers'
// results are parsed and compared with it as dumps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string compact = corvex::json_raw::compact(text);
    FUZZ_CHECK(compact.find_first_of("\r\n") == std::string::npos);
    auto id = corvex::json_raw::member(text, "id");

    auto doc = corvex::parse_json(text);
    if (!doc) return 0;
    auto again = corvex::parse_json(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->dump(-1, ' ', false, corvex::Json::error_handler_t::replace) ==
               doc->dump(-1, ' ', false, corvex::Json::error_handler_t::replace));
    // The lookup is held to account one way only: an id in the parsed object must be found, while
    // for [1] or {} its result is left unchecked.
    if (doc->is_object() && doc->contains("id")) {
        FUZZ_CHECK(id.has_value());
        auto member = corvex::parse_json(*id);
        FUZZ_CHECK(member.has_value());
        FUZZ_CHECK(member->dump(-1, ' ', false, corvex::Json::error_handler_t::replace) ==
                   (*doc)["id"].dump(-1, ' ', false, corvex::Json::error_handler_t::replace));
    }
    return 0;
}
