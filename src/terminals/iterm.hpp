// The look of the person's default iTerm2 profile (font, size, colours, the
// sixteen ANSI colours, what the Option keys send), read from iTerm2's
// preferences with `plutil` for the terminal theme. Nothing is stored.
//
// iTerm2 and `plutil` exist only on macOS: on this system the preferences
// file is normally absent and the import answers `kNotFound`.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::iterm {

inline constexpr std::string_view kPlutil = "/usr/bin/plutil";
inline constexpr std::string_view kNotFound = "iTerm's preferences weren't found on this computer.";
inline constexpr std::string_view kNoProfiles = "No profiles in iTerm's preferences";

// One profile as the front end applies it. A colour is "#rrggbb" in lower
// case; none when the profile has no usable colour under that key.
struct ItermProfile {
    std::string name;
    std::string font_family;
    std::string font_ps;
    double font_size = 13.0;
    std::optional<std::string> foreground;
    std::optional<std::string> background;
    std::optional<std::string> cursor;
    std::optional<std::string> cursor_text;
    std::optional<std::string> selection;
    std::optional<std::string> selected_text;
    std::array<std::optional<std::string>, 16> ansi;
    std::string left_option;   // "normal", "meta" or "esc"
    std::string right_option;

    // {"name", "fontFamily", "fontPs", "fontSize", "foreground", "background",
    //  "cursor", "cursorText", "selection", "selectedText", "ansi",
    //  "leftOption", "rightOption"}, in this order.
    Json to_json() const;
};

// `home`/Library/Preferences/com.googlecode.iterm2.plist.
std::filesystem::path plist_path(const std::filesystem::path& home);

// Runs `program` with `args` (no search) within 30 s: its standard output
// (invalid UTF-8 replaced, not trimmed) when it exits 0; else its trimmed
// standard error, or the start error's text, or the time-out text.
[[nodiscard]] Result<std::string> plutil(const std::vector<std::string>& args,
                                         const std::filesystem::path& program = kPlutil);

// The colour of a {"Red Component", "Green Component", "Blue Component"}
// dictionary whose three values are numbers: each clamped to 0..1, scaled to
// 0..255 with halves rounded away from zero. None for anything else.
std::optional<std::string> color(const Json& value);

// The profile of `guid` in the "New Bookmarks" list, else its first profile.
// Fails with `kNoProfiles` when the list is not a list or is empty. A missing
// or malformed key falls back to its default, never fails.
[[nodiscard]] Result<ItermProfile> parse(const Json& profiles, const std::optional<std::string>& guid);

struct ImportOptions {
    std::filesystem::path home;
    std::filesystem::path plutil = kPlutil;
};

// The default profile of the preferences under `home`. Fails with
// `kNotFound` when the file's metadata cannot be read; "Couldn't read iTerm's
// profiles: " and `plutil`'s text when the profiles cannot be extracted; the
// JSON reader's text when they are not JSON; `kNoProfiles`. A default GUID
// that cannot be extracted is no failure: the first profile is taken.
[[nodiscard]] Result<ItermProfile> import_profile(const ImportOptions& options);

// The `plutil` the command runs: kPlutil, unless a test put another there.
std::filesystem::path command_plutil();

namespace testing {
// The command runs `program` in place of kPlutil; empty restores kPlutil.
void set_plutil(std::filesystem::path program);
}  // namespace testing

}  // namespace corvex::iterm
