/*
 * Answers `No` for any document kind, ignoring its argument.
 */
#include "git/context_seam.hpp"

namespace corvex::git::context_seam {

Offered offered_now(std::string_view) { return Offered::No; }

}  // namespace corvex::git::context_seam
