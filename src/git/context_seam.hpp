// Whether the companion offers a document kind, until the companion's
// context layer (`context::offered_now`) lands.
#pragma once

#include <string_view>

namespace corvex::git::context_seam {

// How the companion offers a document kind.
enum class Offered { Service, CommandLine, No };

// Not offered until the companion's capabilities are read.
Offered offered_now(std::string_view kind);

}  // namespace corvex::git::context_seam
