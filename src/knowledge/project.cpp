/*
 * Loads a folder's facts, shapes them into one document and keeps the good ones in a cache shared
 * by local and host folders. A request checks the folder first, then looks in the cache unless
 * forced, and only then runs a loader through `read_and_keep`. The loaders end in `summary` when
 * they have facts to show and in `empty` when they failed, and the `ok` these set decides whether
 * the document is kept. `filtered` works afterwards on its own document, so a search never changes
 * a kept one.
 */
#include "knowledge/project.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "companion/bus_view.hpp"
#include "cloud/account_scope.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_routes.hpp"
#include "cloud/brace_scan.hpp"
#include "knowledge/facts.hpp"
#include "cloud/account_scope.hpp"
#include "knowledge/now.hpp"

namespace corvex::knowledge {
namespace {

using namespace std::chrono_literals;

// Documents are kept a minute; at most 256 folders, swept at each store.
constexpr std::chrono::seconds kKeptFor = 60s;

// Built at the first call, which the language makes safe between threads. `forget` is handed over
// here and itself comes back to this cache.
account_scope::Cache<Json>& cache() {
    static account_scope::Cache<Json> c({account_scope::Slot::Knowledge, &knowledge::forget}, 256, kKeptFor);
    return c;
}

Json zero_counts() {
    Json counts = Json::object();
    counts["verified"] = 0;
    counts["provisional"] = 0;
    counts["conflicting"] = 0;
    return counts;
}

// The pointer leads into the record and holds only while that record is neither changed nor moved.
// A record that is not an object gives null too.
const std::string* updated_of(const Json& record) {
    auto it = record.find("updated");
    return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Newest first by `updated` (bytes); records without a text go last.
void sort_by_time(std::vector<Json>& records) {
    std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        const std::string* ua = updated_of(a);
        const std::string* ub = updated_of(b);
        // With both texts missing neither record goes before the other, as the sort demands of its
        // comparison, and the stable sort keeps their order.
        if (!ua || !ub) return ua && !ub;
        return *ua > *ub;
    });
}

bool text_is(const Json& obj, const char* key, std::string_view word) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == word;
}

std::vector<std::string> words_of(const std::optional<std::string>& query) {
    return query ? utf8::lower_words(*query) : std::vector<std::string>{};
}

// The NUL cannot occur in a path, so alias and folder never run together into another pair's key.
// The place must have an alias, which is read unchecked; `project_at` turns local places away
// first.
std::string host_key(const hostfs::At& at, const std::string& folder) {
    std::string key = *at.alias();
    key += '\0';
    key += folder;
    return key;
}

// A failed document is returned but not kept, so the next request tries again. The object test
// comes before `value`, which throws on anything else.
Json read_and_keep(const std::string& key, const std::function<Json()>& loader) {
    Json fallback = Json::object();
    fallback["facts"] = Json::array();
    auto read = account_scope::read<Json>(loader, account_scope::changed(fallback));
    if (read.fresh && read.value.is_object() && read.value.value("ok", false) == true) {
        cache().keep(read.epoch, key, read.value);
    }
    return std::move(read.value);
}

std::optional<std::uint64_t> non_negative(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    // The unsigned case goes first because a number above the signed range would turn negative in
    // the next test. -1, 2.5 and "3" all give nothing.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
}

}  // namespace

// Unlike `summary`, this sets neither `project_root` nor `auto_captured`; a reader must allow for
// their absence.
Json empty(std::string_view reason) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["reason"] = reason;
    doc["facts"] = Json::array();
    doc["total"] = 0;
    doc["counts"] = zero_counts();
    doc["vaults"] = Json::array();
    return doc;
}

// `total`, `counts` and `vaults` cover all records passed in, while `facts` holds at most
// `kListed` of them. No records still give `ok` true, with a reason.
Json summary(std::vector<Json> records, const std::optional<std::string>& project_root, std::uint64_t auto_captured) {
    sort_by_time(records);
    Json counts = zero_counts();
    Json vaults = Json::array();
    std::unordered_set<std::string> seen_vaults;
    for (const Json& r : records) {
        auto status = r.find("status");
        if (status != r.end() && status->is_string()) {
            const auto& s = status->get_ref<const std::string&>();
            // A status beyond the three prepared ones gets its own key, starting at 1.
            counts[s] = counts.contains(s) ? counts[s].get<std::uint64_t>() + 1 : 1;
        }
        if (text_is(r, "source_kind", "cloud")) {
            auto source = r.find("source");
            // The prefix goes however often it is repeated: "Cloud Cloud Team" becomes "Team".
            // Vaults are listed once each, in the order of their newest record, because the
            // records are already sorted.
            std::string_view name =
                source != r.end() && source->is_string() ? source->get_ref<const std::string&>() : std::string_view{};
            while (name.starts_with("Cloud ")) name.remove_prefix(6);
            if (seen_vaults.emplace(name).second) vaults.push_back(name);
        }
    }
    const std::size_t total = records.size();
    std::vector<Json> listed;
    listed.reserve(std::min(total, kListed));
    // Conflicting records are taken first so that the cut cannot hide them: of 250 records with 30
    // conflicting, those 30 and the 220 others' newest 170 are listed. A taken record leaves null
    // behind, which the second pass must skip, since null would count as not conflicting.
    for (int pass = 0; pass < 2 && listed.size() < kListed; ++pass) {
        for (Json& r : records) {
            if (listed.size() >= kListed) break;
            if (r.is_null()) continue;
            if (text_is(r, "status", "conflicting") == (pass == 0)) listed.push_back(std::exchange(r, nullptr));
        }
    }
    // The passes put conflicting records in front; this brings back the order by time.
    sort_by_time(listed);

    Json doc = Json::object();
    doc["ok"] = true;
    doc["reason"] = total > 0 ? Json(nullptr) : Json(kNoKnowledge);
    doc["project_root"] = project_root ? Json(*project_root) : Json(nullptr);
    doc["facts"] = Json::array();
    for (Json& r : listed) doc["facts"].push_back(std::move(r));
    doc["total"] = total;
    doc["counts"] = std::move(counts);
    doc["vaults"] = std::move(vaults);
    doc["auto_captured"] = auto_captured;
    return doc;
}

// The end itself counts as passed. An end of 10:00 at +02:00 has passed at 08:30Z, although its
// bytes sort later.
bool expired(std::string_view valid_until, std::string_view now) {
    const auto until_us = bus_view::rfc3339_us(valid_until);
    const auto now_us = bus_view::rfc3339_us(now);
    if (until_us && now_us) return *until_us <= *now_us;
    return valid_until <= now;
}

// The output is searched for a document whatever the exit was; `success` only picks the wording
// when nothing at all was printed.
Json parse_at(bool success, std::string_view raw_out, std::string_view raw_err, const std::string& now) {
    // What is read reaches the front end as JSON text: ill-formed UTF-8 is
    // replaced first (the runners already do; this covers every caller).
    std::string out_holder, err_holder;
    // The holders stay empty for valid text, which is then viewed in place. They must outlive the
    // views below.
    if (!utf8::valid(raw_out)) out_holder = utf8::lossy(raw_out);
    if (!utf8::valid(raw_err)) err_holder = utf8::lossy(raw_err);
    const std::string_view out = out_holder.empty() ? raw_out : std::string_view(out_holder);
    const std::string_view err = err_holder.empty() ? raw_err : std::string_view(err_holder);
    auto doc = brace_scan::first_object(out, [](const Json& v) { return v.contains("facts"); });
    if (doc) {
        const Json& facts = (*doc)["facts"];
        if (!facts.is_array()) return knowledge::empty(kNoList);
        std::vector<Json> records;
        std::uint64_t machine = 0;
        for (const Json& fact : facts) {
            // Expiry is tested before machine capture, so an expired machine fact is not counted
            // in `auto_captured`.
            if (auto until = nonblank(fact, "valid_until"); until && expired(*until, now)) continue;
            if (machine_derived(fact)) {
                ++machine;
                continue;
            }
            if (auto r = export_fact(fact)) records.push_back(std::move(*r));
        }
        return summary(std::move(records), nonblank(*doc, "project_root"), machine);
    }
    // Error text goes first so that its first line becomes the message; the line break keeps its
    // last line apart from the output.
    std::string text(err);
    text += '\n';
    text.append(out);
    // Having nothing stored is a proper answer, so `ok` turns true and the document can be kept.
    if (text.find("No knowledge stored") != std::string::npos) {
        Json none = knowledge::empty(kNoKnowledge);
        none["ok"] = true;
        return none;
    }
    // The first line that is not blank becomes the reason. The last line needs no line break:
    // `from` then passes the end and stops the loop.
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        const std::string_view line = utf8::trim(std::string_view(text).substr(from, nl - from));
        if (!line.empty()) return knowledge::empty(one_line(line, kMessageChars));
        from = nl + 1;
    }
    return knowledge::empty(success ? "cor-vex printed no knowledge" : "cor-vex knowledge export failed");
}

Json parse(bool success, std::string_view out, std::string_view err) {
    return parse_at(success, out, err, now_rfc3339());
}

// An error reply from the service is final. The export command runs only when there is no reply,
// an empty body, or one that is not an object of a known kind.
Json load_here(const std::string& folder) {
    const instance::Params params{{"project_root", folder}, {"limit", std::to_string(kServiceFacts)}};
    auto read = instance::read_route_within("knowledge.list", std::nullopt, params, instance::kReadLimit);
    if (auto reply = std::move(read).reply(); reply && !reply->body.empty()) {
        auto body = std::move(*reply).json();
        if (body && body->is_object()) {
            if (text_is(*body, "kind", "knowledge.list")) {
                std::vector<Json> records;
                if (auto facts = body->find("facts"); facts != body->end() && facts->is_array()) {
                    for (const Json& fact : *facts) {
                        if (auto r = service_fact(fact)) records.push_back(std::move(*r));
                    }
                }
                return summary(std::move(records), nonblank(*body, "project_root"),
                               non_negative(*body, "excluded_noise").value_or(0));
            }
            if (text_is(*body, "kind", "error")) {
                // `error` may be anything: the guarded look-up never throws.
                const Json* code = cloud::at_pointer(*body, "/error/code");
                // A project the service does not know counts as one without facts: `ok` is true
                // and the answer is kept, unlike other errors.
                if (code && (*code == "not_found" || *code == "no_project")) return summary({}, std::nullopt, 0);
                const Json* message = cloud::at_pointer(*body, "/error/message");
                return knowledge::empty(message && message->is_string() ? message->get<std::string>()
                                                                        : "Corvex reported an error.");
            }
        }
    }
    auto ran = instance::run_argv({"knowledge", "export", "--format", "json"}, folder);
    if (!ran) return knowledge::empty(ran.error());
    return parse(ran->success, ran->out, ran->err);
}

Json load_host(const hostfs::At& at, const std::string& folder) {
    auto ran = at.corvex(folder, hostfs::cv::knowledge_export());
    if (!ran) return knowledge::empty(ran.error().message);
    // The same bound as the runner here: never half a document.
    if (ran->out.size() > instance::kOutputMax) return knowledge::empty(instance::kTooMuch);
    // The size was checked on the raw bytes, as replacing ill-formed ones can lengthen the text.
    return parse(ran->code == 0, utf8::lossy(ran->out), ran->err);
}

// The key is the bare folder for this computer and the result of `host_key` for a host.
std::optional<Json> kept(const std::string& key) { return cache().fresh(key, kKeptFor); }

void forget(std::uint64_t epoch) { cache().forget(epoch); }

Json project(const std::string& folder, bool force) {
    std::error_code ec;
    // The folder is checked even when a copy is kept, so a removed one is not answered from the
    // cache. With `ec` a file system error reads as not found instead of throwing.
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return knowledge::empty("folder not found");
    if (!force) {
        if (auto doc = kept(folder)) return std::move(*doc);
    }
    return read_and_keep(folder, [&] { return load_here(folder); });
}

Json project_at(const hostfs::At& at, const std::string& folder, bool force) {
    // Local places must leave here, before `host_key` needs an alias.
    if (at.here()) return project(folder, force);
    if (auto checked = at.folder(folder); !checked) return knowledge::empty(checked.error().message);
    const std::string key = host_key(at, folder);
    if (!force) {
        if (auto doc = kept(key)) return std::move(*doc);
    }
    return read_and_keep(key, [&] { return load_host(at, folder); });
}

Json filtered(Json document, const std::optional<std::string>& query, std::uint64_t limit) {
    if (!document.is_object()) return document;
    auto facts = document.find("facts");
    if (facts == document.end() || !facts->is_array()) return document;
    const auto words = words_of(query);
    if (!words.empty()) {
        Json kept_facts = Json::array();
        for (Json& fact : *facts) {
            std::string hay;
            bool any = false;
            for (const char* key : {"text", "category", "source", "key"}) {
                auto v = fact.is_object() ? fact.find(key) : fact.end();
                if (!fact.is_object() || v == fact.end() || !v->is_string()) continue;
                // The blank keeps fields apart: a text ending in "data" and the category "base" do
                // not match "database". Within a field, part of a word is enough.
                if (any) hay += ' ';
                hay += v->get_ref<const std::string&>();
                any = true;
            }
            const std::string lowered = utf8::lower_full(hay);
            const bool match = any && std::all_of(words.begin(), words.end(), [&](const std::string& w) {
                                   return lowered.find(w) != std::string::npos;
                               });
            if (match) kept_facts.push_back(std::move(fact));
        }
        *facts = std::move(kept_facts);
    }
    // Counted before the cut: 30 matches with a limit of 10 give 10 facts and `matched` 30, while
    // `total` stays as it was.
    const std::size_t matched = facts->size();
    // The cast cannot overflow, as `limit` is below the size here.
    if (facts->size() > limit) facts->erase(facts->begin() + static_cast<std::ptrdiff_t>(limit), facts->end());
    document["matched"] = matched;
    return document;
}

namespace testing {
void clear_cache() { cache().clear(); }
std::size_t cache_size() { return cache().size(); }
}  // namespace testing

}  // namespace corvex::knowledge
