/*
 * Binds the media commands to the functions that do the work. The three file commands parse their
 * arguments and find the host's place first, so a bad call fails before work is handed to
 * `value_or_error`. The closures given to it hold copies of their strings, because they can
 * outlive the call.
 */
#include "media/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "media/files.hpp"
#include "media/tokens.hpp"

namespace corvex::media {

void register_commands(command::Registry& registry) {
    // media_info and media_excerpt take the same arguments and differ only
    // in what they read.
    auto file_read = [&registry](const char* name, auto args_of, auto read) {
        registry.add(name, [args_of, read](command::Call& call) -> Result<Json> {
            TRY(auto a, args_of(call));
            TRY(auto at, command::frame::place(a.host));
            // A call without a session passes "", for which noted() answers false, so such a file
            // must pass one of the folder rules.
            return command::frame::value_or_error(
                [read, at, cwd = a.cwd, session = a.session.value_or(""), path = a.path]() -> Result<Json> {
                    TRY(auto got, read(at, cwd, session, path));
                    return to_json(got);
                });
        });
    };
    file_read("media_info", &command::args::MediaInfo::read, [](const auto&... a) { return info_at(a...); });
    file_read("media_excerpt", &command::args::MediaExcerpt::read, [](const auto&... a) { return excerpt_at(a...); });

    registry.add("media_open", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::MediaOpen::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error(
            [at, cwd = a.cwd, session = a.session.value_or(""), path = a.path, reveal = a.reveal]() -> Result<Json> {
                TRY_VOID(open_at(at, cwd, session, path, reveal));
                return Json(nullptr);
            });
    });

    // Runs at once in the handler, so a cancel does not queue behind the reads it is meant to
    // drop.
    registry.add("media_cancel", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::MediaCancel::read(call));
        cancel(a.token, a.gen);
        return Json(nullptr);
    });
}

}  // namespace corvex::media
