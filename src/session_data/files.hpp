// Looking at a file and leaving the app for one: a file read for the
// built-in viewer (image, text, or why not), opening or revealing a path,
// opening a host file's local copy only when it is an image or a PDF, and
// opening a web link from a fixed list of allowed pages.
//
// Opening goes through the desktop's safe opening: something that could run
// is revealed in its folder instead. Opening a path and a host copy are the
// media previews' (`media/opening`), kept here under the names the session
// data's readers call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "media/opening.hpp"
#include "platform/desktop.hpp"

namespace corvex::session_data {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kImageLimit = 8u << 20;
inline constexpr std::uint64_t kTextLimit = 1u << 20;

// "Open it in the editor: files of a host only open here as text."
inline constexpr std::string_view kHostCopyRefused = media::kHostCopyRefused;
// "This link can't be opened from the app."
inline constexpr std::string_view kLinkRefused = "This link can't be opened from the app.";

// What the viewer gets for one file; JSON keys `kind`, `mime`, `content`, `size`.
struct FileView {
    std::string mime;
    std::string content;
    std::string kind;  // "image", "text", "binary", "missing", "too_large"
    std::uint64_t size = 0;
    bool operator==(const FileView&) const = default;
};
Json to_json(const FileView& view);

// An image up to 8 MiB as Base64, any other file up to 1 MiB as text when it
// is UTF-8 ("binary" otherwise), larger ones "too_large", a missing one
// "missing". Errors: the place's read failure.
[[nodiscard]] Result<FileView> view_file_at(const hostfs::At& at, const fs::path& path);
[[nodiscard]] Result<FileView> view_file(const fs::path& path);

// `media::open_host_copy`: a host file's local copy opens only when it is an
// image or a PDF (`kHostCopyRefused` otherwise); `reveal` shows it instead.
[[nodiscard]] inline Status open_host_copy(const fs::path& path, bool reveal,
                                           platform::Desktop& desktop = platform::system_desktop()) {
    return media::open_host_copy(path, reveal, desktop);
}

// `media::open_path`: mode 0 and 1: the default program; 2: the file
// manager; 3 and above: the text editor.
[[nodiscard]] inline Status open_path(const fs::path& path, std::uint32_t mode,
                                      platform::Desktop& desktop = platform::system_desktop()) {
    return media::open_path(path, mode, desktop);
}

// The links `open_url` accepts.
struct LinkSettings {
    std::string product_domain;               // and its subdomains
    std::string vendor_site;                  // the site of published artifact pages
    std::vector<std::string> agent_pages;     // matched as whole links
    static const LinkSettings& defaults();
};

// Opens an https link whose authority is the product's domain (or a
// subdomain) or the vendor's site, or that equals one of the agent pages;
// no port, user information, white space or control character. Refusals:
// `kLinkRefused`; the browser's own failure otherwise.
[[nodiscard]] Status open_url(std::string_view url, const LinkSettings& settings = LinkSettings::defaults(),
                              platform::Desktop& desktop = platform::system_desktop());

// Reveals the local copy of a host session's transcript. Errors: the copy's,
// "This conversation has no file yet", or the file manager's.
[[nodiscard]] Status reveal_host_transcript(std::string_view host, std::string_view cwd, std::string_view id,
                                            platform::Desktop& desktop = platform::system_desktop());

}  // namespace corvex::session_data
