// Terminals kept alive across a restart of the app, to be attached again.
//
// This build keeps no terminal beyond the app's life (the "keeper"
// sub-program ends at once here), so no session is ever kept and the kept
// folder is neither read nor created.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::term_reattach {

// The ids among `ids` that still have a kept terminal beneath `kept_folder`:
// always none in this build.
std::vector<std::string> running(const std::filesystem::path& kept_folder, const std::vector<std::string>& ids);

// `kept_sessions`.
void register_commands(command::Registry& registry);

}  // namespace corvex::term_reattach
