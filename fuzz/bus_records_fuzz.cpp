// Fuzz target: what the bus makes of the companion's documents: agent rows,
// registry rows and both message shapes from any JSON, the registry file
// read from disk with its limit, and the task notice action.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "bus/bus.hpp"
#include "bus/snapshot.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bus::SessionMap sessions{{"a", "ws-a"}, {"", "ws-empty"}};
    const bus::ParentMap parents{{2, 1}, {3, 2}, {4, 4}};
    const bus::TerminalMap terminals{{2, "ws-t"}};

    if (auto doc = parse_json(text)) {
        const Json& d = *doc;
        auto check_one = [&](const Json& item) {
            FUZZ_CHECK(bus::agent_row(item, std::nullopt).size() == 15);
            FUZZ_CHECK(bus::registry_row(item, parents, terminals).size() == 10);
            const Json routed = bus::routed_message(item, sessions);
            FUZZ_CHECK(routed.size() == 16);
            FUZZ_CHECK(routed["from"].is_string());
            FUZZ_CHECK(routed["to"].is_null() || routed["to"].is_string());
            FUZZ_CHECK(!routed["to"].is_null() || routed["to_session"].is_null());
            FUZZ_CHECK(bus::registry_message(item, sessions).size() == 16);
            if (auto a = bus::notice_action("cloud", item)) {
                FUZZ_CHECK(!(*a)["actions"].empty() && (*a)["actions"].size() <= 5);
            }
        };
        check_one(d);
        if (d.is_object()) {
            for (const char* list : {"agents", "scratchpad", "messages"}) {
                auto it = d.find(list);
                if (it != d.end() && it->is_array()) {
                    for (const auto& item : *it) check_one(item);
                }
            }
        }
    }

    // The registry file as the snapshot reads it.
    char name[] = "/tmp/bus-registry-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return 0;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written) {
        auto read = bus::read_registry(name);
        FUZZ_CHECK(read.has_value() == parse_json(text).has_value());
    }
    ::unlink(name);
    return 0;
}
