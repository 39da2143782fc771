// The companion's environment of a session on this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::attach {

// The companion's environment of a session: COR_VEX_SESSION_ID = `id`; an
// empty list for an id that is not 1 to 128 ASCII letters, digits, "-", ".",
// ":" or "_".
std::vector<std::pair<std::string, std::string>> session_env(const std::string& id);

// A project's gateway attachment mode; Unset when the launch named neither word.
enum class Mode { Hybrid, Replace, Unset };

// Exactly "hybrid" or "replace" (byte for byte, nothing trimmed or folded);
// anything else, or none, is Unset.
Mode parse_mode(const std::optional<std::string>& word);

}  // namespace corvex::attach
