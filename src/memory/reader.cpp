/*
 * Turns the companion's output into the answers of the memory view and recovers what it can of a
 * withheld list. `parse` prefers a contract document and sends it to `list_answer` or
 * `refusal_answer` by its kind, falling back on plain text. A "withheld" error becomes a marked
 * answer, and that mark is what makes `or_recover` start its narrower reads, whose facts `gather`
 * merges without repeats.
 */
#include "memory/reader.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_doc.hpp"
#include "cloud/brace_scan.hpp"

namespace corvex::memory {
namespace {

// Counted in characters, while the limit for a record part below is in bytes.
constexpr std::size_t kLineChars = 240;
constexpr std::size_t kPartMaxBytes = 200;

bool is_document(const Json& o) {
    auto it = o.find("contract");
    return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == "local-read/1";
}

// Accepts integers from zero up, whether stored signed or unsigned. A value such as -1, 3.0 or "7"
// gives nothing, and the caller then keeps its own count.
std::optional<std::uint64_t> whole(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

Json list_answer(const Json& doc) {
    Json facts = Json::array();
    if (auto it = doc.find("facts"); it != doc.end() && it->is_array()) facts = *it;
    // The fallback is the number of facts received. A valid "total" replaces it and may be larger:
    // 1000 facts can come with a total of 1500 when the limit cut the list.
    std::uint64_t total = facts.size();
    if (auto it = doc.find("total"); it != doc.end()) {
        if (auto n = whole(*it)) total = *n;
    }
    Json out = Json::object();
    out["ok"] = true;
    out["facts"] = std::move(facts);
    out["total"] = total;
    auto truncated = doc.find("truncated");
    out["truncated"] = truncated != doc.end() ? *truncated : Json(false);
    return out;
}

Json refusal_answer(const Json& doc) {
    const Json* code = cloud::at_pointer(doc, "/error/code");
    const Json* message = cloud::at_pointer(doc, "/error/message");
    const std::string text =
        message && message->is_string() ? message->get<std::string>() : std::string("Corvex reported an error.");
    if (code && code->is_string()) {
        const std::string& c = code->get_ref<const std::string&>();
        if (c == "withheld") return withheld(text);
        // A missing project or record set means nothing has been remembered yet, so the view gets
        // an empty list instead of a failure.
        if (c == "not_found" || c == "no_project") return empty_ok();
    }
    return failed(text, false);
}

// An optional text member: absent unless it is a string.
std::optional<std::string> text_member(const Json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_ok(const Json& answer) {
    if (!answer.is_object()) return false;
    auto it = answer.find("ok");
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Adds the facts not gathered yet, told apart by category and key. The first copy wins, so a
// handoff record read earlier is not added again by the later read of all categories. Facts
// lacking both members compare equal, and only the first of them is kept.
void gather(Json& gathered, const Json& answer, const std::optional<std::string>& key_filter) {
    if (!answer.is_object()) return;
    auto facts = answer.find("facts");
    if (facts == answer.end() || !facts->is_array()) return;
    for (const Json& fact : *facts) {
        const auto key = text_member(fact, "key");
        // A query may match more than the wanted record, so the key must be equal; a fact without
        // a key is skipped too.
        if (key_filter && key != key_filter) continue;
        const auto category = text_member(fact, "category");
        bool known = false;
        for (const Json& had : gathered) {
            if (text_member(had, "category") == category && text_member(had, "key") == key) {
                known = true;
                break;
            }
        }
        if (!known) gathered.push_back(fact);
    }
}

}  // namespace

Json failed(const std::string& reason, bool needs_update) {
    Json out = Json::object();
    out["ok"] = false;
    out["needs_update"] = needs_update;
    out["reason"] = reason;
    out["facts"] = Json::array();
    out["total"] = 0;
    return out;
}

Json empty_ok() {
    Json out = Json::object();
    out["ok"] = true;
    out["facts"] = Json::array();
    out["total"] = 0;
    return out;
}

Json withheld(std::string_view message) {
    std::string reason = "Corvex withheld the records";
    // Only this known code is carried over; the rest of the companion's message is not repeated in
    // the reason.
    if (message.find("release.unadmitted_content") != std::string_view::npos) reason += " (release.unadmitted_content)";
    reason += ": a record trips the gateway's redaction floor.";
    Json out = Json::object();
    out["ok"] = false;
    out["needs_update"] = false;
    // The mark `or_recover` looks for; without it the answer would pass through as an ordinary
    // failure.
    out["withheld"] = true;
    out["reason"] = reason;
    out["facts"] = Json::array();
    out["total"] = 0;
    return out;
}

Json parse(std::string_view out, std::string_view err) {
    // Only standard output is searched for a document; standard error matters just for the text
    // checks below.
    if (auto doc = brace_scan::first_object(out, is_document)) {
        auto kind = doc->find("kind");
        if (kind == doc->end() || !kind->is_string()) return failed("Unexpected answer from Corvex.", false);
        const std::string& k = kind->get_ref<const std::string&>();
        if (k == "knowledge.list") return list_answer(*doc);
        if (k == "error") return refusal_answer(*doc);
        return failed("Unexpected answer from Corvex (" + k + ").", false);
    }
    std::string joined(out);
    // Keeps the last line of one output from running into the first line of the other, which would
    // spoil `first_line`.
    joined += '\n';
    joined += err;
    if (joined.find("Usage") != std::string::npos)
        return failed("Needs a newer Corvex (Local Read v1: cor-vex knowledge list --json).", true);
    if (joined.find("No knowledge stored") != std::string::npos) return empty_ok();
    const std::string line = first_line(joined);
    return failed(line.empty() ? std::string("Corvex did not answer.") : line, false);
}

Json or_recover(const Json& answer, const Loader& loader, const std::optional<std::string>& handoff_key) {
    auto mark = answer.is_object() ? answer.find("withheld") : answer.end();
    // Lists, empty answers and ordinary failures leave here without another read.
    if (!answer.is_object() || mark == answer.end() || !mark->is_boolean() || !mark->get<bool>()) return answer;
    std::string reason = text_member(answer, "reason").value_or("Corvex withheld the records.");
    Json gathered = Json::array();

    const std::optional<std::string> handoff = std::string("handoff");
    Json first = loader(handoff, std::nullopt, 200);
    if (is_ok(first)) {
        // Handoff records are gathered first, so they survive even if every broader read is
        // withheld.
        gather(gathered, first, std::nullopt);
    } else if (handoff_key) {
        Json keyed = loader(handoff, handoff_key, 50);
        if (is_ok(keyed)) gather(gathered, keyed, handoff_key);
    }
    // Each smaller limit may leave the offending record out; the first read that succeeds ends the
    // loop. In the longest case the handoff read, the keyed read and these three make five.
    for (std::uint64_t limit : {200, 50, 12}) {
        Json all = loader(std::nullopt, std::nullopt, limit);
        if (is_ok(all)) {
            gather(gathered, all, std::nullopt);
            break;
        }
    }

    Json out = Json::object();
    // Stays true even if all the reads failed: the view then gets no facts, with the reason
    // explaining why.
    out["ok"] = true;
    // Counted before the move below, which gives the array away.
    const std::size_t total = gathered.size();
    out["facts"] = std::move(gathered);
    out["total"] = total;
    out["withheld"] = true;
    out["reason"] = reason + " The other records were read one part at a time; only the part with that record is missing.";
    return out;
}

std::string first_line(std::string_view text) {
    for (const std::string_view line : text::lines(text)) {
        const std::string_view trimmed = utf8::trim(line);
        if (!trimmed.empty()) return utf8::first_chars(trimmed, kLineChars);
    }
    return std::string();
}

std::optional<std::string> clean_part(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty() || trimmed.size() > kPartMaxBytes) return std::nullopt;
    std::size_t pos = 0;
    // Looks at whole characters, not bytes. " plan " passes as "plan", but "a\nb" is refused, so a
    // part cannot spread over two lines.
    while (auto c = utf8::next(trimmed, pos)) {
        if (utf8::is_control(*c)) return std::nullopt;
    }
    return std::string(trimmed);
}

}  // namespace corvex::memory
