// How texts from the person, git and the system are spelled before they
// become paths, git references, commit ids, shell words or folder names. The
// rights file, the host facts, the session folders and the build folders all
// use these rules, so one text is always spelled one way. Nothing here keeps
// state or touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "git/base_ref.hpp"

namespace corvex::rights {

// The spelling used to compare or hash a path: trimmed of white space, a
// leading "\\?\UNC\" made "\\", otherwise a leading "\\?\" dropped, then
// every "\" turned into "/".
std::string plain_path(std::string_view text);

// The spelling handed to the system: a leading "\\?\" dropped unless the path
// starts with "\\?\UNC\"; separators left as they are.
std::string plain_native(std::string_view path);

// `base` without trailing "/" and `part` without leading "/", joined by one "/".
std::string join(std::string_view base, std::string_view part);

// One word for a POSIX shell: single quotes, each "'" written "'\''".
std::string sh_word(std::string_view text);

// A git reference that may go into a rights file or a script
// (`git::plain_ref`).
using git::plain_ref;

// A full commit id: the trimmed text in lower case when it is exactly 40
// hexadecimal digits; none otherwise.
std::optional<std::string> full_sha(std::string_view text);

// Whether `inner` is `outer` or lies below it, compared whole component by
// whole component after a lexical clean-up (no file-system access).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Nothing for a workspace session id of 1 to 64 hexadecimal digits (either
// case) and "-"; otherwise the sentence "invalid session id".
[[nodiscard]] Status session_ok(std::string_view id);

}  // namespace corvex::rights
