// The secret commands of the front end.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::secret_request {

// Registers secret_sources, secret_forget, secret_session_ended and
// secret_answer.
void register_commands(command::Registry& registry);

}  // namespace corvex::secret_request
