// Links that a tool's view asks to open: only public https links are opened.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace corvex::view_link {

inline constexpr std::string_view REFUSED = "This link can't be opened from a tool's view.";

// True when `url` is an https link (port 443 at most written out) to a public
// host name of two or more valid labels: no user information, no spaces or
// non-ASCII, no local names (localhost, .local, .lan, ...), no numeric last
// label, and every "xn--" label valid Punycode.
bool is_public_https(std::string_view url);

// True when `encoded` (a label's text after "xn--") is valid Punycode whose
// code points are all Unicode scalar values.
bool is_valid_punycode(std::string_view encoded);

// Opens the link in the browser when it is public https; otherwise fails with
// REFUSED and opens nothing.
[[nodiscard]] Status open_view_link(std::string_view url);

}  // namespace corvex::view_link
