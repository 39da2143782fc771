// Fuzz target: the companion's doc output read into answers: the document
// found among other text, a list and a page answer, and their failures.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "docs/answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::docs;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto doc = document(bytes)) FUZZ_CHECK(doc->is_object());
    for (bool ok : {true, false}) {
        const auto list = parse_list(ok, bytes, bytes.substr(0, bytes.size() / 2));
        FUZZ_CHECK(list.is_object() && list["pages"].is_array() && list["pages"].size() <= kMaxPages);
        if (list["ok"] == false) FUZZ_CHECK(list["reason"].is_string());
        const auto shown = parse_show(ok, bytes, "");
        FUZZ_CHECK(shown.is_object() && (shown["ok"] == false || shown["page"].is_object()));
        (void)filtered(list, std::string(bytes.substr(0, 8)), 3).dump();
    }
    return 0;
}
