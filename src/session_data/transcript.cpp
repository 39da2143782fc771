/*
 * Builds the chat view of one session from its JSON lines: items to show, files touched, media,
 * model, context size, open question and whether a turn is still running. `read_window` takes the
 * tail of a file and `read_bytes` takes bytes already in hand; both pass the lines in file order
 * to one `Reader` and then call `finish` once. Order matters because a tool result is joined to a
 * call from an earlier line by its id, and positions in the item list serve as links until
 * `finish` trims it. `finish` also enters each artifact path into a process-wide set, which
 * `allowed` consults later.
 */
#include "session_data/transcript.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_fast.hpp"
#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/file_io.hpp"
#include "session_data/json_read.hpp"
#include "session_data/result_text.hpp"

namespace corvex::session_data {
namespace {

// How many of the newest items are searched for the call a result belongs to. With 20 items,
// indexes 19 down to 12 are tried; a call further back keeps an empty result.
constexpr std::size_t kResultLookBack = 8;
// Shown for a failed call whose result text is blank, so that the step does not look as if it had
// no result.
constexpr std::string_view kToolErrorText = "The tool reported an error.";

// A function-local static is built on first use, so callers do not depend on the order of static
// initialisation. `std::less<>` lets `contains` take a `string_view` without building a string.
Poisonable<std::set<std::string, std::less<>>>& allowed_paths() {
    static Poisonable<std::set<std::string, std::less<>>> set;
    return set;
}

Item make_item(std::string kind, std::string text, std::string ts) {
    Item item;
    item.kind = std::move(kind);
    item.text = std::move(text);
    item.ts = std::move(ts);
    return item;
}

using json::member;
using json::string_at;
using json::true_at;

// A missing, negative, fractional or non-numeric count gives 0, so one odd field does not spoil
// the sum in `assistant`: -5 and 12.5 both count as 0.
std::uint64_t count_of(const Json* usage, std::string_view key) {
    const Json* v = usage ? member(*usage, key) : nullptr;
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return 0;
}

bool ends_link(char32_t c) { return utf8::is_space(c) || c == '"' || c == ')' || c == '`'; }

// The published page's address in a result text, or none.
std::optional<std::string> artifact_link(std::string_view text) {
    // Only the first occurrence of the prefix is considered. The scan then goes by whole code
    // points, and `end` moves past a character only once it is known to belong to the link.
    const std::size_t at = text.find(kArtifactPagePrefix);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at;
    while (end < text.size()) {
        std::size_t pos = end;
        auto c = utf8::next(text, pos);
        if (!c || ends_link(*c)) break;
        end = pos;
    }
    // Full stops and commas left at the end are taken as sentence punctuation: a prefix followed
    // by `abc.)` first stops at the bracket and then loses the dot, giving `abc`.
    std::string_view link = text.substr(at, end - at);
    while (!link.empty() && (link.back() == '.' || link.back() == ',')) link.remove_suffix(1);
    return std::string(link);
}

// `tool_results::result_text` without copying a result that is one string:
// a view of the block's string, or of `joined` where texts are joined.
std::string_view result_view(const Json& block, std::string& joined) {
    // The returned view owns nothing: both `block` and `joined` must outlive it, and reusing
    // `joined` for another block would change what an earlier view shows.
    if (block.is_object()) {
        auto content = block.find("content");
        if (content != block.end() && content->is_string()) return content->get_ref<const std::string&>();
    }
    joined = tool_results::result_text(block);
    return joined;
}

// The working state of one read.
class Reader {
public:
    Reader(std::string_view cwd, std::string_view id, bool sidechain)
        : m_cwd(cwd), m_sidechain(sidechain), m_media(std::string(id), std::string(cwd)) {}

    void line(std::string_view raw) {
        // Very long result lines are dropped before the costly parse; their steps keep an empty
        // result. Text that merely quotes the word inside a JSON string does not match, because
        // its closing quote is preceded by a backslash.
        if (raw.size() > kLongLine && raw.find("\"tool_result\"") != std::string_view::npos) return;
        // Declared outside the branch because `raw` may point into it until the parse is done.
        std::string lossy;
        if (!utf8::valid(raw)) {
            lossy = utf8::lossy(raw);
            raw = lossy;
        }
        // The members read below; the rest of a line (the tool's own copy of
        // its result, the session's bookkeeping) is checked but never built.
        static constexpr std::array<std::string_view, 7> kKept = {"uuid",   "type",      "origin", "isSidechain",
                                                                  "isMeta", "timestamp", "message"};
        auto parsed = parse_json_kept(raw, kKept);
        if (!parsed || !parsed->is_object()) return;
        const Json& doc = *parsed;
        // The first line with a given uuid wins and repeats are ignored, so a copied line does not
        // add an item twice or count an edit twice. Lines without a uuid are not checked. The uuid
        // is recorded even when the line is skipped further down.
        if (const auto* uuid = string_at(doc, "uuid")) {
            if (!m_seen.insert(*uuid).second) return;
        }
        const std::string* type = string_at(doc, "type");
        const Json* origin = member(doc, "origin");
        // Messages from a peer are handled before the `isMeta` test, so one that is marked as meta
        // still appears.
        if (type && *type == "user" && origin && origin->is_object()) {
            const auto* kind = string_at(*origin, "kind");
            if (kind && *kind == "peer") {
                if (!m_sidechain && true_at(doc, "isSidechain")) return;
                peer(doc, *origin);
                return;
            }
        }
        if (!m_sidechain && true_at(doc, "isSidechain")) return;
        if (true_at(doc, "isMeta")) return;
        const auto* ts = string_at(doc, "timestamp");
        const std::string timestamp = ts ? *ts : std::string();
        if (!type) return;
        if (*type == "user") {
            user(doc, timestamp);
        } else if (*type == "assistant") {
            assistant(doc, timestamp);
        }
    }

    // Call once, after the last line: it moves the collected state out, and sorting the artifacts
    // makes the indexes held in `m_artifact_index` and `m_links` stale.
    Transcript finish(std::size_t limit, bool window_cut) {
        Transcript out;
        std::size_t dropped = 0;
        if (m_items.size() > limit) {
            // The newest items stay: 120 items with a limit of 100 drop the first 20. Artifacts
            // are not trimmed, so a file touched only by a dropped item is still listed.
            dropped = m_items.size() - limit;
            m_items.erase(m_items.begin(), m_items.begin() + static_cast<std::ptrdiff_t>(dropped));
        }
        // The collector was given item indexes from before the erase, so it must be told how many
        // items went from the front.
        out.media = m_media.finish(dropped);
        out.truncated = window_cut || dropped > 0;
        // Newest first. Timestamps are compared as text, which matches time order only while they
        // share one format; equal ones keep the order of first use.
        std::stable_sort(m_artifacts.begin(), m_artifacts.end(),
                         [](const Artifact& a, const Artifact& b) { return a.ts > b.ts; });
        for (const auto& a : m_artifacts) allow(a.path);
        out.items = std::move(m_items);
        out.artifacts = std::move(m_artifacts);
        out.model = std::move(m_model);
        out.pending_ask = m_question ? m_question->second : Json();
        out.context_tokens = m_context;
        out.turn_open = m_turn_open;
        return out;
    }

private:
    // The body in `origin` is preferred; failing that, it is parsed out of the message text. In
    // both cases the sender comes from `origin`, not from the parsed text. A blank body adds no
    // item.
    void peer(const Json& doc, const Json& origin) {
        const auto* name = string_at(origin, "name");
        std::string sender = name ? *name : "another session";
        std::string body;
        if (const auto* b = string_at(origin, "body")) {
            body = *b;
        } else {
            const Json* message = member(doc, "message");
            const auto* content = message ? string_at(*message, "content") : nullptr;
            auto msg = content ? incoming(*content) : std::nullopt;
            if (!msg) return;
            body = std::move(msg->second);
        }
        body = std::string(utf8::trim(body));
        if (body.empty()) return;
        const auto* ts = string_at(doc, "timestamp");
        Item item = make_item("incoming", std::move(body), ts ? *ts : std::string());
        item.from = std::move(sender);
        m_items.push_back(std::move(item));
    }

    // The test for empty keeps the unsigned subtraction from wrapping; 0 therefore means either
    // the first item or no item yet.
    std::uint64_t last_index() const { return m_items.empty() ? 0 : m_items.size() - 1; }

    void user(const Json& doc, const std::string& ts) {
        const Json* message = member(doc, "message");
        const Json* content = message ? member(*message, "content") : nullptr;
        if (!content) return;
        std::string text;
        if (content->is_string()) {
            text = content->get<std::string>();
        } else if (content->is_array()) {
            bool any_result = false;
            // Results are looked for first, since a message holding even one is treated as tool
            // output and any text beside it does not become a user item.
            for (const auto& block : *content) {
                const auto* btype = string_at(block, "type");
                if (!btype || *btype != "tool_result") continue;
                any_result = true;
                tool_result(block);
            }
            if (any_result) {
                // The model still has to respond to the result, so the turn counts as running.
                m_turn_open = true;
                if (m_question) {
                    for (const auto& block : *content) {
                        const auto* btype = string_at(block, "type");
                        const auto* id = string_at(block, "tool_use_id");
                        if (btype && *btype == "tool_result" && id && *id == m_question->first) {
                            // The loop must end here: its condition reads `m_question`, which is
                            // now empty.
                            m_question.reset();
                            break;
                        }
                    }
                }
                return;
            }
            // A flag rather than a test for empty text, so that an empty first block still gets
            // its line break: "" and "b" give "\nb".
            bool first = true;
            for (const auto& block : *content) {
                const auto* t = string_at(block, "text");
                if (!t) continue;
                if (!first) text.push_back('\n');
                text += *t;
                first = false;
            }
        } else {
            return;
        }
        if (auto msg = incoming(text)) {
            Item item = make_item("incoming", std::move(msg->second), ts);
            item.from = std::move(msg->first);
            m_items.push_back(std::move(item));
            m_turn_open = true;
            return;
        }
        // Tested on the text before unwrapping, because the wrapper may be gone afterwards.
        const bool pasted = utf8::trim(text).starts_with("<pasted_content");
        auto [unwrapped, changed] = unwrap_pasted(text);
        const std::string outcome(utf8::trim(unwrapped));
        // Pasted text skips the filters below, so a paste that itself starts with `<` or `Caveat:`
        // is kept as a user message.
        if (pasted && changed) {
            if (outcome.empty()) return;
        } else if (outcome.starts_with("[Request interrupted")) {
            // An interruption ends the turn but is not shown as an item.
            m_turn_open = false;
            return;
        } else if (outcome.empty() || outcome.starts_with('<') || outcome.starts_with("Caveat:")) {
            // Such text is not shown as something the user said, and it leaves the state of the
            // turn as it was.
            return;
        }
        m_items.push_back(make_item("user", outcome, ts));
        m_media.user(outcome, m_items.size() - 1);
        m_turn_open = true;
    }

    void tool_result(const Json& block) {
        // Comes before the id check, so the collector also sees results that name no call.
        m_media.result(block, last_index());
        const auto* id = string_at(block, "tool_use_id");
        if (!id) return;
        const std::size_t n = m_items.size();
        // Searches from the newest item back, where the call most likely is. The bound also keeps
        // the index from going below 0: with 3 items it tries 2, 1 and 0.
        for (std::size_t back = 0; back < std::min(n, kResultLookBack); ++back) {
            Item& item = m_items[n - 1 - back];
            auto hit = std::find(item.ids.begin(), item.ids.end(), *id);
            if (hit == item.ids.end()) continue;
            std::string joined;
            std::string_view text = result_view(block, joined);
            if (utf8::trim(text).empty() && true_at(block, "is_error")) text = kToolErrorText;
            // `ids` and `results` grow together in `tool_use`, so the position of the id is also
            // the position of its result.
            item.results[static_cast<std::size_t>(hit - item.ids.begin())] = step_note(text);
            break;
        }
        auto link = m_links.find(*id);
        if (link != m_links.end()) {
            // Copied first, because erasing invalidates the iterator. The entry goes whether or
            // not an address is found, so only the first result of a publishing call is searched.
            const std::size_t index = link->second;
            m_links.erase(link);
            std::string joined;
            if (auto url = artifact_link(result_view(block, joined)); url && index < m_artifacts.size())
                m_artifacts[index].url = std::move(*url);
        }
    }

    void assistant(const Json& doc, const std::string& ts) {
        const Json* message = member(doc, "message");
        // A null value stands in for a missing message, so the lookups below need no separate
        // branch.
        if (!message) message = &m_null;
        const Json* usage = member(*message, "usage");
        std::uint64_t sum = 0;
        for (const char* key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
            const std::uint64_t v = count_of(usage, key);
            // Stops at the largest value instead of wrapping. Normally it just adds: 10 input,
            // 2000 cache-read and 300 cache-creation tokens give 2310.
            sum = sum > UINT64_MAX - v ? UINT64_MAX : sum + v;
        }
        // The latest non-zero sum stands, so a line without usage does not reset the context size.
        if (sum != 0) m_context = sum;
        if (const auto* model = string_at(*message, "model")) m_model = *model;
        // Open unless one of the final stop reasons follows; a missing reason, or one such as
        // `tool_use`, leaves the turn running.
        m_turn_open = true;
        if (const auto* stop = string_at(*message, "stop_reason")) {
            if (*stop == "end_turn" || *stop == "stop_sequence" || *stop == "max_tokens" || *stop == "refusal")
                m_turn_open = false;
        }
        const Json* content = member(*message, "content");
        if (!content || !content->is_array()) return;
        for (const auto& block : *content) {
            const auto* btype = string_at(block, "type");
            if (!btype) continue;
            if (*btype == "text") {
                const auto* t = string_at(block, "text");
                const std::string_view trimmed = t ? utf8::trim(*t) : std::string_view();
                if (trimmed.empty()) continue;
                m_items.push_back(make_item("assistant", std::string(trimmed), ts));
                // A thought that led to spoken text must not be attached to a later tool step.
                m_note.clear();
            } else if (*btype == "thinking") {
                const auto* t = string_at(block, "thinking");
                const std::string_view trimmed = t ? utf8::trim(*t) : std::string_view();
                // Kept in a member because the tool call it explains may come on a later line. A
                // newer thought replaces it; a blank one does not.
                if (!trimmed.empty()) m_note = step_note(trimmed);
            } else if (*btype == "tool_use") {
                tool_use(block, ts);
            }
        }
    }

    void tool_use(const Json& block, const std::string& ts) {
        const auto* name_p = string_at(block, "name");
        const std::string name = name_p ? *name_p : "tool";
        const Json* input = member(block, "input");
        if (!input) input = &m_null;
        const auto* id = string_at(block, "id");
        // Agent calls become items of their own with no step lists, so `tool_result` finds no slot
        // for their results; `tool_use_id` is what identifies the call.
        if (name == "Agent" || name == "Task") {
            AgentCall call;
            if (id) call.tool_use_id = *id;
            if (const auto* d = string_at(*input, "description")) call.description = *d;
            if (const auto* k = string_at(*input, "subagent_type")) call.kind = *k;
            if (const auto* m = string_at(*input, "model")) call.model = *m;
            call.background = true_at(*input, "run_in_background");
            Item item = make_item("agent", call.description, ts);
            item.agent = std::move(call);
            m_items.push_back(std::move(item));
            return;
        }
        std::string arg = tool_arg(*input);
        std::vector<std::string> paths;
        // Resolved before use because these strings are the keys by which repeated work on one
        // file is merged.
        for (auto& p : file_paths(*input)) paths.push_back(abs(m_cwd, p));
        // One question is held at a time, with its call id, until `user` sees the result for that
        // id; a newer question replaces it.
        if (name == "AskUserQuestion" && id && input->is_object() && input->contains("questions"))
            m_question = std::make_pair(*id, (*input)["questions"]);
        const auto verb = file_tool(name);
        if (verb) {
            for (const auto& path : paths) {
                std::size_t index;
                auto found = m_artifact_index.find(path);
                if (found != m_artifact_index.end()) {
                    index = found->second;
                    Artifact& a = m_artifacts[index];
                    if (a.count < UINT32_MAX) ++a.count;
                    a.ts = ts;
                    // A plain edit does not hide a more telling action: published then edited
                    // stays "published" with count 2, while edited then published becomes
                    // "published".
                    if (*verb != "edited") a.action = *verb;
                } else {
                    index = m_artifacts.size();
                    // Both times start equal; later calls move only `ts`, so `first` keeps the
                    // time of the first touch.
                    m_artifacts.push_back(Artifact{path, std::nullopt, *verb, 1, ts, ts});
                    m_artifact_index.emplace(path, index);
                }
                // Remembers where the address belongs until the result arrives. An index is stored
                // because growing the vector can move its elements. If a call names several paths,
                // the last one gets the link.
                if (*verb == "published" && id) m_links[*id] = index;
            }
        }
        // A call without an id still adds an empty one, which keeps the step lists equally long.
        const std::string step_id = id ? *id : std::string();
        // Consecutive calls share one work item and any other item ends the run: two calls, a text
        // and a third call give a work item of two steps, the text, then a work item of one.
        if (m_items.empty() || m_items.back().kind != "work") m_items.push_back(make_item("work", ts, ts));
        Item& work = m_items.back();
        // Entry i of `tools`, `ids`, `notes` and `results` describes the same step, so add to all
        // four or to none.
        work.tools.emplace_back(name, std::move(arg));
        work.ids.push_back(step_id);
        work.notes.push_back(m_note);
        work.results.emplace_back();
        // For a work item, `text` holds the time of the latest step, while `ts` keeps that of the
        // first.
        work.text = ts;
        // Must follow the possible push above, so that the index names the work item holding this
        // step.
        m_media.tool(id ? std::optional<std::string>(*id) : std::nullopt, verb, name, paths, m_items.size() - 1);
        m_note.clear();
    }

    std::string m_cwd;
    bool m_sidechain;
    media::Collector m_media;
    const Json m_null;
    std::vector<Item> m_items;
    std::vector<Artifact> m_artifacts;
    // Path to position in `m_artifacts`; valid because artifacts are only appended until `finish`
    // sorts them.
    std::unordered_map<std::string, std::size_t> m_artifact_index;
    std::unordered_set<std::string> m_seen;
    // Call id of a publish still waiting for its result, to the position of its artifact.
    std::unordered_map<std::string, std::size_t> m_links;
    std::uint64_t m_context = 0;
    std::optional<std::string> m_model;
    bool m_turn_open = false;
    std::optional<std::pair<std::string, Json>> m_question;
    std::string m_note;
};

}  // namespace

void allow(const std::string& path) {
    // If the lock cannot be had, the path is not recorded and stays refused.
    if (auto set = allowed_paths().lock()) (*set)->insert(path);
}

bool allowed(std::string_view path) {
    // Refuses when the lock fails. The match is on the exact string, so another spelling of the
    // same path is not found.
    auto set = allowed_paths().lock();
    return set && (*set)->contains(path);
}

Json to_json(const Item& item) {
    Json j = Json::object();
    j["kind"] = item.kind;
    j["text"] = item.text;
    j["ts"] = item.ts;
    Json tools = Json::array();
    for (const auto& [name, arg] : item.tools) tools.push_back(Json::array({name, arg}));
    j["tools"] = std::move(tools);
    // The step lists are left out when empty, whereas `tools` is always an array and `from` is
    // null when unset; readers must allow for both forms.
    if (!item.ids.empty()) j["ids"] = item.ids;
    if (!item.notes.empty()) j["notes"] = item.notes;
    if (!item.results.empty()) j["results"] = item.results;
    j["from"] = item.from ? Json(*item.from) : Json();
    if (item.agent) {
        const AgentCall& a = *item.agent;
        Json agent = Json::object();
        agent["tool_use_id"] = a.tool_use_id;
        agent["description"] = a.description;
        agent["kind"] = a.kind;
        agent["model"] = a.model ? Json(*a.model) : Json();
        agent["background"] = a.background;
        j["agent"] = std::move(agent);
    }
    return j;
}

Json to_json(const Artifact& a) {
    Json j = Json::object();
    j["path"] = a.path;
    j["url"] = a.url ? Json(*a.url) : Json();
    j["action"] = a.action;
    j["count"] = a.count;
    j["ts"] = a.ts;
    j["first"] = a.first;
    return j;
}

Json to_json(const Transcript& t) {
    Json j = Json::object();
    Json items = Json::array();
    for (const auto& item : t.items) items.push_back(to_json(item));
    j["items"] = std::move(items);
    j["context_tokens"] = t.context_tokens;
    j["model"] = t.model ? Json(*t.model) : Json();
    j["truncated"] = t.truncated;
    Json artifacts = Json::array();
    for (const auto& a : t.artifacts) artifacts.push_back(to_json(a));
    j["artifacts"] = std::move(artifacts);
    j["pending_ask"] = t.pending_ask;
    j["turn_open"] = t.turn_open;
    if (!t.media.empty()) {
        Json media = Json::array();
        for (const auto& m : t.media) media.push_back(media::to_json(m));
        j["media"] = std::move(media);
    }
    if (!t.stamp.empty()) j["stamp"] = t.stamp;
    return j;
}

Transcript read_bytes(std::string_view bytes, std::uint64_t file_size, std::string_view cwd, std::string_view id,
                      std::size_t limit, bool sidechain) {
    // More bytes in the file than were passed means these are its tail, so the first line may be a
    // fragment: 60 bytes of a 100-byte file count as cut.
    const bool cut = file_size > bytes.size();
    Reader reader(cwd, id, sidechain);
    for_each_line(bytes, cut, [&](std::string_view line) { reader.line(line); });
    return reader.finish(limit, cut);
}

std::optional<Transcript> read_window(const fs::path& path, std::string_view cwd, std::string_view id,
                                      std::size_t limit, bool sidechain, std::uint64_t window) {
    auto file = OpenFile::open(path);
    if (!file) return std::nullopt;
    auto facts = file->facts();
    if (!facts) return std::nullopt;
    // A 50 MiB file with a 32 MiB window starts at 18 MiB; a smaller file starts at 0, and the
    // comparison prevents an unsigned wrap. The size is measured once, so growth after that is
    // left for the next read.
    const std::uint64_t start = facts->size > window ? facts->size - window : 0;
    auto bytes = file->read_at(start, facts->size - start);
    if (!bytes) return std::nullopt;
    const bool cut = start > 0;
    Reader reader(cwd, id, sidechain);
    for_each_line(*bytes, cut, [&](std::string_view line) { reader.line(line); });
    return reader.finish(limit, facts->size > window);
}

}  // namespace corvex::session_data
