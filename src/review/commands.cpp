#include "review/commands.hpp"

#include <nlohmann/json.hpp>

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

void commands_init(const command::Call& call) {
    if (call.host()) init(*call.host());
}

}  // namespace

Status open_external(const hostfs::At& at, const std::string& cwd, const std::string& path,
                     platform::Desktop& desktop) {
    const std::string root = toplevel(at, cwd).value_or(cwd);
    std::string rel = path;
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
    const auto real_root = real_path(at, root);
    if (!real || !real_root) return fail("The file is not in the worktree.");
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

void register_commands(command::Registry& registry) {
    registry.add("review_mark", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto phase, call.arg<std::string>("phase"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(host));
        note_host(id, at.alias());
        TRY(auto turn, mark(at, id, cwd, phase));
        return turn ? turn->to_json() : Json(nullptr);
    });

    registry.add("review_touch", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto paths, call.arg<std::vector<std::string>>("paths"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        // A turn keeps at most this many paths; a longer list is refused whole
        // rather than searched path by path.
        if (paths.size() > kMaxTouched) return fail("Too many paths at once (at most 2,000).");
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(host));
        note_host(id, at.alias());
        TRY_VOID(touch(at, id, cwd, paths));
        return Json(nullptr);
    });

    registry.add("review_tool", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto phase, call.arg<std::string>("phase"));
        TRY(auto tool_id, call.arg<std::string>("toolId"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        commands_init(call);
        TRY_VOID(safe_id(id));
        TRY(const hostfs::At at, hostfs::At::of(host));
        note_host(id, at.alias());
        TRY_VOID(shell_tool(at, id, cwd, phase, tool_id));
        return Json(nullptr);
    });

    registry.add("review_turns", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto cwd, call.opt_arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(host));
        return turns_json(id, cwd, at);
    });

    registry.add("review_files", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto turn, call.arg<std::uint32_t>("turn"));
        commands_init(call);
        return files_json(id, turn);
    });

    registry.add("review_file", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto turn, call.arg<std::uint32_t>("turn"));
        TRY(auto path, call.arg<std::string>("path"));
        commands_init(call);
        return file_view(id, turn, path);
    });

    registry.add("review_project", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        commands_init(call);
        TRY(const hostfs::At at, hostfs::At::of(host));
        TRY(auto records, project(at, cwd));
        Json out = Json::array();
        for (const auto& r : records) out.push_back(r.to_json());
        return out;
    });

    registry.add("review_open_external", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(const hostfs::At at, hostfs::At::of(host));
        TRY_VOID(open_external(at, cwd, path));
        return Json(nullptr);
    });

    registry.add("review_reject_file", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto turn, call.arg<std::uint32_t>("turn"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto force, call.arg<bool>("force"));
        commands_init(call);
        TRY(auto token, reject_file(id, turn, path, force));
        return Json(token);
    });

    registry.add("review_undo", [](command::Call& call) -> Result<Json> {
        TRY(auto token, call.arg<std::string>("token"));
        commands_init(call);
        TRY(auto abs, undo(token));
        return Json(abs);
    });
}

}  // namespace corvex::review
