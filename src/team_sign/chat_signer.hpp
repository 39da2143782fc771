// Team messages in the person's name, signed with this computer's chat key:
// the companion prepares the frame, this computer checks it against the
// person's own message byte for byte, signs it and posts the signature back.
// Every outcome is one answer object for the caller; `send` blocks for its
// service calls (call it from a worker).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "chat_key/keys.hpp"
#include "companion/instance_writes.hpp"

namespace corvex::chat_signer {

// A message in a team channel, a direct message, or an agent-bus question
// or progress note put into the team vault as the person.
enum class Kind { Post, Dm, Bus };

std::string_view word_of(Kind kind);

// The companion as `send` reaches it.
class Link {
public:
    virtual ~Link() = default;
    // Whether the companion prepares signed messages of this kind.
    virtual bool prepares(Kind kind) = 0;
    virtual instance::Posted post(std::string_view route_kind, const Json& body) = 0;
    // This computer's instance id as the companion knows it.
    virtual std::optional<std::string> instance() = 0;
};

// The chat key as `send` reaches it.
class Keys {
public:
    virtual ~Keys() = default;
    virtual Result<chat_key::ChatKey> key() = 0;
    // Records that a message was signed (before it is published).
    virtual void signed_message(std::string_view key_id, std::string_view kind_word, std::string_view client_msg_id) = 0;
    // Forgets the key the person's team cleared; the key store's sentence on
    // failure.
    virtual std::optional<std::string> cleared() = 0;
};

// The companion's local service on this computer.
class Local final : public Link {
public:
    bool prepares(Kind kind) override;
    instance::Posted post(std::string_view route_kind, const Json& body) override;
    std::optional<std::string> instance() override;
};

// The chat key of this computer's key store.
class ThisComputer final : public Keys {
public:
    Result<chat_key::ChatKey> key() override;
    void signed_message(std::string_view key_id, std::string_view kind_word, std::string_view client_msg_id) override;
    std::optional<std::string> cleared() override;
};

// {"ok": false, "code", "error"}.
Json refusal(std::string_view code, std::string_view sentence);

// The first of "chat_key_bound", "chat_key_cleared" and
// "client_msg_id_reused" found under the answer's `error` at "code",
// "cloud_code", "reason", "state" or "message", in that order.
std::optional<std::string> cloud_code(std::string_view body);

// The success or refusal object of a publishing answer.
Json answer(Kind kind, const instance::Reply& reply);

// Whether a capabilities document offers the signed messages of `kind`.
bool prepares_in(const std::optional<Json>& capabilities, Kind kind);

// A client message id: a lowercase UUID version 4 (post, dm) or a ULID (bus)
// of `now_ms`; none when the random source fails or the clock is before 1970.
std::optional<std::string> client_msg_id(Kind kind, std::int64_t now_ms);

// Sends one message (see the header); never fails otherwise.
Json send(Link& link, Keys& keys, Kind kind, const Json& fields);

}  // namespace corvex::chat_signer
