#include "lsp/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "lsp/lookup.hpp"
#include "lsp/registry.hpp"
#include "lsp/sync.hpp"

namespace corvex::lsp {

namespace {

Result<Json> as_result(std::expected<Json, std::string> r) {
    if (!r) return fail(std::move(r).error());
    return std::move(*r);
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("lsp_open", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto text, call.arg<std::string>("text"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        Sink sink = app_sink(call.host());
        return command::frame::value_or_error([at, cwd, path, text = std::move(text), sink]() -> Result<Json> {
            return open(at, cwd, path, text, sink);
        });
    });

    registry.add("lsp_change", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto text, call.arg<std::string>("text"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd, path, text = std::move(text)]() -> Result<Json> {
            change(at, cwd, path, text);
            return Json(nullptr);
        });
    });

    registry.add("lsp_close", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd, path]() -> Result<Json> {
            close(at, cwd, path);
            return Json(nullptr);
        });
    });

    // Hover and go-to-definition ask about one position of one file.
    auto at_position = [&registry](const char* name, auto lookup) {
        registry.add(name, [lookup](command::Call& call) -> Result<Json> {
            TRY(auto cwd, call.arg<std::string>("cwd"));
            TRY(auto path, call.arg<std::string>("path"));
            TRY(auto line, call.arg<std::uint32_t>("line"));
            TRY(auto character, call.arg<std::uint32_t>("character"));
            TRY(auto host, call.opt_arg<std::string>("host"));
            TRY(auto at, command::frame::place(host));
            return command::frame::value_or_error([lookup, at, cwd, path, line, character]() -> Result<Json> {
                return as_result(lookup(at, cwd, path, line, character));
            });
        });
    };
    at_position("lsp_hover", [](const auto&... a) { return hover(a...); });
    at_position("lsp_definition", [](const auto&... a) { return definition(a...); });

    registry.add("lsp_stop", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, command::frame::place(host));
        return command::frame::value_or_error([at, cwd]() -> Result<Json> {
            stop(at, cwd);
            return Json(nullptr);
        });
    });
}

}  // namespace corvex::lsp
