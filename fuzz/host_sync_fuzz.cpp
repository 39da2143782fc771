// Fuzz target: what host sync reads from scripts on a host or here: scan
// rows, fast-forward answers, the relation counts and the targets the front
// end sends.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host_moves/host_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    using namespace corvex::host_sync;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto scan = parse_scan(bytes)) {
        for (const auto& row : scan->rows) {
            FUZZ_CHECK(hex(row.head).has_value());
            FUZZ_CHECK(!row.upstream || hex(*row.upstream));
            (void)push_decision(row);
            (void)adoptable(row);
            (void)adopt_script(row).size();
        }
    }
    const auto ff = parse_ff(bytes);
    for (const auto& [i, file] : ff.kept) FUZZ_CHECK(file.find('\n') == std::string::npos);
    const Rel rel = parse_rel(bytes);
    FUZZ_CHECK(rel.kind == Rel::Kind::Same ? rel.n == 0 : true);
    auto doc = Json::parse(bytes, nullptr, false);
    if (!doc.is_discarded()) {
        if (auto target = Target::from_json(doc)) (void)valid(*target);
    }
    return 0;
}
