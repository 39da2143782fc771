#include "media/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "media/files.hpp"
#include "media/tokens.hpp"

namespace corvex::media {

void register_commands(command::Registry& registry) {
    // media_info and media_excerpt take the same arguments and differ only
    // in what they read.
    auto file_read = [&registry](const char* name, auto read) {
        registry.add(name, [read](command::Call& call) -> Result<Json> {
            TRY(auto cwd, call.arg<std::string>("cwd"));
            TRY(auto session, call.opt_arg<std::string>("session"));
            TRY(auto path, call.arg<std::string>("path"));
            TRY(auto host, call.opt_arg<std::string>("host"));
            TRY(auto at, command::frame::place(host));
            return command::frame::value_or_error([read, at, cwd, session = session.value_or(""), path]() -> Result<Json> {
                TRY(auto got, read(at, cwd, session, path));
                return to_json(got);
            });
        });
    };
    file_read("media_info", [](const auto&... a) { return info_at(a...); });
    file_read("media_excerpt", [](const auto&... a) { return excerpt_at(a...); });

    registry.add("media_open", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto session, call.opt_arg<std::string>("session"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto reveal, call.arg<bool>("reveal"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd, session = session.value_or(""), path, reveal]() -> Result<Json> {
            TRY_VOID(open_at(at, cwd, session, path, reveal));
            return Json(nullptr);
        });
    });

    registry.add("media_cancel", [](command::Call& call) -> Result<Json> {
        TRY(auto token, call.arg<std::string>("token"));
        TRY(auto gen, call.arg<std::uint64_t>("gen"));
        cancel(token, gen);
        return Json(nullptr);
    });
}

}  // namespace corvex::media
