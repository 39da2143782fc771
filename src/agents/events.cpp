/*
 * Converts agent events and their envelope between C++ records and JSON, and tells whether a JSON
 * value already has the form the writer gives. A compile-time table holds one row per kind of
 * event; a single reader, writer and checker walk the rows and choose the handling of a member by
 * its C++ type through `Member`. Reading stops at the first problem and returns it as text. When
 * the input is text, the list of its repeated keys travels along in `Place`, so a repeat is
 * refused where a known field is read.
 */
#include "agents/events.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "agents/strict_json.hpp"
#include "command/call.hpp"

namespace corvex::osc_status {

namespace {
// A word's position is its `OscState` value: both functions below cast between the two, so "done"
// at position 2 is `OscState` 2. The order must match the enum, and a new state needs its word
// here, since `state_word` indexes without a check.
constexpr std::array<std::string_view, 4> kStateWords = {"working", "waiting", "done", "error"};
}

std::string_view state_word(OscState state) { return kStateWords[static_cast<std::size_t>(state)]; }

// The match is exact, so "Done" or an empty word gives nullopt.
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

// Binds the value of `expr` to `decl`, or leaves the enclosing function with its error. The
// helper's name carries the line number, so several reads can stand in one scope.
#define READ(decl, expr) CORVEX_TRY_IMPL(CORVEX_CONCAT(corvex_read_, __LINE__), decl, expr)

// Names a value for an error text: scalars with their value, as in boolean `true`, but arrays and
// objects by kind alone, so a large structure is not copied into the message.
std::string kind_of(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return fmt::format("number `{}`", v.dump());
    // With the default handler, dump throws on text that is not valid UTF-8; replacing the bad
    // bytes keeps the error path free of exceptions.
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
    // Null when the caller passed an already parsed value; repeats can then no longer be seen and
    // are not refused.
    const RepeatedKeys* repeated = nullptr;
    std::string path;

    // Each step down extends the pointer: the first entry of a plan inside an envelope is read at
    // /event/entries/0. A nested read that kept its parent's place would look up repeats under the
    // wrong object.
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
        // Asked before the lookup, because the parsed object alone does not show that a key was
        // repeated. A repeated key that no row names does not reach this test.
        if (m_place.repeated && m_place.repeated->has(m_place.path, key))
            return ReadError(fmt::format("duplicate field `{}` in {}", key, m_record));
        auto it = m_obj.find(std::string(key));
        return it == m_obj.end() ? nullptr : &*it;
    }

    // Refuses an absent key only. A null counts as present and is left to the caller: `text`
    // rejects it as a wrong type, `any` accepts it.
    std::expected<const Json*, std::string> need(std::string_view key) const {
        READ(const Json* v, find(key));
        if (!v) return ReadError(fmt::format("missing field `{}` in {}", key, m_record));
        return v;
    }

    // For the number 1 under `ok` the text is: invalid type: number `1`, expected a boolean in
    // field `ok` of ToolEnd.
    ReadError wrong(std::string_view key, const Json& v, std::string_view expected) const {
        return ReadError(fmt::format("invalid type: {}, expected {} in field `{}` of {}", kind_of(v), expected, key,
                                     m_record));
    }

    std::expected<std::string, std::string> text(std::string_view key) const {
        READ(const Json* v, need(key));
        if (!v->is_string()) return wrong(key, *v, "a string");
        return v->get<std::string>();
    }

    // Absent and null both read as no value, while an empty string stays a value.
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

    // Null is a valid result here, unlike in `opt_any`, where it means no value.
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
            // The error describes the offending item but names the list's field; the first bad
            // item ends the read.
            if (!item.is_string()) return wrong(key, item, "a string");
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    // Reads a list of objects with `read_one`, giving each item its own place so that repeated
    // keys inside it are found. An item's error is passed on unchanged, so it names the item's
    // record, not its index. An empty array gives an empty list.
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
    // Both the object and the record name are borrowed, so a `Fields` must not outlive them. The
    // readers below build it as a temporary for a single call.
    const Json& m_obj;
    std::string_view m_record;
    Place m_place;
};

// ---- How each kind of member is read, written and told in its written form

// An optional value's absence written as null, or left out.
enum class Absent { Null, LeftOut };

// Left undefined, so a row with a member of an unsupported type does not compile. In a
// specialization, `written` may answer true only if reading the value and writing it again gives
// the same JSON; false is allowed whenever that is not certain.
template <class M>
struct Member;

template <>
struct Member<std::string> {
    static auto read(const Fields& f, std::string_view key) { return f.text(key); }
    static Json write(const std::string& v) { return v; }
    static bool written(const Json& v) { return v.is_string(); }
};

template <>
struct Member<std::optional<std::string>> {
    static auto read(const Fields& f, std::string_view key) { return f.opt_text(key); }
    static Json write(const std::optional<std::string>& v) { return text_or_null(v); }
    static bool written(const Json& v) { return v.is_string() || v.is_null(); }
};

template <>
struct Member<bool> {
    static auto read(const Fields& f, std::string_view key) { return f.flag(key); }
    static Json write(bool v) { return v; }
    static bool written(const Json& v) { return v.is_boolean(); }
};

template <>
struct Member<Json> {
    static auto read(const Fields& f, std::string_view key) { return f.any(key); }
    static Json write(const Json& v) { return v; }
    static bool written(const Json&) { return true; }
};

template <>
struct Member<std::optional<Json>> {
    static auto read(const Fields& f, std::string_view key) { return f.opt_any(key); }
    static Json write(const std::optional<Json>& v) { return opt_value(v); }
    // Null passes too: it reads as no value and is written as null again. For a member that is
    // left out when absent, `written_fields` has refused null before it asks here.
    static bool written(const Json&) { return true; }
};

template <>
struct Member<std::vector<std::string>> {
    static auto read(const Fields& f, std::string_view key) { return f.texts(key); }
    static Json write(const std::vector<std::string>& v) { return Json(v); }
    static bool written(const Json& v) {
        return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& item) { return item.is_string(); });
    }
};

// A status report's state and progress are written in forms of their own;
// their written form is not told cheaply, so the round trip settles it.
template <>
struct Member<std::optional<osc_status::OscState>> {
    static std::expected<std::optional<osc_status::OscState>, std::string> read(const Fields& f, std::string_view key) {
        READ(const Json* state, f.find(key));
        if (!state || state->is_null()) return std::nullopt;
        // A value that is not a string becomes nullopt like an unknown word, so both end in the
        // same error below.
        auto word = state->is_string() ? osc_status::parse_state_word(state->get_ref<const std::string&>()) : std::nullopt;
        if (!word) return f.wrong(key, *state, "one of `working`, `waiting`, `done`, `error`");
        return word;
    }
    static Json write(const std::optional<osc_status::OscState>& v) {
        return v ? Json(std::string(osc_status::state_word(*v))) : Json(nullptr);
    }
    static bool written(const Json&) { return false; }
};

template <>
struct Member<std::optional<std::uint8_t>> {
    static std::expected<std::optional<std::uint8_t>, std::string> read(const Fields& f, std::string_view key) {
        READ(const Json* progress, f.find(key));
        if (!progress || progress->is_null()) return std::nullopt;
        // `is_number_integer` also holds for unsigned numbers, so one that fails the first test
        // gets to the second: 300 is over 255 there, and 18446744073709551615 turns into -1 as a
        // signed number and fails too. A float such as 50.0 passes neither test and is refused.
        bool in_range = (progress->is_number_unsigned() && progress->get<std::uint64_t>() <= 255) ||
                        (progress->is_number_integer() && progress->get<std::int64_t>() >= 0 &&
                         progress->get<std::int64_t>() <= 255);
        if (!in_range) return f.wrong(key, *progress, "an integer from 0 to 255");
        return static_cast<std::uint8_t>(progress->get<std::int64_t>());
    }
    static Json write(const std::optional<std::uint8_t>& v) {
        return v ? Json(static_cast<unsigned>(*v)) : Json(nullptr);
    }
    static bool written(const Json&) { return false; }
};

// Tells `write_fields` which members can be tested for absence; for a plain bool, `!value` would
// mean false, not absent.
template <class M>
constexpr bool kOptional = false;
template <class M>
constexpr bool kOptional<std::optional<M>> = true;

// ---- The table: every record and kind of event, member by member ------------

// One member of a record: its key, where the record holds it, and for an
// optional value how its absence is written.
template <class R, class M>
struct Field {
    std::string_view key;
    // A pointer to member lets the same row serve both directions: the reader assigns through it,
    // the writer reads through it.
    M R::*member;
    // `LeftOut` belongs on optional members only. On another type the writer would ignore it,
    // while `written_fields` would accept a missing key that the reader demands.
    Absent absent = Absent::Null;
};

// One record's members in their written order. `tag` is an event's "type"
// (empty for a record inside events), `name` the record's name in errors.
template <class R, class... M>
struct Row {
    using Record = R;
    std::string_view tag;
    std::string_view name;
    std::tuple<Field<R, M>...> fields;
};

// Deduces the record from the fields, so a field of another record in the same row does not
// compile.
template <class R, class... M>
constexpr Row<R, M...> row(std::string_view tag, std::string_view name, Field<R, M>... fields) {
    return {tag, name, {fields...}};
}

template <class R>
struct RecordRow;
template <>
struct RecordRow<PlanEntry> {
    // The function needs its namespace here, because the member being declared has the same name
    // and hides it.
    static constexpr auto row = agents::row<PlanEntry>(
        "", "PlanEntry", Field{"content", &PlanEntry::content}, Field{"status", &PlanEntry::status},
        Field{"priority", &PlanEntry::priority, Absent::LeftOut});
};
template <>
struct RecordRow<PermOption> {
    static constexpr auto row = agents::row<PermOption>("", "PermOption", Field{"id", &PermOption::id},
                                                        Field{"label", &PermOption::label},
                                                        Field{"kind", &PermOption::kind});
};

// The kinds of event, one row each, in the variant's order: a new kind is a
// member of the variant and its row here.
constexpr auto kEvents = std::tuple{
    row("session_start", "SessionStart", Field{"agent_session_id", &ev::SessionStart::agent_session_id}),
    row("turn_start", "TurnStart", Field{"prompt", &ev::TurnStart::prompt}),
    row("message", "Message", Field{"text", &ev::Message::text}, Field{"thought", &ev::Message::thought}),
    row("tool_start", "ToolStart", Field{"id", &ev::ToolStart::id}, Field{"name", &ev::ToolStart::name},
        Field{"title", &ev::ToolStart::title}, Field{"input", &ev::ToolStart::input}),
    row("tool_end", "ToolEnd", Field{"id", &ev::ToolEnd::id}, Field{"name", &ev::ToolEnd::name},
        Field{"ok", &ev::ToolEnd::ok}, Field{"output", &ev::ToolEnd::output},
        Field{"app", &ev::ToolEnd::app, Absent::LeftOut}, Field{"result", &ev::ToolEnd::result, Absent::LeftOut}),
    row("needs_permission", "NeedsPermission", Field{"request_id", &ev::NeedsPermission::request_id},
        Field{"tool", &ev::NeedsPermission::tool}, Field{"detail", &ev::NeedsPermission::detail},
        Field{"input", &ev::NeedsPermission::input}, Field{"options", &ev::NeedsPermission::options}),
    row("question", "Question", Field{"request_id", &ev::Question::request_id}, Field{"text", &ev::Question::text},
        Field{"options", &ev::Question::options}, Field{"questions", &ev::Question::questions}),
    row("plan", "Plan", Field{"entries", &ev::Plan::entries}),
    row("mode", "Mode", Field{"id", &ev::Mode::id}),
    row("turn_end", "TurnEnd", Field{"summary", &ev::TurnEnd::summary}, Field{"stop_reason", &ev::TurnEnd::stop_reason}),
    row("error", "Error", Field{"message", &ev::Error::message}),
    row("limit", "Limit", Field{"provider", &ev::Limit::provider}, Field{"message", &ev::Limit::message}),
    row("access", "Access", Field{"provider", &ev::Access::provider}, Field{"reason", &ev::Access::reason},
        Field{"message", &ev::Access::message}),
    row("notice", "Notice", Field{"kind", &ev::Notice::kind}, Field{"message", &ev::Notice::message}),
    row("status", "Status", Field{"state", &ev::Status::state}, Field{"msg", &ev::Status::msg},
        Field{"progress", &ev::Status::progress}),
    row("exit", "Exit", Field{"reason", &ev::Exit::reason}),
};
constexpr std::size_t kKinds = std::tuple_size_v<decltype(kEvents)>;
static_assert(kKinds == std::variant_size_v<AgentEvent>, "every kind of event has its row");

// The order matters because a variant's `index()` picks both the tag and the row at run time. With
// two rows swapped, an event would get the other kind's tag, and `std::get` in `event_to_json`
// would throw.
template <std::size_t... I>
constexpr bool rows_in_variant_order(std::index_sequence<I...>) {
    return (std::is_same_v<typename std::tuple_element_t<I, decltype(kEvents)>::Record,
                           std::variant_alternative_t<I, AgentEvent>> && ...);
}
static_assert(rows_in_variant_order(std::make_index_sequence<kKinds>()), "the rows are in the variant's order");

// Shares its positions with `kEvents`, so an index found by searching the tags is also the row's
// and the variant's index.
constexpr std::array<std::string_view, kKinds> kTags = std::apply(
    [](const auto&... rows) { return std::array<std::string_view, kKinds>{rows.tag...}; }, kEvents);

// Records in lists: read, written and told by their own rows.
template <class R>
std::expected<R, std::string> read_record(const Json& v, const Place& place);

// Lists of strings have their own full specialization above, which wins over this one. `write` and
// `written` are only declared here, since they need the row functions that follow.
template <class R>
struct Member<std::vector<R>> {
    static auto read(const Fields& f, std::string_view key) {
        return f.records<R>(key, RecordRow<R>::row.name, read_record<R>);
    }
    static Json write(const std::vector<R>& v);
    static bool written(const Json& v);
};

// ---- The one reader, writer and check, over a row ---------------------------

template <class Row>
std::expected<typename Row::Record, std::string> read_fields(const Row& r, const Fields& f) {
    typename Row::Record out;
    // Kept outside the lambdas, because the fold over the fields can carry only a bool.
    std::optional<std::string> failed;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& fd) {
                using M = std::remove_cvref_t<decltype(out.*fd.member)>;
                auto got = Member<M>::read(f, fd.key);
                // Storing the error and yielding false stops the `&&` fold, so the first failing
                // field in row order is the one reported. A tool_start without `id` and `name`
                // reports only `id`, and the half-filled record is dropped.
                if (!got) return (failed = std::move(got).error(), false);
                out.*fd.member = std::move(*got);
                return true;
            };
            (one(field) && ...);
        },
        r.fields);
    if (failed) return ReadError(std::move(*failed));
    return out;
}

template <class Row>
void write_fields(const Row& r, const typename Row::Record& record, Json& out) {
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& fd) {
                const auto& value = record.*fd.member;
                using M = std::remove_cvref_t<decltype(value)>;
                // Decided at compile time, because `!value` does not compile for members such as
                // strings and lists.
                if constexpr (kOptional<M>) {
                    if (fd.absent == Absent::LeftOut && !value) return;
                }
                // The object keeps its keys in insertion order, so the row's order becomes the
                // written order that `written_fields` expects.
                out[std::string(fd.key)] = Member<M>::write(value);
            };
            (one(field), ...);
        },
        r.fields);
}

// Whether `obj`'s members from `from` on are the row's, in its order: each
// read by its member's reader and written back unchanged. An optional value
// left out when absent may be missing, and is never null.
template <class Row>
bool written_fields(const Row& r, const Json::object_t& obj, std::size_t from) {
    // Checked first, so that the iterator below is not moved past the end. `from` is 1 for an
    // event, whose "type" the caller has already matched, and 0 for other records.
    if (from > obj.size()) return false;
    auto it = obj.begin() + static_cast<std::ptrdiff_t>(from);
    bool ok = true;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& fd) {
                using M = std::remove_cvref_t<decltype(std::declval<typename Row::Record>().*fd.member)>;
                // One iterator walks the object alongside the row. For a plan entry with `content`
                // and `status`, both match and advance it, then the missing `priority` is allowed
                // because it may be left out. With the two keys swapped, `content` is not found
                // first and the answer is false.
                const bool here = it != obj.end() && it->first == fd.key;
                if (!here) return fd.absent == Absent::LeftOut;
                // The reader would take this null as absent and the writer would then drop the
                // key, so the value would not come back unchanged.
                if (fd.absent == Absent::LeftOut && it->second.is_null()) return false;
                if (!Member<M>::written(it->second)) return false;
                ++it;
                return true;
            };
            ok = (one(field) && ...);
        },
        r.fields);
    // A member still unvisited is an unknown key or one out of order; the writer would not have
    // produced it there.
    return ok && it == obj.end();
}

template <class R>
std::expected<R, std::string> read_record(const Json& v, const Place& place) {
    const auto& r = RecordRow<R>::row;
    // Tested before any field is looked up, since the lookups would report a missing field instead
    // of the wrong type.
    if (!v.is_object()) return ReadError(fmt::format("invalid type: {}, expected struct {}", kind_of(v), r.name));
    return read_fields(r, Fields(v, r.name, place));
}

template <class R>
Json write_record(const R& record) {
    // Starts as an object, not the default null, so a record whose fields are all left out still
    // gives {}.
    Json out = Json::object();
    write_fields(RecordRow<R>::row, record, out);
    return out;
}

template <class R>
Json Member<std::vector<R>>::write(const std::vector<R>& v) {
    // Likewise an empty list is written as [] and not as null.
    Json out = Json::array();
    for (const auto& item : v) out.push_back(write_record(item));
    return out;
}

template <class R>
bool Member<std::vector<R>>::written(const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& item) {
               return item.is_object() && written_fields(RecordRow<R>::row, item.get_ref<const Json::object_t&>(), 0);
           });
}

// Runs `fn` with the row of kind `index`.
template <class Fn, std::size_t... I>
auto with_row(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
    using Out = decltype(fn(std::get<0>(kEvents)));
    // Holds the result of the one branch that runs. `index` must be below `kKinds`, or nothing
    // fills it; callers pass a position found in `kTags` or a variant's `index()`. `fn` is
    // compiled for every row and must return the same non-void type for each.
    std::optional<Out> out;
    ((index == I ? (out.emplace(fn(std::get<I>(kEvents))), true) : false) || ...);
    return std::move(*out);
}

template <class Fn>
auto with_row(std::size_t index, Fn&& fn) {
    return with_row(index, std::forward<Fn>(fn), std::make_index_sequence<kKinds>());
}

// Reads the fields of the kind with index `tag`.
std::expected<AgentEvent, std::string> read_variant(std::size_t tag, const Json& v, const Place& place) {
    // The return type is spelled out because the body returns both an error and an event, and
    // because the rows must agree on one type.
    return with_row(tag, [&](const auto& r) -> std::expected<AgentEvent, std::string> {
        READ(auto e, read_fields(r, Fields(v, r.name, place)));
        return AgentEvent(std::move(e));
    });
}

std::expected<AgentEvent, std::string> read_event(const Json& v, const Place& place) {
    if (!v.is_object()) return ReadError(fmt::format("invalid type: {}, expected an event object", kind_of(v)));
    // "type" is read directly and not through `Fields`, so its repeat is tested here, before its
    // value chooses the kind.
    if (place.repeated && place.repeated->has(place.path, "type")) return ReadError("duplicate field `type`");
    auto type = v.find("type");
    if (type == v.end()) return ReadError("missing field `type`");
    if (!type->is_string()) return ReadError(fmt::format("invalid type: {}, expected an event tag in field `type`", kind_of(*type)));
    const auto& tag = type->get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == tag) return read_variant(i, v, place);
    }
    // The join supplies the backticks between the tags and the format string the outer two, so
    // each tag ends up quoted.
    return ReadError(fmt::format("unknown variant `{}`, expected one of `{}`", tag, fmt::join(kTags, "`, `")));
}

bool is_written_event(const Json& v) {
    if (!v.is_object()) return false;
    const auto& obj = v.get_ref<const Json::object_t&>();
    // The writer puts "type" first, so an event with the tag anywhere else is readable but not in
    // written form.
    if (obj.empty() || obj.front().first != "type" || !obj.front().second.is_string()) return false;
    const auto& tag = obj.front().second.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == tag) return with_row(i, [&](const auto& r) { return written_fields(r, obj, 1); });
    }
    return false;
}

// The envelope's event, read where the envelope holds it.
template <>
struct Member<AgentEvent> {
    static std::expected<AgentEvent, std::string> read(const Fields& f, std::string_view key) {
        READ(const Json* event, f.need(key));
        // Moves the place down to the event, so a repeat inside it is looked up under /event and
        // not at the envelope's root.
        return read_event(*event, f.place().at(key));
    }
    static Json write(const AgentEvent& v) { return event_to_json(v); }
    static bool written(const Json& v) { return is_written_event(v); }
};

template <>
struct RecordRow<AgentEnvelope> {
    static constexpr auto row = agents::row<AgentEnvelope>(
        "", "AgentEnvelope", Field{"ws_session", &AgentEnvelope::ws_session},
        Field{"agent_session_id", &AgentEnvelope::agent_session_id}, Field{"agent", &AgentEnvelope::agent},
        Field{"driver", &AgentEnvelope::driver}, Field{"event", &AgentEnvelope::event},
        Field{"raw", &AgentEnvelope::raw});
};

}  // namespace

// True means that reading `v` and writing it again would give the same JSON. False settles
// nothing: an envelope with a status event gets false in any case, because the checks for its
// state and progress always decline.
bool in_written_form(const Json& v) {
    return v.is_object() && written_fields(RecordRow<AgentEnvelope>::row, v.get_ref<const Json::object_t&>(), 0);
}

Json PlanEntry::to_json() const { return write_record(*this); }

std::expected<PlanEntry, std::string> PlanEntry::from_json(const Json& v) { return read_record<PlanEntry>(v, {}); }

Json PermOption::to_json() const { return write_record(*this); }

std::expected<PermOption, std::string> PermOption::from_json(const Json& v) { return read_record<PermOption>(v, {}); }

std::string_view event_tag(const AgentEvent& event) { return kTags[event.index()]; }

Json event_to_json(const AgentEvent& event) {
    Json out = Json::object();
    // Set before the fields so that it stays the first key, as `is_written_event` requires.
    out["type"] = std::string(event_tag(event));
    with_row(event.index(), [&](const auto& r) {
        write_fields(r, std::get<typename std::remove_cvref_t<decltype(r)>::Record>(event), out);
        // The value is unused; `with_row` stores a result and so cannot take a function returning
        // void.
        return true;
    });
    return out;
}

std::expected<AgentEvent, std::string> event_from_json(const Json& v) { return read_event(v, {}); }

std::expected<AgentEvent, std::string> parse_event(std::string_view text) {
    // Must live until the read is done, since `Place` holds a pointer to it. The empty path stands
    // for the document's root.
    RepeatedKeys repeated;
    READ(Json doc, parse_noting_repeats(text, repeated));
    return read_event(doc, Place{&repeated, ""});
}

Json AgentEnvelope::to_json() const { return write_record(*this); }

// Gives compact JSON without line breaks. Bytes that are not valid UTF-8 are replaced, where the
// default handling would throw.
std::string AgentEnvelope::to_text() const { return to_json().dump(-1, ' ', false, Json::error_handler_t::replace); }

std::expected<AgentEnvelope, std::string> AgentEnvelope::from_json(const Json& v) {
    return read_record<AgentEnvelope>(v, {});
}

std::expected<AgentEnvelope, std::string> AgentEnvelope::parse(std::string_view text) {
    RepeatedKeys repeated;
    READ(Json doc, parse_noting_repeats(text, repeated));
    // Repeats are refused at depth as well: an otherwise complete envelope whose mode event holds
    // `id` twice fails with: duplicate field `id` in Mode.
    return read_record<AgentEnvelope>(doc, Place{&repeated, ""});
}

void emit(command::Host* host, const AgentEnvelope& envelope) {
    // Without a host the event is dropped silently.
    if (!host) return;
    try {
        // The conversion stands inside the try as well, so a failure while building the JSON does
        // not reach the producer either.
        host->emit("agent-event", envelope.to_json());
    } catch (...) {
        // Emitting never fails for a producer: the event is lost, the session goes on.
    }
}

// An empty string is still text and is written as "", not null.
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace corvex::agents
