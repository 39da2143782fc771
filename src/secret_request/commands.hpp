// The secret commands of the front end.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::secret_request {

// Registers secret_sources, secret_forget, secret_session_ended and
// secret_answer.
void register_commands(app::Registry& registry);

}  // namespace corvex::secret_request
