// Where a bash script runs on a host: the remote hosts' SSH runner
// (`remote::run`), unless a test installs its own with `set_host_runner`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::roles {

// Runs `script` with "bash -s" on the host `alias` within `limit`; answers
// its standard output.
using HostRunner =
    std::function<Result<std::string>(std::string_view alias, std::string_view script, std::chrono::seconds limit)>;

// Installs the runner; an empty one restores `remote::run`.
void set_host_runner(HostRunner runner);

// Runs through the installed runner, else `remote::run`: the script's
// standard output when it succeeds; the runner's sentence, ssh's explained
// failure (exit 255) or "The script on <alias> failed (<error output>)."
[[nodiscard]] Result<std::string> run_on_host(std::string_view alias, std::string_view script,
                                              std::chrono::seconds limit);

}  // namespace corvex::roles
