// Fuzz target: the remote hosts' readers of outside text: a host script's
// marker sections and the probe's reading of them, ssh's error output, the
// Tailscale status document, the channel socket's request targets, the
// agents section and include patterns against names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/channel.hpp"
#include "remote/probe.hpp"
#include "remote/remote_agents.hpp"
#include "remote/runner.hpp"
#include "remote/ssh_config.hpp"
#include "remote/suggestions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)remote::sections(text);
    remote::Probe probe;
    remote::read_probe(text, probe);
    (void)probe.to_json().dump();
    (void)remote::explain("h", text);
    (void)machines::read_status(text);
    (void)remote_agents::parse_probe(text);
    const remote::Creds creds{.remote_token = "r", .hook_token = "h", .agent_token = "a"};
    (void)remote::channel_target(text, creds);
    const std::size_t half = size / 2;
    (void)machines::glob_match(text.substr(0, half), text.substr(half));
    return 0;
}
