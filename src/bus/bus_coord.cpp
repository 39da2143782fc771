/*
 * Carries lease reads and writes, diary listings and sub-agent briefs between the registered bus
 * commands and the companion. Lease calls go to the companion's service first; a read may be
 * repeated on the command line when the service gives no usable JSON, while a write goes there
 * only when its outcome is neither answered nor unconfirmed. Diaries bypass both and are read from
 * disk, then sorted, merged per agent and project, and sorted again. Companion JSON is treated as
 * untyped input: helpers check a member's presence and type before use, and rows are rebuilt from
 * the members that pass. No state is kept between calls.
 */
#include "bus/bus_coord.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "bus/bus.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/data_dir.hpp"
#include "companion/instance.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/context.hpp"
#include "session_data/cv_session.hpp"

namespace corvex::bus_coord {
namespace {

using namespace std::chrono_literals;

// How long cli_doc lets one command line run, for reads and writes alike.
constexpr std::chrono::seconds kCliLimit = 20s;
// Starts with ")" because coord_write opens the bracket before the post's own sentence: "Corvex
// did not confirm it (timed out). It may have happened; ...".
constexpr std::string_view kUnconfirmedTail = "). It may have happened; look at the leases before trying again.";
// For a write the service did answer, but not in JSON: the lease may already have changed, so the
// person is sent to look instead of the write being repeated.
constexpr std::string_view kUnparsed = "Corvex did not confirm it. Look at the leases before trying again.";

// Returns a pointer into `doc`, null when the key is missing or `doc` is not an object, so callers
// can probe a value of any type without a throw. The pointer is good only while `doc` lives
// unchanged.
const Json* coord_member(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// A member that is a non-empty string, cleaned; none otherwise.
std::optional<std::string> coord_text(const Json& doc, std::string_view key, std::size_t limit) {
    const Json* v = coord_member(doc, key);
    // An empty string counts as absent here, so a required lease member that is "" drops the whole
    // row.
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return cloud::clean(v->get_ref<const std::string&>(), limit);
}

// Keeps the key in the row with a null, so readers find the same members whether or not the
// companion gave a value.
Json coord_opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The error_code overload makes a path that cannot be examined answer false instead of throwing.
bool coord_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

std::optional<Json> coord_parse(std::string_view text) {
    auto parsed = parse_json(utf8::trim(text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// One write: the service's POST route, else (only when the service was not
// there) the command line. A post the service may have taken is never sent
// again.
Result<Json> coord_write(std::string_view kind, const Json& body, const std::vector<std::string>& argv) {
    // The outcome decides what may follow. Answered and Unconfirmed both end the write here,
    // because the service may have acted on it; the remaining case is the one where sending it
    // again through `argv` cannot apply it twice.
    instance::Posted posted = instance::post_with(kind, body, {});
    Json doc;
    if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome)) {
        auto parsed = coord_parse(answered->reply.body);
        if (!parsed) return fail(std::string(kUnparsed));
        doc = std::move(*parsed);
    } else if (auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome)) {
        return fail("Corvex did not confirm it (" + unconfirmed->sentence + std::string(kUnconfirmedTail));
    } else {
        // `argv` must describe the same write as `body`. No usable document from the command line
        // is reported as a companion without leases.
        auto cli = cli_doc(argv, kind);
        if (!cli) return fail(std::string(kNoLeases));
        doc = std::move(*cli);
    }
    // Checked for both routes: the service's answer may be a refusal, and cli_doc hands refusals
    // on as documents on purpose.
    if (auto refusal = cloud::local_error(doc)) return fail(refusal->message);
    return doc;
}

bool is_resource_kind(std::string_view kind) { return kind == "path" || kind == "symbol" || kind == "work_graph_node"; }

}  // namespace

// Guards text that ends up as an argument after an option such as "--resource" or "--lease", where
// a leading "-" could be read as another option. White space is skipped while looking for that
// first character, so "  --json" is refused just as "--json" is, while "a-b" passes.
bool id_ok(std::string_view text) {
    // Bytes, not characters: 100 three-byte characters make 300 bytes and are refused.
    if (text.size() > 256) return false;
    std::size_t pos = 0;
    bool leading = true;
    bool any = false;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        // Text that does not decode as UTF-8 is refused as a whole, not repaired.
        if (!c) return false;
        if (utf8::is_control(*c)) return false;
        if (utf8::is_space(*c)) continue;
        any = true;
        if (leading && *c == U'-') return false;
        leading = false;
    }
    // Still false when the text was empty or held nothing but white space.
    return any;
}

// A lease without its reference, kind, resource or owner gives no row; `path` and `expires_at` may
// be missing and become null. A non-object lease ends at the first check, since coord_member finds
// nothing in it.
std::optional<Json> lease_row(const Json& lease) {
    auto ref = coord_text(lease, "lease_ref", 512);
    if (!ref) return std::nullopt;
    auto kind = coord_text(lease, "resource_kind", 512);
    if (!kind) return std::nullopt;
    auto resource = coord_text(lease, "resource_ref", 512);
    if (!resource) return std::nullopt;
    auto path = coord_text(lease, "path", 512);
    auto owner = coord_text(lease, "owner_agent_id", 512);
    if (!owner) return std::nullopt;
    auto expires = coord_text(lease, "expires_at", 512);
    Json row = Json::object();
    row["lease_ref"] = *ref;
    row["resource_kind"] = *kind;
    row["resource_ref"] = *resource;
    row["path"] = coord_opt(path);
    row["owner"] = *owner;
    row["expires_at"] = coord_opt(expires);
    return row;
}

// Sorts a command's answer into three: the expected kind is returned, a refusal is returned for
// the caller to read with local_error, and the rest gives none. The kind is looked at first, so a
// document of the expected kind is passed on even if it also carries a refusal.
std::optional<Json> cli_doc(const std::vector<std::string>& argv, std::string_view expected_kind) {
    auto got = instance::cli_json_within(argv, kCliLimit, std::nullopt);
    if (!got) return std::nullopt;
    const Json* kind = coord_member(got->doc, "kind");
    if (kind && kind->is_string() && kind->get_ref<const std::string&>() == expected_kind) return got->doc;
    auto refusal = cloud::local_error(got->doc);
    if (!refusal) return std::nullopt;
    // Told apart by the message text: this refusal means the companion lacks the action, which
    // callers report as kNoLeases and not as a failed request.
    if (refusal->message.find("unknown bus action") != std::string::npos) return std::nullopt;
    return got->doc;
}

Json leases(const std::string& project_root) {
    std::optional<Json> doc;
    std::string via = "service";
    auto read = instance::read_route_within("bus.leases", std::nullopt, {{"project_root", project_root}},
                                            instance::kReadLimit);
    // A reply that is not JSON leaves `doc` empty, just like no reply, and both lead to the
    // command line. Asking twice is harmless for a read, which is why this is looser than
    // coord_write.
    if (auto reply = std::move(read).reply()) doc = coord_parse(reply->body);
    if (!doc) {
        doc = cli_doc({"bus", "leases", "--json", "--project-root", project_root}, "bus.leases");
        via = "cli";
        if (!doc) {
            Json out = Json::object();
            out["ok"] = false;
            // `offered` false tells a companion without leases from one that has them but refused,
            // where `offered` is true and `error` holds its message.
            out["offered"] = false;
            out["error"] = std::string(kNoLeases);
            return out;
        }
    }
    Json out = Json::object();
    // Stays false until the rows are built, so the early returns below need to add only their
    // `error`.
    out["ok"] = false;
    out["offered"] = true;
    out["via"] = via;
    if (auto refusal = cloud::local_error(*doc)) {
        out["error"] = refusal->message;
        return out;
    }
    const Json* list = coord_member(*doc, "leases");
    if (!list || !list->is_array()) {
        out["error"] = "Corvex answered without leases.";
        return out;
    }
    Json rows = Json::array();
    // A lease that gives no row is left out without failing the list; an empty list is still a
    // success with [].
    for (const Json& lease : *list)
        if (auto row = lease_row(lease)) rows.push_back(std::move(*row));
    out["ok"] = true;
    out["leases"] = std::move(rows);
    return out;
}

// Not being granted is a result, not a failure: `granted` is false and `held_by` can name the
// holder. The error path is for bad input, a write that failed or went unconfirmed, and an answer
// without a boolean `granted`.
Result<Json> claim(const std::string& project_root, const std::string& kind, const std::string& resource,
                   std::uint64_t minutes) {
    if (!coord_folder(project_root)) return fail("No project folder to claim in.");
    if (!is_resource_kind(kind)) return fail("A lease is on a path, a symbol or a Work Graph node.");
    // id_ok sees the text before trimming, so surrounding white space counts towards its 256
    // bytes. Both 1 and 60 minutes are accepted.
    if (!id_ok(resource) || minutes < 1 || minutes > 60) return fail("Name what to claim, for 1 to 60 minutes.");
    const std::string trimmed(utf8::trim(resource));
    // Sent as text in both routes, so body and command line carry the same value.
    const std::string mins = std::to_string(minutes);
    Json body = Json::object();
    body["project_root"] = project_root;
    body["agent"] = "cloud-person";
    body["resource_kind"] = kind;
    body["resource"] = trimmed;
    body["minutes"] = mins;
    TRY(Json doc, coord_write("bus.claim", body,
                              {"bus", "claim", "--json", "--project-root", project_root, "--agent", "cloud-person",
                               "--resource-kind", kind, "--resource", trimmed, "--minutes", mins}));
    const Json* granted = coord_member(doc, "granted");
    if (!granted || !granted->is_boolean()) return fail("Corvex did not say whether it was granted.");
    Json out = Json::object();
    out["granted"] = *granted;
    const Json* lease = coord_member(doc, "lease");
    // lease_row copes with a null or partial lease by giving none, which turns into null in the
    // answer.
    std::optional<Json> row = lease ? lease_row(*lease) : std::nullopt;
    out["lease"] = row ? std::move(*row) : Json(nullptr);
    const Json* held = coord_member(doc, "held_by");
    out["held_by"] = held && held->is_string() ? Json(cloud::clean(held->get_ref<const std::string&>(), 256))
                                               : Json(nullptr);
    return out;
}

Result<bool> release(const std::string& owner, const std::string& lease) {
    // Both texts are passed on as given, without the trimming that claim does, so they must match
    // the companion's own owner and lease texts.
    if (!id_ok(owner) || !id_ok(lease)) return fail("That lease cannot be named to Corvex.");
    Json body = Json::object();
    body["agent"] = owner;
    body["lease"] = lease;
    TRY(Json doc, coord_write("bus.release", body, {"bus", "release", "--json", "--agent", owner, "--lease", lease}));
    const Json* released = coord_member(doc, "released");
    if (!released || !released->is_boolean()) return fail("Corvex did not say whether it was released.");
    // False is the companion's answer that nothing was released, and reaches the caller as a
    // value, not as an error.
    return released->get<bool>();
}

// ---------------------------------------------------------------------------
// Diaries

void read_diaries(const fs::path& folder, std::vector<std::pair<fs::file_time_type, fs::path>>& list) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that is missing or cannot be opened adds nothing to `list`; what earlier calls put
    // there stays.
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        std::error_code fec;
        if (!fs::is_regular_file(path, fec)) continue;
        auto time = fs::last_write_time(path, fec);
        // A file whose time cannot be read is dated 1970, which puts it behind recently written
        // files in the newest-first sort, and so among the first to fall to the cap in diaries_in.
        if (fec) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        list.emplace_back(time, path);
    }
}

std::optional<Json> diary_row(const Json& doc) {
    const Json* entries = coord_member(doc, "entries");
    if (!entries || !entries->is_array()) return std::nullopt;
    Json rows = Json::array();
    std::size_t looked = 0;
    // Walks from the end, as later entries are the newer ones shown first. `looked` counts entries
    // examined, not kept: of 130 entries it sees indexes 129 down to 30, and if 5 of those are
    // malformed the row holds 95.
    for (auto it = entries->rbegin(); it != entries->rend() && looked < 100; ++it, ++looked) {
        const Json* type = coord_member(*it, "entry_type");
        const Json* content = coord_member(*it, "content");
        const Json* stamp = coord_member(*it, "timestamp");
        if (!type || !type->is_string() || !content || !content->is_string() || !stamp || !stamp->is_string())
            continue;
        std::string lowered = type->get<std::string>();
        // Lowers ASCII letters by hand, so the result does not depend on the locale and bytes of
        // longer UTF-8 characters are left alone.
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const Json* context = coord_member(*it, "context");
        Json row = Json::object();
        row["type"] = std::move(lowered);
        row["content"] = cloud::clean(content->get_ref<const std::string&>(), 4000);
        row["context"] = context && context->is_string() ? Json(cloud::clean(context->get_ref<const std::string&>(), 512))
                                                         : Json(nullptr);
        row["at"] = *stamp;
        rows.push_back(std::move(row));
    }
    const Json* agent = coord_member(doc, "agent_id");
    if (!agent || !agent->is_string()) return std::nullopt;
    std::string agent_id = cloud::clean(agent->get_ref<const std::string&>(), 512);
    // Tested after cleaning, because an id can be non-empty in the file and have nothing left once
    // cleaned.
    if (agent_id.empty()) return std::nullopt;
    const auto cleaned_or_null = [&](std::string_view key) {
        const Json* v = coord_member(doc, key);
        return v && v->is_string() ? Json(cloud::clean(v->get_ref<const std::string&>(), 512)) : Json(nullptr);
    };
    const Json* root = coord_member(doc, "project_root");
    if (!root || !root->is_string()) return std::nullopt;
    Json row = Json::object();
    row["agent_id"] = std::move(agent_id);
    row["agent_type"] = cleaned_or_null("agent_type");
    row["project_root"] = cloud::clean(root->get_ref<const std::string&>(), 512);
    row["updated_at"] = cleaned_or_null("updated_at");
    row["entries"] = std::move(rows);
    return row;
}

// Looks in `root` and one folder level below it, no deeper. An agent can have several diary files
// for one project; they are merged into one row, keyed by agent id and project folder.
Json diaries_in(const fs::path& root) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    read_diaries(root, files);
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (!ec) {
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code dec;
            if (fs::is_directory(it->path(), dec)) read_diaries(it->path(), files);
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The cap follows the sort, so the newest 400 files over all folders are the ones read. It
    // also bounds the linear search for a matching row below.
    if (files.size() > 400) files.resize(400);
    std::vector<Json> rows;
    for (const auto& [time, path] : files) {
        // Another program's file: never blocks on a FIFO, only a regular file
        // of bounded size is read.
        auto bytes = state_file::read_file(path, kDiaryMax, state_file::Links::Follow);
        // A failed read and a read that yields no content are both passed over, so one bad file
        // does not cost the others.
        if (!bytes || !*bytes) continue;
        auto doc = parse_json(**bytes);
        if (!doc) continue;
        auto row = diary_row(*doc);
        if (!row) continue;
        // Reading these keys with a const operator[] requires them to exist; diary_row sets both
        // in every row it returns.
        auto match = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
            return r["agent_id"] == (*row)["agent_id"] && r["project_root"] == (*row)["project_root"];
        });
        if (match == rows.end()) {
            rows.push_back(std::move(*row));
            continue;
        }
        const Json& old_at = (*match)["updated_at"];
        const Json& new_at = (*row)["updated_at"];
        // Compares the stamps as text, which follows time for stamps of one ISO layout:
        // "2024-05-01T09:00" sorts before "2024-05-02T08:00". A row with a stamp beats one
        // without. On a tie the row already held stays, which came from the more recently modified
        // file.
        const bool newer = new_at.is_string() && (!old_at.is_string() || old_at.get_ref<const std::string&>() <
                                                                              new_at.get_ref<const std::string&>());
        if (newer) *match = std::move(*row);
    }
    // Newest `updated_at` first, rows without one last. Two such rows compare as equal, as a
    // strict weak ordering needs, and the stable sort leaves them in the order they had.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        const Json& x = a["updated_at"];
        const Json& y = b["updated_at"];
        if (!x.is_string()) return false;
        if (!y.is_string()) return true;
        return x.get_ref<const std::string&>() > y.get_ref<const std::string&>();
    });
    Json out = Json::object();
    out["ok"] = true;
    out["diaries"] = Json(std::move(rows));
    return out;
}

Json diaries() { return diaries_in(instance::data_dir() / "agents" / "diaries"); }

namespace {

// A JSON string value of `key` read from the text of a document that may be
// cut short (an error line is kept to its first 240 characters).
std::optional<std::string> cut_doc_text(std::string_view doc, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    std::size_t at = doc.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    at = doc.find_first_not_of(" \t", at + quoted.size());
    if (at == std::string_view::npos || doc[at] != ':') return std::nullopt;
    at = doc.find_first_not_of(" \t", at + 1);
    if (at == std::string_view::npos || doc[at] != '"') return std::nullopt;
    for (std::size_t i = at + 1; i < doc.size(); ++i) {
        // Steps over the escaped character, so a \" inside the value is not taken for its end.
        if (doc[i] == '\\') {
            ++i;
            continue;
        }
        if (doc[i] != '"') continue;
        // The slice keeps both quotes, making it a complete JSON string whose escapes the parser
        // decodes.
        auto value = parse_json(doc.substr(at, i - at + 1));
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    }
    // Cut inside the value: what is left of it, marked as cut.
    auto value = parse_json(std::string(doc.substr(at)) + "\"");
    // A cut in the middle of an escape still fails to parse after the added quote, and then no
    // value is given; the same goes for a cut right after the opening quote.
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>() + "\u2026";
}

// The message and code of a companion error document: the `error` member as
// an object or a text, else the document's own `message` and `code`.
std::pair<std::optional<std::string>, std::optional<std::string>> error_parts(const Json& doc) {
    const Json* error = coord_member(doc, "error");
    const Json& from = error && error->is_object() ? *error : doc;
    std::optional<std::string> message = coord_text(from, "message", 240);
    if (!message && error && error->is_string() && !error->get_ref<const std::string&>().empty())
        message = cloud::clean(error->get_ref<const std::string&>(), 240);
    return {message, coord_text(from, "code", 64)};
}

// Whether an answer the companion gave as its text is an error document.
bool is_error_doc(const Json& doc) {
    const Json* ok = coord_member(doc, "ok");
    const Json* kind = coord_member(doc, "kind");
    const Json* error = coord_member(doc, "error");
    return (ok && ok->is_boolean() && !ok->get<bool>()) || (kind && kind->is_string() && *kind == "error") ||
           (error && !error->is_null() && !error->is_boolean());
}

// Builds one sentence from whichever parts exist. "No budget." with code "E1" gives "Corvex did
// not brief the sub-agent: No budget (E1)."; the code alone gives "... (it answered E1)."; neither
// says the answer could not be read.
std::string brief_refused(const std::optional<std::string>& message, const std::optional<std::string>& code) {
    std::string out = "Corvex did not brief the sub-agent";
    if (message) {
        // Drops trailing dots and spaces, since the code in brackets and the closing dot are added
        // after it.
        std::string m = *message;
        while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.pop_back();
        out += ": " + m;
    }
    if (code) out += message ? " (" + *code + ")" : " (it answered " + *code + ")";
    return out + (message || code ? "." : "; its answer could not be read.");
}

// The companion's error as a sentence: an error it gave as a JSON document
// (whole, or cut at the line's limit) is said in words with its message and
// code; a sentence stays as it is.
std::string brief_error(const std::string& sentence) {
    constexpr std::string_view kRefused = "Corvex refused it: ";
    std::string_view doc = utf8::trim(sentence);
    if (doc.starts_with(kRefused)) doc.remove_prefix(kRefused.size());
    // The untouched sentence is returned, with its prefix, when what follows the prefix is not a
    // JSON object.
    if (!doc.starts_with('{')) return sentence;
    if (auto parsed = parse_json(doc); parsed && parsed->is_object()) {
        auto [message, code] = error_parts(*parsed);
        return brief_refused(message, code);
    }
    // Reached when the object did not parse, as happens when the line was cut; whatever message
    // and code survive are used.
    auto message = cut_doc_text(doc, "message");
    auto code = cut_doc_text(doc, "code");
    return brief_refused(message ? std::optional(cloud::clean(*message, 240)) : std::nullopt,
                         code ? std::optional(cloud::clean(*code, 64)) : std::nullopt);
}

}  // namespace

// Failure can arrive in three forms, checked in turn: the call itself fails, the text is a
// refusal, or the text is a JSON error document. What passes all three is returned as the brief.
Result<Json> brief(const std::string& cwd, const std::string& task, std::optional<std::uint64_t> budget) {
    if (!coord_folder(cwd)) return fail("No project folder for this agent.");
    const std::string_view trimmed = utf8::trim(task);
    // Counts characters after trimming, not bytes, so the limit is the same in all scripts.
    const std::size_t chars = utf8::count(trimmed);
    if (chars < 1 || chars > 4000) return fail("Say what the sub-agent is to do (up to 4000 characters).");
    Json args = Json::object();
    args["action"] = "brief";
    args["message"] = std::string(trimmed);
    // The budget travels as text under `priority`. One outside 200 to 20000 is left out and the
    // brief is still asked for: 150 sends no `priority`, 200 sends "200".
    if (budget && *budget >= 200 && *budget <= 20000) args["priority"] = std::to_string(*budget);
    bool cli = context::route();
    auto answered = context::tool_on(cli, false, "ctx_agent", args, cwd);
    if (!answered) return fail(brief_error(answered.error().message));
    const std::string& text = *answered;
    if (auto refusal = cv_session::refusal(text)) return fail(*refusal);
    std::optional<Json> pack = coord_parse(text);
    if (pack && pack->is_object() && is_error_doc(*pack)) {
        auto [message, code] = error_parts(*pack);
        return fail(brief_refused(message, code));
    }
    Json out = Json::object();
    out["via"] = cli ? "cli" : "service";
    out["text"] = text;
    // `pack` is the parsed form of `text`, null when the brief is plain prose; `text` is present
    // in both cases.
    out["pack"] = pack ? std::move(*pack) : Json(nullptr);
    return out;
}

// Commands whose functions return a document with its own `ok` go through failure_document; those
// returning a Result go through value_or_error. Arguments are read before either, so a bad
// argument ends the command before the companion is asked.
void register_commands(command::Registry& registry) {
    registry.add("bus_leases", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusLeases::read(call));
        // The root is captured by value, so the work holds no reference to the parsed arguments.
        return command::frame::failure_document([root = a.project_root] { return leases(root); },
                                                command::frame::error_document);
    });
    registry.add("bus_lease_claim", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusLeaseClaim::read(call));
        return command::frame::value_or_error([=] { return claim(a.project_root, a.kind, a.resource, a.minutes); });
    });
    registry.add("bus_lease_release", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusLeaseRelease::read(call));
        return command::frame::value_or_error([=]() -> Result<Json> {
            // Unwraps the Result<bool> to rewrap it as JSON: an error returns early with its
            // sentence, and a false becomes a JSON false.
            TRY(bool released, release(a.owner, a.lease));
            return Json(released);
        });
    });
    registry.add("bus_diaries", [](command::Call&) -> Result<Json> {
        return command::frame::failure_document([] { return diaries(); }, command::frame::error_document);
    });
    registry.add("bus_agent_brief", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusAgentBrief::read(call));
        return command::frame::value_or_error([=] { return brief(a.cwd, a.task, a.budget); });
    });
}

}  // namespace corvex::bus_coord
