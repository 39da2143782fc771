// The trees of a staged index file, written into the repository's object
// store in this process: what `git write-tree` gives for the same index,
// without its start, its second read of the index and the index it writes
// back only to keep its cached trees. A snapshot takes this route on this
// computer; whenever the index or the store holds anything it leaves to git
// (another index version, split or sparse indexes, conflicts, entries only
// intended to be added, other object formats, alternate stores, an object it
// cannot find or write) it gives none, and the caller runs `git write-tree`,
// whose answer (or error) then stands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvex::review::tree_write {

namespace fs = std::filesystem;

// The root tree's id (40 hexadecimal digits) of the index at `index`, every
// tree it needs present in `objects` (written, or freshened as git freshens
// an object it would have written). Every blob and reused tree the written
// trees name must be in the store, as write-tree checks.
std::optional<std::string> write_trees(const fs::path& index, const fs::path& objects);

}  // namespace corvex::review::tree_write
