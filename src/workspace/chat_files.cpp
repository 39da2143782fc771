#include "workspace/chat_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace corvex::chat_files {
namespace fs = std::filesystem;

namespace {

std::uint64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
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
    if (preview) j["preview"] = *preview; else j["preview"] = nullptr;
    return j;
}

std::string base_name(const fs::path& path) {
    fs::path last = path.filename();
    if (last.empty() || last == "..") return utf8::lossy(path.native());
    return utf8::lossy(last.native());
}

std::string ext(std::string_view name) {
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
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
    for (int n = 0; n < 80; ++n) {
        auto c = utf8::next(name, pos);
        if (!c) break;
        bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                    *c == '-' || *c == '.' || *c == '_';
        out.push_back(keep ? static_cast<char>(*c) : '-');
    }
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
    const fs::path folder = plain_dir(base);
    // Possibly a shared temporary folder: used only when it is ours alone.
    TRY(UniqueFd dir, nofollow::private_folder(folder));
    std::error_code ec;
    const fs::path copy = folder / fmt::format("{}-{}", now_millis(), safe_name(name));
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return fail(fmt::format("{}: could not copy it for the session ({}).", name,
                                os_error_text(ec.value())));
    }
    return copy.string();
}

Result<Checked> check(const fs::path& path, bool remote, const fs::path& base) {
    Checked c;
    c.name = base_name(path);
    c.source = path.string();
    c.path = c.source;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(c.name + ": the file is not there (moved or deleted?).");
    }
    if (S_ISDIR(st.st_mode)) {
        if (remote) {
            return fail(c.name +
                        " is a folder: a session on a host gets files only. Attach the files in it, or zip it.");
        }
        c.dir = true;
        return c;
    }
    if (!S_ISREG(st.st_mode)) return fail(c.name + " is not a regular file.");
    c.size = static_cast<std::uint64_t>(st.st_size);
    if (c.size > kMaxFileBytes) {
        return fail(fmt::format("{} is {}: files up to {} can be attached.", c.name, size_text(c.size),
                                size_text(kMaxFileBytes)));
    }
    const std::string e = ext(c.name);
    for (const char* refused : {"tif", "tiff", "bmp", "heic", "heif", "avif"}) {
        if (e == refused) {
            return fail(fmt::format(
                "{}: the agent cannot read .{} images. Export it as PNG or JPEG and attach that.", c.name, e));
        }
    }
    auto mime = image_mime(c.name);
    if (!mime) return c;
    c.image = true;
    if (c.size <= kMaxPreviewBytes) {
        if (auto bytes = state_file::read_bytes(path, kMaxPreviewBytes, state_file::Links::Follow); bytes && *bytes) {
            c.preview = "data:" + *mime + ";base64," + base64::encode(**bytes);
        }
    }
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
        if (mime) link["mimeType"] = *mime;
        if (regular) link["size"] = size;
        blocks.push_back(std::move(link));
    }
    return blocks;
}

}  // namespace corvex::chat_files
