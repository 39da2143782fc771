/*
 * Answers `kept_sessions` with the ids `running` returns, which is the empty list whatever it is
 * asked.
 */
#include "terminals/term_reattach.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"

namespace corvex::term_reattach {

std::vector<std::string> running(const std::filesystem::path& kept_folder, const std::vector<std::string>& ids) {
    (void)kept_folder;
    (void)ids;
    return {};
}

void register_commands(command::Registry& registry) {
    registry.add("kept_sessions", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::KeptSessions::read(call));
        // The answer is an empty array, not null; the folder is only named here, not opened.
        return Json(running(state->data_dir / "kept", a.ids));
    });
}

}  // namespace corvex::term_reattach
