/*
 * Parses a service reply and sorts it into one of three answers: no readable JSON, a refusal, or
 * success with the document inside.
 */
#include "team_chat/document.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "gateway/refusal.hpp"

namespace corvex::team_chat {

Json document(const instance::Reply& reply) {
    auto doc = parse_json(utf8::trim(reply.body));
    Json out = Json::object();
    if (!doc) {
        out["ok"] = false;
        out["code"] = "unknown";
        out["error"] = "Corvex answered without a document.";
        return out;
    }
    const bool error_kind = doc->is_object() && doc->contains("kind") && (*doc)["kind"] == "error";
    if (error_kind || !reply.ok) return refusal::refused(*doc, "");
    out["ok"] = true;
    // Moves the parsed document into the answer, so doc must not be read after this.
    out["doc"] = std::move(*doc);
    return out;
}

}  // namespace corvex::team_chat
