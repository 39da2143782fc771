#include "search/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "search/search.hpp"

namespace corvex::search {

void register_commands(command::Registry& registry) {
    registry.add("search_run", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto mode, call.arg<std::string>("mode"));
        TRY(auto query, call.arg<std::string>("query"));
        TRY(auto opts, call.opt_arg<Json>("opts"));
        TRY(auto seq, call.opt_arg<std::uint64_t>("seq"));
        const std::uint64_t number = seq.value_or(0);
        // Raised before queueing, so an older run sees it at its next check.
        if (number > 0) raise_latest(number);
        return command::frame::value_or_error(
            [cwd, mode, query, opts = opts.value_or(Json(nullptr)), number]() {
                return run(cwd, mode, query, opts, number);
            });
    });
}

}  // namespace corvex::search
