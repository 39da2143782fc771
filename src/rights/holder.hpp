// A worktree's holder file ("corvex-holder" in its git folder): the
// identity a session writes there, the holder as read back, the shell library
// every holder script carries (process start times, liveness, the lock
// folder beside the holder file), and the scripts that read, clear, release
// and close a hold, with the readers of their marker answers.
//
// The scripts take the worktree folder as a shell word `d` (the single-quoted
// folder on this computer, "$d0" on a host) and answer in marker lines
// ("@@holder", "@@cleared", "@@released", "@@kept", "@@removed", ...).
// Running them is `rights/script_run`'s business.
//
// The lock is the folder "corvex-holder.lock", made with mkdir, which other
// app copies, shells and hosts speak too. Its owner records its process id,
// start time and host name inside ("owner"), and removes that record before
// the rmdir; a waiter that finds the recorded owner gone on its own host takes
// the lock over at once (through the take folder) instead of waiting out the
// two minutes after which an unrecorded lock counts as stale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::rights {

// The identity a session writes into a holder file.
struct Holder {
    std::string session;
    std::string name;
    std::string app;                   // `app_instance()`
    std::optional<std::uint32_t> pid;  // sessions on this computer: the app's process
    std::optional<std::string> tmux;   // sessions on a host: socket ":" session

    bool operator==(const Holder&) const = default;
    static Holder here(std::string session, std::string name);
    static Holder on_host(std::string session, std::string name, std::string_view socket,
                          std::string_view tmux_session);
};

// The holder as the holder script reads it back; every field is text, empty
// when the file lacks it. JSON keys in this order.
struct HolderInfo {
    std::string session, name, app, pid, tmux, at;
    std::string state;  // "runs", "starting" or "stale"
    std::string lock;   // "none", "busy" or "stale"

    bool operator==(const HolderInfo&) const = default;
    Json to_json() const;
};

// This app's identity in holder files: the host text ("/etc/hostname"
// trimmed, else $HOSTNAME even when empty, else "mac"), ":" and this
// process's id.
std::string app_instance();
// The same from given parts, for tests.
std::string app_instance_from(const std::optional<std::string>& etc_hostname,
                              const std::optional<std::string>& hostname_var, std::uint32_t pid);

// The holder of a session about to take a worktree on this computer (host
// absent, empty or "local") or on a host. Without a name, the session's
// display name from the session-name map, else "another session".
Holder holder_for(const std::optional<std::string>& host, const std::string& session,
                  const std::optional<std::string>& name);

// Whether a process with that id runs on this computer (`procs::alive`).
bool pid_alive(std::uint32_t pid);

// `holder_value` single-quoted for a POSIX shell ("''" for none).
std::string holder_word(std::string_view value);
std::string holder_word(const std::optional<std::uint32_t>& number);

// The shell functions every locking or judging holder script carries:
// pstart, psecs, psame, palive, lkstale, lkdead, lkgone, lktake, lockon,
// lockoff, hlive, hread.
std::string_view holder_library();

// Reads the holder script's answer: none for "@@none", the record after
// "@@holder", or the error of "@@err" / "@@jail" / no marker.
[[nodiscard]] Result<std::optional<HolderInfo>> holder_answer(std::string_view answer);

// The script that reports a worktree's holder and the state of its lock.
std::string holder_script(std::string_view d);

// The refusal when this app (`app`, `here`: the holder's session runs in
// this app) must not clear `holder`; none when it may.
std::optional<std::string> may_clear(const HolderInfo& holder, std::string_view app, bool here);

// Removes the holder under the lock, only while it still names `session`
// written at `at` (ending its tmux session first).
std::string clear_script(std::string_view d, std::string_view session, std::string_view at);
[[nodiscard]] Status clear_answer(std::string_view answer);

// The form in which a holder file stores a session id: control characters
// (U+0000-U+001F, U+007F-U+009F) removed, cut to its first 120 characters.
// Ill-formed UTF-8 becomes U+FFFD first.
std::string holder_value(std::string_view session);

// Removes the session's own holder ("@@released"); with `drop`, also removes
// a worktree the session made that still stands on its made commit without
// changes, with its branch ("@@dropped" and the "@@build" section).
std::string release_script(std::string_view d, std::string_view session, bool drop);

// Ends the session's worktree: keeps it with a reason ("@@kept" and the
// reason on the next line) or removes it ("@@removed", the branch, optionally
// "@@branch-kept", and the "@@build" section). Without `keep_branch` the
// worktree goes only when its commits are in the base line.
std::string close_script_keep(std::string_view d, std::string_view session, bool keep_branch);
std::string close_script(std::string_view d, std::string_view session);

// The outcome of closing a worktree. JSON keys in this order.
struct Closed {
    bool removed = false;
    std::string branch;
    std::string kept;

    bool operator==(const Closed&) const = default;
    Json to_json() const;
};

// Reads the close script's answer: the first "@@kept" or "@@removed" line
// decides and takes the next line as its value (empty when none follows);
// without either, nothing was removed and both texts are empty.
Closed close_answer(std::string_view answer);

// Whether a release answer reports the worktree dropped ("@@dropped" anywhere).
bool release_dropped(std::string_view answer);

// Hands the answer of a script that removed a worktree to the removal of the
// worktree's shared build folder (`rights/prune`): a thread of its own
// removes it; the call returns at once.
void drop_build_later(const std::filesystem::path& data_dir, const std::optional<std::string>& host,
                      std::string_view answer);

}  // namespace corvex::rights
