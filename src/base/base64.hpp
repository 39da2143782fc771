// Standard Base64 (RFC 4648: "+" and "/", "=" padding), strict both ways.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::base64 {

// Always padded.
std::string encode(std::string_view bytes);

// Decodes canonical standard Base64 only: padding required and correct,
// trailing bits zero, no white space. The error names the offending symbol
// and its offset ("Invalid symbol 33, offset 4."), the last symbol with
// non-zero trailing bits ("Invalid last symbol 66, offset 2."), the bad length
// ("Invalid input length.") or the padding ("Invalid padding").
[[nodiscard]] Result<std::string> decode(std::string_view text);

// URL-safe Base64 without padding ("-" and "_", no "="), as signatures and
// public keys are exchanged. OpenSSL's own decoder takes padding, white space
// and either alphabet, so it is not used for these.
std::string encode_url(std::string_view bytes);

// Decodes canonical URL-safe unpadded Base64 only: no "=", "+", "/" or white
// space, no length of 1 modulo 4, and zero trailing bits; errors as `decode`.
[[nodiscard]] Result<std::string> decode_url(std::string_view text);

}  // namespace corvex::base64
