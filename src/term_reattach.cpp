#include "term_reattach.hpp"

#include <nlohmann/json.hpp>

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
        // Nothing is kept in this build, so the data folder's "kept" is
        // neither looked up nor created; only the relative name is passed.
        return Json(running("kept", ids));
    });
}

}  // namespace corvex::term_reattach
