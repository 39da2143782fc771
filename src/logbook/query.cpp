#include "logbook/query.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <queue>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "knowledge/project.hpp"
#include "logbook/logbook.hpp"

namespace corvex::logbook {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kQueryDefaultLimit = 200;
constexpr std::uint64_t kQueryMostShown = 1000;

// The filter's texts, lowercased once.
struct QueryLoweredFilter {
    std::vector<std::string> words;
    std::string kind, conv, not_conv, project, session;
};

std::string query_lower_of(const std::optional<std::string>& text) {
    return text ? utf8::lower_full(*text) : std::string();
}

std::string query_member_text(const Json& event, std::string_view name) {
    if (!event.is_object()) return {};
    auto it = event.find(name);
    return it != event.end() && it->is_string() ? utf8::lower_full(it->get_ref<const std::string&>()) : std::string();
}

std::int64_t query_time_of(const Json& event) {
    if (!event.is_object()) return 0;
    auto it = event.find("t");
    if (it == event.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    return it->get<std::int64_t>();
}

bool query_passes(const Json& event, std::int64_t t, const Filter& f, const QueryLoweredFilter& lf) {
    if (f.since && t < *f.since) return false;
    if (f.until && t >= *f.until) return false;
    if (!lf.kind.empty() && !query_member_text(event, "kind").starts_with(lf.kind)) return false;
    if (!lf.conv.empty() && query_member_text(event, "conv") != lf.conv) return false;
    if (!lf.not_conv.empty() && query_member_text(event, "conv") == lf.not_conv) return false;
    if (!lf.project.empty() && query_member_text(event, "project").find(lf.project) == std::string::npos) return false;
    if (!lf.session.empty()) {
        bool hit = query_member_text(event, "session").find(lf.session) != std::string::npos ||
                   query_member_text(event, "key") == lf.session;
        if (!hit && event.is_object()) {
            if (auto m = event.find("members"); m != event.end() && m->is_array()) {
                for (const Json& member : *m) {
                    if (query_member_text(member, "session").find(lf.session) != std::string::npos) {
                        hit = true;
                        break;
                    }
                }
            }
        }
        if (!hit) return false;
    }
    if (!lf.words.empty()) {
        const std::string text = utf8::lower_full(event.dump());
        for (const auto& w : lf.words)
            if (text.find(w) == std::string::npos) return false;
    }
    return true;
}

// One kept event: its time, its place in reading order, the event.
struct QueryKept {
    std::int64_t t;
    std::uint64_t seq;
    Json event;
};
struct QueryOlderOnTop {
    // The heap's top is the oldest kept event, the first to give way.
    bool operator()(const QueryKept& a, const QueryKept& b) const { return std::tie(a.t, a.seq) > std::tie(b.t, b.seq); }
};

// Calls `line` for each line of the month file (a line feed ends it, a
// carriage return before it is dropped), reading 8,192 bytes at a time; a
// read error ends the file. Only a regular file of at most `kMonthMost`
// bytes is the store's own: anything else (a pipe, a planted giant) is not
// read at all, a file that grows past that size while it is read ends
// there, and a line longer than any the store writes is passed over, so
// neither time nor memory follow what someone else put in the folder.
template <class F>
void query_each_line(const fs::path& file, F&& line) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uintmax_t>(st.st_size) > kMonthMost) return;
    std::string pending;
    bool overlong = false;  // the line being read is already too long: dropped up to its line feed
    std::uintmax_t left = kMonthMost;
    char buf[8192];
    while (left > 0) {
        const ssize_t n = ::read(fd.get(), buf, std::min<std::uintmax_t>(sizeof buf, left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<std::uintmax_t>(n);
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        const auto take = [&](std::string_view part) {
            if (overlong) return;
            if (pending.size() + part.size() > kLongestLine) {
                overlong = true;
                pending.clear();
                return;
            }
            pending.append(part);
        };
        for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            take(chunk.substr(0, nl));
            if (!overlong) {
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                line(std::string_view(pending));
            }
            pending.clear();
            overlong = false;
        }
        take(chunk);
    }
    if (!overlong && !pending.empty()) line(std::string_view(pending));
}

}  // namespace

Json query(const fs::path& logbook, const Filter& filter) {
    QueryLoweredFilter lf;
    if (filter.query) {
        const std::string lowered = utf8::lower_full(*filter.query);
        std::string_view rest = lowered;
        for (std::size_t pos = 0; pos < rest.size();) {
            std::size_t at = pos;
            auto c = utf8::next(rest, pos);
            if (c && utf8::is_space(*c)) continue;
            std::size_t end = pos;
            while (end < rest.size()) {
                std::size_t next = end;
                auto d = utf8::next(rest, next);
                if (d && utf8::is_space(*d)) break;
                end = next;
            }
            lf.words.emplace_back(rest.substr(at, end - at));
            pos = end;
        }
    }
    lf.kind = query_lower_of(filter.kind);
    lf.conv = query_lower_of(filter.conv);
    lf.not_conv = query_lower_of(filter.not_conv);
    lf.project = query_lower_of(filter.project);
    lf.session = query_lower_of(filter.session);

    std::uint64_t limit = filter.limit.value_or(kQueryDefaultLimit);
    limit = std::clamp<std::uint64_t>(limit, 1, kQueryMostShown);

    // Month files are named by four-digit years; the bounds may hold any
    // year, so months compare as (year, month) numbers, not as text.
    const auto month_key = [](const std::string& name) {
        const std::size_t dash = name.rfind('-');
        return std::pair<std::int64_t, int>(std::stoll(name.substr(0, dash)), std::stoi(name.substr(dash + 1)));
    };
    std::optional<std::pair<std::int64_t, int>> lower, upper;
    if (filter.since) lower = month_key(month_of(*filter.since));
    if (filter.until) upper = month_key(month_of(*filter.until == INT64_MIN ? INT64_MIN : *filter.until - 1));

    std::priority_queue<QueryKept, std::vector<QueryKept>, QueryOlderOnTop> kept;
    std::uint64_t total = 0;
    std::uint64_t seq = 0;
    for (const std::string& month : months(logbook)) {
        const auto key = month_key(month);
        if ((lower && key < *lower) || (upper && key > *upper)) continue;
        query_each_line(logbook / (month + ".jsonl"), [&](std::string_view line) {
            // A line that is not UTF-8 (a torn write, a stray byte) is
            // skipped like one that is not JSON; the rest of the month stays
            // readable.
            if (!utf8::valid(line)) return;
            auto parsed = parse_json(line);
            if (!parsed) return;
            const std::int64_t t = query_time_of(*parsed);
            if (!query_passes(*parsed, t, filter, lf)) return;
            ++total;
            const std::uint64_t at = seq++;
            if (kept.size() == limit) {
                if (std::tie(t, at) < std::tie(kept.top().t, kept.top().seq)) return;
                kept.pop();
            }
            kept.push(QueryKept{t, at, std::move(*parsed)});
        });
    }
    // The heap gives the oldest first.
    Json events = Json::array();
    while (!kept.empty()) {
        events.push_back(std::move(const_cast<QueryKept&>(kept.top()).event));
        kept.pop();
    }
    Json out = Json::object();
    const std::size_t shown = events.size();
    out["events"] = std::move(events);
    out["total"] = total;
    out["shown"] = shown;
    return out;
}

Json memory(const std::string& folder, bool force) { return memory_of(knowledge::project(folder, force)); }

Json memory_of(const Json& doc) {
    Json out = Json::object();
    const auto copy = [&](const char* name) {
        auto it = doc.is_object() ? doc.find(name) : doc.end();
        return it != doc.end() ? *it : Json(nullptr);
    };
    out["ok"] = copy("ok");
    out["reason"] = copy("reason");
    for (const auto& [list, category] : {std::pair{"episodes", "episode"}, std::pair{"procedures", "procedure"},
                                         std::pair{"gotchas", "gotcha"}}) {
        Json facts = Json::array();
        if (auto f = doc.is_object() ? doc.find("facts") : doc.end(); f != doc.end() && f->is_array()) {
            for (const Json& fact : *f) {
                if (!fact.is_object()) continue;
                auto c = fact.find("category");
                if (c != fact.end() && c->is_string() && c->get_ref<const std::string&>() == category)
                    facts.push_back(fact);
            }
        }
        out[list] = std::move(facts);
    }
    return out;
}

}  // namespace corvex::logbook
