// Which cloud workers belong to which session, and retiring the workers of a
// closed session.
//
// A worker is tied to a session through its role in the worker book: the
// role ends in "-s" and the session's tag, an 8-character digest of the
// session id. Workers that a session still open uses are spared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "hygiene/machines.hpp"

namespace corvex::hygiene {

// The tag of a session id (trimmed): BLAKE3 of "corvex.cloud.session-agent.v1|"
// and the id, in lower-case base32 without padding, its first 8 characters;
// none for an empty id.
std::optional<std::string> session_tag(std::string_view session);

// The role's base: lower-cased, every run of characters other than ASCII
// lower-case letters and digits made one "-", "-" trimmed, at most 32
// characters, "general" when nothing is left.
std::string norm_role(std::string_view role);

// The base's first 22 characters without a trailing "-".
std::string tagged_base(std::string_view base);

// The 8 characters after the role's last "-s" when they are exactly 8 of
// a-z and 2-7 and the "-s" does not start the role.
std::optional<std::string> role_tag(std::string_view role);

// A session that stays open on a machine, as the front end sends it.
struct Use {
    std::optional<std::string> host;  // its agent program
    std::optional<std::string> role;
    std::optional<std::string> session;

    // Each key a string or null; missing keys count as null.
    static std::expected<Use, std::string> from_json(const Json& doc);
};

// Whether the open session uses the worker.
bool uses(const Use& use, const BookWorker& worker);

// The outcome of retiring a closed session's workers.
struct Retired {
    std::vector<std::string> retired;
    Failures failed;
    std::optional<std::string> error;  // why nothing was tried
};

// Retires, on `on`, the workers tagged with the session's tag that were
// registered by `closed_at` and that no entry of `keep` uses. Blocks.
Retired retire_session(Machine& on, std::string_view session, const std::vector<Use>& keep,
                       std::uint64_t closed_at);

// Prints the outcome of a retire of `ids` on the machine `name` (the lines
// "hygiene: retiring ... failed twice: ...") and answers how many were
// retired and how many failed, with the retired ids in order.
struct RetireCount {
    std::vector<std::string> retired;
    std::size_t failed = 0;
};
RetireCount report_retire(const std::string& name, const std::vector<std::string>& ids,
                          const std::expected<Failures, std::string>& outcome);

}  // namespace corvex::hygiene
