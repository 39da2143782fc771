// Scripted companions and in-memory keys for the team signers: each post is
// answered from a queue per route kind and recorded, and the keys come from
// fixed seeds, so every check and signature is the real one.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "chat_key/canonical.hpp"
#include "chat_key/checks.hpp"
#include "chat_key/keys.hpp"
#include "chat_key/prefixes.hpp"
#include "companion/instance_writes.hpp"

namespace corvex::test {

inline chat_key::SigningKey seeded_key(unsigned char fill) {
    std::array<unsigned char, 32> seed{};
    seed.fill(fill);
    return *chat_key::SigningKey::from_seed(seed);
}

inline instance::Posted answered(const Json& doc, bool ok = true) {
    return {instance::Posted::Answered{instance::Reply{doc.dump(), ok}}};
}
inline instance::Posted not_offered() { return {instance::Posted::NotOffered{}}; }
inline instance::Posted unconfirmed(std::string why) { return {instance::Posted::Unconfirmed{std::move(why)}}; }

// A refusal document of the companion with `code` at `where` of its error.
inline Json refusal_doc(const std::string& code, const std::string& where = "code") {
    Json error = Json::object();
    error[where] = code;
    return Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", error}};
}

// Posts answered from queues; a route's last answer repeats.
struct ScriptedPosts {
    std::map<std::string, std::deque<instance::Posted>> answers;
    std::vector<std::pair<std::string, Json>> posted;

    instance::Posted next(std::string_view kind, const Json& body) {
        posted.emplace_back(std::string(kind), body);
        auto& queue = answers[std::string(kind)];
        if (queue.empty()) return not_offered();
        instance::Posted out = queue.front();
        if (queue.size() > 1) queue.pop_front();
        return out;
    }
    std::vector<Json> bodies(const std::string& kind) const {
        std::vector<Json> out;
        for (const auto& [k, b] : posted)
            if (k == kind) out.push_back(b);
        return out;
    }
};

inline constexpr const char* kInstance = "0123abcd-0123-4567-89ab-0123456789ab";

}  // namespace corvex::test
