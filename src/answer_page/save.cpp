/*
 * Writes a page or drawing to disk so that the target name changes in a single rename. `save`
 * first checks the path, extension, content, size and folder, and creates nothing until they all
 * pass. It then fills a freshly named file in the target's own folder, flushes and closes it, and
 * renames it over the target. An .svg target must also pass `is_svg`, a textual check of how the
 * drawing starts and ends rather than an XML parse.
 */
#include "answer_page/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "base/secure_random.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace corvex::answer_page {

namespace fs = std::filesystem;

namespace {

bool xml_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// `next` runs ahead while `pos` stays put, so the result still begins with the first character
// that is not white space. Decoding stops there too if `utf8::next` gives nothing.
std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        auto c = utf8::next(text, next);
        if (!c || !utf8::is_space(*c)) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Walk forward, remembering where the trailing run of white space began.
    std::size_t pos = 0;
    // Moves past each character that is not white space, so "ab  " ends at 2 and text of white
    // space alone ends at 0, giving an empty view.
    std::size_t end = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (c && !utf8::is_space(*c)) end = pos;
    }
    return text.substr(0, end);
}

std::string failed(std::string_view why) { return fmt::format("The page could not be saved: {}", why); }

// The tag need not be unique by itself: `save` creates the file with O_EXCL and asks for another
// tag when the name is taken.
std::uint64_t fresh_tag() {
    std::array<unsigned char, 8> bytes{};
    std::uint64_t tag = 0;
    if (secure_random::fill(bytes)) {
        for (int i = 0; i < 8; ++i) tag |= std::uint64_t{bytes[i]} << (8 * i);
        return tag;
    }
    // No kernel source: the clock and the process still make a fresh name.
    return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
}

}  // namespace

bool is_svg(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = trim_start(text);
    if (text.starts_with("<?xml")) {
        std::string_view after = text.substr(5);
        // The name must end right after "<?xml", so "<?xml-stylesheet" does not count as a
        // declaration.
        if (!after.starts_with("?>") && (after.empty() || !xml_space(after.front()))) return false;
        const std::size_t close = after.find("?>");
        if (close == std::string_view::npos) return false;
        text = trim_start(after.substr(close + 2));
    }
    if (text.size() < 5 || !text.starts_with("<svg")) return false;
    // The size check above makes index 4 valid. This character must end the element name, which
    // refuses "<svgfoo>".
    if (const char c = text[4]; !xml_space(c) && c != '/' && c != '>') return false;
    text = trim_end(text);
    // The declaration has been cut off by now, so any "<?" left is a further processing
    // instruction.
    if (text.find("<?") != std::string_view::npos) return false;
    // With a closing tag, the last one must end the text: in "<svg></svg>" it starts at 5, and 5 +
    // 6 is the size, 11. Without one, the first '>' must be the final character, as in "<svg/>".
    if (const std::size_t last = text.rfind("</svg>"); last != std::string_view::npos)
        return last + 6 == text.size();
    return text.size() > 1 && text.find('>') == text.size() - 1 && text.ends_with("/>");
}

std::string temp_name(std::string_view file_name, std::uint64_t tag) {
    // With the full 232 bytes the name comes to 1 + 232 + 1 + 16 + 5 = 255 bytes, the usual limit
    // for one file name on Linux and macOS.
    std::size_t cut = std::min(file_name.size(), kTempNameMax);
    while (cut > 0 && !utf8::is_boundary(file_name, cut)) --cut;
    return fmt::format(".{}.{:016x}.part", file_name.substr(0, cut), tag);
}

Status save(std::string_view path_text, std::string_view text) {
    const fs::path path{std::string(path_text)};
    if (!path.is_absolute()) return fail("The page can only be saved to a full path.");
    const std::string ext_raw = path.extension().string();
    // Drops the leading dot. A file called just ".html" has no extension by the standard library's
    // rules, so it is refused below.
    const std::string ext = ext_raw.empty() ? std::string() : std::string(ext_raw.substr(1));
    const std::string lower = utf8::valid(ext) ? text::lower_ascii(ext) : std::string();
    if (lower == "svg") {
        if (!is_svg(text)) return fail("Only a drawn diagram can be saved as an .svg file.");
    } else if (lower != "html" && lower != "htm") {
        return fail("The page can only be saved as an .html file.");
    }
    if (text.size() > kSaveMax) return fail("The page is too large to save (more than 8 MB).");
    const fs::path parent = path.parent_path();
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("The folder to save in does not exist.");
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail("A folder of that name is already there.");
    const std::string name = path.filename().string();
    if (!utf8::valid(name)) return fail("The file name cannot be used.");
    // Stays empty for a new file, which then gets 0644 less the umask. `stat` follows links, so a
    // link to a regular file passes on its target's permissions.
    std::optional<mode_t> mode;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

    // Creating, renaming and removing all go through this descriptor, so they stay in one folder
    // even if its path is changed meanwhile.
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(failed(std::strerror(errno)));
    UniqueFd fd;
    std::string temp;
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temp = temp_name(name, fresh_tag());
        fd = UniqueFd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd && errno != EEXIST) return fail(failed(std::strerror(errno)));
    }
    if (!fd) return fail(failed("no free temporary name."));
    // `err` is received by value before `unlinkat` runs, so the clean-up cannot overwrite the code
    // being reported.
    auto give_up = [&](int err) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(failed(std::strerror(err)));
    };
    if (auto w = fd_io::write_all(fd.get(), text); !w) return give_up(w.error());
    if (mode && ::fchmod(fd.get(), *mode) != 0) return give_up(errno);
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // content that never reached the disk.
    if (::fsync(fd.get()) != 0) return give_up(errno);
    // `release` gives up ownership first, so the descriptor is not closed a second time by
    // `UniqueFd`; a close can still report a write error.
    if (::close(fd.release()) != 0) return give_up(errno);
    // The rename replaces whatever stands at the name, a link included: it
    // is never written through.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return give_up(errno);
    ::fsync(dir.get());
    return {};
}

}  // namespace corvex::answer_page
