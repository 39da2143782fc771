#include "secret_request/commands.hpp"

#include <nlohmann/json.hpp>

#include "access/vault.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "companion/acp.hpp"
#include "platform/platform.hpp"
#include "secret_request/grants.hpp"
#include "secret_request/records.hpp"
#include "secret_request/request.hpp"

namespace corvex::secret_request {

void register_commands(command::Registry& registry) {
    registry.add("secret_sources", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SecretSources::read(call));
        return sources(platform::app_data_dir(), std::string(utf8::trim(a.project)), a.name,
                       acp::which("op").has_value(), access::keychain()->available());
    });
    registry.add("secret_forget", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SecretForget::read(call));
        if (!valid_name(a.name)) return fail("Not a secret name.");
        TRY_VOID(forget_project_grant(platform::app_data_dir(), std::string(utf8::trim(a.project)), a.name));
        return Json(nullptr);
    });
    registry.add("secret_session_ended", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SecretSessionEnded::read(call));
        forget_session(a.session);
        return Json(nullptr);
    });
    registry.add("secret_answer", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SecretAnswer::read(call));
        auto answer = Answer::read(a.answer);
        if (!answer) return fail("invalid args `answer` for command `secret_answer`: " + answer.error().message);
        TRY_VOID(give_answer(a.id, std::move(*answer)));
        return Json(nullptr);
    });
}

}  // namespace corvex::secret_request
