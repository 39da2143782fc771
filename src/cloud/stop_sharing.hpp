// Stopping the sharing of a project folder with the person's team: one post
// of kind "cloud.unlink" to the companion's service (with the app key, as a
// person's act) and the companion's answer turned into a small document for
// the front end. There is no command-line fallback: a companion whose service
// does not offer the kind answers "not_offered", and nothing here writes a
// file or clears a cache.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::stop_sharing {

// Whether the folder may be sent: 1 to 4096 bytes, absolute, and no control
// character (U+0000-U+001F, U+007F-U+009F).
bool valid_root(std::string_view cwd);

// The unlink of `cwd`; every outcome is a document whose first member is
// `ok`. Where the request may have reached the companion without a readable
// answer, `unknown` is true: the unlink may or may not have happened.
Json stop(const std::string& cwd);

// Registers `cloud_unlink`.
void register_commands(command::Registry& registry);

}  // namespace corvex::stop_sharing
