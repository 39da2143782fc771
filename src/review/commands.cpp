/*
 * Connects the review functions to the names the front end calls, and holds the checks for opening
 * a worktree file in another program. A handler reads its typed arguments, resolves the host where
 * the arguments name one, calls the review function and turns the result into JSON; TRY ends it
 * early with the error. All handlers but review_open_external run commands_init before their work.
 * Commands without a host argument, such as review_file, work from a session id or an undo token.
 */
#include "review/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "review/file_view.hpp"
#include "review/reject.hpp"
#include "review/shell_hook.hpp"
#include "review/snapshot.hpp"
#include "review/turns.hpp"
#include "session_data/files.hpp"
#include "session_data/handover.hpp"

namespace corvex::review {
namespace {

// A call without a host skips the setup rather than failing.
void commands_init(const command::Call& call) {
    if (call.host()) init(*call.host());
}

}  // namespace

Status open_external(const hostfs::At& at, const std::string& cwd, const std::string& path,
                     platform::Desktop& desktop) {
    // Without a top folder, cwd itself serves as the root.
    const std::string root = toplevel(at, cwd).value_or(cwd);
    std::string rel = path;
    // The "/" keeps a sibling from matching: with root /w/app, /w/app/src/a.c becomes src/a.c,
    // while /w/app2/a.c is left whole for `inside` to judge.
    if (rel.starts_with(root + "/")) rel = rel.substr(root.size() + 1);
    TRY(const fs::path abs, inside(root, rel));
    if (!at.stat(abs).exists) return fail("The file is not in the worktree.");
    if (!at.here()) {
        // Only a local copy of a host file is opened, and only when its first
        // bytes show an image or a PDF.
        TRY(const fs::path copy, at.local_copy(abs, hostfs::kOpenCopyMax));
        return session_data::open_host_copy(copy, false, desktop);
    }
    // A link inside the worktree may lead anywhere: only what really lies
    // under the worktree is opened.
    const auto real = real_path(at, abs);
    // The root is resolved too, since it may itself be reached through a link; a file in it would
    // then not appear to lie below it.
    const auto real_root = real_path(at, root);
    if (!real || !real_root) return fail("The file is not in the worktree.");
    // With root /w/app, /w/app/src/a.c gives src/a.c and passes; /etc/hosts gives ../../etc/hosts
    // and is refused, as is the root itself, which gives ".".
    const auto below = real->lexically_relative(*real_root);
    if (below.empty() || below == "." || below.begin()->string() == "..")
        return fail("The file is not in the worktree.");
    return session_data::open_path(*real, 0, desktop);
}

handover::Snapshots handover_reads() {
    return {
        .init = [](const command::Host& app) { init(app); },
        .toplevel = [](const hostfs::At& at, std::string_view folder) { return toplevel(at, folder); },
        .snapshot = [](const hostfs::At& at, const fs::path& root) { return snapshot(at, root); },
    };
}

void register_commands(command::Registry& registry, StartHook on_start) {
    registry.add("review_mark", [on_start = std::move(on_start)](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewMark::read(call));
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(a.host));
        // Comes after At::of, so a host that cannot be resolved is not noted for the session.
        note_host(a.id, at.alias());
        TRY(auto turn, mark(at, a.id, a.cwd, a.phase, on_start));
        // mark can succeed without yielding a turn; the front end then gets null.
        return turn ? turn->to_json() : Json(nullptr);
    });

    registry.add("review_touch", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewTouch::read(call));
        // A turn keeps at most this many paths; a longer list is refused whole
        // rather than searched path by path.
        if (a.paths.size() > kMaxTouched) return fail("Too many paths at once (at most 2,000).");
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(a.host));
        note_host(a.id, at.alias());
        TRY_VOID(touch(at, a.id, a.cwd, a.paths));
        return Json(nullptr);
    });

    registry.add("review_tool", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewTool::read(call));
        commands_init(call);
        // The id is checked before note_host and shell_tool receive it, so a bad one ends the call
        // with nothing noted.
        TRY_VOID(safe_id(a.id));
        TRY(const hostfs::At at, hostfs::At::of(a.host));
        note_host(a.id, at.alias());
        TRY_VOID(shell_tool(at, a.id, a.cwd, a.phase, a.tool_id));
        return Json(nullptr);
    });

    registry.add("review_turns", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewTurns::read(call));
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(a.host));
        return turns_json(a.id, a.cwd, at);
    });

    registry.add("review_files", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewFiles::read(call));
        commands_init(call);
        return files_json(a.id, a.turn);
    });

    registry.add("review_file", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewFile::read(call));
        commands_init(call);
        // No host is passed; file_view takes it from the session's loaded index.
        return file_view(a.id, a.turn, a.path);
    });

    registry.add("review_project", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewProject::read(call));
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(a.host));
        TRY(auto records, project(at, a.cwd));
        // Made an array at once so that a project without records gives [] and not null.
        Json out = Json::array();
        for (const auto& r : records) out.push_back(r.to_json());
        return out;
    });

    registry.add("review_open_external", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewOpenExternal::read(call));
        TRY(const hostfs::At at, hostfs::At::of(a.host));
        TRY_VOID(open_external(at, a.cwd, a.path));
        return Json(nullptr);
    });

    registry.add("review_reject_file", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewRejectFile::read(call));
        commands_init(call);
        TRY(auto token, reject_file(a.id, a.turn, a.path, a.force));
        // The token is all that review_undo takes later; session, turn and path are not passed
        // again.
        return Json(token);
    });

    registry.add("review_undo", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReviewUndo::read(call));
        commands_init(call);
        TRY(auto abs, undo(a.token));
        return Json(abs);
    });
}

}  // namespace corvex::review
