// Fuzz target: the integration engine's Needs-you file as any bytes: the
// parse, and the items it adds to a list near its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/needs_you.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto parsed = needs_you::parse(bytes)) {
        std::size_t superseded = 0;
        for (const Json& item : parsed->items) {
            FUZZ_CHECK(item.size() == 14);
            FUZZ_CHECK(item["id"].is_string() && item["title"].is_string());
            FUZZ_CHECK(item["options"].size() <= 6);
            if (item["superseded"].is_object()) ++superseded;
        }
        FUZZ_CHECK(superseded <= 20);
        FUZZ_CHECK(parsed->items.size() + parsed->skipped <= 400 + 20);
    }
    std::vector<Json> items(195, Json::object());
    Json reasons = Json::object();
    needs_you::take(items, reasons, std::string("h"), bytes);
    FUZZ_CHECK(items.size() <= needs_you::kListMax);
    FUZZ_CHECK(reasons.size() <= 1);
    return 0;
}
