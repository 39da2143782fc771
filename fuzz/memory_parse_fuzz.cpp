// Fuzz target: the Orchestrator's memory reader on whatever the companion
// prints (standard output before the first NUL byte, standard error after
// it), and the recovery of a withheld answer whose every read reads the same
// bytes.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "memory/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = bytes.find('\0');
    const std::string_view out = bytes.substr(0, nul);
    const std::string_view err = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);

    const Json answer = memory::parse(out, err);
    FUZZ_CHECK(answer.is_object() && answer["ok"].is_boolean() && answer["facts"].is_array());
    if (answer["ok"] == false) FUZZ_CHECK(utf8::valid(answer["reason"].get<std::string>()));
    int reads = 0;
    const Json recovered = memory::or_recover(
        answer,
        [&](const std::optional<std::string>&, const std::optional<std::string>&, std::uint64_t) {
            ++reads;
            return memory::parse(out, err);
        },
        "h");
    FUZZ_CHECK(reads <= 5);
    if (answer.contains("withheld")) FUZZ_CHECK(recovered["ok"] == true && recovered["total"] == recovered["facts"].size());
    (void)recovered.dump();
    (void)memory::clean_part(out);
    FUZZ_CHECK(utf8::valid(memory::first_line(out)));
    return 0;
}
