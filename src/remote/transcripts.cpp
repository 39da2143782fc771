#include "remote/transcripts.hpp"

#include <sys/stat.h>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace corvex::remote {
namespace {

std::string slug(std::string_view cwd) {
    std::string out;
    std::size_t pos = 0;
    while (pos < cwd.size()) {
        const unsigned char c = static_cast<unsigned char>(cwd[pos]);
        std::size_t len = 1;
        if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
        out.push_back(len == 1 && text::is_ascii_alnum(cwd[pos]) ? cwd[pos] : '-');
        pos += len;
    }
    return out;
}

}  // namespace

bool session_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

std::optional<fs::path> transcript_mirror(std::string_view host, std::string_view cwd, std::string_view id) {
    if (!alias_ok(host) || !session_ok(id)) return std::nullopt;
    const fs::path path = platform::app_data_dir() / "remote" / std::string(host) / "projects" / slug(cwd) /
                          (std::string(id) + ".jsonl");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

Result<std::optional<fs::path>> sync_transcript(std::string_view host, std::string_view, std::string_view id) {
    if (!alias_ok(host) || !session_ok(id)) return fail("invalid host or session");
    return fail(std::string(kNotYet));
}

bool transcript_exists(std::string_view, std::string_view, std::string_view) { return false; }

}  // namespace corvex::remote
