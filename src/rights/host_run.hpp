// Where a bash script runs on a host: the remote hosts' SSH runner. Until
// that runner is part of this build, every host run fails, so a host gives
// the facts of a folder that is no repository. The remote hosts (and tests)
// install their runner with `set_host_runner`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::rights {

// Runs `script` with "bash -s" on the host `alias` within `limit`; answers
// its standard output.
using HostRunner =
    std::function<Result<std::string>(std::string_view alias, std::string_view script, std::chrono::seconds limit)>;

// Installs the runner; an empty one restores the refusal.
void set_host_runner(HostRunner runner);

// Runs through the installed runner; without one fails with "Remote hosts
// are not part of this build yet."
[[nodiscard]] Result<std::string> run_on_host(std::string_view alias, std::string_view script,
                                              std::chrono::seconds limit);

}  // namespace corvex::rights
