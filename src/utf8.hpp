// UTF-8 checks and the lossy decoding that outside programs' output and
// file names go through before they become text.
#pragma once

#include <string>
#include <string_view>

namespace corvex::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommendation).
std::string lossy(std::string_view bytes);

}  // namespace corvex::utf8
