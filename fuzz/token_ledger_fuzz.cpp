// Fuzz target: what the token ledger and the logbook read from files and
// from git: ledger rows, session names, git's log of merges, logbook events.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "logbook/logbook.hpp"
#include "token_account/ledger.hpp"
#include "token_account/merge_commits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto doc = parse_json(bytes)) {
        const Json rows = doc->is_array() ? *doc : Json::array({*doc});
        for (const Json& v : rows) {
            if (auto row = token_account::closed_from_json(v)) {
                // A readable row writes back to the same row.
                auto again = token_account::closed_from_json(token_account::to_json(*row));
                FUZZ_CHECK(again && *again == *row);
            }
        }
        if (auto stored = logbook::normalise(*doc, 1'800'000'000'000)) {
            const std::int64_t t = (*stored)["t"].get<std::int64_t>();
            FUZZ_CHECK(t >= 1 && t <= 1'800'000'000'000 + 86'400'000);
            FUZZ_CHECK(logbook::is_month_file(logbook::month_of(t) + ".jsonl"));
            FUZZ_CHECK(stored->dump().find('\n') == std::string::npos);
        }
    }
    if (auto task = token_account::task_of(bytes)) FUZZ_CHECK(bytes.size() >= 2 && bytes.front() == '#');
    if (auto sha = token_account::merge_sha_in(bytes, 12, std::string("!3"))) {
        FUZZ_CHECK(sha->size() >= 7 && bytes.find(*sha) != std::string_view::npos);
    }
    if (utf8::valid(bytes)) FUZZ_CHECK(utf8::count(logbook::one_line(bytes, 80)) <= 80);
    return 0;
}
