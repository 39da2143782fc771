// Bringing a project's local tasks into its vault: the companion's link
// command with its bring options, run at the project's place, its answer read
// into the rows brought and skipped, the folder's cached task reads dropped,
// and, after a bring that went, the vault link proven again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::tasks {

inline constexpr std::string_view kNotLinked = "The project is not linked to a vault.";
inline constexpr std::string_view kBringNeedsNewer = "Bringing local tasks into the vault needs a newer Corvex.";
inline constexpr std::string_view kDidNotGo = "The tasks did not go this time; try again.";

// The bring answer or the refusal answer of the document in `text`; none
// when it holds no usable document.
std::optional<Json> parse_bring(std::string_view text);
Json bring_at(const hostfs::At& at, const std::string& folder, const std::string& vault);
// `bring_at`, then the vault proof when it went.
Json bring_work(const hostfs::At& at, const std::string& folder, const std::string& vault);

}  // namespace corvex::tasks
