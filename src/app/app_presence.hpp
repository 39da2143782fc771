// The app presence marker: a fixed file in the companion's data folder
// ("app/corvex-code.json") saying that this application is installed beside
// the companion. Written once per start on a thread of its own, only when the
// companion program is found and its folder exists; never removed. What is not
// ours (a link or a folder in the marker's place, a link in place of "app") is
// left untouched.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace corvex::app_presence {

inline constexpr std::string_view MARKER = "{\"schema\":\"corvex.app-presence/v1\",\"app\":\"corvex-code\"}\n";

enum class Companion { Found, Missing };
enum class Outcome { NotApplicable, Present, Written };

// Starts the presence thread, which finds the companion program, takes its
// data folder and calls `ensure`, ignoring the outcome. Fails only with
// "failed to spawn thread".
[[nodiscard]] Status at_start();

// Writes the marker when it is missing or differs. NotApplicable without the
// companion program or when `companion_data` is not an existing folder (the
// marker never creates it). Errors name the path and what was found there.
[[nodiscard]] Result<Outcome> ensure(Companion companion, const std::filesystem::path& companion_data);

// Makes sure `dir` is a real folder (its parent must exist): creates it when
// missing, tolerating a concurrent creator; a link or a non-folder is an error.
[[nodiscard]] Status private_dir(const std::filesystem::path& dir);

}  // namespace corvex::app_presence
