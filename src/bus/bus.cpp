/*
 * Turns agent entries and two shapes of message into JSON rows with a fixed set of members, giving
 * null or a default where the input lacks a usable value. Routed and registry messages share
 * `record` for their common members and then add the thread, relay mark and task action from
 * wherever their shape keeps them. The row builders are templates over a const or a writable
 * document, so one body serves callers that keep their document and callers that give it up.
 */
#include "bus/bus.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "bus/json_lookup.hpp"
#include "companion/cloud_doc.hpp"

namespace corvex::bus {
namespace {

// The pointer leads into the document itself, so it must not be used after that value is moved out
// or the document is gone.
const std::string* text_of(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// Text from another program shown as a label: null unless non-empty text.
Json clean_text(const Json* v) {
    const std::string* s = text_of(v);
    if (!s || s->empty()) return nullptr;
    return cloud::clean(*s, 128);
}

Json session_of(const SessionMap& sessions, const std::string& agent) {
    auto it = sessions.find(agent);
    return it == sessions.end() ? Json(nullptr) : Json(it->second);
}

// A row of distinct member names made in order: each member is appended in
// place, without the search for an equal name that `operator[]` makes, and
// room for all of them (and one a host adds) is taken at once. A snapshot
// makes hundreds of these.
class Row {
public:
    // `m_members` points into the object that `m_doc` holds. Members are initialised in the order
    // of their declaration, so `m_doc` has to stay declared first.
    explicit Row(std::size_t members) : m_doc(Json::object()), m_members(&m_doc.get_ref<Json::object_t&>()) {
        m_members->reserve(members + 1);
    }
    // Nothing looks for an equal name here, so adding the same name twice would leave two members.
    void add(std::string_view name, Json value) { m_members->emplace_back(name, std::move(value)); }
    // Callable only on an expiring row, since it empties the row; hence the
    // `std::move(row).done()` at the call sites.
    Json done() && { return std::move(m_doc); }

private:
    Json m_doc;
    Json::object_t* m_members;
};

// Must match the number of `add` calls in `agent_row_of`: six in the loop and nine after it. A
// smaller number would only cost a reallocation.
constexpr std::size_t kAgentMembers = 15;
// Twelve members from `record` and four that each message shape adds itself.
constexpr std::size_t kRecordMembers = 16;

// A member of `doc` as `doc` is: writable when the caller handed it over.
template <class Doc>
Doc* member_in(Doc& doc, std::string_view name) {
    // `Doc` is either `const Json` or `Json`, so the cast gives back only the write access that
    // the caller's own reference already had.
    return const_cast<Doc*>(member(doc, name));
}

// A member's value for a row: copied out of a document the caller keeps,
// moved out of one it handed over. Each member is taken at most once, after
// every other read of it.
Json take(const Json& doc, std::string_view name) { return as_is(doc, name); }
Json take(Json& doc, std::string_view name) {
    // This overload is chosen for a writable document. The member keeps its name there but is null
    // afterwards, so a second take of it would give null.
    Json* v = member_in(doc, name);
    return v ? std::move(*v) : Json(nullptr);
}

// The members both shapes share, in record order; `thread`, the relay mark
// and the task action differ by shape.
template <class Doc>
void record(Row& out, Doc& m, const std::string& from, Json to, const SessionMap& sessions) {
    out.add("id", take(m, "id"));
    out.add("from", from);
    // Looked up before `to` is moved into the row on the next line; the result is added later to
    // keep the record order.
    Json to_session = to.is_string() ? session_of(sessions, to.template get_ref<const std::string&>()) : Json(nullptr);
    out.add("to", std::move(to));
    out.add("category", take(m, "category"));
    out.add("priority", take(m, "priority"));
    out.add("message", take(m, "message"));
    out.add("timestamp", take(m, "timestamp"));
    out.add("project_root", take(m, "project_root"));
    // A message without a sender has "" as `from`, and that empty name is what gets looked up.
    out.add("from_session", session_of(sessions, from));
    out.add("to_session", std::move(to_session));
    out.add("read_by", take(m, "read_by"));
    out.add("task_id", take(m, "task_id"));
}

template <class Doc>
Json agent_row_of(Doc& entry, const std::optional<std::string>& session) {
    Row row(kAgentMembers);
    for (std::string_view name : {"agent_id", "role", "status", "status_message", "project_root", "last_active"}) {
        row.add(name, take(entry, name));
    }
    Doc* transport = member_in(entry, "transport");
    row.add("host", transport ? take(*transport, "host") : Json(nullptr));
    const Json* pid = member(entry, "pid");
    // A process number may be stored as signed or unsigned. Negative numbers, fractions and text
    // all become 0: -5, 12.5 and "12" give 0, while 12 stays 12.
    if (pid && pid->is_number_unsigned()) {
        row.add("pid", pid->get<std::uint64_t>());
    } else if (pid && pid->is_number_integer() && pid->get<std::int64_t>() >= 0) {
        row.add("pid", pid->get<std::int64_t>());
    } else {
        row.add("pid", 0);
    }
    const Json* alive = member(entry, "alive");
    row.add("alive", alive && alive->is_boolean() ? alive->get<bool>() : false);
    row.add("session", session ? Json(*session) : Json(nullptr));
    const std::string* app = text_of(member(entry, "app_session_id"));
    // The limit is 256 bytes, not characters. Trimming only tests for a blank value; the id itself
    // is kept with any white space around it.
    row.add("app_session", app && app->size() <= 256 && !utf8::trim(*app).empty() ? Json(*app) : Json(nullptr));
    row.add("display_name", clean_text(member(entry, "display_name")));
    row.add("kind", clean_text(member(entry, "kind")));
    const Json* instance = member(entry, "instance");
    row.add("instance", clean_text(instance ? member(*instance, "name") : nullptr));
    const Json* project = member(entry, "project");
    row.add("vault", clean_text(project ? member(*project, "vault") : nullptr));
    return std::move(row).done();
}

template <class Doc>
Json routed_message_of(Doc& m, const SessionMap& sessions) {
    const std::string* from = text_of(member(m, "from"));
    const std::string* to = text_of(member(m, "to"));
    const std::string from_text = from ? *from : std::string();
    Row out(kRecordMembers);
    record(out, m, from_text, to ? Json(*to) : Json(nullptr), sessions);
    out.add("thread", take(m, "thread"));
    const std::string* address = text_of(member(m, "remote_address"));
    const bool remote = address && !address->empty();
    out.add("remote", remote);
    out.add("remote_address", remote ? Json(*address) : Json(nullptr));
    const Json* offered = member(m, "task_action");
    auto action = offered ? notice_action(from_text, *offered) : std::nullopt;
    out.add("task_action", action ? std::move(*action) : Json(nullptr));
    return std::move(out).done();
}

}  // namespace

Json agent_row(const Json& entry, const std::optional<std::string>& session) { return agent_row_of(entry, session); }

// `entry` has a name and so is an lvalue here, which makes `Doc` plain `Json` and lets `take` move
// members out. The caller's document is left with nulls in their place.
Json agent_row(Json&& entry, const std::optional<std::string>& session) { return agent_row_of(entry, session); }

// Gives an action only for the two senders named below, with a positive task number and at least
// one known action. For example, {"task": 7, "actions": ["accept", "show", "show", "x"]} becomes
// {"task": 7, "actions": ["show", "accept"]}.
std::optional<Json> notice_action(std::string_view from, const Json& value) {
    if (from != "local-tasks" && from != "cloud") return std::nullopt;
    // Declared outside the branch because `v` may point to it until the end of the function.
    Json parsed;
    const Json* v = &value;
    if (value.is_string()) {
        auto doc = parse_json(value.get_ref<const std::string&>());
        parsed = doc ? std::move(*doc) : Json(nullptr);
        v = &parsed;
    }
    const Json* task = member(*v, "task");
    if (!task || !task->is_number_integer()) return std::nullopt;
    // The two number kinds are read apart: an unsigned value above the signed range would turn
    // negative if read as `int64_t` and be refused.
    if (task->is_number_unsigned() ? task->get<std::uint64_t>() < 1 : task->get<std::int64_t>() < 1) {
        return std::nullopt;
    }
    const Json* actions = member(*v, "actions");
    Json kept = Json::array();
    // Looping over the known names first fixes the output order and, with the inner `break`, keeps
    // each name once however often it was offered.
    for (const char* name : {"show", "claim", "verify", "accept", "decline"}) {
        if (!actions || !actions->is_array()) break;
        for (const auto& a : *actions) {
            if (a.is_string() && a.get_ref<const std::string&>() == name) {
                kept.push_back(name);
                break;
            }
        }
    }
    if (kept.empty()) return std::nullopt;
    Json out = Json::object();
    out["task"] = *task;
    out["actions"] = std::move(kept);
    return out;
}

Json routed_message(const Json& m, const SessionMap& sessions) { return routed_message_of(m, sessions); }

Json routed_message(Json&& m, const SessionMap& sessions) { return routed_message_of(m, sessions); }

Json registry_message(const Json& e, const SessionMap& sessions) {
    const std::string* from = text_of(member(e, "from_agent"));
    const std::string* to = text_of(member(e, "to_agent"));
    const std::string from_text = from ? *from : std::string();
    Row out(kRecordMembers);
    record(out, e, from_text, to ? Json(*to) : Json(nullptr), sessions);
    const Json* meta = member(e, "metadata");
    // Metadata that is not an object is treated as if there were none, so the lookups below need
    // only one null test.
    if (meta && !meta->is_object()) meta = nullptr;
    out.add("thread", meta ? as_is(*meta, "cloud.thread") : Json(nullptr));
    const std::string* request = meta ? text_of(member(*meta, "cor_vex.request_id")) : nullptr;
    if (request && request->size() >= 6 && request->starts_with("cloud:")) {
        // What follows the last colon is cut off, so an address may hold colons itself:
        // "cloud:a:b:7" gives "a:b". With no further colon the whole rest is the address, as
        // "cloud:a" gives "a".
        std::string rest = request->substr(6);
        if (auto colon = rest.rfind(':'); colon != std::string::npos) rest.resize(colon);
        out.add("remote", true);
        out.add("remote_address", std::move(rest));
    } else {
        out.add("remote", false);
        out.add("remote_address", nullptr);
    }
    const Json* offered = meta ? member(*meta, "cor_vex.task_action") : nullptr;
    auto action = offered ? notice_action(from_text, *offered) : std::nullopt;
    out.add("task_action", action ? std::move(*action) : Json(nullptr));
    return std::move(out).done();
}

}  // namespace corvex::bus
