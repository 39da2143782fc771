/*
 * Gives the other services one set of file and git calls that work the same for this computer and
 * for a host. Most functions ask `at.here()` first: a host request goes to the place object, and a
 * local one runs on the system directly. Both branches end in the same result types, so callers
 * need not know which ran. Nothing is kept between calls.
 */
#include "session_data/place.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "session_data/file_io.hpp"

namespace corvex::session_data::place {

// A non-zero exit still returns a `GitRun`; callers must look at `code` before they trust `out`.
Result<GitRun> git(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args,
                   const GitOptions& options) {
    if (!at.here()) {
        // The host service runs git with its own fixed settings (no fsmonitor,
        // no external diff or filters) and takes no "-c" of ours.
        TRY(auto ran, at.git(folder, args));
        return GitRun{std::move(ran.out), std::move(ran.err), ran.code};
    }
    process::Command command = git_env::command({}, {.no_optional_locks = true,
                                                     .literal_pathspecs = options.literal_paths,
                                                     .no_color = true,
                                                     .own_repository = true,
                                                     .own_index = true});
    // Git accepts "-c" settings only ahead of the subcommand, and the subcommand is the first
    // entry of `args`, so this loop has to come first.
    for (const auto& c : options.config) {
        command.arg("-c");
        command.arg(c);
    }
    for (const auto& a : args) command.arg(a);
    command.cwd = folder;
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    command.die_with_parent = true;
    auto ran = off_main::output_within(std::move(command), kGitLimit, {.out_limit = kGitOutputMax});
    if (!ran) return fail("git: " + ran.error().message, ran.error().detail);
    // Output over the limit is an error, so a caller cannot mistake a shortened listing or diff
    // for a complete one.
    if (ran->out_too_large) return fail("git printed more than the app reads.");
    return GitRun{std::move(ran->out), text::trimmed_ascii(ran->err), ran->status.code};
}

// Every local failure, a denied folder as much as a missing file, gives the default `Meta` with
// `exists` false.
Meta stat(const hostfs::At& at, const fs::path& path) {
    if (!at.here()) {
        const hostfs::Meta m = at.stat(path);
        return Meta{m.exists, m.dir, m.size, m.mtime_ms};
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // The modification time is cut down to whole milliseconds, so two writes within one
    // millisecond can look alike here.
    return Meta{true, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                static_cast<std::uint64_t>(nanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) / 1'000'000)};
}

Result<std::string> read_all(const hostfs::At& at, const fs::path& path, std::uint64_t limit) {
    if (!at.here()) return at.read_all(path, limit);
    TRY(auto bytes, read_limited(path, limit));
    // The local reader reports an absent file as an empty optional, not as an error; it is turned
    // into a sentence here.
    if (!bytes) return fail(fmt::format("{} does not exist.", path.string()));
    return std::move(*bytes);
}

// Names come in the order the folder yields them, unsorted, and include folders and hidden
// entries.
Result<std::vector<std::string>> list(const hostfs::At& at, const fs::path& folder) {
    if (!at.here()) {
        TRY(auto entries, at.list(folder));
        std::vector<std::string> names;
        names.reserve(entries.size());
        for (auto& e : entries) names.push_back(std::move(e.name));
        return names;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(fmt::format("{} could not be listed ({}).", folder.string(), ec.message()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error after the listing has begun ends it, and the names gathered so far are
        // returned.
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

// For a local path only the size is tested. A missing file passes through unchanged, so the caller
// learns of it when opening the path.
Result<fs::path> local_copy(const hostfs::At& at, const fs::path& path, std::uint64_t limit) {
    if (!at.here()) return at.local_copy(path, limit);
    auto meta = stat(at, path);
    if (meta.exists && meta.size > limit) return fail("too large");
    return path;
}

Result<fs::path> local_tail(const hostfs::At& at, const fs::path& path) { return at.local_tail(path); }

}  // namespace corvex::session_data::place
