// Fuzz target: the team stop's readers of outside bytes: the freeze record
// (a file anyone may write), the companion's "cloud stop" answers as
// standard output and as standard error, step-up addresses, and the status
// block of the cloud; and the text rules on any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "cloud/status_readers.hpp"
#include "cloud/text_rules.hpp"
#include "team_stop/cloud_stop.hpp"
#include "team_stop/freeze.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    using namespace corvex::team_stop;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto record = parse_freeze(text)) {
        // Whatever reads as a record is written back as the same record.
        if (auto bytes = written(*record)) FUZZ_CHECK(parse_freeze(*bytes) == record);
    }
    const std::string b = bounded(text, 200);
    FUZZ_CHECK(utf8::valid(b) && utf8::count(b) <= 200);
    if (auto reason = clean_reason(text)) FUZZ_CHECK(!reason->empty() && utf8::count(*reason) <= 500);

    const std::optional<std::string> web = "https://cloud.example.com";
    for (bool success : {true, false}) {
        const Json out = cloud_outcome(instance::Ran{success, std::string(text), std::string(text)}, web);
        FUZZ_CHECK(out.is_object() && out.begin().key() == "cloud");
        if (out.contains("why")) FUZZ_CHECK(utf8::count(out["why"].get<std::string>()) <= 200);
        (void)live_of(instance::Ran{success, std::string(text), {}}).dump();
    }
    if (auto origin = origin_of(text)) FUZZ_CHECK(origin->starts_with("https://"));

    if (auto doc = parse_json(text)) {
        const Json status{{"team_stop", *doc}};
        (void)cloud::cloud_stop_unknown(status);
        if (auto card = cloud::cloud_stop_of(status)) (void)card->dump();
        (void)cloud::cloud_release_of(status).dump();
        (void)cloud::cloud_may(status, "may_stop").dump();
    }
    return 0;
}
