// Private atomic writes: a file in the data folder that carries a secret or
// is read by another program (hook settings, curl configurations, per-session
// settings and MCP files) is written whole into a temporary sibling created
// exclusively with mode 0600, flushed to the disk and renamed over the target,
// so a reader sees the old file or the new one and no other user ever reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::attach {

// The next value of the process-wide write counter (the first is 0).
std::uint64_t next_write_seq();

// Writes `bytes` to `target` through the temporary `temp` (a sibling): created
// O_EXCL|O_NOFOLLOW at 0600, written whole, fsync'ed, renamed. On failure the
// temporary is removed and the target is as it was; the error is the system's.
[[nodiscard]] Status write_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                               std::string_view bytes);

// The document's indented text: two spaces per level, ": " after keys, no
// line break at the end; UTF-8 kept as it is. Fails with the printer's text
// for a string that is not valid UTF-8.
[[nodiscard]] Result<std::string> indented(const Json& document);

// ".<name>.<pid>.<counter>.tmp" beside `target` ("corvex" for a name that is
// missing or not valid UTF-8).
std::filesystem::path private_temp(const std::filesystem::path& target, std::uint64_t seq);

// Writes the document's indented text to `path` (its folders made 0700 when
// missing). Errors: "no config dir" for a path without a parent, else the
// system's or the printer's text, unchanged.
[[nodiscard]] Status write_private(const std::filesystem::path& path, const Json& document);
// The same for a text that is not JSON (curl configurations).
[[nodiscard]] Status write_private_text(const std::filesystem::path& path, std::string_view text);

// A file read as one JSON document; none when it is missing, unreadable,
// larger than 64 MiB or not exactly one JSON value.
std::optional<Json> read_json(const std::filesystem::path& path);

}  // namespace corvex::attach
