// Fuzz target: what the secret requests read from outside: the card's answer
// and the session's facts from the front end, a 1Password reference, a
// value's rules and the logbook's normalising of an event.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "logbook/logbook.hpp"
#include "secret_request/records.hpp"
#include "secret_request/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::secret_request;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto doc = corvex::parse_json(bytes)) {
        const std::string text(bytes);
        if (auto answer = Answer::read(*doc, text)) {
            const std::string printed = answer->debug();
            if (answer->value.reveal().size() > 8)
                FUZZ_CHECK(printed.find(answer->value.reveal()) == std::string::npos);
        }
        (void)Facts::read(*doc, text);
        if (auto stored = corvex::logbook::normalise(*doc, 1)) FUZZ_CHECK(stored->contains("kind"));
    }
    if (auto ref = clean_op_ref(bytes)) FUZZ_CHECK(ref->starts_with("op://") && ref->size() <= 512);
    (void)check_value(bytes);
    if (valid_name(bytes)) FUZZ_CHECK(bytes.size() <= 64);
    FUZZ_CHECK(corvex::utf8::count(corvex::logbook::one_line(bytes, 20)) <= 20);
    return 0;
}
