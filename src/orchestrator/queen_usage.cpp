/*
 * Turns a line-by-line JSON transcript into running usage figures. `usage_for` resumes the cached
 * scan of a path at its offset, cuts the new bytes into whole lines and passes each parsed line to
 * `take_line`, which updates tokens, context, wakes, hand-offs and the open question. Many of
 * those updates depend on earlier lines, so lines must be applied in file order and once each. The
 * session readers only find the file, here or synced from a host, and then go through the same
 * scan. One mutex guards the process-wide cache.
 */
#include "orchestrator/queen_usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "remote/transcripts.hpp"
#include "session_data/reader.hpp"

namespace corvex::queen_usage {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;
// How many counted message ids are remembered; a repeat from further back would be added to the
// totals again.
constexpr std::size_t kRecentIds = 32;
// Hand-off calls still awaiting their result; beyond this many the oldest is dropped, and its
// result then no longer sets `handoff_saved_at`.
constexpr std::size_t kPendingIds = 16;
// Bytes before the offset kept to tell an appended file from a replaced one.
constexpr std::size_t kSeam = 64;
constexpr std::string_view kAgentMessage = "Message from an agent working with you through Corvex";

// What is carried from one read of a path to the next. The figures hold for one pair of `since`
// and `conv`, so a change of either discards the whole scan.
struct UsageScan {
    std::string since;
    std::string conv;
    QueenUsage usage;
    // Id on the latest assistant line outside sidechains, empty if it had none; it stops today's
    // figures from counting a message again when it spans several lines in a row.
    std::string last_id;
    std::deque<std::string> pending;
    std::deque<std::string> recent;
    // Just past the last newline consumed, so a half-written last line is read again in full next
    // time.
    std::uint64_t offset = 0;
    // Set by a person's message and cleared when a reply asks something. It decides whether a
    // reply without a question closes the open one, and whether a new question restarts the wake
    // count.
    bool spoke = false;
    // The file the offset belongs to, and its bytes just before the offset.
    dev_t dev = 0;
    ino_t ino = 0;
    std::string seam;
};

// Held for the whole read in `usage_for`, because the scan there is a reference into the map,
// which `forget_scans` could otherwise clear under it.
std::mutex g_cache_mutex;
std::map<std::string, UsageScan, std::less<>>& cache() {
    static std::map<std::string, UsageScan, std::less<>> scans;
    return scans;
}

// Gives null for a value that is not an object as well, so lookups can be chained through absent
// or misshapen levels without throwing.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The view borrows from `obj` and is valid only while that value lives unchanged; anything kept in
// the scan is therefore copied into a string.
std::optional<std::string_view> text_of(const Json& obj, const char* key) {
    const Json* m = member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_ref<const std::string&>());
}

bool is_true(const Json& obj, const char* key) {
    const Json* m = member(obj, key);
    return m && m->is_boolean() && m->get<bool>();
}

// A missing, negative, fractional or non-numeric count reads as 0, so it adds nothing to a sum.
std::uint64_t count_of(const Json& obj, const char* key) {
    const Json* m = member(obj, key);
    return m && m->is_number_unsigned() ? m->get<std::uint64_t>() : 0;
}

std::string_view lstrip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                          s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    return s;
}

std::string_view rstrip(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

// Keeps empty pieces and returns at least one: "a\n\nb" split at "\n" gives "a", "" and "b", and
// an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + sep.size());
    }
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The content text, or the first block whose `text` is a text; `type` limits
// the blocks looked at; `no_results` gives none for content with a tool result.
std::optional<std::string_view> content_text(const Json* content, const char* type, bool no_results) {
    if (!content) return std::nullopt;
    if (content->is_string()) return std::string_view(content->get_ref<const std::string&>());
    if (!content->is_array()) return std::nullopt;
    // Tool results also arrive on user lines; this check covers all blocks first, so a text block
    // ahead of a result is not taken for typed words.
    if (no_results) {
        for (const Json& b : *content)
            if (text_of(b, "type") == "tool_result") return std::nullopt;
    }
    for (const Json& b : *content) {
        if (type && text_of(b, "type") != type) continue;
        if (auto t = text_of(b, "text")) return t;
    }
    return std::nullopt;
}

template <class T>
void push_capped(std::deque<T>& list, T value, std::size_t cap) {
    list.push_back(std::move(value));
    while (list.size() > cap) list.pop_front();
}

// Tells from a tool's reply whether the hand-off was stored. The first three openings are enough
// by themselves; a merge counts only if the entry it went into is in the handoff category.
bool confirms_save(std::string_view text) {
    for (std::string_view p : {"Remembered [", "Updated [", "Confirmed ["})
        if (text.starts_with(p)) return true;
    if (!text.starts_with("Merged [")) return false;
    std::string_view first = text.substr(0, text.find('\n'));
    constexpr std::string_view marker = " into existing [";
    auto at = first.find(marker);
    if (at == std::string_view::npos) return false;
    std::string_view rest = first.substr(at + marker.size());
    // Cuts the category out of the target: "Merged [a/b] into existing [Handoff/c]" leaves
    // "Handoff/c]", then "Handoff", which matches whatever its case.
    rest = rest.substr(0, rest.find(marker));
    rest = rest.substr(0, rest.find('/'));
    return iequals_ascii(utf8::trim(rest), "handoff");
}

// Second half of noticing a saved hand-off: `take_line` queues the id of the tool call, and a
// later user line brings the result under the same id. Only ids in `pending` are looked at, so
// other tools' results are passed over.
void hand_off_results(UsageScan& scan, const Json* content, std::string_view ts) {
    if (!content || !content->is_array()) return;
    for (const Json& b : *content) {
        if (text_of(b, "type") != "tool_result") continue;
        auto use = text_of(b, "tool_use_id");
        if (!use) continue;
        auto it = std::find(scan.pending.begin(), scan.pending.end(), *use);
        if (it == scan.pending.end()) continue;
        // Removed before the outcome is known, so a failed or unreadable result also ends the wait
        // and a repeated result is not counted twice.
        scan.pending.erase(it);
        if (is_true(b, "is_error")) continue;
        std::optional<std::string_view> text;
        if (const Json* c = member(b, "content")) {
            if (c->is_string()) {
                text = c->get_ref<const std::string&>();
            } else if (c->is_array() && !c->empty()) {
                text = text_of(c->front(), "text");
            }
        }
        if (!text) continue;
        std::string_view t = utf8::trim(*text);
        // A failure note stands on the last line, below text that may itself open like a success,
        // so it has to be ruled out before `confirms_save` looks at the opening.
        auto nl = t.rfind('\n');
        std::string_view last = nl == std::string_view::npos ? t : t.substr(nl + 1);
        if (lstrip(last).starts_with("(save failed") || t.size() < 8) continue;
        if (confirms_save(t)) scan.usage.handoff_saved_at = std::string(ts);
    }
}

// Applies one line to the scan. Members that are missing or of the wrong type read as empty, false
// or zero, so an odd line adds nothing instead of failing. User and assistant lines of a sidechain
// reach only the token totals.
void take_line(UsageScan& scan, const Json& line) {
    QueenUsage& u = scan.usage;
    const std::string_view type = text_of(line, "type").value_or("");
    const std::string_view ts = text_of(line, "timestamp").value_or("");
    // Compared as text, which gives time order only while both sides use the same timestamp
    // format. A line without a timestamp does not count as today's.
    const bool today = !ts.empty() && ts >= std::string_view(scan.since);
    const bool side = is_true(line, "isSidechain");
    const bool meta = is_true(line, "isMeta");
    // Stands in for a missing `message` or `usage`, so the references below have something to bind
    // to; `member` finds nothing in it.
    static const Json kNone;
    const Json* msg = member(line, "message");
    const Json& message = msg ? *msg : kNone;
    const Json* content = member(message, "content");

    // The person's own message.
    bool person_spoke = false;
    if (type == "user" && !side && !meta) {
        if (auto t = content_text(content, nullptr, true)) {
            // The pasted-content wrapper is taken off first; otherwise a pasted message would fail
            // the test for a leading '<' and not count as the person speaking.
            std::string_view typed = typed_text(*t);
            if (!typed.empty() && !typed.starts_with('<') && !wake_class(typed) && !typed.starts_with(kAgentMessage) &&
                !typed.starts_with("Message from the Derar")) {
                scan.spoke = true;
                person_spoke = true;
            }
        }
    }
    // Wakes while a question is open.
    if (!person_spoke && u.asks_at && !scan.spoke && type == "user" && !side) {
        if (auto t = content_text(content, "text", false)) {
            std::string_view typed = typed_text(*t);
            if (wake_class(typed) || typed.starts_with(kAgentMessage)) ++u.wakes_since_ask;
        }
    }
    const Json* usage_obj = member(message, "usage");
    const Json& usage = usage_obj ? *usage_obj : kNone;
    const std::uint64_t in = count_of(usage, "input_tokens");
    const std::uint64_t cr = count_of(usage, "cache_read_input_tokens");
    const std::uint64_t cw = count_of(usage, "cache_creation_input_tokens");
    const std::uint64_t out = count_of(usage, "output_tokens");
    const std::string_view id = text_of(message, "id").value_or("");
    // Totals, sidechains included, each message once.
    if (type == "assistant" && !(!id.empty() && std::find(scan.recent.begin(), scan.recent.end(), id) != scan.recent.end())) {
        u.tokens.input += in;
        u.tokens.cache_read += cr;
        u.tokens.cache_write += cw;
        u.tokens.output += out;
        if (!id.empty()) push_capped(scan.recent, std::string(id), kRecentIds);
    }
    if (type == "user" && !side && !scan.pending.empty()) hand_off_results(scan, content, ts);

    if (type == "assistant" && !side) {
        // All prompt tokens, cached or not, make up the context. With input 10, cache read 900,
        // cache write 50 and output 20, the context is 960, `tokens_today` grows by 980 and
        // `fresh_today` by 80, as cache reads are left out of the latter.
        const std::uint64_t ctx = in + cr + cw;
        // A line without usage figures keeps the last known context size instead of showing 0.
        if (ctx != 0) u.context_tokens = ctx;
        if (today && !(!id.empty() && id == scan.last_id)) {
            u.tokens_today += ctx + out;
            u.fresh_today += in + cw + out;
        }
        // Set for lines before today too, so a message that began before `since` and continues
        // after it is not counted as today's.
        scan.last_id = std::string(id);
        // Runs for lines with a repeated id as well, since each line of a message may carry
        // different blocks.
        if (content && content->is_array()) {
            const std::optional<std::string> key =
                scan.conv.empty() ? std::nullopt : std::optional<std::string>(scan.conv);
            bool marked = false;
            const Json* last_text = nullptr;
            for (const Json& b : *content) {
                const bool handoff = is_handoff(b, key);
                if (handoff && !marked) {
                    u.handoff_at = std::string(ts);
                    marked = true;
                }
                if (handoff && text_of(b, "type") == "tool_use") {
                    // Only a tool call gets a result to wait for; a hand-off recognised from text
                    // sets `handoff_at` alone.
                    if (auto use = text_of(b, "id")) push_capped(scan.pending, std::string(*use), kPendingIds);
                }
                if (text_of(b, "type") == "text" && text_of(b, "text")) last_text = &b;
            }
            // Only the last text block decides, so a question in an earlier block followed by a
            // closing statement does not leave one open.
            if (last_text) {
                if (asks_person(last_text->at("text").get_ref<const std::string&>())) {
                    // Asking again before the person has spoken moves `asks_at` but keeps the
                    // count: a question, one wake and a repeated question still give 1.
                    if (!u.asks_at || scan.spoke) u.wakes_since_ask = 0;
                    u.asks_at = std::string(ts);
                    scan.spoke = false;
                } else if (scan.spoke) {
                    // A reply without a question closes the open one only after the person has
                    // spoken; a reply to a mere wake leaves it open.
                    u.asks_at.reset();
                    u.wakes_since_ask = 0;
                }
            }
        }
    } else if (type == "system" && text_of(line, "subtype") == "compact_boundary") {
        // The old size no longer applies after a compaction; the next assistant line outside a
        // sidechain with usage figures sets the new one.
        u.context_tokens = 0;
        u.compacted_at = std::string(ts);
    } else if (type == "user" && today && !side) {
        if (auto t = content_text(content, nullptr, false)) {
            if (auto cls = wake_class(*t)) {
                // A tick is counted here and again below, so `tick_wakes_today` is a part of
                // `wakes_today`, not an addition to it.
                ++u.wakes_today;
                if (*cls == "tick") ++u.tick_wakes_today;
            }
        }
    }
}

// Owns a descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Fills the whole buffer, carrying on after short reads and interrupts. End of file before `n`
// bytes counts as failure; `n` of 0 succeeds without reading.
bool pread_all(int fd, char* buf, std::size_t n, off_t at) {
    while (n > 0) {
        ssize_t got = ::pread(fd, buf, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

}  // namespace

// The names written here must match `kNames` in `tokens_from_json`, which requires all four when
// reading an object.
Json to_json(const Tokens& t) {
    Json j = Json::object();
    j["input"] = t.input;
    j["cache_read"] = t.cache_read;
    j["cache_write"] = t.cache_write;
    j["output"] = t.output;
    return j;
}

Result<Tokens> tokens_from_json(const Json& value) {
    auto number = [](const Json& v, const char* name) -> Result<std::uint64_t> {
        // Accepts only numbers the JSON library holds as unsigned, so -1, 1.5 and "1" are refused
        // and not converted.
        if (!v.is_number_unsigned()) return fail(fmt::format("invalid type for `{}`: expected u64", name));
        return v.get<std::uint64_t>();
    };
    // The order is that of the array form and of the members of `Tokens`, which is filled by
    // position at the end.
    static constexpr const char* kNames[] = {"input", "cache_read", "cache_write", "output"};
    std::uint64_t got[4] = {};
    if (value.is_array()) {
        if (value.size() != 4) return fail(fmt::format("invalid length {}, expected struct Tokens with 4 elements", value.size()));
        for (std::size_t i = 0; i < 4; ++i) {
            TRY(got[i], number(value[i], kNames[i]));
        }
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = value.find(kNames[i]);
            if (it == value.end()) return fail(fmt::format("missing field `{}`", kNames[i]));
            TRY(got[i], number(*it, kNames[i]));
        }
    } else {
        return fail(fmt::format("invalid type: {}, expected struct Tokens", value.type_name()));
    }
    return Tokens{got[0], got[1], got[2], got[3]};
}

Result<Tokens> tokens_from_text(std::string_view text) {
    std::optional<std::string> repeated;
    JsonParseOptions options;
    options.on_repeated_key = [&](std::string_view path, std::string_view key) {
        // Only the first repeat reported with an empty path is kept; repeats inside nested values
        // do not refuse the text. A parse error takes precedence over it.
        if (path.empty() && !repeated) repeated = std::string(key);
    };
    TRY(Json value, parse_json(text, options));
    if (repeated) return fail(fmt::format("duplicate field `{}`", *repeated));
    return tokens_from_json(value);
}

Json to_json(const QueenUsage& u) {
    // An unset time is written as null, so the key is present in every answer.
    auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    Json j = Json::object();
    j["context_tokens"] = u.context_tokens;
    j["tokens_today"] = u.tokens_today;
    j["fresh_today"] = u.fresh_today;
    j["wakes_today"] = u.wakes_today;
    j["tick_wakes_today"] = u.tick_wakes_today;
    j["compacted_at"] = opt(u.compacted_at);
    j["handoff_at"] = opt(u.handoff_at);
    j["handoff_saved_at"] = opt(u.handoff_saved_at);
    j["asks_at"] = opt(u.asks_at);
    j["tokens"] = to_json(u.tokens);
    j["wakes_since_ask"] = u.wakes_since_ask;
    return j;
}

// Drops leading blanks and an opening pasted-content tag, but leaves any closing tag in place. A
// tag without '>' is left whole, so the result still begins with '<'.
std::string_view typed_text(std::string_view text) {
    text = lstrip(text);
    if (text.starts_with("<pasted_content")) {
        auto gt = text.find('>');
        if (gt != std::string_view::npos) text = lstrip(text.substr(gt + 1));
    }
    return text;
}

// The text must open with the update heading; a plan-tick item on any of its lines makes it a
// "tick". The results are views of literals and do not depend on the life of `text`.
std::optional<std::string_view> wake_class(std::string_view text) {
    text = typed_text(text);
    if (!text.starts_with("Update from Corvex")) return std::nullopt;
    for (std::string_view line : split(text, "\n")) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("- **Plan tick**")) return "tick";
    }
    return "update";
}

// Whether a line is one item of a list: a bullet, or one or two digits followed by ". " or ") ".
// Counting goes up to three digits so that "12. x" passes and "123. x" does not.
bool is_options(std::string_view line) {
    line = lstrip(line);
    for (std::string_view p : {"- ", "* ", "+ ", "\xe2\x80\xa2 "})
        if (line.starts_with(p)) return true;
    std::size_t digits = 0;
    while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits < 1 || digits > 2) return false;
    std::string_view rest = line.substr(digits);
    return rest.starts_with(". ") || rest.starts_with(") ");
}

// Whether a message ends by asking something. Paragraphs are read from the last one up, passing
// over those that are only a list of options: in "Which one?\n\n1. A\n2. B" the list is skipped
// and the line above it gives true. In "Which one?\n\nDone." the last paragraph is plain text, so
// the answer is false.
bool asks_person(std::string_view text) {
    std::vector<std::string_view> paragraphs;
    for (std::string_view p : split(utf8::trim(text), "\n\n"))
        if (!utf8::trim(p).empty()) paragraphs.push_back(p);
    for (auto it = paragraphs.rbegin(); it != paragraphs.rend(); ++it) {
        std::vector<std::string_view> lines;
        for (std::string_view line : split(*it, "\n")) {
            // A question on any line of the paragraph is enough, so a remark after it within the
            // same paragraph does not hide it.
            if (rstrip(line).ends_with('?')) return true;
            if (!utf8::trim(line).empty()) lines.push_back(line);
        }
        if (lines.empty()) return false;
        const auto options_from = [&](std::size_t i) {
            return std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end(), is_options);
        };
        bool all_options = false;
        if (is_options(lines.front())) {
            all_options = options_from(0);
        } else if (rstrip(lines.front()).ends_with(':')) {
            // A heading such as "Choose:" needs at least one item below it; `all_of` over no lines
            // would be true and let a lone heading pass for options.
            all_options = lines.size() >= 2 && options_from(1);
        }
        if (!all_options) return false;
    }
    return false;
}

// Recognises a hand-off in two forms: text that names one along with a word such as "saved", or a
// knowledge tool call that stores one. The text form is a plain search for substrings, so the
// words need not stand together.
bool is_handoff(const Json& block, const std::optional<std::string>& key) {
    const std::string_view type = text_of(block, "type").value_or("");
    if (type == "text") {
        auto t = text_of(block, "text");
        if (!t) return false;
        const std::string low = lower_ascii(*t);
        const bool names = low.find("hand-off") != std::string::npos || low.find("handoff") != std::string::npos;
        if (!names) return false;
        for (const char* w : {"written", "stored", "saved", "wrote"})
            if (low.find(w) != std::string::npos) return true;
        return false;
    }
    if (type != "tool_use") return false;
    std::string_view name = text_of(block, "name").value_or("");
    static const Json kNull;
    const Json* input = member(block, "input");
    Json args = input ? *input : kNull;
    // The tool can be called through a wrapper that carries the real name and arguments inside its
    // input, so both are unwrapped before they are tested.
    if (name.ends_with("ctx_call") && input) {
        if (auto inner = text_of(*input, "name")) {
            name = *inner;
            const Json* a = member(*input, "arguments");
            if (!a) {
                args = nullptr;
            } else if (a->is_string()) {
                auto parsed = parse_json(a->get_ref<const std::string&>());
                // Arguments that do not parse become null, in which no category or key is found,
                // so the call is not taken for a hand-off.
                args = parsed ? std::move(*parsed) : Json(nullptr);
            } else {
                args = *a;
            }
        }
    }
    if (!name.ends_with("ctx_knowledge")) return false;
    // Only an action given as text and other than "remember" rules the call out; without one it is
    // treated as a store.
    if (const Json* action = member(args, "action"); action && action->is_string() && action->get_ref<const std::string&>() != "remember") {
        return false;
    }
    if (auto cat = text_of(args, "category"); cat && iequals_ascii(utf8::trim(*cat), "handoff")) return true;
    if (key) {
        if (auto k = text_of(args, "key"); k && utf8::trim(*k) == "handoff-" + *key) return true;
    }
    return false;
}

std::optional<QueenUsage> usage_for(const fs::path& path, std::string_view since, const std::optional<std::string>& conv) {
    // No `conv` and a blank one both become the empty key, so switching between them does not
    // restart the scan.
    const std::string conv_key(conv ? utf8::trim(*conv) : std::string_view());
    // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer before the check
    // for a regular file could turn it away.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::lock_guard lock(g_cache_mutex);
    UsageScan& scan = cache()[path.string()];
    bool over = scan.since != since || scan.conv != conv_key || size < scan.offset;
    if (!over && scan.offset > 0) {
        // Another file under the name, or the same file rewritten in place
        // with other text, is read from its start: counting on from the old
        // offset would take the middle of some line for a line.
        over = st.st_dev != scan.dev || st.st_ino != scan.ino;
        if (!over) {
            std::string seen(scan.seam.size(), '\0');
            // The seam is made of bytes already counted in `offset`, so the subtraction cannot go
            // below zero.
            over = !pread_all(fd.get(), seen.data(), seen.size(), static_cast<off_t>(scan.offset - seen.size())) ||
                   seen != scan.seam;
        }
    }
    if (over) {
        scan = UsageScan{};
        scan.since = std::string(since);
        scan.conv = conv_key;
    }
    scan.dev = st.st_dev;
    scan.ino = st.st_ino;

    // Holds a line that runs across chunks. What is left at end of file is dropped and not counted
    // in `offset`, so the next call reads it again.
    std::string carry;
    char buf[kReadChunk];
    off_t at = static_cast<off_t>(scan.offset);
    for (;;) {
        ssize_t got = ::pread(fd.get(), buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        // Lines already applied stay in the scan with their offset, so a later call goes on from
        // there without counting them twice.
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        at += got;
        std::string_view chunk(buf, static_cast<std::size_t>(got));
        for (;;) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                carry.append(chunk);
                break;
            }
            std::string_view line;
            if (carry.empty()) {
                line = chunk.substr(0, nl + 1);
            } else {
                carry.append(chunk.substr(0, nl + 1));
                line = carry;
            }
            // Moves on even when the line does not parse; otherwise one bad line would be tried
            // again on every call.
            scan.offset += line.size();
            if (auto parsed = parse_json(line)) take_line(scan, *parsed);
            // The seam: the last bytes consumed.
            if (line.size() >= kSeam) {
                scan.seam.assign(line.substr(line.size() - kSeam));
            } else {
                // Short lines add up to the seam: after lines of 40 and 50 bytes it holds 90, and
                // the first 26 are cut to leave 64.
                scan.seam.append(line);
                if (scan.seam.size() > kSeam) scan.seam.erase(0, scan.seam.size() - kSeam);
            }
            carry.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    return scan.usage;
}

// Asks with the `since` and `conv` the scan already has, as other values would make `usage_for`
// start over and the usage view's next read start over again.
std::optional<Tokens> tokens_at(const fs::path& path) {
    std::string since;
    std::optional<std::string> conv;
    {
        // The lock is released before `usage_for` takes the same mutex, which is not recursive and
        // would deadlock.
        std::lock_guard lock(g_cache_mutex);
        if (auto it = cache().find(path.string()); it != cache().end()) {
            since = it->second.since;
            conv = it->second.conv;
        }
    }
    auto usage = usage_for(path, since, conv);
    if (!usage) return std::nullopt;
    return usage->tokens;
}

namespace {

bool on_host(const SessionRef& s) { return s.host && !s.host->empty() && *s.host != "local"; }

}  // namespace

std::optional<Tokens> session_tokens(const SessionRef& session) {
    std::optional<fs::path> path;
    if (on_host(session)) {
        auto synced = remote::sync_transcript(*session.host, session.cwd, session.id);
        if (!synced) {
            std::fprintf(stderr, "remote transcript %s: %s\n", session.host->c_str(), synced.error().message.c_str());
            return std::nullopt;
        }
        path = *synced;
    } else {
        if (session.id.empty()) return std::nullopt;
        path = session_data::transcript_path(session.cwd, session.id);
    }
    if (!path) return std::nullopt;
    return tokens_at(*path);
}

std::optional<QueenUsage> read_usage(const SessionRef& session, std::string_view since,
                                     const std::optional<std::string>& conv) {
    std::optional<fs::path> path;
    if (on_host(session)) {
        auto synced = remote::sync_transcript(*session.host, session.cwd, session.id);
        if (!synced) return std::nullopt;
        path = *synced;
    } else {
        path = session_data::transcript_path(session.cwd, session.id);
    }
    if (!path) return std::nullopt;
    return usage_for(*path, since, conv);
}

namespace testing {
void forget_scans() {
    std::lock_guard lock(g_cache_mutex);
    cache().clear();
}
}  // namespace testing

}  // namespace corvex::queen_usage
