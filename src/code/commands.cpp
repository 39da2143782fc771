#include "code/commands.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "code/quit.hpp"
#include "code/read.hpp"
#include "code/save.hpp"
#include "code/tree.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"

namespace corvex::code {

namespace {

// The most bytes a path may have on Linux (PATH_MAX).
constexpr std::size_t kStatPathMost = 4096;

// The paths `code_stat` answers for: the first `kStatMax`, each no longer than
// a path can be. Only those are copied and echoed, so a call with megabytes
// of paths holds and answers no more than about 800 KB of them; the rest are
// only checked to be texts.
struct StatPaths {
    std::vector<std::string> paths;

    static std::expected<StatPaths, std::string> from_json(const Json& v) {
        if (!v.is_array())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a sequence", command::describe_json_value(v)));
        StatPaths out;
        for (const Json& item : v) {
            if (!item.is_string())
                return std::unexpected(
                    fmt::format("invalid type: {}, expected a string", command::describe_json_value(item)));
            const auto& path = item.get_ref<const std::string&>();
            if (out.paths.size() == kStatMax) continue;
            if (path.size() > kStatPathMost)
                return std::unexpected(fmt::format("a path of {} bytes is longer than any path can be ({} bytes)",
                                                   path.size(), kStatPathMost));
            out.paths.push_back(path);
        }
        return out;
    }
};

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("code_read", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto rev, call.opt_arg<std::string>("rev"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd, path, rev]() -> Result<Json> {
            // The revision goes on as sent; blank means the working file.
            if (rev && !utf8::trim(*rev).empty()) return read_rev(at, cwd, *rev, path);
            return read(at, cwd, path);
        });
    });

    registry.add("code_write", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto text, call.arg<std::string>("text"));
        TRY(auto base, call.arg<std::string>("base"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd, path, text = std::move(text), base]() -> Result<Json> {
            return write(at, cwd, path, text, base);
        });
    });

    registry.add("code_stat", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto paths, call.arg<StatPaths>("paths"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error(
            [at, cwd, paths = std::move(paths.paths)]() { return stat(at, cwd, paths); });
    });

    registry.add("code_tree", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd]() { return tree(at, cwd); });
    });

    registry.add("code_dir", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto dir, call.arg<std::string>("dir"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd, dir]() { return dir_list(at, cwd, dir); });
    });

    registry.add("code_unsaved", [](command::Call& call) -> Result<Json> {
        TRY(auto n, call.arg<std::uint32_t>("n"));
        UNSAVED.store(n, std::memory_order_relaxed);
        return Json(nullptr);
    });

    // Quitting from the editor's own dialog: the unsaved files were dealt with
    // there, so the exit must not be held again.
    registry.add("code_quit", [](command::Call& call) -> Result<Json> {
        UNSAVED.store(0, std::memory_order_relaxed);
        if (command::Host* host = call.host()) {
            host->request_exit(0);
        } else {
            std::fputs("[code_quit] no application to end\n", stderr);
        }
        return Json(nullptr);
    });
}

}  // namespace corvex::code
