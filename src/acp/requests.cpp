// The agent's requests to the client: permission questions and elicitations
// that wait for the person, and the file and terminal calls.
#include <optional>
#include <string>
#include <vector>

#include "acp/client_calls.hpp"
#include "acp/conn.hpp"
#include "acp/terminals.hpp"

namespace corvex::acp {

namespace {

// The fallback stands in for a missing key, a value that is no string and an obj that is no
// object; an empty string that is present is returned as it is.
std::string text_or(const Json& obj, const char* key, std::string fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// One line for the person: the command of the tool's input, else the path
// of its first location.
std::string permission_detail(const Json& tool_call, const Json& input) {
    if (input.is_object()) {
        if (auto cmd = input.find("command"); cmd != input.end()) {
            std::string text;
            if (cmd->is_string()) {
                text = cmd->get<std::string>();
            } else if (cmd->is_array()) {
                // An argument list is joined with spaces for display only, so ["git", "status"]
                // shows as "git status"; parts that are no strings are left out.
                for (const auto& part : *cmd) {
                    if (!part.is_string()) continue;
                    if (!text.empty()) text.push_back(' ');
                    text += part.get<std::string>();
                }
            }
            // An empty command falls through to the path below; with neither, the detail is empty.
            if (!text.empty()) return text;
        }
    }
    if (const std::string* path = find_text(tool_call, "/locations/0/path")) return *path;
    return {};
}

// Ends in one of three ways, tried in this order: auto_allow names an option and it is selected at
// once, the guard denies the kind and the request is rejected, or the ask is stored and shown to
// the person. In the third case no reply is sent from here; respond() sends it later.
void request_permission(Conn& conn, const Json& id, Json params) {
    const auto& auto_allow = conn.rules.auto_allow;
    if (auto allow = auto_allow ? auto_allow(conn.ws_session, params) : std::nullopt) {
        conn.reply(id, Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", *allow}}}});
        return;
    }
    // The prefix keeps these keys apart from the "ask-" keys of elicitation(), since respond()
    // finds both kinds in one map.
    const std::string key = "perm-" + req_key(id);
    Json tool_call(nullptr);
    if (params.is_object()) {
        if (auto it = params.find("toolCall"); it != params.end()) tool_call = *it;
    }
    Json input = Json::object();
    if (tool_call.is_object()) {
        if (auto it = tool_call.find("rawInput"); it != tool_call.end()) input = *it;
    }
    const std::string detail = permission_detail(tool_call, input);
    // The kind is read twice on purpose: the guard gets the bare value, empty when absent, while
    // the person reads "a tool" or, where there is one, the title.
    const std::string kind = text_or(tool_call, "kind", "");
    std::string tool = text_or(tool_call, "kind", "a tool");
    if (tool_call.is_object()) {
        if (auto t = tool_call.find("title"); t != tool_call.end() && t->is_string()) tool = t->get<std::string>();
    }
    const Json* options = find_pointer(params, "/options");
    const bool listed = options && options->is_array();

    const agents::Guard guard = conn.g();
    if (guard.denies(kind)) {
        std::optional<std::string> option;
        if (listed) {
            // Rejecting this one call is preferred to a lasting rejection. If the agent offers
            // neither option, the outcome is "cancelled", which needs no option id.
            option = reject_option(*options, "reject_once");
            if (!option) option = reject_option(*options, "reject_always");
        }
        conn.reply(id, option ? Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", *option}}}}
                              : Json{{"outcome", Json{{"outcome", "cancelled"}}}});
        conn.role_notice("Rejected \u201c" + tool + "\u201d: the " + guard.role + " role does not use " + kind +
                         " tools.");
        return;
    }

    // Renames the agent's fields for the event (optionId to id, name to label). The id matters
    // most: it is what respond() gets back as the choice.
    Json shown = Json::array();
    if (listed) {
        for (const auto& o : *options) {
            Json entry = Json::object();
            entry["id"] = text_or(o, "optionId", "");
            entry["label"] = text_or(o, "name", "");
            entry["kind"] = text_or(o, "kind", "");
            shown.push_back(std::move(entry));
        }
    }
    // Stored before the event goes out, because respond() looks the key up and an answer that came
    // first would be taken for one already given.
    conn.store_ask(key, Ask{.kind = AskKind::Permission, .field = std::nullopt, .id = id});

    Json event = Json::object();
    event["type"] = "needs_permission";
    event["request_id"] = key;
    event["tool"] = tool;
    event["detail"] = detail;
    event["input"] = std::move(input);
    event["options"] = std::move(shown);
    // params is moved last: options points into it and is read up to the loop above.
    conn.emit(std::move(event), std::move(params));
}

// Turns the agent's form into one question. Only the first property of the schema is asked for;
// its name is kept in the Ask, so that answer_of() can put the choice under it. Without properties
// the question has no options and the Ask no field.
void elicitation(Conn& conn, const Json& id, Json params) {
    const std::string key = "ask-" + req_key(id);
    std::optional<std::string> field;
    Json options = Json::array();
    const Json* props = find_pointer(params, "/requestedSchema/properties");
    if (props && props->is_object() && !props->empty()) {
        auto first = props->begin();
        field = first.key();
        const Json& schema = first.value();
        const Json* list = nullptr;
        // The forms are tried in turn: a plain enum, then oneOf entries with a "const", then a
        // boolean. An enum that is no array does not stop the search, and a schema that fits none
        // leaves the options empty.
        if ((list = find_pointer(schema, "/enum")) && list->is_array()) {
            for (const auto& v : *list) {
                if (v.is_string()) options.push_back(v);
            }
        } else if ((list = find_pointer(schema, "/oneOf")) && list->is_array()) {
            for (const auto& v : *list) {
                if (const std::string* c = find_text(v, "/const")) options.push_back(*c);
            }
        } else if (const std::string* type = find_text(schema, "/type"); type && *type == "boolean") {
            // Offered as strings like other choices; answer_of() turns them back into JSON
            // booleans.
            options = Json::array({"true", "false"});
        }
    }
    const std::string text = text_or(params, "message", "The agent asks");
    conn.store_ask(key, Ask{.kind = AskKind::Elicitation, .field = field, .id = id});

    Json event = Json::object();
    event["type"] = "question";
    event["request_id"] = key;
    event["text"] = text;
    event["options"] = std::move(options);
    conn.emit(std::move(event), std::move(params));
}

// Names the methods on_request() serves itself or through serve_client; the match is exact, and
// other names get the "Method not found" error there.
bool client_call(const std::string& method) {
    static const std::vector<std::string> kMethods = {
        "fs/read_text_file", "fs/write_text_file", "terminal/create",  "terminal/output",
        "terminal/wait_for_exit", "terminal/kill", "terminal/release"};
    for (const auto& m : kMethods) {
        if (m == method) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> reject_option(const Json& options, std::string_view kind) {
    if (!options.is_array()) return std::nullopt;
    for (const auto& o : options) {
        const std::string* k = find_text(o, "/kind");
        if (!k || *k != kind) continue;
        const std::string* id = find_text(o, "/optionId");
        // The first option of the wanted kind decides: if it has no text id the answer is none,
        // and later options are not tried.
        return id ? std::optional<std::string>(*id) : std::nullopt;
    }
    return std::nullopt;
}

// Sends each request of the agent to its handler. Permission questions and elicitations may stay
// open until the person answers, while file and terminal calls are answered with what their
// handler returns.
void Conn::on_request(const Json& id, const std::string& method, Json params) {
    if (method == "session/request_permission") return request_permission(*this, id, std::move(params));
    if (method == "elicitation/create") return elicitation(*this, id, std::move(params));
    if (client_call(method)) {
        // When set, serve_client takes all file and terminal methods, so the built-in handlers
        // below are not reached.
        if (serve_client) return reply(id, serve_client(*this, method, std::move(params)));
        if (method == "fs/read_text_file") return reply(id, read_text_file(*this, params));
        if (method == "fs/write_text_file") return reply(id, write_text_file(*this, params));
        // Terminal calls get a shared owner instead of a reference, so this Conn must already be
        // held by a shared_ptr; otherwise shared_from_this() throws.
        return reply(id, terminal_request(shared_from_this(), method, params));
    }
    reply(id, std::unexpected(RpcError{-32601, "Method not found: " + method}));
}

}  // namespace corvex::acp
