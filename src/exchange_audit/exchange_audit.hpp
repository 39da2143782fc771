// The audit of the cloud exchange: the companion's audit entries and their
// total, asked only of its command line and only when its capabilities say
// that it offers the audit. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::exchange_audit {

inline constexpr std::string_view kKind = "cloud.exchange.audit";
inline constexpr std::chrono::seconds kLimit{20};
inline constexpr std::uint64_t kOutputLimit = 4194304;

// One answer object; never fails. Blocking: call it from a worker.
Json read();
// Whether a capabilities document offers the audit.
bool offered(const Json& caps);
// The answer of one run: its exit success and its document.
Json of_run(bool success, const Json& doc);
// {"ok": false, "code": code, "error": ""}.
Json failure(std::string_view code);

// `exchange_audit`.
void register_commands(command::Registry& registry);

}  // namespace corvex::exchange_audit
