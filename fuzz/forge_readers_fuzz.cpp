// The readers of what forges and their clients print: origin URLs, tea's and
// glab's configuration texts, the request readers and the settling of tea's
// answers. Whatever the bytes, nothing crashes and the invariants hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "forges/client_read.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/pipelines.hpp"
#include "forges/tea_login.hpp"

// The same bytes go to every reader here, first as plain text and then, when json_of finds a value
// in them, as that decoded value. Only the origin, the logins and the settled answer have their
// contents checked; the other calls pass as long as they return without a crash or an exception.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace p = corvex::pipelines;
    namespace g = corvex::forge_gitea;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto origin = p::forge_of_with(text, {"git.example.net"})) {
        FUZZ_CHECK(!origin->host.empty() && !origin->path.empty());
        FUZZ_CHECK(origin->host.size() <= 253 && origin->path.find("//") == std::string::npos);
    }
    for (const auto& login : g::logins(text)) FUZZ_CHECK(!login.name.empty() && !login.host.empty());
    (void)p::glab_hosts(text);
    (void)p::agent_made(text);
    (void)p::agent_named(text);
    const auto settled = g::settle({text, text, 0});
    // A non-zero code has to come with error text: code 1 with an empty err fails here, while code
    // 0 passes with or without one.
    FUZZ_CHECK(settled.code == 0 || !settled.err.empty());
    if (auto value = p::json_of(text)) {
        // The default dump throws on a string that is not valid UTF-8; the replace handler writes
        // U+FFFD instead, so odd bytes kept from the input do not end the run.
        for (const auto& mr : p::parse_github(*value)) (void)p::to_json(mr).dump(-1, ' ', false, corvex::Json::error_handler_t::replace);
        if (auto mr = p::parse_gitlab(*value)) (void)p::to_json(*mr).dump(-1, ' ', false, corvex::Json::error_handler_t::replace);
        // The callback answers whatever it is asked with the same value, so follow-up answers are
        // fuzzed too.
        for (const auto& mr : g::pulls(*value, [&](const std::string&) { return std::optional<corvex::Json>(*value); }))
            (void)p::to_json(mr).dump(-1, ' ', false, corvex::Json::error_handler_t::replace);
        (void)g::parse_files(*value);
        (void)g::notes({*value});
        (void)corvex::change_size::parse_github_files(*value);
    }
    (void)corvex::change_size::diff_lines(text);
    return 0;
}
