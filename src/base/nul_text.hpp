// Text that names a path, a folder, a program argument or an environment
// value reaches the system as a C string, which ends at the first NUL: the
// system would act on "/p" for "/p\0/../..", while everything before it
// (cache keys, type checks by name, answers) used the whole text. The places
// where such text enters the system (the process starter, the file helpers,
// the places of `hostfs`) refuse it with this check instead.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace corvex {

// Fails with "The <noun> "<text>" contains a NUL character." (each NUL shown
// as "\0", the text cut short) when `text` holds a NUL; `noun` names what the
// text is ("path", "folder", "argument", ...).
[[nodiscard]] Status nul_free(std::string_view text, std::string_view noun);

}  // namespace corvex
