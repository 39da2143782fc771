// The editor's short content hash, also used to name temporary folders that
// must differ per input: FNV-1a 64 over the bytes.
#pragma once

#include <string>
#include <string_view>

namespace corvex {

// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3) of the
// bytes, as 16 lower-case hexadecimal digits with leading zeros. Never fails.
std::string hash(std::string_view bytes);

}  // namespace corvex
