#include "agents/events.hpp"

#include <array>

#include <fmt/format.h>

#include "agents/strict_json.hpp"
#include "command/call.hpp"

namespace corvex::osc_status {

namespace {
constexpr std::array<std::string_view, 4> kStateWords = {"working", "waiting", "done", "error"};
}

std::string_view state_word(OscState state) { return kStateWords[static_cast<std::size_t>(state)]; }

std::optional<OscState> parse_state_word(std::string_view word) {
    for (std::size_t i = 0; i < kStateWords.size(); ++i) {
        if (kStateWords[i] == word) return static_cast<OscState>(i);
    }
    return std::nullopt;
}

}  // namespace corvex::osc_status

namespace corvex::agents {

namespace {

using ReadError = std::unexpected<std::string>;

#define READ(decl, expr) CORVEX_TRY_IMPL(CORVEX_CONCAT(corvex_read_, __LINE__), decl, expr)

// Tags and enumerator names, in variant order.
constexpr std::array<std::string_view, 16> kTags = {
    "session_start", "turn_start", "message", "tool_start", "tool_end", "needs_permission",
    "question",      "plan",       "mode",    "turn_end",   "error",    "limit",
    "access",        "notice",     "status",  "exit"};
constexpr std::array<std::string_view, 16> kEnumerators = {
    "SessionStart", "TurnStart", "Message", "ToolStart", "ToolEnd", "NeedsPermission", "Question", "Plan",
    "Mode",         "TurnEnd",   "Error",   "Limit",     "Access",  "Notice",          "Status",   "Exit"};

std::string kind_of(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return fmt::format("number `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a value";
    }
}

Json opt_value(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

// Where a record is read: the repeated keys of the parsed text (if any) and
// the JSON pointer of the object being read.
struct Place {
    const RepeatedKeys* repeated = nullptr;
    std::string path;

    Place at(std::string_view key) const { return {repeated, pointer_child(path, key)}; }
    Place at(std::size_t index) const { return {repeated, pointer_child(path, index)}; }
};

// Reads the known fields of one JSON object; keys nobody asks for are skipped.
class Fields {
public:
    Fields(const Json& obj, std::string_view record, Place place)
        : m_obj(obj), m_record(record), m_place(std::move(place)) {}

    const Place& place() const { return m_place; }

    // The member under `key`, nullptr when absent; a repeated key is refused.
    std::expected<const Json*, std::string> find(std::string_view key) const {
        if (m_place.repeated && m_place.repeated->has(m_place.path, key))
            return ReadError(fmt::format("duplicate field `{}` in {}", key, m_record));
        auto it = m_obj.find(std::string(key));
        return it == m_obj.end() ? nullptr : &*it;
    }

    std::expected<const Json*, std::string> need(std::string_view key) const {
        READ(const Json* v, find(key));
        if (!v) return ReadError(fmt::format("missing field `{}` in {}", key, m_record));
        return v;
    }

    ReadError wrong(std::string_view key, const Json& v, std::string_view expected) const {
        return ReadError(fmt::format("invalid type: {}, expected {} in field `{}` of {}", kind_of(v), expected, key,
                                     m_record));
    }

    std::expected<std::string, std::string> text(std::string_view key) const {
        READ(const Json* v, need(key));
        if (!v->is_string()) return wrong(key, *v, "a string");
        return v->get<std::string>();
    }

    std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const {
        READ(const Json* v, find(key));
        if (!v || v->is_null()) return std::optional<std::string>();
        if (!v->is_string()) return wrong(key, *v, "a string");
        return std::optional<std::string>(v->get<std::string>());
    }

    std::expected<bool, std::string> flag(std::string_view key) const {
        READ(const Json* v, need(key));
        if (!v->is_boolean()) return wrong(key, *v, "a boolean");
        return v->get<bool>();
    }

    std::expected<Json, std::string> any(std::string_view key) const {
        READ(const Json* v, need(key));
        return *v;
    }

    std::expected<std::optional<Json>, std::string> opt_any(std::string_view key) const {
        READ(const Json* v, find(key));
        if (!v || v->is_null()) return std::optional<Json>();
        return std::optional<Json>(*v);
    }

    std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const {
        READ(const Json* v, need(key));
        if (!v->is_array()) return wrong(key, *v, "an array of strings");
        std::vector<std::string> out;
        for (const auto& item : *v) {
            if (!item.is_string()) return wrong(key, item, "a string");
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    template <class T, class ReadOne>
    std::expected<std::vector<T>, std::string> records(std::string_view key, std::string_view what,
                                                       ReadOne read_one) const {
        READ(const Json* v, need(key));
        if (!v->is_array()) return wrong(key, *v, fmt::format("an array of {}", what));
        std::vector<T> out;
        Place list = m_place.at(key);
        for (std::size_t i = 0; i < v->size(); ++i) {
            READ(T item, read_one((*v)[i], list.at(i)));
            out.push_back(std::move(item));
        }
        return out;
    }

private:
    const Json& m_obj;
    std::string_view m_record;
    Place m_place;
};

std::expected<PlanEntry, std::string> read_plan_entry(const Json& v, const Place& place) {
    if (!v.is_object()) return ReadError(fmt::format("invalid type: {}, expected struct PlanEntry", kind_of(v)));
    Fields f(v, "PlanEntry", place);
    PlanEntry e;
    READ(e.content, f.text("content"));
    READ(e.status, f.text("status"));
    READ(e.priority, f.opt_text("priority"));
    return e;
}

std::expected<PermOption, std::string> read_perm_option(const Json& v, const Place& place) {
    if (!v.is_object()) return ReadError(fmt::format("invalid type: {}, expected struct PermOption", kind_of(v)));
    Fields f(v, "PermOption", place);
    PermOption o;
    READ(o.id, f.text("id"));
    READ(o.label, f.text("label"));
    READ(o.kind, f.text("kind"));
    return o;
}

// Reads the fields of the variant with index `tag`.
std::expected<AgentEvent, std::string> read_variant(std::size_t tag, const Fields& f) {
    switch (tag) {
    case 0: {
        ev::SessionStart e;
        READ(e.agent_session_id, f.opt_text("agent_session_id"));
        return e;
    }
    case 1: {
        ev::TurnStart e;
        READ(e.prompt, f.text("prompt"));
        return e;
    }
    case 2: {
        ev::Message e;
        READ(e.text, f.text("text"));
        READ(e.thought, f.flag("thought"));
        return e;
    }
    case 3: {
        ev::ToolStart e;
        READ(e.id, f.opt_text("id"));
        READ(e.name, f.text("name"));
        READ(e.title, f.opt_text("title"));
        READ(e.input, f.any("input"));
        return e;
    }
    case 4: {
        ev::ToolEnd e;
        READ(e.id, f.opt_text("id"));
        READ(e.name, f.text("name"));
        READ(e.ok, f.flag("ok"));
        READ(e.output, f.opt_text("output"));
        READ(e.app, f.opt_any("app"));
        READ(e.result, f.opt_any("result"));
        return e;
    }
    case 5: {
        ev::NeedsPermission e;
        READ(e.request_id, f.opt_text("request_id"));
        READ(e.tool, f.text("tool"));
        READ(e.detail, f.text("detail"));
        READ(e.input, f.any("input"));
        READ(e.options, f.records<PermOption>("options", "PermOption", read_perm_option));
        return e;
    }
    case 6: {
        ev::Question e;
        READ(e.request_id, f.opt_text("request_id"));
        READ(e.text, f.text("text"));
        READ(e.options, f.texts("options"));
        READ(e.questions, f.opt_any("questions"));
        return e;
    }
    case 7: {
        ev::Plan e;
        READ(e.entries, f.records<PlanEntry>("entries", "PlanEntry", read_plan_entry));
        return e;
    }
    case 8: {
        ev::Mode e;
        READ(e.id, f.text("id"));
        return e;
    }
    case 9: {
        ev::TurnEnd e;
        READ(e.summary, f.opt_text("summary"));
        READ(e.stop_reason, f.opt_text("stop_reason"));
        return e;
    }
    case 10: {
        ev::Error e;
        READ(e.message, f.text("message"));
        return e;
    }
    case 11: {
        ev::Limit e;
        READ(e.provider, f.text("provider"));
        READ(e.message, f.text("message"));
        return e;
    }
    case 12: {
        ev::Access e;
        READ(e.provider, f.text("provider"));
        READ(e.reason, f.text("reason"));
        READ(e.message, f.text("message"));
        return e;
    }
    case 13: {
        ev::Notice e;
        READ(e.kind, f.text("kind"));
        READ(e.message, f.text("message"));
        return e;
    }
    case 14: {
        ev::Status e;
        READ(const Json* state, f.find("state"));
        if (state && !state->is_null()) {
            auto word = state->is_string() ? osc_status::parse_state_word(state->get_ref<const std::string&>())
                                           : std::nullopt;
            if (!word) return f.wrong("state", *state, "one of `working`, `waiting`, `done`, `error`");
            e.state = *word;
        }
        READ(e.msg, f.opt_text("msg"));
        READ(const Json* progress, f.find("progress"));
        if (progress && !progress->is_null()) {
            bool in_range = (progress->is_number_unsigned() && progress->get<std::uint64_t>() <= 255) ||
                            (progress->is_number_integer() && progress->get<std::int64_t>() >= 0 &&
                             progress->get<std::int64_t>() <= 255);
            if (!in_range) return f.wrong("progress", *progress, "an integer from 0 to 255");
            e.progress = static_cast<std::uint8_t>(progress->get<std::int64_t>());
        }
        return e;
    }
    case 15: {
        ev::Exit e;
        READ(e.reason, f.opt_text("reason"));
        return e;
    }
    default: return ReadError("unknown event kind");
    }
}

std::expected<AgentEvent, std::string> read_event(const Json& v, const Place& place) {
    if (!v.is_object()) return ReadError(fmt::format("invalid type: {}, expected an event object", kind_of(v)));
    if (place.repeated && place.repeated->has(place.path, "type")) return ReadError("duplicate field `type`");
    auto type = v.find("type");
    if (type == v.end()) return ReadError("missing field `type`");
    if (!type->is_string()) return ReadError(fmt::format("invalid type: {}, expected an event tag in field `type`", kind_of(*type)));
    const auto& tag = type->get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == tag) return read_variant(i, Fields(v, kEnumerators[i], place));
    }
    return ReadError(fmt::format("unknown variant `{}`, expected one of `{}`", tag, fmt::join(kTags, "`, `")));
}

std::expected<AgentEnvelope, std::string> read_envelope(const Json& v, const Place& place) {
    if (!v.is_object()) return ReadError(fmt::format("invalid type: {}, expected struct AgentEnvelope", kind_of(v)));
    Fields f(v, "AgentEnvelope", place);
    AgentEnvelope env;
    READ(env.ws_session, f.text("ws_session"));
    READ(env.agent_session_id, f.opt_text("agent_session_id"));
    READ(env.agent, f.text("agent"));
    READ(env.driver, f.text("driver"));
    READ(const Json* event, f.need("event"));
    READ(env.event, read_event(*event, place.at("event")));
    READ(env.raw, f.opt_any("raw"));
    return env;
}

// Writes the fields of one variant after its "type".
struct FieldWriter {
    Json& out;

    void operator()(const ev::SessionStart& e) const { out["agent_session_id"] = text_or_null(e.agent_session_id); }
    void operator()(const ev::TurnStart& e) const { out["prompt"] = e.prompt; }
    void operator()(const ev::Message& e) const {
        out["text"] = e.text;
        out["thought"] = e.thought;
    }
    void operator()(const ev::ToolStart& e) const {
        out["id"] = text_or_null(e.id);
        out["name"] = e.name;
        out["title"] = text_or_null(e.title);
        out["input"] = e.input;
    }
    void operator()(const ev::ToolEnd& e) const {
        out["id"] = text_or_null(e.id);
        out["name"] = e.name;
        out["ok"] = e.ok;
        out["output"] = text_or_null(e.output);
        if (e.app) out["app"] = *e.app;
        if (e.result) out["result"] = *e.result;
    }
    void operator()(const ev::NeedsPermission& e) const {
        out["request_id"] = text_or_null(e.request_id);
        out["tool"] = e.tool;
        out["detail"] = e.detail;
        out["input"] = e.input;
        Json options = Json::array();
        for (const auto& o : e.options) options.push_back(o.to_json());
        out["options"] = std::move(options);
    }
    void operator()(const ev::Question& e) const {
        out["request_id"] = text_or_null(e.request_id);
        out["text"] = e.text;
        Json options = Json::array();
        for (const auto& o : e.options) options.push_back(o);
        out["options"] = std::move(options);
        out["questions"] = opt_value(e.questions);
    }
    void operator()(const ev::Plan& e) const {
        Json entries = Json::array();
        for (const auto& entry : e.entries) entries.push_back(entry.to_json());
        out["entries"] = std::move(entries);
    }
    void operator()(const ev::Mode& e) const { out["id"] = e.id; }
    void operator()(const ev::TurnEnd& e) const {
        out["summary"] = text_or_null(e.summary);
        out["stop_reason"] = text_or_null(e.stop_reason);
    }
    void operator()(const ev::Error& e) const { out["message"] = e.message; }
    void operator()(const ev::Limit& e) const {
        out["provider"] = e.provider;
        out["message"] = e.message;
    }
    void operator()(const ev::Access& e) const {
        out["provider"] = e.provider;
        out["reason"] = e.reason;
        out["message"] = e.message;
    }
    void operator()(const ev::Notice& e) const {
        out["kind"] = e.kind;
        out["message"] = e.message;
    }
    void operator()(const ev::Status& e) const {
        out["state"] = e.state ? Json(std::string(osc_status::state_word(*e.state))) : Json(nullptr);
        out["msg"] = text_or_null(e.msg);
        out["progress"] = e.progress ? Json(static_cast<unsigned>(*e.progress)) : Json(nullptr);
    }
    void operator()(const ev::Exit& e) const { out["reason"] = text_or_null(e.reason); }
};

// The written form, member by member: each checker answers whether a value
// is read by its field's reader and written back unchanged.
bool is_text(const Json& v) { return v.is_string(); }
bool is_text_or_null(const Json& v) { return v.is_string() || v.is_null(); }
bool is_flag(const Json& v) { return v.is_boolean(); }
bool is_any(const Json&) { return true; }
bool is_present(const Json& v) { return !v.is_null(); }  // an optional value left out when absent

using Check = bool (*)(const Json&);
struct Member {
    std::string_view key;
    Check check;
};

// `obj`'s members from `from` up to `to` are exactly `members`, in that order.
bool members_are(const Json::object_t& obj, std::size_t from, std::size_t to, std::initializer_list<Member> members) {
    if (to > obj.size() || from > to || to - from != members.size()) return false;
    auto it = obj.begin() + static_cast<std::ptrdiff_t>(from);
    for (const Member& m : members) {
        if (it->first != m.key || !m.check(it->second)) return false;
        ++it;
    }
    return true;
}

// `obj`'s members from `from` on are exactly `members`, in that order.
bool members_are(const Json::object_t& obj, std::size_t from, std::initializer_list<Member> members) {
    return from + members.size() == obj.size() && members_are(obj, from, obj.size(), members);
}

bool is_plan_entry(const Json& v) {
    if (!v.is_object()) return false;
    const auto& obj = v.get_ref<const Json::object_t&>();
    if (obj.size() == 3) return members_are(obj, 0, {{"content", is_text}, {"status", is_text}, {"priority", is_text}});
    return members_are(obj, 0, {{"content", is_text}, {"status", is_text}});
}

bool is_perm_option(const Json& v) {
    return v.is_object() &&
           members_are(v.get_ref<const Json::object_t&>(), 0, {{"id", is_text}, {"label", is_text}, {"kind", is_text}});
}

template <Check Item>
bool is_list(const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
        if (!Item(item)) return false;
    }
    return true;
}

bool is_written_event(const Json& v) {
    if (!v.is_object()) return false;
    const auto& obj = v.get_ref<const Json::object_t&>();
    if (obj.empty() || obj.front().first != "type" || !obj.front().second.is_string()) return false;
    const auto& tag = obj.front().second.get_ref<const std::string&>();
    if (tag == "message") return members_are(obj, 1, {{"text", is_text}, {"thought", is_flag}});
    if (tag == "tool_start") {
        return members_are(obj, 1, {{"id", is_text_or_null}, {"name", is_text}, {"title", is_text_or_null},
                                    {"input", is_any}});
    }
    if (tag == "tool_end") {
        // `app` and `result` are left out when absent, so written only when not null.
        const std::size_t extra = obj.size() < 5 ? 0 : obj.size() - 5;
        if (extra > 2 || !members_are(obj, 1, obj.size() - extra,
                                      {{"id", is_text_or_null}, {"name", is_text}, {"ok", is_flag},
                                       {"output", is_text_or_null}})) {
            return false;
        }
        if (extra == 2) return members_are(obj, 5, {{"app", is_present}, {"result", is_present}});
        if (extra == 1) {
            return (obj.back().first == "app" || obj.back().first == "result") && is_present(obj.back().second);
        }
        return true;
    }
    if (tag == "plan") return members_are(obj, 1, {{"entries", is_list<is_plan_entry>}});
    if (tag == "turn_start") return members_are(obj, 1, {{"prompt", is_text}});
    if (tag == "mode") return members_are(obj, 1, {{"id", is_text}});
    if (tag == "notice") return members_are(obj, 1, {{"kind", is_text}, {"message", is_text}});
    if (tag == "exit") return members_are(obj, 1, {{"reason", is_text_or_null}});
    if (tag == "session_start") return members_are(obj, 1, {{"agent_session_id", is_text_or_null}});
    if (tag == "turn_end") return members_are(obj, 1, {{"summary", is_text_or_null}, {"stop_reason", is_text_or_null}});
    if (tag == "error") return members_are(obj, 1, {{"message", is_text}});
    if (tag == "limit") return members_are(obj, 1, {{"provider", is_text}, {"message", is_text}});
    if (tag == "access") return members_are(obj, 1, {{"provider", is_text}, {"reason", is_text}, {"message", is_text}});
    if (tag == "needs_permission") {
        return members_are(obj, 1, {{"request_id", is_text_or_null}, {"tool", is_text}, {"detail", is_text},
                                    {"input", is_any}, {"options", is_list<is_perm_option>}});
    }
    if (tag == "question") {
        return members_are(obj, 1, {{"request_id", is_text_or_null}, {"text", is_text},
                                    {"options", is_list<is_text>}, {"questions", is_any}});
    }
    return false;  // "status" writes its progress in a form of its own: the round trip settles it
}

}  // namespace

bool in_written_form(const Json& v) {
    return v.is_object() && members_are(v.get_ref<const Json::object_t&>(), 0,
                                        {{"ws_session", is_text}, {"agent_session_id", is_text_or_null},
                                         {"agent", is_text}, {"driver", is_text}, {"event", is_written_event},
                                         {"raw", is_any}});
}

Json PlanEntry::to_json() const {
    Json out = Json::object();
    out["content"] = content;
    out["status"] = status;
    if (priority) out["priority"] = *priority;
    return out;
}

std::expected<PlanEntry, std::string> PlanEntry::from_json(const Json& v) { return read_plan_entry(v, {}); }

Json PermOption::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["label"] = label;
    out["kind"] = kind;
    return out;
}

std::expected<PermOption, std::string> PermOption::from_json(const Json& v) { return read_perm_option(v, {}); }

std::string_view event_tag(const AgentEvent& event) { return kTags[event.index()]; }

Json event_to_json(const AgentEvent& event) {
    Json out = Json::object();
    out["type"] = std::string(event_tag(event));
    std::visit(FieldWriter{out}, event);
    return out;
}

std::expected<AgentEvent, std::string> event_from_json(const Json& v) { return read_event(v, {}); }

std::expected<AgentEvent, std::string> parse_event(std::string_view text) {
    RepeatedKeys repeated;
    READ(Json doc, parse_noting_repeats(text, repeated));
    return read_event(doc, Place{&repeated, ""});
}

Json AgentEnvelope::to_json() const {
    Json out = Json::object();
    out["ws_session"] = ws_session;
    out["agent_session_id"] = text_or_null(agent_session_id);
    out["agent"] = agent;
    out["driver"] = driver;
    out["event"] = event_to_json(event);
    out["raw"] = opt_value(raw);
    return out;
}

std::string AgentEnvelope::to_text() const { return to_json().dump(-1, ' ', false, Json::error_handler_t::replace); }

std::expected<AgentEnvelope, std::string> AgentEnvelope::from_json(const Json& v) { return read_envelope(v, {}); }

std::expected<AgentEnvelope, std::string> AgentEnvelope::parse(std::string_view text) {
    RepeatedKeys repeated;
    READ(Json doc, parse_noting_repeats(text, repeated));
    return read_envelope(doc, Place{&repeated, ""});
}

void emit(command::Host* host, const AgentEnvelope& envelope) {
    if (!host) return;
    try {
        host->emit("agent-event", envelope.to_json());
    } catch (...) {
        // Emitting never fails for a producer: the event is lost, the session goes on.
    }
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace corvex::agents
