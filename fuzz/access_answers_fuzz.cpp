// Fuzz target: what model access reads from outside: the companion's agent
// list, spend report and proxy status, the proxy's health answer, a
// program's version output, the store file and a credential file's text.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access/agents_view.hpp"
#include "access/proxy.hpp"
#include "access/spend.hpp"
#include "access/store.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::access;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto list = parse_agents(bytes)) {
        for (const auto& a : *list) (void)a.to_json().dump();
    }
    (void)parse_spend(bytes);
    (void)port_from_status(bytes);
    if (auto body = health_body(bytes)) {
        FUZZ_CHECK(body->size() < bytes.size());
        (void)health_pid(*body);
    }
    if (auto version = version_of(bytes)) FUZZ_CHECK(!version->empty() && corvex::utf8::valid(*version));
    if (auto store = from_text(bytes)) {
        // What was read writes back to the same store.
        auto again = from_text(to_text(*store));
        FUZZ_CHECK(again && *again == *store);
    }
    (void)codex_account(bytes);
    return 0;
}
