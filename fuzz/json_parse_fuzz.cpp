// The JSON entry point for outside text: never deeper than its limit, its
// shape read without building it agrees with it, and
// what it reads is written and read back to the same text. The hot readers'
// fast parser gives the same value, refusal and repeated keys, its written
// text is that value's dump, and keeping only some members gives the rest of
// that value.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_fast.hpp"
#include "base/json_parse.hpp"
#include "check.hpp"

namespace {

std::size_t depth_of(const corvex::Json& v) {
    std::size_t deepest = 0;
    if (v.is_structured()) {
        for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t repeats = 0;
    auto doc = corvex::parse_json(text, {.on_repeated_key = [&](std::string_view, std::string_view) { ++repeats; }});
    std::size_t fast_repeats = 0;
    auto fast = corvex::parse_json_fast(
        text, {.on_repeated_key = [&](std::string_view, std::string_view) { ++fast_repeats; }});
    FUZZ_CHECK(fast.has_value() == doc.has_value());
    FUZZ_CHECK(fast_repeats == repeats);
    if (doc && fast) {
        FUZZ_CHECK(fast->dump(-1, ' ', false, corvex::Json::error_handler_t::replace) ==
                   doc->dump(-1, ' ', false, corvex::Json::error_handler_t::replace));
    } else if (!doc && !fast) {
        FUZZ_CHECK(fast.error().message == doc.error().message);
    }
    // The shape, read without building the value, fails where the parse fails
    // and counts the elements of a top-level array as the parse holds them.
    auto shape = corvex::json_shape(text);
    FUZZ_CHECK(shape.has_value() == doc.has_value());
    if (doc && shape) {
        FUZZ_CHECK(shape->array == doc->is_array());
        FUZZ_CHECK(shape->elements == (doc->is_array() ? doc->size() : 0));
    }
    // Text written straight from the parse is the parsed value's own dump.
    std::string scratch;
    if (auto written = corvex::dump_json_fast(text, scratch)) {
        FUZZ_CHECK(doc.has_value());
        if (doc) FUZZ_CHECK(*written == doc->dump(-1, ' ', false, corvex::Json::error_handler_t::replace));
    }
    // A reader keeping some top members gets the whole value less the others.
    static constexpr std::string_view kKeep[] = {"id", "method", "params", "a"};
    auto kept = corvex::parse_json_kept(text, kKeep);
    FUZZ_CHECK(kept.has_value() == doc.has_value());
    if (doc && kept) {
        corvex::Json expected = *doc;
        if (expected.is_object()) {
            corvex::Json only = corvex::Json::object();
            for (auto& [k, v] : expected.items())
                if (std::find(std::begin(kKeep), std::end(kKeep), k) != std::end(kKeep)) only[k] = v;
            expected = std::move(only);
        }
        FUZZ_CHECK(kept->dump(-1, ' ', false, corvex::Json::error_handler_t::replace) ==
                   expected.dump(-1, ' ', false, corvex::Json::error_handler_t::replace));
    }
    if (!doc) {
        FUZZ_CHECK(!doc.error().message.empty());
        return 0;
    }
    FUZZ_CHECK(depth_of(*doc) <= corvex::kJsonDepthLimit);
    const corvex::Json copy = *doc;
    const std::string written = copy.dump(-1, ' ', false, corvex::Json::error_handler_t::replace);
    auto again = corvex::parse_json(written);
    FUZZ_CHECK(again.has_value());
    // Written and read again, a value writes the same (non-finite numbers
    // have already become null by then).
    FUZZ_CHECK(again->dump(-1, ' ', false, corvex::Json::error_handler_t::replace) == written);
    // A smaller limit never lets more through.
    auto shallow = corvex::parse_json(text, {.max_depth = 4});
    FUZZ_CHECK(!shallow || depth_of(*shallow) <= 4);
    return 0;
}
