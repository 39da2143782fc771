// Fuzz target: the export command's output read into a knowledge document;
// it is always one of the document's shapes, within its bounds.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/project.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::knowledge;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto half = bytes.size() / 2;
    for (bool ok : {true, false}) {
        const auto doc = parse_at(ok, bytes.substr(half), bytes.substr(0, half), "2026-01-01T00:00:00Z");
        FUZZ_CHECK(doc.is_object() && doc["facts"].is_array() && doc["facts"].size() <= kListed);
        FUZZ_CHECK(doc["total"].get<std::uint64_t>() >= doc["facts"].size());
        if (doc["ok"] == false) FUZZ_CHECK(doc["reason"].is_string());
        for (const auto& f : doc["facts"]) FUZZ_CHECK(!f["text"].get_ref<const std::string&>().empty());
        (void)filtered(doc, std::string(bytes.substr(0, 6)), 10).dump();
    }
    return 0;
}
