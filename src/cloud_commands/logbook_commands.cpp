/*
 * Puts two logbook reads on the command registry. Each handler takes the app state first, derives
 * the folder and inputs from it and the arguments, and passes them by value into the closure, so
 * the read does not touch the state. A failed read comes back as an error, not as a document.
 */
#include "cloud_commands/logbook_commands.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "logbook/logbook.hpp"
#include "logbook/query.hpp"

namespace corvex::cloud_commands {

void register_logbook_commands(command::Registry& registry) {
    registry.add("logbook_query", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        logbook::Filter filter;
        TRY(auto a, command::args::LogbookQuery::read(call));
        // The arguments are emptied into the filter here and not read again; absent values are
        // passed on for the query to deal with.
        filter.since = std::move(a.since);
        filter.until = std::move(a.until);
        filter.project = std::move(a.project);
        filter.session = std::move(a.session);
        filter.query = std::move(a.query);
        filter.limit = std::move(a.limit);
        filter.kind = std::move(a.kind);
        filter.conv = std::move(a.conv);
        filter.not_conv = std::move(a.not_conv);
        const auto folder = logbook::logbook_dir(state->workspace_file);
        return command::frame::value_or_error([folder, filter]() -> Result<Json> { return logbook::query(folder, filter); });
    });

    registry.add("logbook_memory", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::LogbookMemory::read(call));
        // A native path is raw bytes that need not be UTF-8; this gives valid text.
        const std::string folder = utf8::lossy(state->queen_dir.native());
        return command::frame::value_or_error(
            [folder, force = a.force.value_or(false)]() -> Result<Json> { return logbook::memory(folder, force); });
    });
}

}  // namespace corvex::cloud_commands
