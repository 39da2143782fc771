#include "media/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/call.hpp"
#include "app/frame.hpp"
#include "app/registry.hpp"
#include "media/files.hpp"
#include "media/tokens.hpp"

namespace corvex::media {

void register_commands(app::Registry& registry) {
    registry.add("media_info", [](app::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto session, call.opt_arg<std::string>("session"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, app::frame::place(host));
        return app::frame::value_or_error([at, cwd, session = session.value_or(""), path]() -> Result<Json> {
            TRY(auto info, info_at(at, cwd, session, path));
            return to_json(info);
        });
    });

    registry.add("media_excerpt", [](app::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto session, call.opt_arg<std::string>("session"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, app::frame::place(host));
        return app::frame::value_or_error([at, cwd, session = session.value_or(""), path]() -> Result<Json> {
            TRY(auto excerpt, excerpt_at(at, cwd, session, path));
            return to_json(excerpt);
        });
    });

    registry.add("media_open", [](app::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto session, call.opt_arg<std::string>("session"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto reveal, call.arg<bool>("reveal"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, app::frame::place(host));
        return app::frame::value_or_error([at, cwd, session = session.value_or(""), path, reveal]() -> Result<Json> {
            TRY_VOID(open_at(at, cwd, session, path, reveal));
            return Json(nullptr);
        });
    });

    registry.add("media_cancel", [](app::Call& call) -> Result<Json> {
        TRY(auto token, call.arg<std::string>("token"));
        TRY(auto gen, call.arg<std::uint64_t>("gen"));
        cancel(token, gen);
        return Json(nullptr);
    });
}

}  // namespace corvex::media
