// Forking a Claude Code conversation at a prompt: a copy of the session's
// transcript that ends just before the chosen prompt, under a new session id,
// beside the original (which stays untouched).
#pragma once

#include <cstdint>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::rewind {

// `id` when it is 1 to 64 hexadecimal digits or "-"; else "bad session id".
[[nodiscard]] Status plain_sid(std::string_view id);

// Copies the transcript of `sid` in `cwd` up to the user prompt stamped `ts`
// into "<new_sid>.jsonl" beside it: {"kept": N} (user and assistant entries
// copied). With nothing to keep, nothing is written. The copy is written to
// a temporary file first and then linked in under its name, which fails
// when the name is taken: a failed write leaves no half transcript. A
// transcript over `kForkLimit` bytes, a link or anything but a regular file
// is refused with a sentence, never read.
inline constexpr std::uintmax_t kForkLimit = std::uintmax_t{1} << 30;
[[nodiscard]] Result<Json> fork_claude(const std::string& cwd, const std::string& sid, const std::string& ts,
                                       const std::string& new_sid);

}  // namespace corvex::rewind
