// Which processes descend from one process: from a process table given as
// text (so that a table read on a host serves as well as one read here), or
// from this computer's table now.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvex::session_lifecycle {

// The most ids a tree gathers before it stops visiting (a looping or runaway
// table cannot grow it without end; the last visit may add a few more).
inline constexpr std::size_t kTreeMax = 4096;

// The tree of `root` in `table` (lines of "pid ppid", further words ignored,
// other lines skipped): the root first, whether or not the table holds it,
// then its descendants level by level in table order, each id once.
std::vector<std::uint32_t> tree_of(std::uint32_t root, std::string_view table);

// The tree of `root` among the processes running now. Reads /proc: call it
// from the blocking pool.
std::vector<std::uint32_t> tree_now(std::uint32_t root);

}  // namespace corvex::session_lifecycle
