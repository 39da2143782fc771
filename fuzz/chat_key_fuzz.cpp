// The readers of what the companion hands the device keys: the URL-safe
// Base64 decoder, stored seed text, canonical JSON of any document, and the
// check of a prepared team message. Decoding is exact (a decoded text
// encodes back to itself), the canonical text is a fixed point, and the
// check never accepts bytes that are not the expected frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/canonical.hpp"
#include "chat_key/checks.hpp"
#include "chat_key/keys.hpp"
#include "chat_key/prefixes.hpp"
#include "check.hpp"

namespace {

using corvex::Json;
namespace ck = corvex::chat_key;

constexpr std::string_view kInstance = "0f8fad5b-d9cb-469f-a165-70867728950e";

const ck::PersonPublish& fixed_message(int i) {
    static const ck::PersonPublish messages[] = {
        {"post", Json{{"client_msg_id", "16fd2706-8baf-433b-82eb-8c7fada847da"},
                      {"channel", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                      {"body", "hello"}}},
        {"dm", Json{{"client_msg_id", "16fd2706-8baf-433b-82eb-8c7fada847da"},
                    {"members", {"7c9e6679-7425-40de-944b-e07fc1f90ae7"}}}},
        {"bus", Json{{"client_msg_id", "01HZX3K5V8QJ9M2N4P6R7S8T9W"},
                     {"to", "lead"},
                     {"message", "why?"},
                     {"category", "question"}}},
    };
    return messages[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto decoded = corvex::base64::decode_url(text)) FUZZ_CHECK(corvex::base64::encode_url(*decoded) == text);
    if (auto key = ck::stored_key(text)) FUZZ_CHECK(key->key_id().size() == 16);
    if (auto id = ck::canonical_instance(text)) FUZZ_CHECK(ck::is_uuid(*id));

    const std::string input = std::string(ck::kChatSignPrefix) + std::string(text);
    auto doc = corvex::parse_json(text);
    for (int i = 0; i < 3; ++i) {
        const auto& message = fixed_message(i);
        if (ck::check_publish(input, message, kInstance)) {
            // Accepted bytes are canonical text of the expected frame.
            FUZZ_CHECK(doc.has_value());
            FUZZ_CHECK(ck::canonical(*doc) == text);
        }
        (void)ck::check_publish(text, message, kInstance);
    }
    if (!doc) return 0;
    const std::string canonical = ck::canonical(*doc);
    auto again = corvex::parse_json(canonical);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(ck::canonical(*again) == canonical);
    (void)ck::is_turn_on(*doc);
    if (doc->is_object()) {
        for (const char* kind : {"post", "dm", "bus"}) {
            const ck::PersonPublish message{kind, *doc};
            if (auto frame = ck::person_frame(message, kInstance))
                FUZZ_CHECK(ck::check_publish(std::string(ck::kChatSignPrefix) + ck::canonical(*frame), message, kInstance));
        }
    }
    return 0;
}
