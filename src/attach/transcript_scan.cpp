// The incremental scan of a Claude Code transcript for gateway use.
//
// Bytes are read in windows of 1 MiB with the unfinished line carried over;
// a line that grows past the parse limit is dropped as it is read, so a scan
// holds at most a window and one line of the limit however much the
// transcript grew. Each path has its own lock (scans of one transcript wait
// for each other); the map of paths is locked only to find or make an entry.
#include "attach/gateway_usage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "gateway/words.hpp"
#include "platform/platform.hpp"
#include "session_data/file_io.hpp"

namespace corvex::gateway_usage {
namespace {

using gateway::member;

constexpr std::size_t kDefaultWindow = std::size_t{1} << 20;
std::atomic<std::size_t> g_scan_window{kDefaultWindow};

struct ScanEntry {
    std::mutex lock;
    std::optional<Scan> scan;
};

struct ScanCache {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<ScanEntry>> entries;
};

ScanCache& scans() {
    static auto* cache = new ScanCache();  // never destroyed: a scan may still run at exit
    return *cache;
}

std::shared_ptr<ScanEntry> scan_entry(const fs::path& path, bool make) {
    ScanCache& cache = scans();
    std::lock_guard guard(cache.lock);
    auto it = cache.entries.find(path.string());
    if (it != cache.entries.end()) return it->second;
    if (!make) return nullptr;
    auto entry = std::make_shared<ScanEntry>();
    cache.entries.emplace(path.string(), entry);
    return entry;
}

void scan_bump(std::uint32_t& counter) {
    if (counter != UINT32_MAX) ++counter;
}

void scan_tally(std::map<std::string, Tally>& map, const std::string& key, const std::string& ts) {
    auto [it, made] = map.try_emplace(key, Tally{1, ts});
    if (!made) {
        scan_bump(it->second.count);
        it->second.last = ts;
    }
}

const std::string* scan_text(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool scan_one_of(std::string_view text, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The counter of a gateway call's family.
std::uint32_t& scan_family(Counters& c, std::string_view tool, std::string_view action) {
    if (scan_one_of(tool, {"ctx_read", "ctx_pack", "ctx_fill", "ctx_delta", "ctx_expand", "ctx_compose", "ctx_outline",
                           "ctx_preload"}))
        return c.reads;
    if (scan_one_of(tool, {"ctx_search", "ctx_glob", "ctx_tree", "ctx_graph", "ctx_callgraph", "ctx_impact",
                           "ctx_architecture", "ctx_explore", "ctx_semantic_search"}))
        return c.searches;
    if (scan_one_of(tool, {"shell", "ctx_shell", "ctx_execute"})) return c.shell;
    if (scan_one_of(tool, {"ctx_edit", "ctx_patch", "ctx_write"})) return c.edits;
    if (tool == "ctx_knowledge" &&
        !scan_one_of(action, {"add", "save", "store", "update", "forget", "delete", "remember"}))
        return c.recalls;
    if (tool == "ctx_session" && scan_one_of(action, {"load", "restore", "handoff", "status"})) return c.recalls;
    if (tool == "ctx_agent" && scan_one_of(action, {"recall_diary", "receive_knowledge"})) return c.recalls;
    return c.other;
}

bool scan_absent(const Json& input, std::string_view key) {
    const Json* v = member(input, key);
    return !v || v->is_null();
}

std::string scan_home() {
    auto home = platform::home_var_os();
    return home ? home->string() : std::string();
}

std::string scan_key(std::string_view path, std::string_view folder) {
    if (path.starts_with('/')) return std::string(path);
    if (path.starts_with("~/")) return scan_home() + "/" + std::string(path.substr(2));
    while (folder.ends_with('/')) folder.remove_suffix(1);
    while (path.starts_with("./")) path.remove_prefix(2);
    return std::string(folder) + "/" + std::string(path);
}

// The command of a shell call: its first line, trimmed, at most 200
// characters; none when empty.
std::optional<std::string> scan_command(std::string_view text) {
    std::string_view line = gateway::line_one(text);
    line = utf8::trim(line);
    std::string cut = gateway::first_chars(line, 200);
    if (cut.empty()) return std::nullopt;
    return cut;
}

// "[exit:N]" with N digits other than exactly "0".
bool scan_exit_failed(std::string_view text) {
    constexpr std::string_view kMark = "[exit:";
    for (std::size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
        std::size_t i = at + kMark.size();
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits || i >= text.size() || text[i] != ']') continue;
        if (text.substr(digits, i - digits) != "0") return true;
    }
    return false;
}

std::string scan_result_text(const Json& element) {
    const Json* content = member(element, "content");
    if (!content) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const Json& part : *content) {
        const std::string* t = scan_text(part, "text");
        if (!t) continue;
        if (!first) out += '\n';
        out += *t;
        first = false;
    }
    return out;
}

void scan_use(Scan& s, const Json& element, const std::string& ts, std::string_view folder) {
    scan_bump(s.counters.all_calls);
    const std::string* name_p = scan_text(element, "name");
    const std::string name = name_p ? *name_p : std::string();
    const Json* input_p = member(element, "input");
    const Json input = input_p ? *input_p : Json();
    const std::string* id_p = scan_text(element, "id");

    const bool gateway = name.starts_with("mcp__cor-vex__") || name.starts_with("mcp__corvex__");
    const std::size_t cut = name.rfind("__");
    const std::string short_name = cut == std::string::npos ? name : name.substr(cut + 2);

    if (gateway) {
        std::string tool = short_name;
        const Json* args = &input;
        if (short_name == "ctx_call") {
            const std::string* t = scan_text(input, "name");
            tool = t ? *t : std::string();
            args = member(input, "arguments");
        }
        const std::string* action = args ? scan_text(*args, "action") : nullptr;
        scan_bump(scan_family(s.counters, tool, action ? std::string_view(*action) : std::string_view()));
    }

    const Json* mode = member(input, "mode");
    const bool whole_mode = !mode || !mode->is_string() ||
                            scan_one_of(mode->get_ref<const std::string&>(), {"", "auto", "full", "raw", "anchored"});
    const bool whole_read = (short_name == "Read" || (gateway && short_name == "ctx_read")) &&
                            scan_absent(input, "offset") && scan_absent(input, "start_line") &&
                            scan_absent(input, "limit") && whole_mode;
    const bool edit = scan_one_of(short_name, {"Edit", "Write", "MultiEdit", "NotebookEdit"}) ||
                      (gateway && scan_one_of(short_name, {"ctx_edit", "ctx_patch", "ctx_write"}));
    if (whole_read || edit) {
        std::vector<std::string> paths;
        for (const char* key : {"file_path", "path", "notebook_path"})
            if (const std::string* p = scan_text(input, key)) paths.push_back(*p);
        if (const Json* ops = member(input, "ops"); ops && ops->is_array())
            for (const Json& op : *ops)
                if (const std::string* p = scan_text(op, "path")) paths.push_back(*p);
        if (whole_read)
            if (const Json* list = member(input, "paths"); list && list->is_array())
                for (const Json& p : *list)
                    if (p.is_string()) paths.push_back(p.get<std::string>());
        for (const auto& p : paths) {
            const std::string key = scan_key(p, folder);
            if (edit) s.reads.erase(key);
            else scan_tally(s.reads, key, ts);
        }
    }

    std::optional<std::string> command;
    if (short_name == "Bash" || (gateway && (short_name == "shell" || short_name == "ctx_shell")))
        if (const std::string* c = scan_text(input, "command")) command = scan_command(*c);

    if (id_p && !id_p->empty()) s.pending[*id_p] = Pending{std::move(command), gateway};
}

void scan_result(Scan& s, const Json& element, const std::string& ts) {
    const std::string* id = scan_text(element, "tool_use_id");
    if (!id) return;
    auto it = s.pending.find(*id);
    if (it == s.pending.end()) return;
    Pending entry = std::move(it->second);
    s.pending.erase(it);
    if (!entry.gateway && !entry.command) return;
    const std::string text = scan_result_text(element);
    if (entry.gateway && (text.find("[Firewalled ") != std::string::npos ||
                          text.find("ctx_expand id=") != std::string::npos ||
                          text.find("ctx_expand(id=") != std::string::npos))
        scan_bump(s.counters.kept_out);
    if (entry.command) {
        const Json* is_error = member(element, "is_error");
        const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) || scan_exit_failed(text);
        if (failed) scan_tally(s.failing, *entry.command, ts);
        else s.failing.erase(*entry.command);
    }
}

// One complete line, its line feed and a carriage return before it removed.
void scan_line(Scan& s, std::string_view raw, std::string_view folder) {
    if (raw.size() > kMaxLine) return;  // the decoded text is never shorter
    const std::string line = utf8::lossy(raw);
    if (line.size() > kMaxLine) return;
    if (line.find("\"tool_use\"") == std::string::npos && line.find("\"tool_result\"") == std::string::npos) return;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return;
    const Json& doc = *parsed;
    if (const Json* side = member(doc, "isSidechain"); side && side->is_boolean() && side->get<bool>()) return;
    const std::string* ts_p = scan_text(doc, "timestamp");
    const std::string ts = ts_p ? *ts_p : std::string();
    const Json* message = member(doc, "message");
    const Json* content = message ? member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const Json& element : *content) {
        const Json* type = member(element, "type");
        if (gateway::is_text(type, "tool_use")) scan_use(s, element, ts, folder);
        else if (gateway::is_text(type, "tool_result")) scan_result(s, element, ts);
    }
    if (s.pending.size() > kMaxPending) s.pending.clear();
}

// Reads the complete lines from `s.offset` to `size` into `s`; false when
// reading fails.
bool scan_read(const session_data::OpenFile& file, std::uint64_t size, Scan& s, std::string_view folder) {
    const std::size_t window = g_scan_window.load();
    std::uint64_t pos = s.offset;
    std::uint64_t consumed = s.offset;
    std::string carry;
    bool skipping = false;  // the current line passed the limit: dropped up to its line feed
    while (pos < size) {
        auto chunk = file.read_at(pos, std::min<std::uint64_t>(window, size - pos));
        if (!chunk) return false;
        if (chunk->empty()) break;  // shorter than it was: what was read counts
        const std::string_view bytes(*chunk);
        std::size_t start = 0;
        for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n', start)) {
            if (!skipping) {
                carry.append(bytes.substr(start, nl - start));
                std::string_view line(carry);
                if (line.ends_with('\r')) line.remove_suffix(1);
                scan_line(s, line, folder);
            }
            carry.clear();
            skipping = false;
            start = nl + 1;
            consumed = pos + nl + 1;
        }
        if (!skipping) {
            carry.append(bytes.substr(start));
            // One byte more than the limit may still be a carriage return.
            if (carry.size() > kMaxLine + 1) {
                skipping = true;
                carry.clear();
            }
        }
        pos += bytes.size();
    }
    s.offset = consumed;
    return true;
}

}  // namespace

std::optional<Scan> scan(const fs::path& path, std::string_view folder) {
    auto file = session_data::OpenFile::open(path);
    if (!file) return std::nullopt;
    auto facts = file->facts();
    if (!facts) return std::nullopt;
    const std::uint64_t size = facts->size;

    std::shared_ptr<ScanEntry> entry = scan_entry(path, size > 0);
    if (!entry) return Scan{};  // an empty file never cached: nothing to read
    std::lock_guard guard(entry->lock);
    Scan state = entry->scan && entry->scan->offset <= size ? *entry->scan : Scan{};
    if (state.offset >= size) return state;
    if (!scan_read(*file, size, state, folder)) return std::nullopt;
    entry->scan = state;
    return state;
}

void fill_from_transcript(Usage& usage, const fs::path& path, std::string_view folder) {
    auto state = scan(path, folder);
    if (!state) return;
    usage.found = true;
    usage.counters = state->counters;
    for (const auto& [key, tally] : state->reads)
        if (tally.count >= 4) usage.waste.push_back(Waste{"reread", key, tally.count, tally.last});
    for (const auto& [command, tally] : state->failing)
        if (tally.count >= 3) usage.waste.push_back(Waste{"failing", command, tally.count, tally.last});
    std::stable_sort(usage.waste.begin(), usage.waste.end(), [](const Waste& a, const Waste& b) { return a.ts > b.ts; });
}

Usage usage_mirror(const fs::path& path, std::string_view folder) {
    Usage usage;
    fill_from_transcript(usage, path, folder);
    return usage;
}

Json to_json(const Waste& waste) {
    Json out = Json::object();
    out["kind"] = waste.kind;
    out["target"] = waste.target;
    out["count"] = waste.count;
    out["ts"] = waste.ts;
    return out;
}

Json to_json(const Usage& usage) {
    auto number = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); };
    Json out = Json::object();
    out["found"] = usage.found;
    out["reads"] = usage.counters.reads;
    out["searches"] = usage.counters.searches;
    out["shell"] = usage.counters.shell;
    out["recalls"] = usage.counters.recalls;
    out["edits"] = usage.counters.edits;
    out["other"] = usage.counters.other;
    out["kept_out"] = usage.counters.kept_out;
    out["all_calls"] = usage.counters.all_calls;
    out["saved"] = number(usage.saved);
    out["original"] = number(usage.original);
    out["cv_ids"] = usage.cv_ids;
    Json waste = Json::array();
    for (const auto& w : usage.waste) waste.push_back(to_json(w));
    out["waste"] = std::move(waste);
    out["stats"] = usage.stats;
    out["stats_why"] = usage.stats_why ? Json(*usage.stats_why) : Json();
    return out;
}

namespace testing {

std::optional<Scan> cached(const fs::path& path) {
    auto entry = scan_entry(path, false);
    if (!entry) return std::nullopt;
    std::lock_guard guard(entry->lock);
    return entry->scan;
}

void set_window(std::size_t bytes) { g_scan_window = bytes ? bytes : kDefaultWindow; }

void reset_scans() {
    ScanCache& cache = scans();
    std::lock_guard guard(cache.lock);
    cache.entries.clear();
}

}  // namespace testing

}  // namespace corvex::gateway_usage
