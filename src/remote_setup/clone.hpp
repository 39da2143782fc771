// Cloning a repository on a host as a streamed job, into the work area only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "remote_setup/jobs.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::remote_setup {

// 1 to 512 bytes, not beginning with "-", no white space or control character.
bool url_ok(std::string_view url);

// Clones `url` into `dest` (inside ~/src or the Orchestrator's folder) on
// the host; an existing repository there is used as it is.
[[nodiscard]] std::expected<Done, std::string> clone(command::Host* host, const std::string& alias,
                                                     const std::string& job, const std::string& url,
                                                     const std::string& dest);

}  // namespace corvex::remote_setup
