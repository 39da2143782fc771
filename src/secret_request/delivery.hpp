// One-read delivery: an allowed value reaches the session as a named pipe in
// a private folder, fed once by a detached writer and removed by an expiry.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "secret_request/audit.hpp"
#include "secret_request/values.hpp"

namespace corvex::secret_request {

enum class Scope { Once, Session, Project };
std::string_view wire_word(Scope scope);
std::string_view card_text(Scope scope);
std::optional<Scope> scope_of(std::string_view word);

struct Need {
    std::string name;
    std::string purpose;
    Scope scope = Scope::Once;
};

// The delivery script for a value, its name and a time to live.
std::string delivery_script(const std::string& name, const Secret& value, std::chrono::seconds ttl);
// The answer for the agent once the file is at `path`.
std::string answer_text(const std::string& name, const std::string& path, Scope scope, std::chrono::seconds ttl);

// Reads the value, makes the one-read file on the host (this computer when
// `host` is empty), answers the agent and records the delivery.
[[nodiscard]] Result<std::string> serve(const Env& env, const Who& who, const std::string& host, const Need& need,
                                        const Source& source, Scope scope, const std::string& how);

}  // namespace corvex::secret_request
