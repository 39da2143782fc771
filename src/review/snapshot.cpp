#include "review/snapshot.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "app/call.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "hooks/hooks.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::review {
namespace {

std::mutex g_dir_mutex;
std::optional<fs::path> g_dir;  // set once, guarded by g_dir_mutex

using PlaceKey = std::pair<std::optional<std::string>, std::string>;
Poisonable<std::map<PlaceKey, Recent>>& recent_table() {
    static Poisonable<std::map<PlaceKey, Recent>> table;
    return table;
}

std::string host_sentence(const hostfs::At& at) {
    return "Files on " + at.alias().value_or("") + " cannot be read yet: the host file service is not available.";
}

bool tree_id(std::string_view t) {
    if (t.size() < 40 || t.size() > 64) return false;
    for (char c : t)
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void init(const app::Host& app) { init_at(app.data_dir()); }

void init_at(const std::optional<fs::path>& data_dir) {
    std::lock_guard lock(g_dir_mutex);
    if (g_dir || !data_dir) return;
    const fs::path folder = *data_dir / "review";
    std::error_code ec;
    fs::create_directories(folder / "undo", ec);
    if (!ec) {
        ::chmod(folder.c_str(), 0700);
        ::chmod((folder / "undo").c_str(), 0700);
    }
    g_dir = folder;
}

Result<fs::path> dir() {
    std::lock_guard lock(g_dir_mutex);
    if (!g_dir) return fail("review store not ready");
    return *g_dir;
}

Result<std::string> git_idx(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args,
                            const std::optional<fs::path>& index) {
    if (!at.here()) return fail(host_sentence(at));
    process::Command command("git", args);
    command.cwd = folder;
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    command.set_env("GIT_OPTIONAL_LOCKS", "0");
    command.set_env("GIT_TERMINAL_PROMPT", "0");
    command.unset_env("GIT_DIR");
    command.unset_env("GIT_WORK_TREE");
    if (index)
        command.set_env("GIT_INDEX_FILE", index->string());
    else
        command.unset_env("GIT_INDEX_FILE");
    command.die_with_parent = true;
    auto ran = off_main::output_within(std::move(command), kGitLimit);
    if (!ran) return fail("git: " + ran.error().message, ran.error().detail);
    if (!ran->status.success()) return fail(text::trimmed_ascii(utf8::lossy(ran->err)));
    return std::move(ran->out);
}

Result<std::string> git_line(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args) {
    TRY(auto out, git_idx(at, folder, args, std::nullopt));
    return std::string(utf8::trim(utf8::lossy(out)));
}

std::optional<std::string> toplevel(const hostfs::At& at, std::string_view folder) {
    if (folder.empty() || !at.here()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(fs::path(folder), ec)) return std::nullopt;
    auto top = git_line(at, folder, {"rev-parse", "--show-toplevel"});
    if (!top || top->empty()) return std::nullopt;
    return *top;
}

void keep_mtime(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::futimens(fd, times);
    ::close(fd);
}

std::vector<std::string> big_files(const hostfs::At& at, const fs::path& root, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    if (!at.here()) return out;
    for (const auto& p : paths) {
        struct stat st {};
        if (::lstat((root / p).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) > kBigFile)
            out.push_back(p);
    }
    return out;
}

Result<std::string> snapshot(const hostfs::At& at, const fs::path& root) {
    if (!at.here()) return fail(host_sentence(at));
    TRY(const std::string real_index,
        git_line(at, root, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
    TRY(const fs::path store, dir());
    const fs::path copy = store / ("idx-" + hooks::random_token());
    struct stat st {};
    if (::stat(real_index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::error_code ec;
        fs::copy_file(real_index, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(ec.message());
        keep_mtime(real_index, copy);
    }
    std::vector<std::string> untracked;
    if (auto listed = git_idx(at, root, {"ls-files", "-z", "--others", "--exclude-standard"}, std::nullopt)) {
        const std::string names = utf8::lossy(*listed);
        std::size_t pos = 0;
        while (pos < names.size()) {
            std::size_t nul = names.find('\0', pos);
            if (nul == std::string::npos) nul = names.size();
            if (nul > pos) untracked.push_back(names.substr(pos, nul - pos));
            pos = nul + 1;
        }
    }
    std::vector<std::string> add = {"add", "-A", "--", "."};
    for (const auto& big : big_files(at, root, untracked)) add.push_back(":(exclude,literal)" + big);
    auto added = git_idx(at, root, add, copy);
    Result<std::string> tree = added ? git_idx(at, root, {"write-tree"}, copy) : Result<std::string>(added);
    std::error_code ignored;
    fs::remove(copy, ignored);
    fs::remove(fs::path(copy.string() + ".lock"), ignored);
    if (!added) return std::unexpected(std::move(added).error());
    if (!tree) return std::unexpected(std::move(tree).error());
    const std::string id(utf8::trim(utf8::lossy(*tree)));
    if (!tree_id(id)) return fail("git write-tree gave no tree");
    if (auto table = recent_table().lock())
        (**table)[PlaceKey{at.alias(), root.string()}] = Recent{id, now_ms()};
    return id;
}

std::optional<Recent> recent(const std::optional<std::string>& host, const fs::path& root) {
    auto table = recent_table().lock();
    if (!table) return std::nullopt;
    auto it = (*table)->find(PlaceKey{host, root.string()});
    if (it == (*table)->end()) return std::nullopt;
    return it->second;
}

}  // namespace corvex::review
