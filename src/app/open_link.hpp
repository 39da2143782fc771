// The work behind `open_link`: one text from the front end that is either a
// web link or a path (possibly with ":line:column" after it), handed to the
// browser, the default program, the text editor or the file manager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/desktop.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::app::open_link {

// The desktop operations the work hands on to; tests record the calls.
using Desktop = platform::Desktop;
using platform::system_desktop;

enum class Mode { Open, Reveal };

struct Request {
    std::string target;
    std::string cwd;                  // against which a relative path is resolved
    std::optional<std::string> host;  // as `hostfs::At::of` takes it; none: this computer
    Mode mode = Mode::Open;
};

// Removes Unicode white space from both ends.
std::string trim_white_space(std::string_view text);

// Drops trailing ":<digits>" groups: "notes.md:12:3" gives "notes.md", while
// "a:1:b", "notes:" and "C:\work" stay as they are.
std::string without_line_numbers(std::string_view text);

// Opens or reveals the target. Errors: "invalid host" for a host alias that
// `hostfs::At::of` refuses (before anything else); "not a valid link" for a link with
// white space or a control character inside; "Not found: " + the path text
// (after dropping line numbers) when the path does not exist; the desktop
// operation's own text otherwise. `home` resolves "~" ("/" when unknown).
[[nodiscard]] Status run(const Request& request, Desktop& desktop,
                         const std::optional<std::filesystem::path>& home);

// Registers `open_link` and `open_view_link`.
void register_commands(command::Registry& registry);

}  // namespace corvex::app::open_link
