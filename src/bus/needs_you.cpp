/*
 * Gathers items from a JSON file under the home directory of this computer and of each named host
 * into one document with a reasons map. read_all fetches the bytes, take passes them to parse and
 * tags the resulting items with their host, and landing_overlap adds to the same two containers. A
 * place that fails leaves a sentence in reasons under its alias, or "local", and the other places
 * are still read. The items vector is shared across all places, so the order of reading decides
 * who gets the room below kListMax.
 */
#include "bus/needs_you.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "platform/platform.hpp"

namespace corvex::needs_you {
namespace {

// Counts every array element looked at, including the malformed and resolved ones that give no
// item.
constexpr std::size_t kEntriesLooked = 400;
// Applies per file, so several hosts can each add this many.
constexpr std::size_t kSupersededKept = 20;
// Relative to the home directory: joined to the local home path, and prefixed with "~/" for a
// host.
constexpr std::string_view kFilePath = "integration-engine/state/needs-you.json";

// A string cleaned to `limit`; none for another type or an empty result.
std::optional<std::string> needs_text(const Json& entry, std::string_view key, std::size_t limit) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    std::string cleaned = cloud::clean(it->get_ref<const std::string&>(), limit);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

// Turns an absent text into an explicit null, so every item carries the same keys.
Json needs_opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Also true when utf8::next yields no character, so a url that cannot be read through to its end
// is treated like one with a space.
bool has_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (!c || utf8::is_space(*c)) return true;
    }
    return false;
}

// A later reason under the same key replaces the earlier one and takes its
// place at the end.
// A later reason under the same key replaces the earlier one in its place.
void note_reason(Json& reasons, const std::string& key, std::string sentence) { reasons[key] = std::move(sentence); }

}  // namespace

// A number becomes its JSON text, so a line of 42 comes out as "42"; the limit cuts strings only.
// Other types and keys not listed are left out.
Json part(const Json& value, const std::vector<std::pair<std::string, std::size_t>>& keys) {
    Json out = Json::object();
    if (value.is_object()) {
        for (const auto& [key, limit] : keys) {
            auto it = value.find(key);
            if (it == value.end()) continue;
            std::string text;
            if (it->is_string()) text = cloud::clean(it->get_ref<const std::string&>(), limit);
            else if (it->is_number()) text = it->dump();
            else continue;
            if (text.empty()) continue;
            out[key] = std::move(text);
        }
    }
    return out.empty() ? Json(nullptr) : out;
}

// Accepts a bare array, an object whose "items" is an array, or an empty object. Only a document
// that does not parse or has another shape fails; a bad single entry is counted in skipped and the
// rest is still read.
Result<Parsed> parse(std::string_view bytes) {
    auto doc = parse_json(bytes);
    if (!doc) return fail("needs-you.json does not parse: " + doc.error().message);
    const Json* entries = nullptr;
    if (doc->is_array()) {
        entries = &*doc;
    } else if (doc->is_object() && doc->empty()) {
        // An empty object is a valid file with nothing waiting, so it must not give a reason.
        return Parsed{};
    } else if (doc->is_object() && doc->contains("items") && (*doc)["items"].is_array()) {
        entries = &(*doc)["items"];
    } else {
        return fail("needs-you.json has an unknown shape");
    }
    Parsed out;
    std::vector<Json> superseded;
    static const std::vector<std::pair<std::string, std::size_t>> kDecision = {
        {"id", 120}, {"title", 160}, {"statement", 600}, {"source_ref", 200}};
    static const std::vector<std::pair<std::string, std::size_t>> kChange = {
        {"ref", 120}, {"path", 300}, {"line", 12}, {"excerpt", 400}, {"message", 400}};
    std::size_t looked = 0;
    for (const Json& entry : *entries) {
        if (looked++ >= kEntriesLooked) break;
        // Without a usable id and title an entry is counted as skipped. A non-object entry also
        // stops here, which the later entry.find and entry.value calls depend on, since value
        // throws on anything but an object.
        auto id = needs_text(entry, "id", 160);
        if (!id) {
            ++out.skipped;
            continue;
        }
        auto title = needs_text(entry, "title", 160);
        if (!title) {
            ++out.skipped;
            continue;
        }
        auto resolved = needs_text(entry, "resolved_at", 40);
        auto by = needs_text(entry, "superseded_by", 64);
        // Resolved with no successor means finished: it is dropped without counting as skipped. An
        // entry that has superseded_by but no resolved_at is still open and gets a null
        // "superseded".
        if (resolved && !by) continue;
        Json sup = nullptr;
        if (resolved) {
            sup = Json::object();
            sup["by"] = *by;
            sup["note"] = needs_opt(needs_text(entry, "superseded_note", 300));
        }
        Json options = Json::array();
        if (auto it = entry.find("options"); it != entry.end() && it->is_array()) {
            for (const Json& o : *it) {
                // Tests the options kept so far, so non-strings and texts that clean to nothing do
                // not use up the six places.
                if (options.size() >= 6) break;
                if (!o.is_string()) continue;
                std::string cleaned = cloud::clean(o.get_ref<const std::string&>(), 60);
                if (!cleaned.empty()) options.push_back(std::move(cleaned));
            }
        }
        auto url = needs_text(entry, "url", 400);
        // A url that is not https or holds a space becomes null; the item itself stays.
        if (url && (!url->starts_with("https://") || has_space(*url))) url.reset();
        Json item = Json::object();
        item["id"] = *id;
        item["kind"] = needs_text(entry, "kind", 40).value_or("decision");
        item["repo"] = needs_opt(needs_text(entry, "repo", 80));
        item["ref"] = needs_opt(needs_text(entry, "ref", 120));
        item["title"] = *title;
        item["why"] = needs_opt(needs_text(entry, "why", 600));
        item["recommendation"] = needs_opt(needs_text(entry, "recommendation", 600));
        item["options"] = std::move(options);
        item["since"] = needs_opt(needs_text(entry, "since", 40));
        item["url"] = needs_opt(url);
        item["decision"] = part(entry.value("decision", Json()), kDecision);
        item["change"] = part(entry.value("change", Json()), kChange);
        item["resolved_at"] = sup.is_object() ? needs_opt(resolved) : Json(nullptr);
        // Read before sup is moved into the item, because the choice of list below still needs it.
        const bool is_superseded = sup.is_object();
        item["superseded"] = std::move(sup);
        (is_superseded ? superseded : out.items).push_back(std::move(item));
    }
    // Latest resolved_at first, compared as text. get_ref needs a string there, which holds
    // because an entry enters this list only with resolved_at set. Equal times keep their file
    // order.
    std::stable_sort(superseded.begin(), superseded.end(), [](const Json& a, const Json& b) {
        return a["resolved_at"].get_ref<const std::string&>() > b["resolved_at"].get_ref<const std::string&>();
    });
    if (superseded.size() > kSupersededKept) superseded.resize(kSupersededKept);
    // Superseded items follow the open ones, so they are the first to go when take reaches
    // kListMax. With 190 open and 20 superseded items in an otherwise empty list, all open ones
    // and the 10 latest superseded ones fit.
    for (Json& s : superseded) out.items.push_back(std::move(s));
    return out;
}

// A file that fails to parse adds only a reason and leaves items as they were. Items beyond
// kListMax are dropped without a reason, while the skipped count is still recorded.
void take(std::vector<Json>& items, Json& reasons, const std::optional<std::string>& host, std::string_view bytes) {
    const std::string key = host.value_or("local");
    auto parsed = parse(bytes);
    if (!parsed) {
        note_reason(reasons, key, parsed.error().message);
        return;
    }
    for (Json& item : parsed->items) {
        if (items.size() >= kListMax) break;
        item["host"] = host ? Json(*host) : Json(nullptr);
        items.push_back(std::move(item));
    }
    if (parsed->skipped > 0)
        note_reason(reasons, key,
                    std::to_string(parsed->skipped) + " item" + (parsed->skipped == 1 ? "" : "s") +
                        " of an unknown shape skipped");
}

// Order matters: this computer first, then the hosts as given, each file before the overlap
// questions of the same place. Without a home directory the local file is passed over with no
// reason.
Json read_all(const std::vector<std::string>& hosts) {
    std::vector<Json> items;
    Json reasons = Json::object();
    if (auto home = platform::home_var_os()) {
        // Another program's file: opened without blocking on a FIFO, only a
        // regular file, at most the limit.
        auto bytes = state_file::read_file(*home / kFilePath, kFileMax, state_file::Links::Follow);
        if (!bytes) {
            if (bytes.error().why == state_file::Unread::Why::TooLarge)
                note_reason(reasons, "local", "needs-you.json is too large to read");
            else
                note_reason(reasons, "local", "needs-you.json: " + bytes.error().error.message);
        } else if (*bytes) {
            // Reached only when the read succeeded and holds content; a successful read with an
            // empty optional adds neither items nor a reason.
            take(items, reasons, std::nullopt, **bytes);
        }
    }
    landing_overlap::take_local(items, reasons, kListMax);
    for (const std::string& alias : hosts) {
        auto at = hostfs::At::of(alias);
        // An alias that does not resolve, or that means this computer, is passed over entirely, so
        // the local file is not listed twice.
        if (!at || at->here()) continue;
        auto got = at->read_all(std::string("~/") + std::string(kFilePath), kFileMax);
        if (got) {
            // The branches after this one tell failures apart by their message text: "missing" is
            // normal for a host without the file and gives no reason. A change to those texts in
            // hostfs would change what the person sees.
            take(items, reasons, alias, *got);
        } else if (got.error().message == "missing") {
        } else if (got.error().message.find("outside the jail") != std::string::npos) {
            note_reason(reasons, alias,
                        "This host's file service is older than the app: reconnect the host to read Needs you.");
        } else {
            note_reason(reasons, alias, cloud::clean(got.error().message, 240));
        }
        // Runs even when the host's file could not be read, as the two sources are independent.
        landing_overlap::take_remote(items, reasons, *at, alias, kListMax);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["items"] = Json(std::move(items));
    out["reasons"] = std::move(reasons);
    return out;
}

void register_commands(command::Registry& registry) {
    registry.add("needs_you_items", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::NeedsYouItems::read(call));
        // Absent hosts become an empty list, which reads this computer only. The second callable
        // builds the same three keys with ok false, so a caller can handle both documents alike.
        return command::frame::failure_document(
            [hosts = a.hosts.value_or(std::vector<std::string>{})] { return read_all(hosts); },
            [](const std::string& text) {
                Json out = Json::object();
                out["ok"] = false;
                out["items"] = Json::array();
                out["reasons"] = Json{{"local", text}};
                return out;
            });
    });
}

}  // namespace corvex::needs_you
