// The preview of a code anchor: the text of a project file named by a fact,
// on this computer or on a host, never of anything outside the project
// folder. Steps, answering at the first that decides: the folder's metadata
// (a folder that is not there, or is no folder, is "folder not found"); the
// anchor trimmed and, when relative, joined to the folder's real path with
// "/"; the target's metadata (missing before outside); containment of the
// real paths by whole components; a regular file; a secret file name
// (".env..." in any case: "Secret files stay out of view."); the size.
//
// The read itself cannot be led out by a link swapped in after those checks:
// on this computer it walks from the folder's real path one component at a
// time without following links (a FIFO is "not a file" and never blocks), on
// a host it goes through the host service's own no-link walk and the real
// path it read is checked again. At most the limit + 1 bytes are read,
// whatever the size said; a file that grew past the limit is "too large".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::graph {

inline constexpr std::uint64_t kPreviewMax = 262'144;

// {"ok", ...} as described above; never fails.
Json anchor_file(const hostfs::At& at, const std::string& root, const std::string& anchor);

namespace testing {
// Called after the checks and before the read (a test swaps the file there);
// empty: nothing.
void set_before_read(std::function<void()> hook);
}  // namespace testing

}  // namespace corvex::graph
