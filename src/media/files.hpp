// The media commands' work: which file a transcript's name leads to and
// whether it may be shown (inside the session's folder by whole components,
// noted for the session, or here in the attachments folder), its facts and a
// token for the "cloudmedia" scheme, the head of a text file, and handing a
// file to the desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "media/kinds.hpp"
#include "media/tokens.hpp"
#include "platform/desktop.hpp"

namespace corvex::media {

inline constexpr std::string_view kNotMedia = "Not an image or PDF.";
inline constexpr std::string_view kOutside = "Only files in the session's folder, or ones its agent wrote, can be shown here.";
inline constexpr std::string_view kGone = "This file no longer exists.";
inline constexpr std::uint64_t kHostTextMax = 2'097'152;

// A file that may be shown: its canonical path (here) or real path (host).
// Here the file is also held open, reached by a walk that follows no link:
// what is read or handed on later is this file, whatever was put at its name
// while the withheld check ran.
struct Resolved {
    std::string path;
    std::uint64_t size = 0;
    Nanos mtime = 0;
    UniqueFd file;  // this computer only
};
struct Gone {};
using Resolution = std::variant<Resolved, Gone>;

// Whether `path` lies under `folder`, both canonical, by whole components.
bool under(std::string_view folder, std::string_view path);

Result<Resolution> resolve_kind(std::string_view cwd, std::string_view session, std::string_view path, bool any_kind);
Result<Resolution> resolve_host_kind(const hostfs::At& at, std::string_view cwd, std::string_view session,
                                     std::string_view path, bool any_kind);

// The facts and token record of `media_info`.
struct Info {
    std::string path;
    std::string name;
    std::string kind;
    std::uint64_t size = 0;
    std::string token;
    std::string v;
    std::optional<std::uint32_t> pages;
    std::optional<double> aspect;
    bool missing = false;
    bool too_large = false;
    std::optional<std::string> hidden;
    std::optional<std::string> note;
};
Json to_json(const Info& info);
Json to_json(const Excerpt& excerpt);

// The display path of a transcript's name, and its name after the last "/".
std::string display_path(const hostfs::At& at, std::string_view cwd, std::string_view path);
std::string name_of(std::string_view display);

Result<Info> info_at(const hostfs::At& at, std::string_view cwd, std::string_view session, std::string_view path);
Result<Excerpt> excerpt_at(const hostfs::At& at, std::string_view cwd, std::string_view session,
                           std::string_view path);
Status open_at(const hostfs::At& at, std::string_view cwd, std::string_view session, std::string_view path,
               bool reveal, platform::Desktop& desktop = platform::system_desktop());

}  // namespace corvex::media
