// Task proposals in the person's name: the companion prepares the proposal,
// this computer checks it is the task the person wrote, for this computer,
// this project and now, signs it with the task proposal key and posts it
// back. A companion that prepares no signed form gets the proposal unsigned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "chat_key/keys.hpp"
#include "companion/instance_writes.hpp"

namespace corvex::task_propose_signer {

class Link {
public:
    virtual ~Link() = default;
    virtual instance::Posted post(std::string_view kind, const Json& body) = 0;
    virtual std::optional<std::string> instance() = 0;
    // Whole seconds since 1970 (0 before it).
    virtual std::int64_t now_secs() = 0;
};

class Keys {
public:
    virtual ~Keys() = default;
    virtual Result<chat_key::TaskProposeKey> key() = 0;
    virtual void signed_proposal(std::string_view key_id) = 0;
    // The team no longer knows the key: bind it again at the next connection.
    virtual void unbound() = 0;
};

class Local final : public Link {
public:
    instance::Posted post(std::string_view kind, const Json& body) override;
    std::optional<std::string> instance() override;
    std::int64_t now_secs() override;
};

class ThisComputer final : public Keys {
public:
    Result<chat_key::TaskProposeKey> key() override;
    void signed_proposal(std::string_view key_id) override;
    void unbound() override;
};

inline constexpr std::string_view kMismatch =
    "Corvex Code was asked to sign a task proposal that is not the one you wrote, so nothing was signed and the task "
    "was not proposed.";
inline constexpr std::string_view kClock =
    "Corvex set this task up with a time that is not now on this computer's clock, so nothing was signed and the "
    "task was not proposed. Check the computer's date and time, then propose it again.";
inline constexpr std::string_view kStopped =
    "Corvex Code stopped before the task was confirmed. It may have been proposed; look at the task list before you "
    "propose it again.";

// Control characters dropped, trimmed, cut to `limit` characters.
std::string cleaned(std::string_view text, std::size_t limit);

// The checks of the prepared proposal before signing: none, or the mismatch
// or clock sentence.
std::optional<std::string> asked_for(const Json& prepared, std::string_view signing_input_b64,
                                     std::string_view project_root, std::int64_t now);

// A refusal answer of the service as the outcome.
Json refused(const instance::Reply& reply);

// The outcome of the post to "tasks.propose".
Json proposed(const instance::Posted& result, bool is_signed, const std::optional<std::string>& reason);

// One proposal; then the key is marked unbound when the outcome names one of
// the three key words. Never fails otherwise.
Json propose(Link& link, Keys& keys, const std::string& project_root, std::string_view title,
             const std::optional<std::string>& goal, std::string_view acceptance);

}  // namespace corvex::task_propose_signer
