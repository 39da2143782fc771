// The turn review's front-end commands: marking turns, touched files and
// agents' shell commands; the turns, files and file view of a session; the
// records of a project; opening a worktree file; reject and undo.
#pragma once

#include <string>

#include "base/error.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/desktop.hpp"
#include "review/turns.hpp"
#include "session_data/handover.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::review {

// `on_start`: what each turn's start mark hands on (the checkpoints').
void register_commands(command::Registry& registry, StartHook on_start = {});

// This review's store, top folder and snapshot, as session_data/'s hand-over
// reads them (handed to its commands where they are registered), so that its tree of the
// uncommitted work is the review's snapshot.
handover::Snapshots handover_reads();

// Opens a file of the worktree of `cwd` with its default program: `path` is
// relative to the worktree's top folder, or that folder, "/" and the
// relative path. Only a file whose real path lies under the worktree's real
// top folder is opened (a link leading out is "The file is not in the
// worktree."); a host's file opens only when it is an image or a PDF.
[[nodiscard]] Status open_external(const hostfs::At& at, const std::string& cwd, const std::string& path,
                                   platform::Desktop& desktop = platform::system_desktop());

}  // namespace corvex::review
