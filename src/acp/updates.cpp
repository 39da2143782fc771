/*
 * Sorts each update by the text of its "sessionUpdate" member and hands it to the builder for that
 * kind, collecting none, one or two events in a vector. Chunks, plans, modes and command lists are
 * built from the update alone. Tool calls also read and change the caller's `ToolKinds`, so the
 * updates of one connection have to come in the order they arrived, with the same map. `text_of`
 * and `is_app_resource` decide between them whether a tool's content block counts as output text
 * or as an app page.
 */
#include "acp/updates.hpp"

#include <optional>

#include "acp/wire.hpp"
#include "agents/classify.hpp"
#include "base/text.hpp"

namespace corvex::acp {

namespace {

// Gives a copy the caller may move from; `text_member` instead lends a pointer into the object,
// good only while that object is left alone.
std::optional<std::string> member_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An event object with room for its members, so that adding them one by one
// does not move the ones already there.
// The text member `key` of an object, or nullptr: what `find_text` gives for
// "/key", without spelling out a pointer.
const std::string* text_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string*>();
}

// `members` counts "type" too: a "tool_end" event asks for 7, its five fixed members plus "app"
// and "result".
Json update_event(const char* type, std::size_t members = 4) {
    Json e = Json::object();
    e.get_ref<Json::object_t&>().reserve(members);
    e["type"] = type;
    return e;
}

Json notice_event(std::string kind, std::string message) {
    Json e = update_event("notice");
    e["kind"] = std::move(kind);
    e["message"] = std::move(message);
    return e;
}

// Keeps the key in the event with a null value when the text is absent, instead of leaving the key
// out.
Json opt_text_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// None when the content is missing or holds no text, so an empty chunk gives no event at all.
std::optional<Json> chunk_message(const Json& update, bool thought) {
    auto content = update.find("content");
    if (content == update.end()) return std::nullopt;
    std::string text = text_of(*content);
    if (text.empty()) return std::nullopt;
    // Only the agent's answer is checked for a refusal; a thought with the same text stays a
    // message.
    if (!thought) {
        if (auto refusal = chunk_refusal(text)) {
            Json e = update_event("error", 2);
            e["message"] = std::move(*refusal);
            return e;
        }
    }
    Json e = update_event("message", 3);
    e["text"] = std::move(text);
    e["thought"] = thought;
    return e;
}

// The app shown by a finished tool call, if any.
std::optional<Json> tool_app(const Json& update) {
    if (auto content = update.find("content"); content != update.end() && content->is_array()) {
        // The first app page wins and ends the search, so further pages in the same content are
        // not reported.
        for (const auto& item : *content) {
            if (!item.is_object()) continue;
            const std::string* type = find_text(item, "/type");
            if (!type || *type != "content") continue;
            auto inner = item.find("content");
            if (inner == item.end() || !is_app_resource(*inner)) continue;
            const std::string* uri = find_text(*inner, "/resource/uri");
            Json app = Json::object();
            app["uri"] = uri ? *uri : std::string();
            // A page of exactly 524288 bytes still goes inline; one byte more gives "too_large"
            // and no "html". A page without a text gets neither member, only its address.
            if (const std::string* html = find_text(*inner, "/resource/text")) {
                if (html->size() > kMaxAppHtmlBytes) {
                    app["too_large"] = true;
                } else {
                    app["html"] = *html;
                }
            }
            return app;
        }
    }
    // With no embedded page, an address named in the metadata is used. In a pointer "~1" stands
    // for a slash, so the last two read the single key "ui/resourceUri", not a "resourceUri"
    // inside "ui". The nested spelling is tried first, in the update and then in its raw output.
    for (const char* p : {"/_meta/ui/resourceUri", "/rawOutput/_meta/ui/resourceUri", "/_meta/ui~1resourceUri",
                          "/rawOutput/_meta/ui~1resourceUri"}) {
        if (const std::string* uri = find_text(update, p)) {
            Json app = Json::object();
            app["uri"] = *uri;
            return app;
        }
    }
    return std::nullopt;
}

// Appends "tool_start" when `announce` is set, then "tool_end" when the status is final, so a call
// announced as already completed gives both in that order. An update with any other status still
// has its kind remembered.
void tool_call(const Json& update, bool announce, ToolKinds& tools, std::vector<Json>& out) {
    const std::optional<std::string> id = member_text(update, "toolCallId");
    const std::optional<std::string> kind = member_text(update, "kind");
    // Stored before the lookup below, so a kind in this update wins over the remembered one. A
    // call "t1" announced as "edit" and ended without a kind is named "edit" both times. Without
    // an id the name stays "other", even when a kind came along.
    if (id && kind) tools[*id] = *kind;
    std::string name = "other";
    if (id) {
        if (auto it = tools.find(*id); it != tools.end()) name = it->second;
    }

    if (announce) {
        Json e = update_event("tool_start", 5);
        e["id"] = opt_text_json(id);
        e["name"] = name;
        e["title"] = opt_text_json(member_text(update, "title"));
        auto raw = update.find("rawInput");
        // A missing input becomes an empty object, while a null one is passed on as null.
        e["input"] = raw == update.end() ? Json::object() : *raw;
        out.push_back(std::move(e));
    }

    const std::string* status = text_member(update, "status");
    if (!status || (*status != "completed" && *status != "failed")) return;
    const bool ok = *status == "completed";

    // One text per usable content item, in their order: a diff of "a.txt" and a text "done" give
    // "Edited a.txt", a line feed and "done".
    std::vector<std::string> texts;
    if (auto content = update.find("content"); content != update.end() && content->is_array()) {
        for (const auto& item : *content) {
            const std::string* type = item.is_object() ? find_text(item, "/type") : nullptr;
            if (!type) continue;
            if (*type == "diff") {
                const std::string* path = find_text(item, "/path");
                texts.push_back("Edited " + (path ? *path : std::string("a file")));
            } else if (*type == "terminal") {
                const std::string* term = find_text(item, "/terminalId");
                texts.push_back("Terminal " + (term ? *term : std::string()));
            } else if (*type == "content") {
                auto inner = item.find("content");
                // `text_of` would return the page's whole HTML as output, so pages are passed over
                // here and looked for by `tool_app` below.
                if (inner == item.end() || is_app_resource(*inner)) continue;
                std::string t = text_of(*inner);
                if (!t.empty()) texts.push_back(std::move(t));
            }
        }
    }
    Json output(nullptr);
    if (texts.size() == 1) {
        output = std::move(texts.front());
    } else if (!texts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) joined.push_back('\n');
            joined += texts[i];
        }
        output = std::move(joined);
    } else if (auto raw = update.find("rawOutput"); raw != update.end() && !raw->is_null()) {
        // Reached only when no content item gave a text. A string is kept without added quotes;
        // another value becomes its compact JSON, such as {"n":1}. The `replace` handler matters
        // because the default one throws on a string that is not valid UTF-8.
        output = raw->is_string() ? *raw : Json(raw->dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    Json e = update_event("tool_end", 7);
    e["id"] = opt_text_json(id);
    e["name"] = name;
    e["ok"] = ok;
    e["output"] = std::move(output);
    if (auto app = tool_app(update)) {
        e["app"] = std::move(*app);
        // The tool's result goes along only when there is a page to show, with "isError" present
        // only for a failed call.
        Json result = Json::object();
        auto content = update.find("content");
        result["content"] = content == update.end() ? Json(nullptr) : *content;
        if (const Json* structured = find_pointer(update, "/rawOutput/structuredContent");
            structured && !structured->is_null()) {
            result["structuredContent"] = *structured;
        }
        if (!ok) result["isError"] = true;
        e["result"] = std::move(result);
    }
    out.push_back(std::move(e));
    // Finished calls leave the map, so it does not grow with them. A later update for this id that
    // brings no kind is named "other".
    if (id) tools.erase(*id);
}

// A missing list, or one that is not an array, still gives a "plan" event, with no entries.
Json plan(const Json& update) {
    Json entries = Json::array();
    if (auto list = update.find("entries"); list != update.end() && list->is_array()) {
        entries.get_ref<Json::array_t&>().reserve(list->size());
        for (const auto& item : *list) {
            Json entry = Json::object();
            entry.get_ref<Json::object_t&>().reserve(3);
            // Used for an item that is not an object, which then becomes an entry with content "",
            // status "pending" and a null priority, so the plan keeps its length. It needs a name
            // because `obj` only refers to it.
            const Json empty = Json::object();
            const Json& obj = item.is_object() ? item : empty;
            entry["content"] = member_text(obj, "content").value_or("");
            entry["status"] = member_text(obj, "status").value_or("pending");
            auto priority = obj.find("priority");
            entry["priority"] = priority == obj.end() ? Json(nullptr) : *priority;
            entries.push_back(std::move(entry));
        }
    }
    Json e = update_event("plan");
    e["entries"] = std::move(entries);
    return e;
}

// Two commands named "plan" and "test" give "/plan /test". Items without a text name are skipped,
// and no names give an empty text.
std::string commands(const Json& update) {
    std::string message;
    if (auto list = update.find("availableCommands"); list != update.end() && list->is_array()) {
        for (const auto& item : *list) {
            if (!item.is_object()) continue;
            auto name = member_text(item, "name");
            if (!name) continue;
            if (!message.empty()) message.push_back(' ');
            message += "/" + *name;
        }
    }
    return message;
}

}  // namespace

// The cheap test on the first bytes keeps ordinary answers away from `service_refusal`. The quoted
// word must lie wholly within the first 24 bytes of the trimmed text, so it starts at offset 17 at
// the latest: at 1 in {"error":{}}, at 8 in {"type":"error"}, which passes too.
// `written_update_envelope` asks the same question and declines the line on a refusal.
std::optional<std::string> chunk_refusal(std::string_view text) {
    const std::string_view body = text::trim_ascii(text);
    // Only a chunk that is the error object itself, not an answer that shows one.
    if (!body.starts_with('{') || body.substr(0, 24).find("\"error\"") == std::string_view::npos) return std::nullopt;
    return agents::service_refusal(body);
}

std::string text_of(const Json& block) {
    const std::string* type = text_member(block, "type");
    if (!type) return {};
    const std::string* text = nullptr;
    if (*type == "text") {
        text = text_member(block, "text");
    } else if (*type == "resource") {
        text = find_text(block, "/resource/text");
    } else if (*type == "resource_link") {
        text = text_member(block, "uri");
    }
    return text ? *text : std::string();
}

bool is_app_resource(const Json& block) {
    const std::string* type = find_text(block, "/type");
    if (!type || *type != "resource") return false;
    const std::string* uri = find_text(block, "/resource/uri");
    if (!uri || uri->size() <= 4 || !uri->starts_with("ui://")) return false;
    const std::string* mime = find_text(block, "/resource/mimeType");
    if (!mime) return false;
    std::string squeezed;
    // Makes "text/html; profile=MCP-App" match. Quotes around the profile are kept and would not.
    for (char c : *mime) {
        if (!text::is_ascii_space(c)) squeezed.push_back(text::lower_ascii(c));
    }
    return squeezed == "text/html;profile=mcp-app";
}

std::vector<Json> normalize_update(const Json& update, ToolKinds& tools) {
    std::vector<Json> out;
    if (!update.is_object()) return out;
    const std::string* kind = text_member(update, "sessionUpdate");
    // Without a kind there is nothing to name even a notice by, so the update gives no event.
    if (!kind || kind->empty()) return out;

    if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
        if (auto e = chunk_message(update, *kind == "agent_thought_chunk")) out.push_back(std::move(*e));
    } else if (*kind == "user_message_chunk") {
        auto content = update.find("content");
        std::string text = content == update.end() ? std::string() : text_of(*content);
        if (!text.empty()) {
            Json e = update_event("turn_start");
            e["prompt"] = std::move(text);
            e["replay"] = true;
            out.push_back(std::move(e));
        }
    } else if (*kind == "tool_call" || *kind == "tool_call_update") {
        // Both kinds share one path, and only "tool_call" announces; an update to a call never
        // gives a second "tool_start".
        tool_call(update, *kind == "tool_call", tools, out);
    } else if (*kind == "plan") {
        out.push_back(plan(update));
    } else if (*kind == "current_mode_update") {
        auto id = member_text(update, "currentModeId");
        // The second key is read only when the first is missing or not a string; with neither
        // there is no event.
        if (!id) id = member_text(update, "modeId");
        if (id) {
            Json e = update_event("mode");
            e["id"] = std::move(*id);
            out.push_back(std::move(e));
        }
    } else if (*kind == "available_commands_update") {
        // Sent even when no command is listed, with an empty message, so a list that has become
        // empty is still reported.
        out.push_back(notice_event("commands", commands(update)));
    } else {
        out.push_back(notice_event(*kind, ""));
    }
    return out;
}

}  // namespace corvex::acp
