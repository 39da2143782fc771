/*
 * Supplies the hook routes' host token and builds the ping identifier, whose prefix tells a cloud
 * host from an ordinary instance.
 */
#include "hooks/hooks.hpp"

#include <mutex>

#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "remote/channel.hpp"

namespace corvex::hooks {


std::string remote_token() { return remote::remote_token(); }

bool host_mode() {
    auto value = platform::env_text("CORVEX_CLOUD_HOST");
    return value && utf8::trim(*value) == "1";
}

std::string ping_value(bool host, std::string_view token) {
    if (host) return "cloud-host:" + std::string(token);
    return std::string(token);
}

std::string ping_id() {
    // Host mode is read once here, so a later change of the variable leaves the identifier as it
    // is.
    static const std::string id = ping_value(host_mode(), random_token());
    return id;
}

}  // namespace corvex::hooks
