// Fuzz target: what the Landing client reads from outside: the status
// document (and its view read back), the local host's greeting and its land
// list.
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "landing/host_client.hpp"
#include "landing/task.hpp"
#include "landing/view.hpp"

// Gives the same bytes to three separate readers in turn: as a status document, as the body of a
// host's reply, and as a land list. Input that a reader refuses is passed over, and what it
// accepts must keep to fixed sizes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = landing::parse(bytes);
    if (auto* snap = std::get_if<landing::Snapshot>(&parsed)) {
        FUZZ_CHECK(snap->projects.size() <= 32);
        for (const auto& p : snap->projects) {
            FUZZ_CHECK(p.queue.size() <= 500 && p.claims.size() <= 200 && p.hotspots.size() <= 64);
            FUZZ_CHECK(utf8::count(p.name) <= 200);
        }
        // A written view reads back as the same projects.
        auto again = landing::snapshot_of(landing::to_json(*snap));
        FUZZ_CHECK(std::holds_alternative<landing::Snapshot>(again));
        FUZZ_CHECK(std::get<landing::Snapshot>(again).projects.size() == snap->projects.size());
    }
    // One process runs many inputs, so greetings are cleared before the call to keep an earlier
    // input from deciding this one's result.
    weave_client::testing::clear_greetings();
    // The callback stands in for the network: whatever is asked, it answers 200 with the input as
    // body.
    auto greeting = weave_client::projects_via(
        weave_client::Host{},
        [&](const weave_client::Host&, std::string_view, const std::optional<std::string>&) {
            return std::expected<weave_client::HostReply, weave_client::Fail>(
                weave_client::HostReply{200, std::string(bytes)});
        },
        "fuzz", "http://127.0.0.1:7341", weave_client::Clock::now());
    if (greeting)
        for (const auto& p : *greeting) FUZZ_CHECK(!p.name.empty() && p.name.size() <= 128);
    if (auto lands = weave_client::lands_of(bytes)) {
        // Unread entries count towards the same bound: 500 lands leave room for at most 12 unread.
        FUZZ_CHECK(lands->lands.size() + lands->unread.size() <= 512);
        for (const auto& l : lands->lands) FUZZ_CHECK(l.number >= 1 && (l.head_sha.size() == 40 || l.head_sha.size() == 64));
    }
    return 0;
}
