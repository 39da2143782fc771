/*
 * Stores pasted attachments, lists sub-folders, and hands folders and mail links to the desktop's
 * opener. An attachment passes through decoding, a size limit, a private folder and an exclusively
 * created file before chat_files::check describes it. Opening goes through run_opener, which
 * open_path reaches with a path and open_url with a link. end_on and transcript_answer work on
 * their arguments alone.
 */
#include "workspace/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/base64.hpp"
#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "gateway/support.hpp"
#include "platform/nofollow.hpp"
#include "platform/process.hpp"
#include "workspace/chat_files.hpp"

namespace corvex::workspace::local_files {
namespace fs = std::filesystem;

namespace {

// How long to wait for the opener to report before leaving it to run on its own.
constexpr auto kOpenerWait = std::chrono::seconds(5);

std::uint64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number when made
    // unsigned.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// xdg-open's exit status as the reason a person reads: 2 the target is gone,
// 3 no program is set to open it, 4 the program it chose failed.
std::string opener_failed(std::string_view what, int code) {
    switch (code) {
        case 2: return fmt::format("The {} could not be opened: it is not there any more.", what);
        case 3: return fmt::format("The {} could not be opened: this desktop has no program set to open it.", what);
        case 4: return fmt::format("The {} could not be opened: the program set to open it failed.", what);
        default: return fmt::format("The {} could not be opened: the desktop's opener (xdg-open) refused it.", what);
    }
}

// Hands `target` to xdg-open. Its exit status is reported when it ends soon;
// one that keeps running (some desktops wait for the program they start) is
// left running and reaped in the background.
std::expected<void, std::string> run_opener(const std::string& target, std::string_view what) {
    process::Command cmd("xdg-open", {target});
    auto child = process::Child::start(std::move(cmd));
    if (!child) {
        return std::unexpected(fmt::format("The {} could not be opened: xdg-open is not available ({}).", what,
                                           child.error().message));
    }
    // Three outcomes: the wait itself failed, an empty status means the opener is still running
    // after five seconds, and otherwise it ended and its exit status decides.
    auto status = child->wait_for(kOpenerWait);
    if (!status) return std::unexpected(fmt::format("The {} could not be opened.", what));
    if (!*status) {
        // Still running counts as success, since no failure is known by now and waiting on would
        // hold up the caller.
        child->release();
        return {};
    }
    if (!(*status)->success()) {
        return std::unexpected(opener_failed(what, (*status)->shell_code()));
    }
    return {};
}

// Opens a file or folder the way the person expects, never running anything:
// an executable, a .desktop file or anything but a regular file or folder is
// shown in its folder instead.
std::expected<void, std::string> open_path(const fs::path& given) {
    // Absolute, so that a name beginning with "-" never reaches the opener as an option.
    std::error_code ec;
    fs::path path = fs::absolute(given, ec);
    // Joining with "." keeps the same guarantee when absolute fails: "-x" becomes "./-x".
    if (ec) path = fs::path(".") / given;
    struct stat st{};
    // stat follows links, so a link is judged by what it points to.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    fs::path target = path;
    const bool folder = S_ISDIR(st.st_mode);
    // Any execute bit counts: 0755 & 0111 is 0111, so that file is runnable, while 0644 & 0111 is
    // 0. A .desktop file counts without one, because desktops can launch it.
    const bool runnable = S_ISREG(st.st_mode) && ((st.st_mode & 0111) != 0 || path.extension() == ".desktop");
    // For "/home/ann/run.sh" with mode 0755 the opener gets "/home/ann". A pipe, socket or device
    // goes the same way.
    if (!folder && (!S_ISREG(st.st_mode) || runnable)) target = path.parent_path();
    // The word names what was asked for, so an error about a runnable file still says "file"
    // although its folder was to be opened.
    return run_opener(target.string(), folder ? "folder" : "file");
}

std::expected<void, std::string> open_url(std::string_view url) {
    // A program argument ends at the first NUL, so the opener would get a shortened link.
    if (url.find('\0') != std::string_view::npos) return std::unexpected("The link cannot be opened.");
    return run_opener(std::string(url), "browser");
}

// Any kind of entry counts, because in linked worktrees and submodules ".git" is a file, not a
// folder.
bool has_git(const fs::path& dir) {
    struct stat st{};
    return ::stat((dir / ".git").c_str(), &st) == 0;
}

bool host_alias_ok(std::string_view h) {
    if (h.empty() || h.size() > 128 || h == "local" || h.front() == '-') return false;
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '@';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<Json> save_attachment(const fs::path& workspace_file, std::string_view name, std::string_view data) {
    return save_attachment_at(workspace_file, name, data, now_millis());
}

Result<Json> save_attachment_at(const fs::path& workspace_file, std::string_view name, std::string_view data,
                                std::uint64_t ms) {
    TRY(fs::path base, chat_files::local_dir(workspace_file));
    auto bytes = base64::decode(data);
    // Used only in messages; the file name is made from safe_name below.
    const std::string shown = utf8::shortened(name);
    if (!bytes) return fail(fmt::format("{}: the pasted data could not be read.", shown));
    // Measured on the decoded bytes, not on the longer base64 text. Exactly the limit is accepted.
    if (bytes->size() > kMaxAttachmentBytes) {
        return fail(fmt::format("{} is {}: files up to {} can be attached.", shown,
                                chat_files::size_text(bytes->size()), chat_files::size_text(kMaxAttachmentBytes)));
    }
    const fs::path folder = chat_files::plain_dir(base);
    // The folder may be a shared temporary one: it is entered without
    // following a link and must be ours alone.
    TRY(UniqueFd dir, nofollow::private_folder(folder));

    // Two pastes of one name in the same millisecond must both survive: the
    // file is created exclusively and a taken name gets a counter.
    const std::string safe = chat_files::safe_name(name);
    std::string file_name;
    UniqueFd fd;
    // With ms 5000 and the safe name "a.png" the first try is "5000-a.png" and the next
    // "5000-1-a.png". Only EEXIST leads to another try; success or a different error ends the
    // loop.
    for (unsigned n = 0;; ++n) {
        file_name = n == 0 ? fmt::format("{}-{}", ms, safe) : fmt::format("{}-{}-{}", ms, n, safe);
        fd.reset(::openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) break;
    }
    auto save_failed = [&](int err) {
        return fail(fmt::format("{}: could not save it ({}).", shown, os_error_text(err)));
    };
    if (!fd) return save_failed(errno);
    const fs::path file = folder / file_name;
    // For failures after creation: deletes the partial file through the open folder descriptor, so
    // the path is not looked up again. The error arrives by value, so unlinkat cannot change what
    // is reported.
    auto remove_failed = [&](int err) {
        ::unlinkat(dir.get(), file_name.c_str(), 0);
        return save_failed(err);
    };
    // The umask can take bits away from the mode given to openat; fchmod sets it exactly.
    if (::fchmod(fd.get(), 0600) != 0) return remove_failed(errno);
    if (auto w = fd_io::write_all(fd.get(), *bytes); !w) return remove_failed(w.error());
    // Some file systems report a failed write only at close, so its result counts. release keeps
    // the UniqueFd from closing the descriptor a second time.
    if (::close(fd.release()) != 0) return remove_failed(errno);
    TRY(chat_files::Checked checked, chat_files::check(file, /*remote=*/false, folder));
    return checked.to_json();
}

std::expected<Json, std::string> list_local_dir(const fs::path& path, const Guard* guard) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    if (!fs::is_directory(canon, ec)) return std::unexpected("not a folder");
    fs::directory_iterator it(canon, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));

    struct Entry {
        std::string key;
        std::string name;
        bool git;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& e = *it;
        std::string name = utf8::lossy(e.path().filename().native());
        if (name.starts_with(".") || name.ends_with(".app")) continue;
        std::error_code e_ec;
        const bool link = e.is_symlink(e_ec);
        bool folder = false;
        if (link) {
            folder = fs::is_directory(e.path(), e_ec);  // what the link points to
        } else {
            folder = e.is_directory(e_ec);
        }
        if (!folder) continue;
        bool git = false;
        // A folder the guard holds back is still listed, but its ".git" is not looked up and git
        // stays false.
        if (!(guard && (*guard)(canon, e.path(), link))) git = has_git(e.path());
        // Braced members are initialised left to right, so the key is made before name is moved
        // away. The order of the fields in Entry therefore matters.
        entries.push_back({utf8::lower(name), std::move(name), git});
    }
    // Names that differ only in case, such as "Src" and "src", share a key and keep the
    // directory's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Cut after sorting, so the first 500 by name stay rather than whichever the directory gave
    // first.
    if (entries.size() > kMaxListed) entries.resize(kMaxListed);

    Json out = Json::object();
    out["path"] = utf8::lossy(canon.native());
    // The parent of "/" is "/" itself; without the second test the root would name itself as its
    // parent.
    if (canon.has_parent_path() && canon.parent_path() != canon) {
        out["parent"] = utf8::lossy(canon.parent_path().native());
    } else {
        out["parent"] = nullptr;
    }
    out["git"] = has_git(canon);
    out["dirs"] = Json::array();
    for (const auto& e : entries) {
        Json d = Json::object();
        d["name"] = e.name;
        d["git"] = e.git;
        out["dirs"].push_back(std::move(d));
    }
    return out;
}

Status reveal(const fs::path& path) {
    std::error_code ec;
    // open_path also accepts files, so this test is what confines reveal to folders.
    if (!fs::is_directory(path, ec)) return fail("folder not found");
    auto r = open_path(path);
    if (!r) return fail(r.error());
    return {};
}

Status support_mail() {
    const std::string link = support::mail_link(support::support_address(), CORVEX_VERSION);
    auto r = open_url(link);
    if (!r) return fail(r.error());
    return {};
}

std::optional<std::string> end_on(const std::optional<std::string>& recorded, const std::optional<std::string>& given) {
    // The choice is made before the check: recorded "local" with given "mini" answers nothing.
    const std::optional<std::string>& chosen = recorded ? recorded : given;
    if (chosen && host_alias_ok(*chosen)) return chosen;
    return std::nullopt;
}

// The short answer spares sending a transcript whose stamp the caller already knows. A missing or
// non-string stamp gives the full transcript.
Json transcript_answer(const Json& transcript, const std::optional<std::string>& known) {
    if (known && !known->empty() && transcript.is_object()) {
        auto stamp = transcript.find("stamp");
        if (stamp != transcript.end() && stamp->is_string() && stamp->get<std::string>() == *known) {
            Json same = Json::object();
            same["same"] = true;
            return same;
        }
    }
    return transcript;
}

void register_commands(command::Registry& registry) {
    registry.add("save_attachment", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::SaveAttachment::read(call));
        return save_attachment(state->workspace_file, a.name, a.data);
    });
    registry.add("reveal", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::Reveal::read(call));
        TRY_VOID(reveal(a.path));
        return Json(nullptr);
    });
    registry.add("support_mail", [](command::Call&) -> Result<Json> {
        TRY_VOID(support_mail());
        return Json(nullptr);
    });
}

}  // namespace corvex::workspace::local_files
