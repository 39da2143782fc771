/*
 * Finds a session's subagents by their metadata files and condenses each transcript into a short
 * summary. subagents lists the folder given by sub_dir_at and hands each agent to summarise, which
 * joins the metadata with the Progress that progress_of gathers line by line through take_line.
 * Progress is cached process-wide by local path and reused while size and modification time match,
 * so a refresh rereads only transcripts that changed. read_sub_at takes the same folder but passes
 * one transcript to read_file for the chat view.
 */
#include "session_data/subagents.hpp"

#include "hostfs/link.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/file_io.hpp"
#include "session_data/json_read.hpp"
#include "session_data/place.hpp"
#include "session_data/reader.hpp"

namespace corvex::session_data {
namespace {

// The cache is emptied when it holds more than this many entries before an insert, so it peaks at
// 2001.
constexpr std::size_t kProgressMax = 2000;
constexpr std::uint64_t kMetaLimit = 1u << 20;
constexpr std::uint64_t kChunk = 1u << 20;
// Longer lines are passed over: they cannot be held for parsing.
constexpr std::size_t kLineMax = 16u << 20;
constexpr std::size_t kTextMax = 600;

// The size and time are those seen before the transcript was read. If the file grows meanwhile,
// the next stat differs and the summary is computed again.
struct ProgressEntry {
    std::uint64_t size;
    std::uint64_t mtime_ms;
    Progress progress;
};
Poisonable<std::unordered_map<std::string, ProgressEntry>>& progress_cache() {
    static Poisonable<std::unordered_map<std::string, ProgressEntry>> map;
    return map;
}
// Atomic because progress_of runs outside the cache lock, possibly on several threads at once.
std::atomic<std::uint64_t> g_computed{0};

// An optionally signed decimal number of the whole text; 0 when it does not read.
std::int64_t part(std::string_view text) {
    std::int64_t sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::int64_t v = 0;
    for (char c : text) {
        if (!text::is_ascii_digit(c)) return 0;
        v = v * 10 + (c - '0');
    }
    return sign * v;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, which puts the leap day at the end. For 1970-01-01, y becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

using json::string_at;

// Folds one line into the progress. The start time comes from the first line of whatever type with
// a readable timestamp; steps, tool and text come from assistant lines. A line that does not parse
// changes nothing.
void take_line(Progress& p, std::string_view raw) {
    if (raw.size() > kLineMax) return;
    // Once the start time is known, a plain search spares the JSON parse for lines that cannot be
    // of type "assistant".
    if (p.first_ms != 0 && raw.find("\"assistant\"") == std::string_view::npos) return;
    std::string lossy;
    if (!utf8::valid(raw)) {
        // raw becomes a view into lossy, which therefore has to live as long as the rest of the
        // function.
        lossy = utf8::lossy(raw);
        raw = lossy;
    }
    auto doc = parse_json(raw);
    if (!doc) return;
    if (p.first_ms == 0)
        if (const auto* ts = string_at(*doc, "timestamp")) p.first_ms = time_ms(*ts);
    const auto* type = string_at(*doc, "type");
    if (!type || *type != "assistant") return;
    auto message = doc->find("message");
    if (message == doc->end() || !message->is_object()) return;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return;
    for (const auto& el : *content) {
        const auto* etype = string_at(el, "type");
        if (!etype) continue;
        if (*etype == "text") {
            const auto* t = string_at(el, "text");
            const std::string_view trimmed = t ? utf8::trim(*t) : std::string_view();
            // Blank text leaves the earlier one in place. The secret filter sees up to 2400
            // characters and the cut to 600 follows, so a secret lying across character 600 is
            // filtered whole.
            if (!trimmed.empty())
                p.last_text = std::string(first_chars(secret_free(first_chars(trimmed, 2400)), kTextMax));
        } else if (*etype == "tool_use") {
            // Stops at the largest 32-bit value instead of wrapping to 0.
            if (p.steps < UINT32_MAX) ++p.steps;
            const auto* name = string_at(el, "name");
            auto input = el.find("input");
            p.last_tool = std::make_pair(name ? *name : std::string("tool"),
                                         input != el.end() ? tool_arg(*input) : std::string());
        }
    }
}

// Needs both the metadata file and the transcript; when either cannot be had, the agent is left
// out of the list.
std::optional<SubInfo> summarise(const hostfs::At& at, const fs::path& folder, const std::string& agent) {
    auto meta_text = place::read_all(at, folder / ("agent-" + agent + ".meta.json"), kMetaLimit);
    if (!meta_text) return std::nullopt;
    // Metadata that is not a JSON object counts as empty, so the agent is still listed with the
    // defaults of SubInfo.
    Json meta = Json::object();
    if (auto parsed = parse_json(*meta_text); parsed && parsed->is_object()) meta = std::move(*parsed);
    const fs::path transcript = folder / ("agent-" + agent + ".jsonl");
    const auto facts = place::stat(at, transcript);
    if (!facts.exists) return std::nullopt;
    // From here on the file is read through a path on this computer, which is also the cache key,
    // while size and time come from the place itself.
    auto local = place::local_tail(at, transcript);
    if (!local) return std::nullopt;
    const std::string key = local->string();

    std::optional<Progress> progress;
    // The lock is held for the lookup and again for the store, but not while the transcript is
    // read. Two threads may compute the same summary; the later store simply replaces the earlier.
    if (auto map = progress_cache().lock()) {
        auto it = (*map)->find(key);
        if (it != (*map)->end() && it->second.size == facts.size && it->second.mtime_ms == facts.mtime_ms)
            progress = it->second.progress;
    }
    if (!progress) {
        progress = progress_of(*local);
        if (auto map = progress_cache().lock()) {
            if ((*map)->size() > kProgressMax) (*map)->clear();
            (**map)[key] = ProgressEntry{facts.size, facts.mtime_ms, *progress};
        }
    }

    SubInfo info;
    info.agent_id = agent;
    if (const auto* v = string_at(meta, "toolUseId")) info.tool_use_id = *v;
    if (const auto* v = string_at(meta, "description")) info.description = *v;
    if (const auto* v = string_at(meta, "agentType")) info.kind = *v;
    if (const auto* v = string_at(meta, "model")) info.model = *v;
    if (const auto* v = string_at(meta, "effort")) info.effort = *v;
    if (const auto* v = string_at(meta, "requestShape")) info.background = *v == "background";
    if (auto f = meta.find("finished"); f != meta.end() && f->is_boolean()) info.finished = f->get<bool>();
    // Takes a whole number of 0 or more in either JSON integer form; a negative or other value
    // leaves the default depth of 1.
    if (auto d = meta.find("spawnDepth"); d != meta.end() && d->is_number_unsigned())
        info.depth = d->get<std::uint64_t>();
    else if (d != meta.end() && d->is_number_integer() && d->get<std::int64_t>() >= 0)
        info.depth = static_cast<std::uint64_t>(d->get<std::int64_t>());
    // Without a readable timestamp the file's modification time stands in, so the agent still
    // sorts sensibly.
    info.started = progress->first_ms != 0 ? progress->first_ms : facts.mtime_ms;
    info.updated = facts.mtime_ms;
    info.steps = progress->steps;
    info.last_tool = progress->last_tool;
    info.last_text = progress->last_text;
    return info;
}

// The agent id becomes part of a file name in read_sub_at; letters and digits alone leave no way
// to write a separator or "..".
bool agent_ok(std::string_view agent) {
    return !agent.empty() && std::all_of(agent.begin(), agent.end(), [](char c) { return text::is_ascii_alnum(c); });
}

}  // namespace

Json to_json(const SubInfo& s) {
    Json j = Json::object();
    j["agent_id"] = s.agent_id;
    j["tool_use_id"] = s.tool_use_id;
    j["description"] = s.description;
    j["kind"] = s.kind;
    j["model"] = s.model ? Json(*s.model) : Json();
    j["effort"] = s.effort ? Json(*s.effort) : Json();
    j["background"] = s.background;
    j["finished"] = s.finished;
    j["depth"] = s.depth;
    j["started"] = s.started;
    j["updated"] = s.updated;
    j["steps"] = s.steps;
    j["last_tool"] = s.last_tool ? Json::array({s.last_tool->first, s.last_tool->second}) : Json();
    j["last_text"] = s.last_text ? Json(*s.last_text) : Json();
    return j;
}

// Fields are cut at fixed positions and the separators are not checked; a field that does not read
// counts as 0. "1970-01-02T00:00:01.250Z" gives 1 day, then 86401 seconds, then 86401250.
std::uint64_t time_ms(std::string_view t) {
    if (t.size() < 19) return 0;
    const std::int64_t days = days_from_civil(part(t.substr(0, 4)), part(t.substr(5, 2)), part(t.substr(8, 2)));
    std::int64_t ms = (((days * 24 + part(t.substr(11, 2))) * 60 + part(t.substr(14, 2))) * 60 +
                       part(t.substr(17, 2))) * 1000;
    if (t.size() >= 23 && t[19] == '.') ms += part(t.substr(20, 3));
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Reads up to the size found at opening, so lines appended meanwhile wait for the next call. A
// file that cannot be opened gives an empty Progress.
Progress progress_of(const fs::path& path) {
    ++g_computed;
    Progress p;
    auto file = OpenFile::open(path);
    if (!file) return p;
    auto facts = file->facts();
    if (!facts) return p;
    // Holds the start of a line whose end lies in a later chunk, so take_line gets whole lines
    // wherever the 1 MiB cuts fall.
    std::string carry;
    bool overlong = false;
    for (std::uint64_t at = 0; at < facts->size; at += kChunk) {
        auto chunk = file->read_at(at, std::min(kChunk, facts->size - at));
        if (!chunk || chunk->empty()) break;
        std::size_t pos = 0;
        while (true) {
            const std::size_t lf = chunk->find('\n', pos);
            if (lf == std::string::npos) {
                if (!overlong) carry.append(*chunk, pos, std::string::npos);
                // Past 16 MiB the collected piece is dropped and the rest of that line is skipped,
                // which bounds memory. The next LF ends the skipping.
                if (carry.size() > kLineMax) {
                    carry.clear();
                    overlong = true;
                }
                break;
            }
            if (!overlong) {
                carry.append(*chunk, pos, lf - pos);
                if (!carry.empty() && carry.back() == '\r') carry.pop_back();
                take_line(p, carry);
            }
            carry.clear();
            overlong = false;
            pos = lf + 1;
        }
    }
    // The last line may lack its LF. If it is only half written it does not parse, and take_line
    // passes over it.
    if (!overlong && !carry.empty()) take_line(p, carry);
    return p;
}

std::optional<fs::path> sub_dir(std::string_view cwd, std::string_view id) {
    auto path = transcript_path(cwd, id);
    if (!path) return std::nullopt;
    fs::path dir = *path;
    // Drops ".jsonl", so ".../abc.jsonl" leads to ".../abc/subagents".
    dir.replace_extension();
    return dir / "subagents";
}

std::optional<fs::path> sub_dir_at(const hostfs::At& at, std::string_view cwd, std::string_view id) {
    if (at.here()) return sub_dir(cwd, id);
    // The local branch gets this check from transcript_path; here the id goes straight into a
    // path, so it is checked first. Whether the folder exists on the host shows only when it is
    // listed.
    if (!id_ok(id)) return std::nullopt;
    const auto home = hostfs::home(*at.alias());
    if (!home) return std::nullopt;
    return fs::path(*home) / ".claude" / "projects" / slug(cwd) / std::string(id) / "subagents";
}

std::vector<SubInfo> subagents(const hostfs::At& at, std::string_view cwd, std::string_view id) {
    auto folder = sub_dir_at(at, cwd, id);
    if (!folder) return {};
    auto names = place::list(at, *folder);
    if (!names) return {};
    std::vector<SubInfo> out;
    for (const auto& name : *names) {
        static constexpr std::string_view kHead = "agent-", kTail = ".meta.json";
        // With "<=" a name that is only head and tail is passed over, so the agent id is never
        // empty. "agent-a1.meta.json" has 18 characters, 16 of them head and tail, which leaves
        // "a1".
        if (name.size() <= kHead.size() + kTail.size() || !name.starts_with(kHead) || !name.ends_with(kTail)) continue;
        const std::string agent = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
        if (auto info = summarise(at, *folder, agent)) out.push_back(std::move(*info));
    }
    // Stable, so agents with the same start time keep their listing order.
    std::stable_sort(out.begin(), out.end(), [](const SubInfo& a, const SubInfo& b) { return a.started > b.started; });
    return out;
}

std::optional<SharedTranscript> read_sub_at(const hostfs::At& at, std::string_view cwd, std::string_view id,
                                            std::string_view agent, std::size_t limit) {
    if (!agent_ok(agent)) return std::nullopt;
    auto folder = sub_dir_at(at, cwd, id);
    if (!folder) return std::nullopt;
    auto local = place::local_tail(at, *folder / ("agent-" + std::string(agent) + ".jsonl"));
    if (!local) return std::nullopt;
    return read_file(*local, cwd, id, limit, true);
}

namespace testing {
std::uint64_t progress_computed() { return g_computed.load(); }
}  // namespace testing

}  // namespace corvex::session_data
