// Text conversions: UTF-8 validity, lossy UTF-8 decoding, and the UTF-16 form
// that Windows calls and PowerShell's encoded commands take.
//
// All functions are pure and thread-safe. Invalid UTF-8 never fails a
// conversion: each invalid sequence becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::win_util {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` as UTF-16 code units (invalid UTF-8 replaced by U+FFFD), no terminator.
std::u16string utf16(std::string_view text);

// `text` as UTF-16 code units followed by one zero unit; none when the text
// holds a NUL byte (a Windows call would cut it there).
std::optional<std::u16string> wide(std::string_view text);

// The UTF-16 little-endian bytes of `text`, without a byte-order mark.
std::string utf16le_bytes(std::string_view text);

}  // namespace corvex::win_util
