/*
 * Takes files from the user's disk to an agent, on this computer or on a host. `check` examines
 * one path and, for a local image whose path would need quoting, has `stage_copy` place a copy
 * under a plain name. `acp_blocks` turns a message and its paths into content blocks, reading the
 * files afresh instead of relying on an earlier check. `upload` validates and loads the files, has
 * `upload_script` pack them into one shell script, runs it on the host and reads the target folder
 * back with `parse_att_dir`.
 */
#include "workspace/chat_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/fd_io.hpp"
#include "base/nul_text.hpp"
#include <unistd.h>
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"

namespace corvex::chat_files {
namespace fs = std::filesystem;

namespace {

std::uint64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

fs::path temp_attachments() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "corvex-cloud-attachments";
}

}  // namespace

Json Checked::to_json() const {
    Json j = Json::object();
    j["path"] = path;
    j["source"] = source;
    j["name"] = name;
    j["size"] = size;
    j["image"] = image;
    j["dir"] = dir;
    // The key is present even without a preview, with null as its value.
    if (preview) j["preview"] = *preview; else j["preview"] = nullptr;
    return j;
}

std::string base_name(const fs::path& path) {
    fs::path last = path.filename();
    // A path that ends in a slash has an empty last component, so "/a/b/" is named by the whole
    // path.
    if (last.empty() || last == "..") return utf8::lossy(path.native());
    return utf8::lossy(last.native());
}

std::string ext(std::string_view name) {
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".png" has none, while "a.tar.gz" gives
    // "gz". The name ".." needs its own test because its last dot is at index 1.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    std::string e(name.substr(dot + 1));
    if (!utf8::valid(e)) return {};
    for (char& c : e) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return e;
}

std::optional<std::string> image_mime(std::string_view name) {
    const std::string e = ext(name);
    if (e == "png") return "image/png";
    if (e == "jpg" || e == "jpeg") return "image/jpeg";
    if (e == "gif") return "image/gif";
    if (e == "webp") return "image/webp";
    return std::nullopt;
}

bool needs_quotes(std::string_view text) {
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (utf8::is_space(*c) || *c == '\'' || *c == '"') return true;
    }
    return false;
}

std::string safe_name(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    // Counts code points, not bytes, and each one outside the allowed set becomes a single "-":
    // "Foto é.png" gives "Foto--.png".
    for (int n = 0; n < 80; ++n) {
        auto c = utf8::next(name, pos);
        if (!c) break;
        bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                    *c == '-' || *c == '.' || *c == '_';
        out.push_back(keep ? static_cast<char>(*c) : '-');
    }
    // Leading dots go, so the result is neither a hidden file nor "..": ".bashrc" becomes
    // "bashrc", and a name of dots alone becomes "file".
    auto first = out.find_first_not_of('.');
    out = first == std::string::npos ? std::string() : out.substr(first);
    return out.empty() ? "file" : out;
}

std::string size_text(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

Result<fs::path> local_dir(const fs::path& workspace_file) {
    if (!workspace_file.has_parent_path()) return fail("no app data dir");
    const fs::path beside = workspace_file.parent_path() / "attachments";
    // Staging exists to get a path without quotes or white space, so a folder whose own path holds
    // them would defeat the copy.
    if (!needs_quotes(beside.native())) return beside;
    if (auto home = platform::home_var_os()) {
        fs::path cache = *home / ".cache" / "corvex-cloud" / "attachments";
        if (!needs_quotes(cache.native())) return cache;
    }
    return temp_attachments();
}

fs::path plain_dir(const fs::path& base) {
    return needs_quotes(base.native()) ? temp_attachments() : base;
}

Result<std::string> stage_copy(const fs::path& source, std::string_view name, const fs::path& base) {
    return stage_copy_at(source, name, base, now_millis());
}

Result<std::string> stage_copy_at(const fs::path& source, std::string_view name, const fs::path& base,
                                  std::uint64_t ms) {
    const fs::path folder = plain_dir(base);
    const auto failed = [&](int err) {
        return fail(fmt::format("{}: could not copy it for the session ({}).", name, os_error_text(err)));
    };
    // Possibly a shared temporary folder: used only when it is ours alone.
    TRY(UniqueFd dir, nofollow::private_folder(folder));
    // The source is read without blocking on a pipe and only as a regular
    // file of at most the attachment limit.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return failed(errno);
    struct stat st{};
    // Asks the open descriptor, not the path, so the file that was checked is the one that is
    // read.
    if (::fstat(in.get(), &st) != 0) return failed(errno);
    // A wrong file type sets no errno, so an error number is supplied for the sentence.
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);
    // Everything is read before the copy is created, so a source that is too large or unreadable
    // leaves no file behind.
    auto bytes = state_file::read_all(in.get(), kMaxFileBytes);
    if (!bytes) return failed(bytes.error());

    // Two images of one safe name staged in one millisecond must both
    // survive: the copy is created exclusively and a taken name gets a counter.
    const std::string safe = safe_name(name);
    std::string file_name;
    UniqueFd out;
    for (unsigned n = 0;; ++n) {
        file_name = n == 0 ? fmt::format("{}-{}", ms, safe) : fmt::format("{}-{}-{}", ms, n, safe);
        out.reset(::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a taken name is tried again; any other error ends the loop with `out` empty. The
        // line after the loop reports the errno of that openat, so no other call may come between
        // them.
        if (out || errno != EEXIST) break;
    }
    if (!out) return failed(errno);
    if (auto wrote = fd_io::write_all(out.get(), *bytes); !wrote) {
        const int err = wrote.error();
        // Writing failed part way: the incomplete copy is closed and removed, so no cut-off file
        // stays in the staging folder.
        out.reset();
        ::unlinkat(dir.get(), file_name.c_str(), 0);
        return failed(err);
    }
    return (folder / file_name).string();
}

Result<Checked> check(const fs::path& path, bool remote, const fs::path& base) {
    // Its type is judged by the whole name, so the system must see the whole name too.
    TRY_VOID(nul_free(path.native(), "path"));
    Checked c;
    c.name = base_name(path);
    c.source = path.string();
    // The agent gets the original path unless the last step below replaces it with a staged copy.
    c.path = c.source;
    // The name as the sentences below quote it.
    const std::string shown = utf8::shortened(c.name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(shown + ": the file is not there (moved or deleted?).");
    }
    // Folders are settled before the regular-file test, which would refuse them. A local folder
    // returns here with size 0, so the size and extension rules do not apply to it: a folder named
    // "scans.tiff" can be attached.
    if (S_ISDIR(st.st_mode)) {
        if (remote) {
            return fail(shown +
                        " is a folder: a session on a host gets files only. Attach the files in it, or zip it.");
        }
        c.dir = true;
        return c;
    }
    if (!S_ISREG(st.st_mode)) return fail(shown + " is not a regular file.");
    c.size = static_cast<std::uint64_t>(st.st_size);
    if (c.size > kMaxFileBytes) {
        return fail(fmt::format("{} is {}: files up to {} can be attached.", shown, size_text(c.size),
                                size_text(kMaxFileBytes)));
    }
    const std::string e = ext(c.name);
    // Judged by the lower-cased extension alone, so "Scan.TIF" is refused whatever it contains.
    for (const char* refused : {"tif", "tiff", "bmp", "heic", "heif", "avif"}) {
        if (e == refused) {
            return fail(fmt::format(
                "{}: the agent cannot read .{} images. Export it as PNG or JPEG and attach that.", shown, utf8::shortened(e)));
        }
    }
    auto mime = image_mime(c.name);
    // Files that are not images leave here with their original path, even one that needs quotes;
    // only images are staged.
    if (!mime) return c;
    c.image = true;
    if (c.size <= kMaxPreviewBytes) {
        // The preview is optional: when the file cannot be read or has vanished, `preview` stays
        // empty and the check still succeeds. At the 4 MiB limit the Base64 text is about 5.6
        // million characters long.
        if (auto bytes = state_file::read_bytes(path, kMaxPreviewBytes, state_file::Links::Follow); bytes && *bytes) {
            c.preview = "data:" + *mime + ";base64," + base64::encode(**bytes);
        }
    }
    // A remote session needs no local copy, because `upload` gives the files plain names on the
    // host.
    if (!remote && needs_quotes(path.native())) {
        TRY(c.path, stage_copy(path, c.name, base));
    }
    return c;
}

std::string file_uri(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.native()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

Result<Json> acp_blocks(const std::string& text, const std::vector<std::string>& paths, bool images) {
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "text"}, {"text", text}});
    for (const auto& p : paths) {
        const fs::path path(p);
        const std::string name = base_name(path);
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return fail(name + ": the file is not there (moved or deleted?).");
        const bool regular = S_ISREG(st.st_mode);
        const auto mime = image_mime(name);
        const auto size = static_cast<std::uint64_t>(st.st_size);

        // With `images` off, or for an image name that is not a regular file, the path falls
        // through to a link below, which reads no content.
        if (images && mime && regular) {
            if (size > kMaxFileBytes) {
                return fail(fmt::format("{} is {}: files up to {} can be attached.", name, size_text(size),
                                        size_text(kMaxFileBytes)));
            }
            // Non-blocking and checked again after opening: the path may have
            // been swapped for a pipe since the stat above.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (!fd) return fail(name + ": " + os_error_text(errno));
            struct stat opened{};
            if (::fstat(fd.get(), &opened) != 0) return fail(name + ": " + os_error_text(errno));
            if (!S_ISREG(opened.st_mode)) return fail(name + " is not a regular file.");
            auto bytes = state_file::read_all(fd.get(), kMaxFileBytes);
            // The size was within the limit at the stat, so this is a file that has grown since.
            // Its present size is not known here, hence a sentence that names only the limit.
            if (!bytes && bytes.error() == EFBIG) {
                return fail(fmt::format("{} is larger than {}: files up to {} can be attached.", name,
                                        size_text(kMaxFileBytes), size_text(kMaxFileBytes)));
            }
            if (!bytes) return fail(name + ": " + os_error_text(bytes.error()));
            Json block = Json::object();
            block["type"] = "image";
            block["mimeType"] = *mime;
            block["data"] = base64::encode(*bytes);
            block["uri"] = file_uri(path);
            blocks.push_back(std::move(block));
            continue;
        }

        Json link = Json::object();
        link["type"] = "resource_link";
        link["uri"] = file_uri(path);
        link["name"] = name;
        // The order agents read: type, uri, name, size, mimeType.
        if (regular) link["size"] = size;
        if (mime) link["mimeType"] = *mime;
        blocks.push_back(std::move(link));
    }
    return blocks;
}

std::optional<std::string> parse_att_dir(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Other output before this line, such as a login banner, is skipped. The first line with
        // the prefix decides: if its folder is empty or not absolute the answer is none, and later
        // lines are not looked at.
        if (line.size() >= 4 && line.starts_with("ATT ")) {
            const std::string folder(utf8::trim(line.substr(4)));
            if (!folder.empty() && folder.starts_with('/')) return folder;
            return std::nullopt;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::nullopt;
}

Result<std::string> upload_script(std::string_view id, const std::vector<std::pair<std::string, std::string>>& files) {
    // Inside single quotes the shell expands nothing. An apostrophe closes the quotes, is added
    // escaped and opens them again: it's becomes 'it'\''s'.
    auto quoted = [](std::string_view v) {
        std::string out = "'";
        for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // `set -e` stops the script at the first failing command, so the "ATT" line at its end is
    // printed only when all files are in place. The umask comes before mkdir so that new folders
    // and files are private from the start. $HOME stays outside the single quotes because the
    // host's shell must expand it.
    std::string s = "set -e\numask 077\nd=\"$HOME\"/" + quoted(".local/share/cloud-remote/att/" + std::string(id)) +
                    "\nmkdir -p \"$d\"\nchmod 700 \"$d\"\n";
    for (const auto& [name, bytes] : files) {
        // The cast to unsigned char is needed because isalnum is undefined for negative values,
        // which bytes above 0x7F can be.
        const bool plain = !name.empty() && name.front() != '.' &&
                           std::all_of(name.begin(), name.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
                           });
        if (!plain) return fail("invalid attachment name " + utf8::shortened(name));
        // The temporary file lies in the target folder, so the final mv is a rename within one
        // file system and a half-written file never appears under the final name.
        s += "t=$(mktemp \"$d\"/.up-XXXXXXXXXX)\n";
        // The quoted delimiter keeps the shell from expanding the data, and Base64 text holds no
        // underscore, so no data line can end the block early. If decoding fails, the temporary
        // file is removed and the script exits with 1.
        s += "base64 -d > \"$t\" <<'CLOUD_EOF' || { rm -f \"$t\"; exit 1; }\n" + base64::encode(bytes) + "\nCLOUD_EOF\n";
        s += "mv -f \"$t\" \"$d\"/" + quoted(name) + "\n";
    }
    return s + "echo \"ATT $d\"\n";
}

Result<std::vector<std::string>> upload(const std::string& host, const std::string& id,
                                        const std::vector<std::string>& paths) {
    if (!remote::alias_ok(host)) return fail("invalid host");
    // Without slashes and dots the id stays a single folder name below "att" in the script.
    const bool id_ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
    if (!id_ok) return fail("invalid session id");
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t total = 0;
    const std::uint64_t ms = now_millis();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path path = paths[i];
        const std::string name = base_name(path);
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return fail(name + ": the file is not there (moved or deleted?).");
        if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a file: a session on {} gets files only.", name, host));
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxFileBytes)
            return fail(fmt::format("{} is {}: files up to {} can be attached.", name, size_text(size),
                                    size_text(kMaxFileBytes)));
        total += size;
        // Tested before this file is read into memory. Three files of exactly 20 MiB add up to
        // 62,914,560 bytes, which is the limit itself and still passes.
        if (total > kMaxUploadBytes)
            return fail(fmt::format("These files are {} together: one message takes up to {}. Send them in two messages.",
                                    size_text(total), size_text(kMaxUploadBytes)));
        auto bytes = state_file::read_bytes(path, kMaxFileBytes, state_file::Links::Follow);
        if (!bytes) return fail(name + ": " + bytes.error().message);
        // The read itself succeeded but found no file: it went away after the stat above.
        if (!*bytes) return fail(name + ": the file is not there (moved or deleted?).");
        // All files of one call share the same time, so the index keeps equal names apart:
        // 1000-0-a.png and 1000-1-a.png.
        files.emplace_back(fmt::format("{}-{}-{}", ms, i, safe_name(name)), std::move(**bytes));
    }
    TRY(auto script, upload_script(id, files));
    // One minute plus a second for each full 256 KiB: 10 MiB gets 60 + 40 = 100 s, and the largest
    // upload 60 + 240 = 300 s.
    const auto limit = std::chrono::seconds(60 + total / 262'144);
    auto ran = remote::run(host, script, limit);
    if (!ran) return fail(ran.error());
    if (!ran->ok) {
        // ssh exits with 255 for errors of its own, such as a failed connection; other codes come
        // from the script on the host.
        if (ran->code == 255) return fail(remote::explain(host, ran->err));
        return fail(fmt::format("Could not copy the files to {}: {}", host, utf8::trim(ran->err)));
    }
    // The folder must come from the host, since only its shell knows what $HOME expands to.
    auto folder = parse_att_dir(utf8::lossy(ran->out));
    if (!folder) return fail(fmt::format("Could not copy the files to {}: no answer from the host.", host));
    std::vector<std::string> out;
    // The same names went into the script, in the order of `paths`, so the answer matches the
    // input entry by entry.
    for (const auto& [name, bytes] : files) out.push_back(*folder + "/" + name);
    return out;
}

void register_commands(command::Registry& registry) {
    registry.add("remote_attach", [](command::Call& call) -> Result<Json> {
        // A failed read of the arguments or a failed upload leaves through TRY as the command's
        // error; success answers a JSON array of the paths on the host.
        TRY(auto a, command::args::RemoteAttach::read(call));
        TRY(auto up, upload(a.host, a.id, a.paths));
        return Json(up);
    });
}

}  // namespace corvex::chat_files
