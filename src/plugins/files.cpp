/*
 * Reads files whole and replaces them by renaming a finished temporary file over them. `rewrite`
 * ties the parts together: it reads the text, lets the caller work out the next one, and has
 * `write_checked` put it in place only if the file still reads the same, starting over otherwise.
 * Within a write the order matters: content, mode and sync come first, then the check, then the
 * rename. The list functions use the same write path, but read a damaged list as empty and move it
 * aside before saving over it.
 */
#include "plugins/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"
#include "plugins/places.hpp"

namespace corvex::plugins {

// No function here locks it. `load_list` and a later `save_list` are separate steps, so keeping
// them together is up to the caller.
std::mutex STORE;

namespace {

std::atomic<std::uint64_t> g_files_seq{0};
// Guards the hook below, which may be set on one thread while another is writing.
std::mutex g_files_hook_mutex;
std::function<void(const fs::path&)> g_files_before_check;

// The parser's message without the "last read: '…'" part, which quotes the
// bytes near the fault (a key, say); line, column and kind stay.
std::string files_scrub_parse_message(std::string message) {
    const std::string_view marker = "; last read: '";
    std::size_t at = message.find(marker);
    if (at == std::string::npos) return message;
    // Searched from the end, since the quoted bytes could hold the same words. A match before the
    // quote does not count. "A; last read: 'xy'; expected B" becomes "A; expected B".
    std::size_t expected = message.rfind("'; expected ");
    std::string tail;
    if (expected != std::string::npos && expected >= at + marker.size()) tail = message.substr(expected + 1);
    return message.substr(0, at) + tail;
}

std::string files_os_text(int err) { return os_error_text(err); }

// Makes the rename itself durable after a crash. Failure is ignored, because the new file is
// already in place by then.
void files_fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

void files_indent(std::string& out, const std::string& unit, int level) {
    for (int i = 0; i < level; ++i) out += unit;
}

// Takes the indent as a string, so a file's own unit can be kept. Empty objects and arrays fall to
// the last branch and print as {} and []. The strict handler throws on invalid UTF-8, which
// `json_text` turns into an error.
void files_print(const Json& v, const std::string& unit, int level, std::string& out) {
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [k, member] : v.items()) {
            files_indent(out, unit, level + 1);
            // Dumping the key as a JSON string gives it its quotes and escapes.
            out += Json(k).dump(-1, ' ', false, Json::error_handler_t::strict);
            out += ": ";
            files_print(member, unit, level + 1, out);
            if (++i < v.size()) out += ',';
            out += '\n';
        }
        files_indent(out, unit, level);
        out += '}';
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        std::size_t i = 0;
        for (const Json& el : v) {
            files_indent(out, unit, level + 1);
            files_print(el, unit, level + 1, out);
            if (++i < v.size()) out += ',';
            out += '\n';
        }
        files_indent(out, unit, level);
        out += ']';
    } else {
        out += v.dump(-1, ' ', false, Json::error_handler_t::strict);
    }
}

// Rejects a present list file that is not a JSON array by moving it aside.
void files_keep_damaged_list(const fs::path& path) {
    auto bytes = state_file::read_file(path, kListFileMax);
    if (!bytes) {
        // Too large to be ours to read: still not to be overwritten unseen.
        if (bytes.error().why == state_file::Unread::Why::TooLarge) (void)state_file::move_aside(path);
        // After any other read failure the file stays where it is.
        return;
    }
    if (!*bytes) return;
    auto parsed = corvex::parse_json(**bytes);
    if (!parsed || !parsed->is_array()) (void)state_file::move_aside(path);
}

}  // namespace

// For "config.toml" in process 42 the first name is ".config.toml.corvane-42-0-" and eight hex
// digits of the clock's part of a second. The process id tells running processes apart, and the
// counter tells calls within one apart, also across threads.
std::string temp_name(const fs::path& target) {
    const std::uint64_t seq = g_files_seq.fetch_add(1);
    auto since = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t nanos = 0;
    if (since.count() > 0) nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
    return fmt::format(".{}.corvane-{}-{}-{:08x}", utf8::lossy(target.filename().native()), ::getpid(), seq, nanos);
}

Result<std::optional<std::string>> read_opt(const fs::path& path, std::uintmax_t max) {
    // Links are followed here, and `write_checked` resolves them too, so reading and writing meet
    // the same file.
    auto read = state_file::read_file(path, max, state_file::Links::Follow);
    const std::string shown = path_text(path);
    if (!read) {
        const auto& u = read.error();
        switch (u.why) {
        case state_file::Unread::Why::TooLarge:
            return fail(fmt::format("{}: the file is larger than {} MiB, so the app does not read or change it", shown,
                                    max >> 20));
        case state_file::Unread::Why::NotAFile:
            return fail(shown + ": not a regular file");
        case state_file::Unread::Why::Failed:
            return fail(shown + ": " + (u.os_error ? files_os_text(u.os_error) : u.error.message));
        }
    }
    // Refused instead of repaired, since an edit would write the altered bytes back to the user's
    // file.
    if (*read && !utf8::valid(**read)) return fail(shown + ": stream did not contain valid UTF-8");
    return std::move(*read);
}

Result<Json> parse_json(const fs::path& path, const std::optional<std::string>& text) {
    // An absent or blank file counts as an empty object, so a first server can be added to it.
    if (!text) return Json::object();
    std::string_view t = *text;
    if (t.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
    auto sentence = [&](const std::string& why) {
        return fail(tilde(path) + " does not read as JSON (" + why + "); it was not changed.");
    };
    // The library's reader skips a byte-order mark; JSON has none.
    if (t.starts_with("\xEF\xBB\xBF"))
        return sentence("parse error at line 1, column 1: the text begins with a byte-order mark");
    // The qualified name matters: this namespace has a `parse_json` of its own.
    auto parsed = corvex::parse_json(t);
    if (!parsed) return sentence(files_scrub_parse_message(parsed.error().message));
    return std::move(*parsed);
}

// With no keys the answer is the document itself, if it is an object. The pointer leads into `doc`
// and is valid only while that part of it stays in place.
Json* map_at(Json& doc, const std::vector<std::string>& keys, bool create) {
    Json* at = &doc;
    for (const std::string& k : keys) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(k);
        if (it == at->end()) {
            if (!create) return nullptr;
            // Only a missing key is filled in. A present value of another type, null included, is
            // not replaced and leads to a null answer.
            at = &((*at)[k] = Json::object());
        } else {
            at = &*it;
        }
    }
    return at->is_object() ? at : nullptr;
}

const Json* map_at(const Json& doc, const std::vector<std::string>& keys) {
    const Json* at = &doc;
    for (const std::string& k : keys) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(k);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at->is_object() ? at : nullptr;
}

std::vector<Json> load_list(const fs::path& path) {
    auto bytes = state_file::read_bytes(path, kListFileMax);
    // An absent, unreadable or damaged list reads as empty, and the file is not touched here.
    if (!bytes || !*bytes || !utf8::valid(**bytes)) return {};
    auto parsed = corvex::parse_json(**bytes);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<Json> out;
    out.reserve(parsed->size());
    for (Json& v : *parsed) out.push_back(std::move(v));
    return out;
}

Status save_list(const fs::path& path, const std::vector<Json>& values) {
    TRY_VOID(nofollow::make_folders(path.parent_path(), 0700));
    // The folder holds definitions with their keys: private even when it
    // existed before.
    (void)::chmod(path.parent_path().c_str(), 0700);
    files_keep_damaged_list(path);
    Json array = Json::array();
    for (const Json& v : values) array.push_back(v);
    // Invalid UTF-8 is replaced, so one bad string does not keep the list from being saved.
    std::string text = array.dump(2, ' ', false, Json::error_handler_t::replace);
    TRY(bool written, write_atomic(path, text));
    (void)written;
    return {};
}

// Answers true once the file is replaced, false when `check` refuses, and an error otherwise. Once
// the temporary file is created, each way out other than a successful rename unlinks it.
Result<bool> write_checked(const fs::path& path, std::string_view content, const Check& check) {
    fs::path target = path;
    struct stat st {};
    // A rename over a link would replace the link itself, so the file behind it becomes the
    // target. A link that leads nowhere is an error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        target = fs::canonical(path, ec);
        if (ec) return fail(tilde(path) + ": " + files_os_text(ec.value()));
    }
    fs::path parent = target.parent_path();
    if (parent.empty()) return fail("no parent");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(files_os_text(ec.value()));
    // In the target's own folder, because a rename cannot cross file systems.
    const fs::path temp = parent / temp_name(target);
    std::optional<mode_t> old_mode;
    if (::stat(target.c_str(), &st) == 0) old_mode = st.st_mode & 07777;
    // O_EXCL refuses a name that already exists, and 0600 keeps the content private while it is
    // being written.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(tilde(temp) + ": " + files_os_text(errno));
    // Callers build `why` from errno first, before the close and the unlink can change it.
    auto abandon = [&](std::string why) -> Result<bool> {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(std::move(why));
    };
    if (auto w = fd_io::write_all(fd.get(), content); !w) return abandon(files_os_text(w.error()));
    // A new file is private: an agent's file may hold keys.
    if (::fchmod(fd.get(), old_mode.value_or(0600)) != 0) return abandon(files_os_text(errno));
    // The content has to reach the disk before the rename; otherwise a crash could leave the
    // target's name on an incomplete file.
    if (::fsync(fd.get()) != 0) return abandon(files_os_text(errno));
    fd.reset();
    {
        // Copied under the lock and called outside it, so a hook may call `set_before_check`
        // without a deadlock.
        std::function<void(const fs::path&)> hook;
        {
            std::lock_guard lock(g_files_hook_mutex);
            hook = g_files_before_check;
        }
        if (hook) hook(target);
    }
    // Runs after the slow write and sync, which keeps the time between the check and the rename
    // short. An empty `check` allows the write.
    auto allowed = check ? check() : Result<bool>(true);
    if (!allowed) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(allowed).error());
    }
    if (!*allowed) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(files_os_text(e));
    }
    files_fsync_dir(parent);
    return true;
}

Result<bool> write_atomic(const fs::path& path, std::string_view content) {
    return write_checked(path, content, [] { return Result<bool>(true); });
}

Status rewrite(const fs::path& path, const Edit& edit) {
    // Three rounds at most, with a growing pause in milliseconds after each one that found the
    // file changed.
    static constexpr std::uint32_t kWaits[] = {40, 80, 120};
    for (std::uint32_t wait : kWaits) {
        TRY(std::optional<std::string> before, read_opt(path));
        // Called once per round with the text just read, so `edit` has to bear repeated calls. Its
        // error ends the rewrite at once, without a retry.
        TRY(std::string next, edit(before));
        // Compares the whole text, not times or sizes. A file that appeared or vanished since the
        // first read counts as changed.
        auto unchanged = [&]() -> Result<bool> {
            TRY(std::optional<std::string> now, read_opt(path));
            if (!now) return !before.has_value();
            return before.has_value() && *before == *now;
        };
        TRY(bool written, write_checked(path, next, unchanged));
        if (written) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    return fail(path_text(path) + " kept changing; try again.");
}

Result<std::string> json_text(const Json& doc, const std::optional<std::string>& old) {
    // The first line that starts with a space or tab sets the unit: four leading spaces give four,
    // while a leading tab gives a single tab however long the run is. Two spaces serve when there
    // is no such line or no old text.
    std::string unit = "  ";
    if (old) {
        std::size_t at = 0;
        const std::string& t = *old;
        while (at <= t.size()) {
            std::size_t lf = t.find('\n', at);
            std::string_view line(t.data() + at, (lf == std::string::npos ? t.size() : lf) - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                std::size_t run = line.find_first_not_of(" \t");
                std::string_view lead = line.substr(0, run == std::string_view::npos ? line.size() : run);
                unit = lead.front() == '\t' ? std::string("\t") : std::string(lead);
                break;
            }
            if (lf == std::string::npos) break;
            at = lf + 1;
        }
    }
    std::string out;
    try {
        files_print(doc, unit, 0, out);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // A new file ends with a line feed. An old one keeps its ending as it was, and an old empty
    // text gets none.
    if (!old || (!old->empty() && old->back() == '\n')) out += '\n';
    return out;
}

namespace testing {
// An empty function switches the hook off. A write that has already copied the old hook still runs
// it.
void set_before_check(std::function<void(const fs::path& target)> hook) {
    std::lock_guard lock(g_files_hook_mutex);
    g_files_before_check = std::move(hook);
}
}  // namespace testing

}  // namespace corvex::plugins
