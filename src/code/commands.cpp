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

// The paths `code_stat` answers for: the first `kStatMax`, each no longer
// than a path can be, so a call with megabytes of paths echoes no more than
// about 800 KB of them and keeps none of the rest.
Result<std::vector<std::string>> stat_paths(std::vector<std::string> paths) {
    if (paths.size() > kStatMax) {
        paths.resize(kStatMax);
        paths.shrink_to_fit();
    }
    for (const auto& path : paths) {
        if (path.size() > kStatPathMost)
            return fail(fmt::format("invalid args `paths` for command `code_stat`: a path of {} bytes is longer than "
                                    "any path can be ({} bytes)",
                                    path.size(), kStatPathMost));
    }
    return paths;
}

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
        TRY(auto given, call.arg<std::vector<std::string>>("paths"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        TRY(auto paths, stat_paths(std::move(given)));
        return command::frame::value_or_error([at, cwd, paths = std::move(paths)]() { return stat(at, cwd, paths); });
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
