#include "term_reattach.hpp"

#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "lib/registry.hpp"

namespace corvex::term_reattach {

std::vector<std::string> running(const std::filesystem::path& kept_folder, const std::vector<std::string>& ids) {
    (void)kept_folder;
    (void)ids;
    return {};
}

void register_commands(lib::Registry& registry) {
    registry.add("kept_sessions", [](lib::Call& call) -> Result<Json> {
        TRY(auto ids, call.arg<std::vector<std::string>>("ids"));
        TRY(auto state, call.state());
        return Json(running(state->data_dir / "kept", ids));
    });
}

}  // namespace corvex::term_reattach
