/*
 * Turns a file into something the built-in viewer can show, and decides which web links and
 * transcripts may leave the app. Viewing runs in a fixed order: examine the path, choose image or
 * other by extension, compare the size with that kind's limit, and only then read. Missing,
 * oversized and binary files are ordinary answers in `kind`; only a failed read is an error. Links
 * pass every check before the desktop is asked to open them.
 */
#include "session_data/files.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/transcripts.hpp"
#include "session_data/place.hpp"
#include "session_data/reader.hpp"

namespace corvex::session_data {
namespace {

// The extension without its dot, in lower case: "a.PNG" gives "png". A name ending in a bare dot,
// a dotfile such as ".png" and an extension that is not UTF-8 all give an empty string, so they
// take the non-image path.
std::string lower_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() < 2 || !utf8::valid(ext)) return {};
    return text::lower_ascii(std::string_view(ext).substr(1));
}

std::string_view image_mime(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    return {};
}

}  // namespace

Json to_json(const FileView& v) {
    Json j = Json::object();
    j["kind"] = v.kind;
    j["mime"] = v.mime;
    j["content"] = v.content;
    j["size"] = v.size;
    return j;
}

// The size reported is the one from `stat`, even when the content is empty or Base64 has made it
// longer.
Result<FileView> view_file_at(const hostfs::At& at, const fs::path& path) {
    const auto meta = place::stat(at, path);
    if (!meta.exists) return FileView{"", "", "missing", 0};
    const std::string ext = lower_extension(path);
    if (auto mime = image_mime(ext); !mime.empty()) {
        if (meta.size > kImageLimit) return FileView{std::string(mime), "", "too_large", meta.size};
        // The limit is passed again because the file can grow after `stat`; such a file then gives
        // a read error, not "too_large".
        TRY(auto bytes, place::read_all(at, path, kImageLimit));
        return FileView{std::string(mime), base64::encode(bytes), "image", meta.size};
    }
    if (meta.size > kTextLimit) return FileView{"", "", "too_large", meta.size};
    TRY(auto bytes, place::read_all(at, path, kTextLimit));
    // For text and binary files `mime` carries the bare extension, such as "cpp", not a MIME type.
    if (utf8::valid(bytes)) return FileView{ext, std::move(bytes), "text", meta.size};
    return FileView{ext, "", "binary", meta.size};
}

Result<FileView> view_file(const fs::path& path) { return view_file_at(*hostfs::At::of(std::nullopt), path); }

const LinkSettings& LinkSettings::defaults() {
    static const LinkSettings settings{
        .product_domain = "corvex.dev",
        .vendor_site = "claude.ai",
        .agent_pages =
            {
                "https://docs.anthropic.com/en/docs/claude-code/setup",  // Claude Code
                "https://developers.openai.com/codex/cli",               // Codex
                "https://github.com/features/copilot/cli",               // GitHub Copilot CLI
                "https://github.com/google-gemini/gemini-cli",           // Gemini CLI
                "https://cursor.com/cli",                                // Cursor's agent
                "https://opencode.ai",                                   // OpenCode
                "https://block.github.io/goose/",                        // Goose
                "https://github.com/QwenLM/qwen-code",                   // Qwen Code
                "https://factory.ai",                                    // Droid
            },
    };
    return settings;
}

Status open_url(std::string_view url, const LinkSettings& settings, platform::Desktop& desktop) {
    static constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return fail(std::string(kLinkRefused));
    const std::string_view rest = url.substr(kScheme.size());
    // The authority ends at the first slash, question mark or hash, or at the end of the link when
    // there is none.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find(':') != std::string_view::npos || authority.find('@') != std::string_view::npos)
        return fail(std::string(kLinkRefused));
    std::size_t pos = 0;
    while (pos < url.size()) {
        auto c = utf8::next(url, pos);
        if (!c || utf8::is_space(*c) || utf8::is_control(*c)) return fail(std::string(kLinkRefused));
    }
    const std::string& domain = settings.product_domain;
    // The character before the domain must be a dot. With domain "a.dev", "x.a.dev" has a dot at 7
    // - 5 - 1 = 1 and passes, while "xya.dev" has "y" there and is refused.
    const bool site = authority == domain || authority == settings.vendor_site ||
                      (authority.size() > domain.size() + 1 && authority.ends_with(domain) &&
                       authority[authority.size() - domain.size() - 1] == '.');
    // The comparison covers the entire link, so an added slash, query or fragment no longer
    // matches.
    const bool page = std::find(settings.agent_pages.begin(), settings.agent_pages.end(), url) !=
                      settings.agent_pages.end();
    if (!site && !page) return fail(std::string(kLinkRefused));
    return desktop.open_url(url);
}

Status reveal_host_transcript(std::string_view host, std::string_view cwd, std::string_view id,
                              platform::Desktop& desktop) {
    TRY(auto mirror, remote::sync_transcript(host, cwd, id));
    // A successful sync can still bring no file; that is told apart from a failed sync, whose own
    // error is passed on.
    if (!mirror) return fail(std::string(kNoFile));
    return open_path(*mirror, 2, desktop);
}

}  // namespace corvex::session_data
