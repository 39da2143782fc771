#include "code/commands.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "code/quit.hpp"
#include "code/read.hpp"
#include "code/save.hpp"
#include "code/tree.hpp"
#include "command/args.hpp"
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
        TRY(auto a, command::args::CodeRead::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error([at, cwd = a.cwd, path = a.path, rev = a.rev]() -> Result<Json> {
            // The revision goes on as sent; blank means the working file.
            if (rev && !utf8::trim(*rev).empty()) return read_rev(at, cwd, *rev, path);
            return read(at, cwd, path);
        });
    });

    registry.add("code_write", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CodeWrite::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error(
            [at, cwd = a.cwd, path = a.path, text = std::move(a.text), base = a.base]() -> Result<Json> {
                return write(at, cwd, path, text, base);
            });
    });

    registry.add("code_stat", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CodeStat::read(call));
        TRY(auto at, command::frame::place(a.host));
        TRY(auto paths, stat_paths(std::move(a.paths)));
        return command::frame::value_or_error(
            [at, cwd = a.cwd, paths = std::move(paths)]() { return stat(at, cwd, paths); });
    });

    registry.add("code_tree", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CodeTree::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error([at, cwd = a.cwd]() { return tree(at, cwd); });
    });

    registry.add("code_dir", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CodeDir::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error([at, cwd = a.cwd, dir = a.dir]() { return dir_list(at, cwd, dir); });
    });

    registry.add("code_unsaved", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CodeUnsaved::read(call));
        UNSAVED.store(a.n, std::memory_order_relaxed);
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
