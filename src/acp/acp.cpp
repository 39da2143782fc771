#include "acp/acp.hpp"

#include "platform/shellenv.hpp"

namespace corvex::acp {

std::optional<std::string> login_path() {
    // A function-local static is initialised exactly once, the other callers
    // waiting for it.
    static const std::optional<std::string> P = shellenv::capture_login_path();
    return P;
}

}  // namespace corvex::acp
