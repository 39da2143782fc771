#include "rewind/commands.hpp"

#include <nlohmann/json.hpp>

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

review::StartHook turn_start_hook() {
    return [](const std::optional<std::string>& host, const std::string& id, const fs::path& root,
              const std::string& tree, std::uint64_t at_ms) {
        remember(host, id, root, tree, at_ms, [](const fs::path& at) { (void)recover_held(at); });
    };
}

void register_commands(command::Registry& registry) {
    registry.add("rewind_cancel", [](command::Call& call) -> Result<Json> {
        TRY(auto op, call.arg<std::string>("op"));
        return Json(cancel(op));
    });

    registry.add("rewind_preview", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto n, call.arg<std::uint32_t>("n"));
        TRY(auto op, call.arg<std::string>("op"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        if (call.host()) review::init(*call.host());
        TRY_VOID(local(host));
        return with_op(op, [&](const Flag& flag) { return preview(id, n, flag); });
    });

    registry.add("rewind_restore", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto n, call.arg<std::uint32_t>("n"));
        TRY(auto op, call.arg<std::string>("op"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        if (call.host()) review::init(*call.host());
        TRY_VOID(local(host));
        return with_op(op, [&](const Flag& flag) { return go(id, false, n, flag); });
    });

    registry.add("rewind_undo", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto k, call.arg<std::uint32_t>("k"));
        TRY(auto op, call.arg<std::string>("op"));
        if (call.host()) review::init(*call.host());
        return with_op(op, [&](const Flag& flag) { return go(id, true, k, flag); });
    });

    registry.add("rewind_points", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        if (call.host()) review::init(*call.host());
        return command::frame::value_or_error([id]() -> Result<Json> {
            Book book;
            {
                std::lock_guard lock(book_lock());
                TRY(book, load(id));
            }
            Json out = Json::array();
            for (const auto& p : book.points) out.push_back(p.to_json());
            return out;
        });
    });

    registry.add("rewind_fork_claude", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto sid, call.arg<std::string>("sid"));
        TRY(auto ts, call.arg<std::string>("ts"));
        TRY(auto new_sid, call.arg<std::string>("newSid"));
        return command::frame::value_or_error([cwd, sid, ts, new_sid] { return fork_claude(cwd, sid, ts, new_sid); });
    });

    registry.add("rewind_forget", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        if (call.host()) review::init(*call.host());
        return command::frame::value_or_error([id]() -> Result<Json> {
            TRY_VOID(forget(id));
            return Json(nullptr);
        });
    });
}

}  // namespace corvex::rewind
