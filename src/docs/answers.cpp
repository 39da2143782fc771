/*
 * Turns what a command printed about docs into JSON answers for the front end. `parse_list` and
 * `parse_show` share one path: make the text valid UTF-8, find the first fitting JSON object, and
 * go to `failure` when there is none or to `errored` when it reports an error. Only then does
 * `page` normalise the content, which becomes sorted rows or a single page. Failures are built by
 * `empty`, so they carry an empty `pages` array. `merge_local` and `filtered` work on finished
 * answers, the one adding what a local answer says, the other narrowing the rows.
 */
#include "docs/answers.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "docs/fields.hpp"
#include "docs/page.hpp"
#include "cloud/brace_scan.hpp"

namespace corvex::docs {
namespace {

// Null for a missing key and for a value that is not an object, so callers need no check of their
// own. A key holding JSON null still gives a pointer, which leads into `obj`.
const Json* answer_field(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> trimmed_string(const Json& obj, const char* key) {
    const Json* v = answer_field(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string_view t = utf8::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// `ok`, `contract`, `source`, `vault` of an answer built from `doc`.
Json answer_head(const Json& doc) {
    Json a = Json::object();
    a["ok"] = true;
    a["contract"] = text_or_null(trimmed_string(doc, "contract"));
    a["source"] = text_or_null(trimmed_string(doc, "source"));
    a["vault"] = text_or_null(vault_of(doc).first);
    return a;
}

// The first sort key of the list: canonical pages, then drafts, then other or missing statuses.
std::size_t status_rank(const Json& row) {
    const Json* s = answer_field(row, "status");
    if (s && s->is_string()) {
        if (*s == "canonical") return 0;
        if (*s == "draft") return 1;
    }
    return 2;
}

std::string lowered_title(const Json& row) {
    const Json* t = answer_field(row, "title");
    return t && t->is_string() ? utf8::lower_full(t->get_ref<const std::string&>()) : std::string();
}

std::vector<std::string> query_words(const std::optional<std::string>& query) {
    return query ? utf8::lower_words(*query) : std::vector<std::string>{};
}

// The text as it is when it is UTF-8, else with every ill-formed sequence
// replaced (kept in `holder`): what is read from it reaches the front end.
std::string_view well_formed(std::string_view text, std::string& holder) {
    // The view returned points into `text` or into `holder`, so both must outlive it.
    if (utf8::valid(text)) return text;
    holder = utf8::lossy(text);
    return holder;
}

}  // namespace

std::optional<Json> document(std::string_view text) {
    return brace_scan::first_object(text, [](const Json& v) {
        // An object without one of these keys is not accepted, so a stray `{"level": 1}` printed
        // ahead of the answer is not taken for it.
        for (const char* key : {"contract", "pages", "page", "sections", "error"}) {
            if (v.contains(key)) return true;
        }
        return false;
    });
}

std::optional<std::pair<std::string, std::string>> doc_error(const Json& doc) {
    // A blank text or a null under `error` is no error by itself and falls through to the `ok` and
    // `kind` checks. An object always is one, even when empty, and then gets the stock message.
    if (const Json* error = answer_field(doc, "error")) {
        if (error->is_string()) {
            const std::string_view t = utf8::trim(error->get_ref<const std::string&>());
            if (!t.empty()) return std::pair{std::string(), std::string(t)};
        } else if (error->is_object()) {
            return std::pair{trimmed_string(*error, "code").value_or(""),
                             trimmed_string(*error, "message").value_or("cor-vex reported an error")};
        }
    }
    const Json* ok = answer_field(doc, "ok");
    const auto kind = trimmed_string(doc, "kind");
    // Only a boolean false counts; a missing `ok` or one of another type says nothing.
    if ((ok && ok->is_boolean() && !ok->get<bool>()) || kind == "error") {
        auto message = trimmed_string(doc, "reason");
        if (!message) message = trimmed_string(doc, "message");
        return std::pair{std::string(), message.value_or("cor-vex reported an error")};
    }
    return std::nullopt;
}

bool too_old(std::string_view text) {
    const std::string t = utf8::lower_full(text);
    auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
    for (std::string_view w : {"cor-vex cloud docs import", "unknown subcommand", "unrecognized subcommand",
                               "unexpected argument", "unknown command", "unknown option", "unknown flag"}) {
        if (has(w)) return true;
    }
    // A usage text alone proves nothing, so it must also mention one of the docs commands.
    if (has("usage:") && (has("cloud docs") || has("cor-vex docs"))) return true;
    return has("invalid value 'docs'");
}

Json empty(std::string_view reason, bool needs_update) {
    Json a = Json::object();
    a["ok"] = false;
    a["needs_update"] = needs_update;
    a["reason"] = reason;
    a["pages"] = Json::array();
    return a;
}

Json errored(const std::string& code, const std::string& message) {
    // Tested before the code is looked at: a message that points to an old version gives the
    // update answer, without `code` or `linked`.
    if (too_old(message)) return empty(kNeedsNewer, true);
    Json a = empty(cut(message, kReasonBytes), false);
    a["code"] = code;
    if (code == "no_vault") a["linked"] = false;
    return a;
}

Json failure(bool ok, std::string_view output, std::string_view errors) {
    std::string text(output);
    // Keeps the last line of the output and the first of the errors apart. Output comes first, so
    // its first non-blank line is preferred as the reason.
    text += '\n';
    text.append(errors);
    if (!utf8::valid(text)) text = utf8::lossy(text);
    // Both parts are required, so a shell's complaint about some other command is not reported as
    // a missing installation.
    if (text.find("command not found") != std::string::npos && text.find("cor-vex") != std::string::npos) {
        return empty(kNotInstalled, false);
    }
    if (too_old(text)) return empty(kNeedsNewer, true);
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line = std::string_view(text).substr(from, nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view trimmed = utf8::trim(line);
        // The first line with something in it becomes the reason: "\n\r\n  no network\n" gives "no
        // network".
        if (!trimmed.empty()) return empty(cut(trimmed, kReasonBytes), false);
        from = nl + 1;
    }
    // Reached only when both streams are blank; this is the one place where `ok` changes the
    // answer.
    return empty(ok ? "cor-vex printed no docs" : "cor-vex cloud docs failed", false);
}

std::pair<std::optional<std::string>, std::optional<bool>> vault_of(const Json& doc) {
    const Json* vault = answer_field(doc, "vault");
    const Json* linked = nullptr;
    std::optional<std::string> name;
    // The vault comes as an object or as plain text. In the object form `linked` is read from
    // inside it, and one at the top level is ignored.
    if (vault && vault->is_object()) {
        name = text_of(*vault, {"address", "name"});
        linked = answer_field(*vault, "linked");
    } else {
        name = text_of(doc, {"vault", "vault_name"});
        linked = answer_field(doc, "linked");
    }
    std::optional<bool> flag;
    if (linked && linked->is_boolean()) flag = linked->get<bool>();
    return {name, flag};
}

bool unshared(const Json& answer) {
    const Json* ok = answer_field(answer, "ok");
    // An answer that succeeded, or has no boolean `ok`, is never unshared, whatever its `code` or
    // `linked` says.
    if (!ok || !ok->is_boolean() || ok->get<bool>()) return false;
    const Json* code = answer_field(answer, "code");
    const Json* linked = answer_field(answer, "linked");
    return (code && code->is_string() && *code == "no_vault") || (linked && linked->is_boolean() && !linked->get<bool>());
}

std::optional<Json> summary(const Json& raw) {
    const Json p = page(raw);
    const Json& id = p["id"];
    // Without an id the page gets no row, and so `parse_list` leaves it out of `total` too.
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
    Json row = Json::object();
    for (const char* key : {"id", "title", "status", "kind", "updated"}) row[key] = p.value(key, Json());
    if (auto s = text_of(raw, {"summary", "excerpt", "description", "lead"})) {
        row["summary"] = cut(*s, kSummaryBytes);
    } else {
        row["summary"] = nullptr;
    }
    row["anchor_state"] = p.value("anchor_state", Json());
    std::uint64_t sections = 0;
    // `sections` may be the list itself or already a number. An array of three gives 3; when the
    // key is absent or of another type, a count key is used, and 0 stands in when that is missing
    // too.
    if (const Json* s = answer_field(raw, "sections")) {
        if (s->is_array()) {
            sections = s->size();
        } else if (s->is_number()) {
            sections = num(raw, {"sections"}).value_or(0);
        } else {
            sections = num(raw, {"section_count", "sections_count"}).value_or(0);
        }
    } else {
        sections = num(raw, {"section_count", "sections_count"}).value_or(0);
    }
    row["sections"] = sections;
    std::uint64_t anchors = num(raw, {"anchors", "anchor_count"}).value_or(0);
    // With no number under either key, `anchors` may be the list itself, and its length is taken.
    if (!num(raw, {"anchors", "anchor_count"})) {
        if (const Json* a = array_at(raw, "anchors")) anchors = a->size();
    }
    row["anchors"] = anchors;
    const Json* counts = answer_field(raw, "counts");
    // The conditional yields a temporary, which the reference keeps alive to the end of the
    // function.
    const Json& second = counts ? *counts : Json();
    row["to_verify"] = summary_count(raw, second, {"anchors_to_verify", "to_verify", "stale"}, p["to_verify"]);
    row["gone"] = summary_count(raw, second, {"anchors_gone", "gone", "missing"}, p["gone"]);
    row["open_notes"] = summary_count(raw, second, {"open_notes", "notes_open", "notes"}, p["open_notes"]);
    return row;
}

Json parse_list(bool ok, std::string_view raw_output, std::string_view raw_errors) {
    std::string out_holder, err_holder;
    const std::string_view output = well_formed(raw_output, out_holder);
    const std::string_view errors = well_formed(raw_errors, err_holder);
    auto doc = document(output);
    if (!doc) return failure(ok, output, errors);
    if (auto error = doc_error(*doc)) return errored(error->first, error->second);
    // Each row travels with its lowered title, so the sort does not lower titles again at every
    // comparison.
    std::vector<std::pair<std::string, Json>> rows;
    if (const Json* pages = array_at(*doc, "pages")) {
        for (const Json& raw : *pages) {
            if (auto row = summary(raw)) {
                // Taken before the row is moved away on the next line.
                std::string title = lowered_title(*row);
                rows.emplace_back(std::move(title), std::move(*row));
            }
        }
    }
    // A canonical "Zeta" comes before a draft "Alpha", since the title decides only within one
    // rank. Being stable, the sort leaves rows with equal keys in the order printed.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        const std::size_t ra = status_rank(a.second), rb = status_rank(b.second);
        if (ra != rb) return ra < rb;
        return a.first < b.first;
    });
    Json answer = answer_head(*doc);
    // Three states: true, false, or null when the document does not say.
    answer["linked"] = vault_of(*doc).second ? Json(*vault_of(*doc).second) : Json(nullptr);
    answer["reason"] = doc->value("reason", Json());
    Json pages = Json::array();
    for (std::size_t i = 0; i < rows.size() && i < kMaxPages; ++i) pages.push_back(std::move(rows[i].second));
    answer["pages"] = std::move(pages);
    // Counts the rows found, not those kept under `kMaxPages`. Moving rows out above leaves the
    // vector's size as it was.
    answer["total"] = rows.size();
    return answer;
}

Json parse_show(bool ok, std::string_view raw_output, std::string_view raw_errors) {
    std::string out_holder, err_holder;
    const std::string_view output = well_formed(raw_output, out_holder);
    const std::string_view errors = well_formed(raw_errors, err_holder);
    auto doc = document(output);
    if (!doc) return failure(ok, output, errors);
    if (auto error = doc_error(*doc)) return errored(error->first, error->second);
    const Json* inner = answer_field(*doc, "page");
    // The page may be wrapped in a `page` object or be the document itself.
    Json p = page(inner && inner->is_object() ? *inner : *doc);
    const Json& sections = p["sections"];
    // An empty id alone is not enough to report a missing page: one that has sections is still
    // shown. `sections` refers into `p`, so this test must come before the move below.
    if (p["id"] == "" && !(sections.is_array() && !sections.empty())) return empty(kNoPage, false);
    Json answer = answer_head(*doc);
    answer["page"] = std::move(p);
    return answer;
}

Json merge_local(Json cloud, const Json& local) {
    const Json* ok = answer_field(local, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        // Replaces a code such as `no_vault`; with `linked` set to true as well, `unshared` no
        // longer holds for the result.
        cloud["code"] = "not_synced";
        cloud["linked"] = true;
        return cloud;
    }
    const Json* needs = answer_field(local, "needs_update");
    const bool old = needs && needs->is_boolean() && needs->get<bool>();
    cloud["local"] = old ? "needs_update" : "unavailable";
    // The local reason is passed on only for "unavailable"; "needs_update" already says what is
    // wrong.
    if (!old) {
        if (const Json* reason = answer_field(local, "reason"); reason && reason->is_string()) {
            cloud["local_reason"] = *reason;
        }
    }
    return cloud;
}

Json filtered(Json answer, const std::optional<std::string>& query, std::uint64_t limit) {
    if (!answer.is_object()) return answer;
    auto pages = answer.find("pages");
    if (pages == answer.end() || !pages->is_array()) return answer;
    const auto words = query_words(query);
    // A missing query, or one without words, keeps the rows as they are; the limit below still
    // applies.
    if (!words.empty()) {
        Json kept = Json::array();
        for (Json& row : *pages) {
            std::string hay;
            bool any = false;
            for (const char* key : {"title", "id", "kind", "summary", "status"}) {
                const Json* v = answer_field(row, key);
                if (!v || !v->is_string()) continue;
                // The blank keeps a word from matching across two fields: "ab" and "cd" do not
                // contain "bc".
                if (any) hay += ' ';
                hay += v->get_ref<const std::string&>();
                any = true;
            }
            const std::string lowered = utf8::lower_full(hay);
            // Every word must occur, but each may be found in a different field and as part of a
            // longer word.
            if (std::all_of(words.begin(), words.end(),
                            [&](const std::string& w) { return lowered.find(w) != std::string::npos; })) {
                kept.push_back(std::move(row));
            }
        }
        *pages = std::move(kept);
    }
    // Taken before the cut, so the front end can tell how many rows matched beyond those it
    // receives. With a limit of 0 `pages` is empty and `matched` still holds the count.
    const std::size_t matched = pages->size();
    if (pages->size() > limit) pages->erase(pages->begin() + static_cast<std::ptrdiff_t>(limit), pages->end());
    answer["matched"] = matched;
    return answer;
}

}  // namespace corvex::docs
