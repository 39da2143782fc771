#include "search/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "search/search.hpp"

namespace corvex::search {

void register_commands(command::Registry& registry) {
    registry.add("search_run", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SearchRun::read(call));
        const std::uint64_t number = a.seq.value_or(0);
        // Raised before queueing, so an older run sees it at its next check.
        if (number > 0) raise_latest(number);
        return command::frame::value_or_error([cwd = a.cwd, mode = a.mode, query = a.query,
                                               opts = a.opts.value_or(Json(nullptr)),
                                               number]() { return run(cwd, mode, query, opts, number); });
    });
}

}  // namespace corvex::search
