// The Agent Client Protocol client. For now only the login PATH that agents
// are looked up with.
#pragma once

#include <optional>
#include <string>

namespace corvex::acp {

// The PATH that the person's login shell reports, or none. Computed once per
// process on the first call (concurrent first callers wait for that one run,
// which may take up to 15 s); a failed capture is kept as none. Never fails.
std::optional<std::string> login_path();

}  // namespace corvex::acp
