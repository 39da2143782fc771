/*
 * Takes a file lock that marks the running instance and starts the program again on request.
 * `restart_app` does not start the program itself: it either leaves that to a watcher or sets
 * `g_restart`, then asks the host to exit. `restart_requested` reads that flag, and `restart_now`
 * replaces the process with a fresh run of the same program. Paths of app bundles are found by
 * climbing from the executable.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/update_guard.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "platform/platform.hpp"

namespace corvex::app {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_restart{false};

// "/opt/X.app/Contents/MacOS/x" gives "/opt/X.app"; a path that is too short, or whose climb ends
// at the root, gives none.
std::optional<fs::path> three_up(const fs::path& exe) {
    fs::path p = exe;
    for (int i = 0; i < 3; ++i) {
        if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
        p = p.parent_path();
    }
    if (p.filename().empty()) return std::nullopt;
    return p;
}

}  // namespace

Result<InstanceLock> take_instance_lock(const fs::path& path, LockAttempts attempts) {
    // The lock is tied to this descriptor, so the caller must keep the returned `InstanceLock`.
    // O_CLOEXEC closes it on the exec in `restart_now`, so the new run can take the lock afresh.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(Error::from_errno(errno, path.string()));
    for (int i = 0; i < attempts.tries; ++i) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return InstanceLock{LockState::Taken, std::move(fd)};
        std::this_thread::sleep_for(attempts.wait);
    }
    return InstanceLock{LockState::HeldElsewhere, UniqueFd()};
}

std::optional<fs::path> app_bundle(const fs::path& exe) {
    auto up = three_up(exe);
    if (!up || up->extension() != ".app") return std::nullopt;
    return up;
}

std::optional<fs::path> rename_legacy_bundle(const fs::path& exe) {
    auto bundle = three_up(exe);
    if (!bundle || bundle->filename() != "Corvane.app") return std::nullopt;
    auto plist = state_file::read_bytes(*bundle / "Contents" / "Info.plist");
    if (!plist || !*plist) return std::nullopt;
    const std::string& text = **plist;
    if (text.find("<string>Corvex</string>") == std::string::npos &&
        text.find("<string>Corvex Code</string>") == std::string::npos) {
        return std::nullopt;
    }
    fs::path renamed = bundle->parent_path() / "Corvex.app";
    // A bundle already at the new name is left alone.
    if (update_guard::exists(renamed)) return std::nullopt;
    if (::rename(bundle->c_str(), renamed.c_str()) != 0) return std::nullopt;
    return renamed;
}

bool restart_requested() { return g_restart.load(); }

void restart_app(command::Host& host, const fs::path& exe) {
    // Renaming comes first because `exe` still holds the old path: after a rename only the
    // returned path exists, and `app_bundle` would give one that is gone.
    std::optional<fs::path> bundle = rename_legacy_bundle(exe);
    if (!bundle) bundle = app_bundle(exe);
    if (auto data = host.data_dir(); data && !data->empty() && update_guard::spawn_watch(*data, bundle)) {
        // The watcher brings up the next version once this one is gone, so
        // this process must not start itself again as well.
        g_restart.store(false);
        host.request_exit(0);
        return;
    }
    // A bundle is only opened again by the desktop of the system that has
    // bundles; here the program itself is started again.
    g_restart.store(true);
    host.request_exit(0);
}

Status restart_now() {
    auto cmdline = state_file::read_bytes("/proc/self/cmdline");
    if (!cmdline || !*cmdline) return fail("The program's arguments could not be read, so it cannot restart.");
    std::vector<std::string> args;
    std::string current;
    for (char c : **cmdline) {
        // Each argument in this file ends with a NUL, so two NULs in a row give an empty argument,
        // which is kept.
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) args.push_back(std::move(current));
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change before execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only when execv fails, as a successful one does not return.
    return fail(Error::sys("Corvex could not start again.", errno, "execv /proc/self/exe"));
}

void register_instance_commands(command::Registry& registry) {
    registry.add("restart_app", [](command::Call& call) -> Result<Json> {
        if (command::Host* host = call.host()) {
            restart_app(*host, platform::running_executable().value_or(fs::path()));
        } else {
            std::fputs("[restart_app] no application to restart\n", stderr);
        }
        return Json(nullptr);
    });
}

}  // namespace corvex::app
