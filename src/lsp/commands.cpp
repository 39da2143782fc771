/*
 * Turns six front-end command names into calls on the language-server layer. Each handler first
 * reads its arguments and resolves the optional `host`; a failure in either leaves through TRY
 * before work is queued. The rest goes into a closure that owns copies of what it needs, since it
 * runs on the task pool and cannot lean on the handler's locals. Commands with nothing to report
 * answer null.
 */
#include "lsp/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "lsp/lookup.hpp"
#include "lsp/registry.hpp"
#include "lsp/sync.hpp"

namespace corvex::lsp {

namespace {

// Bridges the lookups' plain string errors to the command layer's Result, moving the value or the
// message out.
Result<Json> as_result(std::expected<Json, std::string> r) {
    if (!r) return fail(std::move(r).error());
    return std::move(*r);
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("lsp_open", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LspOpen::read(call));
        TRY(auto at, command::frame::place(a.host));
        // Built here because it needs `call`, which the closure does not capture; the closure
        // carries the finished sink instead.
        Sink sink = app_sink(call.host());
        return command::frame::value_or_error([at, cwd = a.cwd, path = a.path, text = std::move(a.text),
                                               sink]() -> Result<Json> { return open(at, cwd, path, text, sink); });
    });

    registry.add("lsp_change", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LspChange::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error(
            [at, cwd = a.cwd, path = a.path, text = std::move(a.text)]() -> Result<Json> {
                change(at, cwd, path, text);
                return Json(nullptr);
            });
    });

    registry.add("lsp_close", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LspClose::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error([at, cwd = a.cwd, path = a.path]() -> Result<Json> {
            close(at, cwd, path);
            return Json(nullptr);
        });
    });

    // Hover and go-to-definition ask about one position of one file.
    auto at_position = [&registry](const char* name, auto read, auto lookup) {
        // `registry` is borrowed just while register_commands runs, but the stored handler
        // outlives it and so copies `read` and `lookup`.
        registry.add(name, [read, lookup](command::Call& call) -> Result<Json> {
            TRY(auto a, read(call));
            TRY(auto at, command::frame::place(a.host));
            return command::frame::value_or_error([lookup, at, a]() -> Result<Json> {
                return as_result(lookup(at, a.cwd, a.path, a.line, a.character));
            });
        });
    };
    at_position("lsp_hover", &command::args::LspHover::read, [](const auto&... a) { return hover(a...); });
    at_position("lsp_definition", &command::args::LspDefinition::read,
                [](const auto&... a) { return definition(a...); });

    registry.add("lsp_stop", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::LspStop::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error([at, cwd = a.cwd]() -> Result<Json> {
            stop(at, cwd);
            return Json(nullptr);
        });
    });
}

}  // namespace corvex::lsp
