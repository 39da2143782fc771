// Saving an answer page (.html, .htm) or a drawing (.svg) to a full path the
// person chose: through a new temporary file beside it and a rename, so a
// file already there is replaced whole or not at all.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace corvex::answer_page {

inline constexpr std::size_t kSaveMax = 8'388'608;
inline constexpr std::size_t kTempNameMax = 232;

// Whether `text` is one whole SVG drawing (an optional byte order mark and
// XML declaration, then one svg element that ends the text).
bool is_svg(std::string_view text);

// The temporary name of a save: "." + file name cut to 232 bytes on a
// character boundary + "." + 16 hex digits + ".part".
std::string temp_name(std::string_view file_name, std::uint64_t tag);

Status save(std::string_view path, std::string_view text);

}  // namespace corvex::answer_page
