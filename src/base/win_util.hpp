// The UTF-16 form of text that Windows calls and PowerShell's encoded
// commands take (UTF-8 checks and lossy decoding live in `utf8`).
//
// All functions are pure and thread-safe. Invalid UTF-8 never fails a
// conversion: each invalid sequence becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::win_util {

// `text` as UTF-16 code units (invalid UTF-8 replaced by U+FFFD), no terminator.
std::u16string utf16(std::string_view text);

// `text` as UTF-16 code units followed by one zero unit; none when the text
// holds a NUL byte (a Windows call would cut it there).
std::optional<std::u16string> wide(std::string_view text);

// The UTF-16 little-endian bytes of `text`, without a byte-order mark.
std::string utf16le_bytes(std::string_view text);

}  // namespace corvex::win_util
