/*
 * Carries the front end's four team chat commands to the companion's local service and turns the
 * outcomes into JSON documents. A command converts its arguments first; the service work then runs
 * inside failure_document, with a function beside it that words a failure. get and post check the
 * kind before they touch the service and keep three outcomes apart: an answer, passed through
 * document; no confirmed answer, code "unknown"; and no route, code "not_offered". Signed messages
 * take their own path through bus::send_signed. The only thing kept between calls is the signer,
 * copied into its command.
 */
#include "bus/team_chat.hpp"

#include <array>
#include <variant>

#include <nlohmann/json.hpp>

#include "bus/signer.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_writes.hpp"
#include "team_chat/document.hpp"

namespace corvex::team_chat {
namespace {

constexpr std::array<std::string_view, 8> kChatKinds = {"chat.channels", "chat.messages", "chat.mentions",
                                                       "chat.replies",  "chat.read",     "chat.prepare",
                                                       "chat.post",     "chat.dm"};

// For calls turned down by their kind alone, before the service is asked.
Json chat_refusal(std::string_view sentence) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "refused";
    out["error"] = std::string(sentence);
    return out;
}

// The outcome is open: a read got no reply, or a post may have arrived. It also serves get, post
// and the signed send as the function that words a failure.
Json chat_unknown(std::string sentence) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "unknown";
    out["error"] = std::move(sentence);
    return out;
}

// Carries no error text, unlike the two above, so a reader has to go by "code".
Json chat_not_offered() {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = "not_offered";
    return out;
}

// A JSON object argument: anything else fails the call's conversion.
struct ChatObject {
    Json value;
    static std::expected<ChatObject, std::string> from_json(const Json& v) {
        // The members are not looked at here; an empty object passes too.
        if (v.is_object()) return ChatObject{v};
        return std::unexpected("invalid type: " + command::describe_json_value(v) + ", expected a map");
    }
};

// The kinds get accepts. "chat.read" is not among them: despite its name it is posted.
bool is_read_kind(std::string_view kind) {
    return kind == "chat.channels" || kind == "chat.messages" || kind == "chat.mentions" || kind == "chat.replies";
}

}  // namespace

bool is_chat_kind(std::string_view kind) {
    for (std::string_view k : kChatKinds)
        if (k == kind) return true;
    return false;
}

Json offered_in(const std::optional<Json>& capabilities) {
    Json out = Json::object();
    // ok says only that a document exists: one of the wrong shape still gives ok true with an
    // empty list.
    out["ok"] = capabilities.has_value();
    out["routes"] = Json::array();
    if (!capabilities || !capabilities->is_object()) return out;
    auto routes = capabilities->find("routes");
    if (routes == capabilities->end() || !routes->is_array()) return out;
    for (const Json& r : *routes) {
        if (!r.is_object()) continue;
        auto kind = r.find("kind");
        // An entry with no text kind, or of a kind outside team chat, is passed over and the rest
        // still count. get_ref throws on another type, so the is_string test has to come first.
        if (kind == r.end() || !kind->is_string() || !is_chat_kind(kind->get_ref<const std::string&>())) continue;
        Json row = Json::object();
        row["kind"] = *kind;
        auto method = r.find("method");
        // A missing method becomes null, so that a row has both members either way.
        row["method"] = method == r.end() ? Json(nullptr) : *method;
        out["routes"].push_back(std::move(row));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> pairs_of(const Json& params) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!params.is_object()) return out;
    for (auto it = params.begin(); it != params.end(); ++it) {
        const Json& v = it.value();
        // {"limit": 20, "unread": true, "before": null} gives limit=20 and unread=true, and no
        // pair for before.
        if (v.is_string()) out.emplace_back(it.key(), v.get<std::string>());
        else if (v.is_number() || v.is_boolean()) out.emplace_back(it.key(), v.dump());
    }
    return out;
}

Json get(std::string_view kind, const std::optional<std::string>& id, const Json& params) {
    if (!is_read_kind(kind)) return chat_refusal("Not a team chat route.");
    // Asked before the read, so that a route the service lacks is told apart from a service that
    // stays silent.
    if (!instance::get_route(kind)) return chat_not_offered();
    auto read = instance::read_route_within(kind, id, pairs_of(params), instance::kReadLimit);
    if (auto reply = std::move(read).reply()) return document(*reply);
    return chat_unknown("Corvex did not answer. Try again in a moment.");
}

Json post(std::string_view kind, const Json& body) {
    if (kind != "chat.read") return chat_refusal("Not a team chat route.");
    instance::Posted posted = instance::post_with("chat.read", body, {});
    if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome)) return document(answered->reply);
    if (auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome))
        return chat_unknown("Corvex did not answer (" + unconfirmed->sentence +
                            "). It may have been posted; look before you send it again.");
    // Reached by an outcome that is neither answered nor unconfirmed.
    return chat_not_offered();
}

void register_commands(command::Registry& registry, bus::Signer signer) {
    registry.add("team_chat_offered", [](command::Call&) -> Result<Json> {
        return command::frame::failure_document(
            [] {
                // With no channel the result is ok false and an empty list, the same shape as the
                // failure below without its error text.
                auto channel = instance::channel_with(instance::Wait::No);
                return offered_in(channel ? std::optional<Json>(channel->caps) : std::nullopt);
            },
            [](const std::string& text) {
                Json out = Json::object();
                out["ok"] = false;
                out["routes"] = Json::array();
                out["error"] = text;
                return out;
            });
    });

    registry.add("team_chat_get", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TeamChatGet<ChatObject>::read(call));
        // Left-out params count as an empty object, which adds no query pairs.
        Json p = a.params ? a.params->value : Json::object();
        return command::frame::failure_document([=] { return get(a.kind, a.id, p); }, chat_unknown);
    });

    registry.add("team_chat_post", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TeamChatPost::read(call));
        return command::frame::failure_document([=] { return post(a.kind, a.body); }, chat_unknown);
    });

    registry.add("team_chat_send_signed", [signer](command::Call& call) -> Result<Json> {
        // The signer works on an object; anything else fails conversion.
        TRY(auto a, command::args::TeamChatSendSigned<ChatObject>::read(call));
        const Json body = std::move(a.body.value);
        // The kinds here are the bare words "post" and "dm", not "chat.post" and "chat.dm". The
        // test must come before the next line, which takes whatever is not "post" as a direct
        // message.
        if (a.kind != "post" && a.kind != "dm") return chat_refusal("Not a team message.");
        const bus::Signed target = a.kind == "post" ? bus::Signed::Post : bus::Signed::Dm;
        return command::frame::failure_document([=] { return bus::send_signed(signer, target, body); }, chat_unknown);
    });
}

}  // namespace corvex::team_chat
