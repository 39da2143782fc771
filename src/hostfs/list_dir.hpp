// The folder picker's listing of one folder's subfolders at a host (this
// computer's folders are listed by workspace::local_files, in the same form).
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::hostfs {

// {"path", "parent", "git", "dirs": [{"name", "git"}]}: the folder's real
// path, its parent (null at the top, and on a host at <home>/src), whether it
// holds ".git", and its subfolders (names not beginning with "." nor ending
// in ".app") sorted by lower-case name, at most 500. A host costs three
// requests whatever the count. Errors: "not a folder" (also for this
// computer), the listing's text.
[[nodiscard]] Result<Json> list_dir(const At& at, const std::string& folder);


}  // namespace corvex::hostfs
