// The reader of the page's posted messages: anything the page (or a script
// that got into it) sends is refused with a reason or read into a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "shell/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = corvex::shell::bridge::read_message(text, "k3y");
    if (!message) {
        FUZZ_CHECK(!message.error().empty());
        // A refused message of the page is answered with one settling record, on one line.
        if (auto record = corvex::shell::bridge::refusal_record(text, "k3y", message.error())) {
            FUZZ_CHECK(record->starts_with("S"));
            FUZZ_CHECK(record->find('\n') == record->size() - 1);
        }
        return 0;
    }
    // Whatever was read can be answered and named back to the page.
    (void)corvex::shell::bridge::answer_record(message->id, corvex::Json(message->name));
    (void)corvex::shell::bridge::not_found_text(message->name);
    return 0;
}
