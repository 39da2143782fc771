// Model access (stand-in): the model proxy is not built yet, so no proxy runs.
#pragma once

#include <cstdint>
#include <optional>

namespace corvex::access {

// The port of the running model proxy, or none when no proxy runs. Until the
// proxy exists: always none.
std::optional<std::uint16_t> proxy_port();

}  // namespace corvex::access
