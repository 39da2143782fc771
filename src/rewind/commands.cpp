/*
 * Registers the front end's rewind commands and builds the hook that remembers a turn's tree. Each
 * handler reads its typed arguments first and returns on a failed read before other work. Preview,
 * restore and undo run inside with_op, which files a flag under the caller's op id, so a separate
 * rewind_cancel call can find and raise it. Points, fork and forget register no flag and cannot be
 * cancelled this way.
 */
#include "rewind/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "review/store.hpp"
#include "rewind/book.hpp"
#include "rewind/fork.hpp"
#include "rewind/op.hpp"
#include "rewind/preview.hpp"
#include "rewind/remember.hpp"
#include "rewind/restore.hpp"

namespace corvex::rewind {

// The recovery is handed over as a callback because remember runs it under the book lock, before
// it loads the book. Its result is dropped, so a failed recovery does not stop the new point.
review::StartHook turn_start_hook() {
    return [](const std::optional<std::string>& host, const std::string& id, const fs::path& root,
              const std::string& tree, std::uint64_t at_ms) {
        remember(host, id, root, tree, at_ms, [](const fs::path& at) { (void)recover_held(at); });
    };
}

void register_commands(command::Registry& registry) {
    registry.add("rewind_cancel", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RewindCancel::read(call));
        return Json(cancel(a.op));
    });

    registry.add("rewind_preview", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RewindPreview::read(call));
        if (call.host()) review::init(*call.host());
        // Refused here, before with_op, a call for another host registers no flag.
        TRY_VOID(local(a.host));
        return with_op(a.op, [&](const Flag& flag) { return preview(a.id, a.n, flag); });
    });

    registry.add("rewind_restore", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RewindRestore::read(call));
        if (call.host()) review::init(*call.host());
        TRY_VOID(local(a.host));
        return with_op(a.op, [&](const Flag& flag) { return go(a.id, false, a.n, flag); });
    });

    registry.add("rewind_undo", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RewindUndo::read(call));
        if (call.host()) review::init(*call.host());
        return with_op(a.op, [&](const Flag& flag) { return go(a.id, true, a.k, flag); });
    });

    registry.add("rewind_points", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RewindPoints::read(call));
        if (call.host()) review::init(*call.host());
        return command::frame::value_or_error([id = a.id]() -> Result<Json> {
            Book book;
            {
                // The lock is needed for the load alone: the book is then a private copy, so the
                // array is built without delaying other users of the books.
                std::lock_guard lock(book_lock());
                TRY(book, load(id));
            }
            Json out = Json::array();
            for (const auto& p : book.points) out.push_back(p.to_json());
            return out;
        });
    });

    registry.add("rewind_fork_claude", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RewindForkClaude::read(call));
        return command::frame::value_or_error(
            [cwd = a.cwd, sid = a.sid, ts = a.ts, new_sid = a.new_sid] { return fork_claude(cwd, sid, ts, new_sid); });
    });

    registry.add("rewind_forget", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RewindForget::read(call));
        if (call.host()) review::init(*call.host());
        return command::frame::value_or_error([id = a.id]() -> Result<Json> {
            TRY_VOID(forget(id));
            return Json(nullptr);
        });
    });
}

}  // namespace corvex::rewind
