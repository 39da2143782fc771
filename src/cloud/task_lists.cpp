/*
 * Turns either shape of a task list read into one kind of list answer. `parse_local_tasks` takes
 * the JSON document and hands its tasks to `local_task`; `parse_tasks` goes through plain text,
 * where lines starting with '#' go to `lists_row` and other lines to `lists_count` until a count
 * is found. A project without a vault ends in `lists_not_linked` from both. In `reads_list_here`
 * and `reads_list_on_host` the document reader goes first, and its empty result is the signal to
 * try the text reader.
 */
#include "cloud/task_lists.hpp"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cloud/task_record.hpp"
#include "companion/cloud_doc.hpp"

namespace corvex::cloud {
namespace {

constexpr std::string_view kListsContract = "local-read/1";
constexpr std::string_view kListsEllipsis = "\u2026 ";
constexpr std::size_t kListsErrorChars = 240;

// The pointer leads into `doc` and holds only while `doc` lives unchanged. `find` on a value that
// is no object gives `end()`, so such a value yields null here.
const Json* lists_member(const Json& doc, const char* key) {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> lists_unsigned(const Json* value) {
    if (!value) return std::nullopt;
    // The unsigned test must come first: `is_number_integer` is true for unsigned values too, and
    // one above the signed range, such as 9223372036854775808, would read as negative below and be
    // refused. 7 gives 7; -1, 7.5 and "7" give none.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return std::nullopt;
}

Json lists_not_linked(const Json& contract) {
    Json a = Json::object();
    a["ok"] = true;
    a["linked"] = false;
    a["tasks"] = Json::array();
    // A null contract leaves the key out altogether, which is how the text form calls it.
    if (!contract.is_null()) a["contract"] = contract;
    return a;
}

bool lists_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> lists_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && lists_space(text[i])) ++i;
        const std::size_t from = i;
        while (i < text.size() && !lists_space(text[i])) ++i;
        // Trailing blanks end the last round with `i == from`, so no empty word is added. The
        // views point into `text`.
        if (i > from) out.push_back(text.substr(from, i - from));
    }
    return out;
}

// "#12 open running (web) mine role=dev: Fix login" gives number 12, state "open", running true,
// origin "web", mine true, role "dev" and title "Fix login". A missing number, " (" or ")" gives
// none, and the caller drops the line.
std::optional<Json> lists_row(std::string_view line) {
    line = utf8::trim(line);
    if (!line.starts_with('#')) return std::nullopt;
    std::string_view rest = line.substr(1);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto number = decimal(rest.substr(0, space), true);
    if (!number) return std::nullopt;
    rest = rest.substr(space + 1);
    const std::size_t open = rest.find(" (");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view state = utf8::trim(rest.substr(0, open));
    bool running = false;
    // The suffix is eight characters with its space, so "claimed running" leaves "claimed", while
    // a bare "running" stays the state itself.
    if (state.size() > 7 && state.ends_with(" running")) {
        state.remove_suffix(8);
        running = true;
    }
    rest = rest.substr(open + 2);
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view origin = rest.substr(0, close);
    rest = rest.substr(close + 1);
    std::string_view flags;
    std::string_view title;
    // The first ": " ends the flags, so a title may hold further ones: " mine: Fix: login" has the
    // title "Fix: login".
    if (const std::size_t colon = rest.find(": "); colon != std::string_view::npos) {
        flags = rest.substr(0, colon);
        title = utf8::trim(rest.substr(colon + 2));
    } else {
        // With an empty title the trim above took the blank after the colon, so the flags end in
        // ':'. Without this loop "mine:" would not equal "mine".
        flags = rest;
        while (flags.ends_with(':')) flags.remove_suffix(1);
    }
    bool mine = false;
    Json role = nullptr;
    for (auto flag : lists_words(flags)) {
        if (flag == "mine") mine = true;
        // A later role replaces an earlier one, and a bare "role=" gives an empty string, not
        // null.
        if (flag.size() >= 5 && flag.starts_with("role=")) role = std::string(flag.substr(5));
    }
    Json row = Json::object();
    row["number"] = *number;
    row["state"] = std::string(state);
    row["running"] = running;
    row["origin"] = std::string(origin);
    row["role"] = std::move(role);
    row["mine"] = mine;
    row["title"] = std::string(title);
    return row;
}

std::optional<std::uint64_t> lists_count(std::string_view line) {
    line = utf8::trim(line);
    if (line.size() <= 3 || !line.starts_with(kListsEllipsis)) return std::nullopt;
    auto words = lists_words(line.substr(kListsEllipsis.size()));
    if (words.empty()) return std::nullopt;
    return decimal(words.front(), true);
}

}  // namespace

std::optional<Json> parse_local_tasks(std::string_view text) {
    auto doc = json_doc(text);
    if (!doc || !is_local_read(*doc)) return std::nullopt;
    if (auto refusal = local_error(*doc)) {
        // A missing vault is a normal state, answered with ok true. The message is searched as
        // well, so a refusal with another code still counts when it says "not linked".
        if (refusal->code == "no_vault" || refusal->code == "no_project" ||
            refusal->message.find("not linked") != std::string::npos)
            return lists_not_linked(Json(kListsContract));
        Json a = Json::object();
        a["ok"] = false;
        a["linked"] = nullptr;
        a["error"] = std::move(refusal->message);
        a["code"] = std::move(refusal->code);
        a["tasks"] = Json::array();
        a["contract"] = kListsContract;
        return a;
    }
    Json a = Json::object();
    a["ok"] = true;
    a["linked"] = true;
    const Json* vault = lists_member(*doc, "vault");
    a["vault"] = vault && vault->is_string() ? *vault : Json(nullptr);
    Json tasks = Json::array();
    if (const Json* list = lists_member(*doc, "tasks"); list && list->is_array()) {
        for (const Json& task : *list) {
            // An element without a usable number is dropped, so the answer may hold fewer tasks
            // than the document.
            if (auto record = local_task(task)) tasks.push_back(std::move(*record));
        }
    }
    a["tasks"] = std::move(tasks);
    const Json* rows = lists_member(*doc, "local_not_shared");
    // Null means the document has no such list, an empty array that nothing was kept from it. A
    // row needs its number; a bad state only turns null.
    if (rows && rows->is_array()) {
        Json kept = Json::array();
        for (const Json& row : *rows) {
            if (!row.is_object()) continue;
            const auto number = lists_unsigned(lists_member(row, "local_number"));
            if (!number) continue;
            const Json* state = lists_member(row, "state");
            Json one = Json::object();
            one["local_number"] = *number;
            one["state"] = state && state->is_string() ? *state : Json(nullptr);
            kept.push_back(std::move(one));
        }
        a["local_not_shared"] = std::move(kept);
    } else {
        a["local_not_shared"] = nullptr;
    }
    const auto more = lists_unsigned(lists_member(*doc, "more"));
    a["more"] = more ? Json(*more) : Json(nullptr);
    const Json* stale = lists_member(*doc, "stale");
    a["stale"] = stale && stale->is_object() ? *stale : Json(nullptr);
    a["contract"] = kListsContract;
    return a;
}

Json parse_tasks(bool success, std::string_view out, std::string_view err) {
    std::string combined(out);
    combined += '\n';
    combined += err;
    // This comes before the rows and the run's success, so the phrase on either stream decides
    // even when rows were printed.
    if (combined.find("not linked to a vault") != std::string::npos) return lists_not_linked(nullptr);

    Json rows = Json::array();
    std::optional<std::uint64_t> more;
    // Rows come from the standard output alone. The '#' test sees the untrimmed line, and a '#'
    // line that is no row is dropped without being tried as a count.
    for (auto line : text::lines(out)) {
        if (line.starts_with('#')) {
            if (auto row = lists_row(line)) rows.push_back(std::move(*row));
        } else if (!more) {
            more = lists_count(line);
        }
    }
    // A failed run that still printed a row is answered as a good list; a successful run without
    // rows is an empty list.
    if (!success && rows.empty()) {
        std::string error =
            failure_words(out, err, kListsErrorChars).value_or(std::string("cor-vex cloud tasks failed"));
        Json a = Json::object();
        a["ok"] = false;
        a["linked"] = nullptr;
        a["error"] = std::move(error);
        a["tasks"] = Json::array();
        const std::string lower = utf8::lower(combined);
        if (lower.find("not connected") != std::string::npos || lower.find("not logged in") != std::string::npos)
            a["code"] = "not_connected";
        return a;
    }
    Json a = Json::object();
    a["ok"] = true;
    a["linked"] = true;
    a["tasks"] = std::move(rows);
    a["more"] = more ? Json(*more) : Json(nullptr);
    a["contract"] = nullptr;
    return a;
}

}  // namespace corvex::cloud
