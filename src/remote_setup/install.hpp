// Installing on a host: the companion, Node through nvm, Claude Code, the
// companion's onboarding, and the host's git key, each one streamed job.
//
// Every download is checked before it runs or is installed: the companion's
// release archives, the nvm installer and Claude Code's installer each have
// a SHA-256 digest pinned in the build (with https download locations); a
// step whose pin is missing is refused before anything runs, and a digest
// that does not match stops the step on the host with nothing installed.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "remote_setup/jobs.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::remote_setup {

inline constexpr std::string_view kCompanionVersion = "3.12.17";
inline constexpr std::string_view kNvmVersion = "v0.40.3";

// The build's pinned download locations and digests (64 lower-case hex).
struct Pins {
    std::string companion_base;  // ".../releases/download": + "/v<version>/cor-vex-<target>.tar.gz"
    std::map<std::string, std::string> companion_digests;  // by release target
    std::string nvm_url;
    std::string nvm_sha256;
    std::string claude_url;
    std::string claude_sha256;
};

// The pins this build was made with; locations that are not https count as missing.
Pins pins();

// The step's script, or a sentence when the step is unknown ("unknown step")
// or its pin is missing.
[[nodiscard]] std::expected<std::string, std::string> install_script(std::string_view what, const Pins& pins);

// Runs the step as a job; the runner's sentence, or the step's outcome.
[[nodiscard]] std::expected<Done, std::string> install(command::Host* host, const std::string& alias,
                                                       const std::string& job, std::string_view what);

namespace testing {
// Replaces the build's pins (any scheme); none restores them.
void set_pins(std::optional<Pins> pins);
}  // namespace testing

}  // namespace corvex::remote_setup
