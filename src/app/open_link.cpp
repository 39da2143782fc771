/*
 * Takes one text and a folder and decides which desktop operation gets it. `run` trims the text
 * and settles web links first; anything else loses its line numbers and is looked up either on the
 * host, through a local copy, or on this computer, through its canonical path. For a local path,
 * the mode, the extension and the kind of file then choose between revealing, opening and showing
 * as text. `register_commands` checks the host early and passes this work to `value_or_error`,
 * with the real desktop and home folder.
 */
#include "app/open_link.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/view_link.hpp"
#include "session_data/files.hpp"

namespace corvex::app::open_link {

namespace fs = std::filesystem;

namespace {

// Folders with these endings go to the file manager even in Open mode; entries are lower case
// without a dot, the form `extension_of` returns.
constexpr std::array<std::string_view, 5> REVEALED_FOLDER_EXTENSIONS{"app", "kext", "bundle", "plugin",
                                                                     "framework"};
constexpr std::array<std::string_view, 12> MEDIA_EXTENSIONS{"png", "jpg", "jpeg", "gif", "svg", "webp",
                                                            "heic", "pdf", "mp4", "mov", "mp3", "wav"};

bool is_white_space(char32_t c) { return utf8::is_space(c); }

bool is_control(char32_t c) { return utf8::is_control(c); }

// Decodes UTF-8 leniently: a malformed byte stands for itself.
std::vector<std::pair<char32_t, size_t>> code_points(std::string_view text) {
    // The lengths add up to the size of `text`, which lets `trim_white_space` turn counts of
    // points back into byte offsets.
    std::vector<std::pair<char32_t, size_t>> out;  // code point, its length in bytes
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xC2 0xA0 has two bytes, and 0x02 shifted by six with
        // 0x20 added gives 0xA0, the no-break space. A stray continuation byte counts as one.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text shrinks to one byte, so the loop below does
        // not read past the end.
        if (i + len > text.size()) len = 1;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cont & 0x3F);
        }
        if (!ok) {
            // Only the lead byte is used up, so the bytes after it are decoded afresh.
            len = 1;
            cp = b;
        }
        out.emplace_back(cp, len);
        i += len;
    }
    return out;
}

bool in_list(std::string_view ext, std::span<const std::string_view> list) {
    for (auto e : list) {
        if (ext == e) return true;
    }
    return false;
}

// The extension of the last component, lower-cased (Unicode); empty when there
// is none or it is not UTF-8.
std::string extension_of(const fs::path& path) {
    auto ext = path.extension().string();
    if (ext.size() < 2) return {};
    ext.erase(0, 1);
    if (!g_utf8_validate(ext.data(), static_cast<gssize>(ext.size()), nullptr)) return {};
    gchar* lower = g_utf8_strdown(ext.data(), static_cast<gssize>(ext.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    auto points = code_points(text);
    size_t begin = 0, end = points.size();
    while (begin < end && is_white_space(points[begin].first)) ++begin;
    while (end > begin && is_white_space(points[end - 1].first)) --end;
    size_t from = 0;
    for (size_t i = 0; i < begin; ++i) from += points[i].second;
    size_t length = 0;
    for (size_t i = begin; i < end; ++i) length += points[i].second;
    return std::string(text.substr(from, length));
}

std::string without_line_numbers(std::string_view text) {
    while (true) {
        auto colon = text.rfind(':');
        // A colon at the very end has no digits after it; without this check the empty tail would
        // pass as a number and "notes:" would lose its colon.
        if (colon == std::string_view::npos || colon + 1 == text.size()) break;
        auto tail = text.substr(colon + 1);
        bool digits = true;
        for (char c : tail) digits = digits && c >= '0' && c <= '9';
        if (!digits) break;
        text = text.substr(0, colon);
    }
    return std::string(text);
}

Status run(const Request& request, Desktop& desktop, const std::optional<fs::path>& home) {
    TRY(const hostfs::At place, hostfs::At::of(request.host));
    std::string target = trim_white_space(request.target);
    if (target.starts_with("http://") || target.starts_with("https://")) {
        for (auto [cp, len] : code_points(target)) {
            if (is_white_space(cp) || is_control(cp)) return fail("not a valid link");
        }
        return desktop.open_url(target);
    }
    std::string text = without_line_numbers(target);
    if (!place.here()) {
        // The host's service expands "~/"; anything else is below `cwd`.
        std::string at = text;
        if (!text.starts_with('/') && !text.starts_with("~/")) {
            // Slashes at the end of `cwd` go first, so "/" and "a.txt" join to "/a.txt", not
            // "//a.txt".
            std::string_view base = request.cwd;
            while (base.ends_with('/')) base.remove_suffix(1);
            at = std::string(base) + "/" + text;
        }
        const hostfs::Meta meta = place.stat(at);
        if (!meta.exists || meta.dir) return fail("Not found: " + utf8::shortened(text));
        // Only a local copy is handed on, and only an image or a PDF opens.
        TRY(const fs::path copy, place.local_copy(at, hostfs::kOpenCopyMax));
        return session_data::open_host_copy(copy, request.mode == Mode::Reveal, desktop);
    }
    fs::path path;
    if (text == "~" || text.starts_with("~/")) {
        fs::path base = home.value_or("/");
        path = text == "~" ? base : base / text.substr(2);
    } else if (text.starts_with('/')) {
        path = text;
    } else {
        path = fs::path(request.cwd) / text;
    }
    std::error_code ec;
    // Links are resolved and the path must exist, so the extension and kind below are those of the
    // real file: a link "a.png" to "run.sh" is judged as "sh".
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("Not found: " + utf8::shortened(text));
    std::string ext = extension_of(canonical);
    bool folder = fs::is_directory(canonical, ec);
    if (request.mode == Mode::Reveal || (folder && in_list(ext, REVEALED_FOLDER_EXTENSIONS)))
        return desktop.reveal(canonical);
    if (in_list(ext, MEDIA_EXTENSIONS)) return desktop.open(canonical);
    // A script or an unknown type is shown as text, not handed to its default program; plain
    // folders fall through to the line below.
    if (fs::is_regular_file(canonical, ec)) return desktop.open_as_text(canonical);
    return desktop.open(canonical);
}

void register_commands(command::Registry& registry) {
    registry.add("open_link", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::OpenLink::read(call));
        // The place is checked before any work starts; the work runs on the
        // frame's blocking pool (a host copy may take long).
        TRY(const auto at, hostfs::At::of(a.host));
        (void)at;
        // The strings are moved into the request and then into the lambda, which owns them for as
        // long as the work runs and needs nothing from `call`.
        Request request{.target = std::move(a.target), .cwd = std::move(a.cwd), .host = std::move(a.host),
                        .mode = a.reveal ? Mode::Reveal : Mode::Open};
        return command::frame::value_or_error([request = std::move(request)]() -> Result<Json> {
            TRY_VOID(run(request, system_desktop(), platform::home()));
            return Json(nullptr);
        });
    });
    registry.add("open_view_link", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::OpenViewLink::read(call));
        TRY_VOID(view_link::open_view_link(a.url));
        return Json(nullptr);
    });
}

}  // namespace corvex::app::open_link
