/*
 * Holds the fixed answer to the port question: an empty optional.
 */
#include "access/access.hpp"

namespace corvex::access {

std::optional<std::uint16_t> proxy_port() { return std::nullopt; }

}  // namespace corvex::access
