// Handing files, folders and links to the desktop: open with the default
// program, open in the text editor, show in the file manager, open a link in
// the browser, and a blocking warning box.
//
// Programs are started detached with an argument vector (stdio to /dev/null,
// not waited for); only a failure to start one is an error. Something that
// could run when opened — an executable file, a ".desktop" file, a script or
// installer by its extension, or anything that is not a regular file or a
// folder — is shown in its folder instead, never opened.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::platform {

// Opens a folder, or a regular file that cannot run, with `xdg-open`;
// reveals everything else (a missing path included).
[[nodiscard]] Status open(const std::filesystem::path& path);

// Opens the file in the desktop's default text editor (never runs it); when
// no text editor is set up, falls back to `open`.
[[nodiscard]] Status open_as_text(const std::filesystem::path& path);

// Shows the item selected in the file manager (freedesktop FileManager1 on the
// session bus, within 2 s), else opens its parent folder with `xdg-open`.
[[nodiscard]] Status reveal(const std::filesystem::path& path);

// Opens the link in the default browser with `xdg-open`. A link holding a NUL
// or beginning with "-" fails with "The link cannot be opened."
[[nodiscard]] Status open_url(std::string_view url);

// Shows a modal warning box with an OK button and returns when it is closed.
// Call on the GTK thread; without a display the text goes to stderr instead.
void alert(std::string_view title, std::string_view message);

// Closes the box that `alert` shows, as the person would; `alert` then
// returns. Nothing when no box is up. Call on the GTK thread (a signal
// handler on the box's own loop, say).
void dismiss_alert();

// True when `open` would reveal the path rather than open it.
bool is_revealed_instead(const std::filesystem::path& path);

// The four desktop operations as one object, so that the work behind a
// command can be given a recording stand-in in tests.
class Desktop {
public:
    virtual ~Desktop() = default;
    [[nodiscard]] virtual Status open_url(std::string_view url) = 0;
    [[nodiscard]] virtual Status open(const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual Status open_as_text(const std::filesystem::path& path) = 0;
    [[nodiscard]] virtual Status reveal(const std::filesystem::path& path) = 0;
};

// The functions above as a `Desktop`.
Desktop& system_desktop();

}  // namespace corvex::platform
