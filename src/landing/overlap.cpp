/*
 * Reads Landing's status file, on this computer or on a remote host, and turns its claims into
 * items about changes that touch the same code. take_local and take_remote drive this: each gets a
 * Status that is empty when there is nothing to report, a sentence when the file cannot be used,
 * or a parsed snapshot. A sentence goes into the caller's reasons. A snapshot goes through items
 * and project_items, and merge adds the result to the caller's list up to its cap. Units are
 * strings such as "path#kind:name", taken apart by unit_path, unit_name and unit_words.
 */
#include "landing/overlap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "landing/source.hpp"
#include "landing/status_file.hpp"
#include "platform/platform.hpp"

namespace corvex::landing_overlap {
namespace fs = std::filesystem;
namespace {

// The largest 64-bit value, so a change without a queue position sorts behind those that have one.
constexpr std::uint64_t kNoPosition = 18446744073709551615ull;
// Limits the unit list of one item; where_of still counts the files of all its units.
constexpr std::size_t kUnitsShown = 64;

// The whole file, at most one byte past the status limit; none when it
// cannot be read. Non-blocking, so a FIFO at the name cannot stall the read.
std::optional<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st{};
    // Checks the opened descriptor, not the name, so a file swapped in after the caller's stat is
    // judged as well. Directories, pipes and devices are refused.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[65536];
    // Bounds a file that grows while it is read: the loop ends once the text has passed the limit.
    // A failed read drops what was gathered, so a partial text is not returned as a whole one.
    while (out.size() <= landing::kStatusMaxBytes) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Carries the parser's two outcomes over into Status: a string is the sentence that explains a
// refusal, otherwise there is a snapshot.
Status parsed(std::string_view text) {
    auto v = landing::parse(text);
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    return std::get<landing::Snapshot>(std::move(v));
}

std::string_view word_of(std::string_view kind) {
    static const std::map<std::string_view, std::string_view> words = {
        {"fn", "function"}, {"const", "constant"}, {"static", "static"}, {"struct", "struct"},
        {"enum", "enum"},   {"trait", "trait"},    {"impl", "impl"},     {"type", "type"},
        {"mod", "module"},  {"class", "class"},    {"method", "method"}, {"var", "variable"},
        {"let", "variable"}, {"json", "key"},      {"yaml", "key"},      {"toml", "key"},
        {"md", "section"},  {"html", "element"},   {"stmt", "statement"}};
    auto it = words.find(kind);
    // An unknown kind is shown as it stands. The result may then point into the argument, so it
    // must not outlive the unit string.
    return it == words.end() ? kind : it->second;
}

std::uint64_t position_of(const landing::Project& project, std::uint64_t number) {
    const landing::Entry* e = entry_of(project, number);
    return e && e->position ? *e->position : kNoPosition;
}

std::string label_of(const landing::Project& project, std::uint64_t number) {
    const landing::Entry* e = entry_of(project, number);
    std::string label = "!" + std::to_string(number);
    if (e && !e->title.empty()) label += " \u201C" + e->title + "\u201D";
    return label;
}

Json links_of(const landing::Project& project, std::initializer_list<std::uint64_t> numbers) {
    Json links = Json::array();
    for (std::uint64_t n : numbers) {
        const landing::Entry* e = entry_of(project, n);
        // Changes that left the queue or have no web page get no link, so the array can be shorter
        // than the numbers given, or empty.
        if (!e || !e->web_url) continue;
        Json link = Json::object();
        link["number"] = n;
        link["url"] = *e->web_url;
        links.push_back(std::move(link));
    }
    return links;
}

// Names the distinct files in the set's order, at most three of them: five files give "a, b, c and
// 2 more files". Units with an empty path are skipped, and if no file remains the sentence falls
// back to "the same code".
std::string where_of(const std::set<std::string>& units) {
    std::vector<std::string_view> files;
    for (const auto& u : units) {
        std::string_view f = unit_path(u);
        if (f.empty() || std::find(files.begin(), files.end(), f) != files.end()) continue;
        files.push_back(f);
    }
    auto s = [&](std::size_t i) { return std::string(files[i]); };
    switch (files.size()) {
    case 0: return "the same code";
    case 1: return s(0);
    case 2: return s(0) + " and " + s(1);
    case 3: return s(0) + ", " + s(1) + " and " + s(2);
    case 4: return s(0) + ", " + s(1) + ", " + s(2) + " and 1 more file";
    default: return s(0) + ", " + s(1) + ", " + s(2) + " and " + std::to_string(files.size() - 3) + " more files";
    }
}

Json words_of(const std::set<std::string>& units) {
    Json words = Json::array();
    for (const auto& u : units) {
        if (words.size() == kUnitsShown) break;
        words.push_back(unit_words(u));
    }
    return words;
}

// A pair within one project: (low, high) or (n, none) for a trunk pair.
struct PairKey {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> high;
    // The trunk pair comes before the two-change pairs of the same number.
    bool operator<(const PairKey& o) const {
        // Gives the order (5, none), (5, 9), (6, none). As the map's key order, it also decides
        // the order of the items in project_items.
        if (first != o.first) return first < o.first;
        if (high.has_value() != o.high.has_value()) return !high.has_value();
        return high.value_or(0) < o.high.value_or(0);
    }
};

Json item(std::string id, const landing::Project& p, std::string ref, std::string title, std::string why,
          std::string recommendation, Json options, Json since, const std::set<std::string>& units, Json links,
          const std::optional<std::string>& host) {
    Json j = Json::object();
    j["id"] = std::move(id);
    j["kind"] = "landing-overlap";
    j["repo"] = p.name;
    j["ref"] = std::move(ref);
    j["title"] = std::move(title);
    // The two sentences hold titles and file names from the status file, so control characters are
    // removed and the length is limited here. The title is stored as given; project_items cleans
    // the one that contains a branch name.
    j["why"] = clean(why, 600);
    j["recommendation"] = clean(recommendation, 600);
    j["options"] = std::move(options);
    j["since"] = std::move(since);
    j["units"] = words_of(units);
    j["links"] = std::move(links);
    // Null stands for this computer; otherwise it is the alias that take_remote passed.
    j["host"] = host ? Json(*host) : Json(nullptr);
    return j;
}

// Works in two passes. The first merges the claims by pair and notes which changes are in a
// conflict; the second writes one item per pair. The first must finish before any item is written,
// because a trunk pair can come up before the conflict that suppresses it.
void project_items(const landing::Project& p, const std::optional<std::string>& host, std::vector<Json>& out) {
    std::map<PairKey, std::set<std::string>> pairs;
    std::set<std::uint64_t> conflicted;
    for (const auto& c : p.claims) {
        PairKey key;
        if (c.kind == landing::ClaimKind::Conflict && c.b) {
            // Low before high, so claims (7, 3) and (3, 7) share one key and their units are
            // joined.
            key = {std::min(c.a, *c.b), std::max(c.a, *c.b)};
            conflicted.insert(c.a);
            conflicted.insert(*c.b);
        } else if (c.kind == landing::ClaimKind::Trunk) {
            key = {c.a, std::nullopt};
        } else {
            // Other kinds of claim, and a conflict that names no second change, make no item.
            continue;
        }
        pairs[key].insert(c.units.begin(), c.units.end());
    }
    const std::string target = p.target_branch.empty() ? "main" : p.target_branch;
    const std::string s = slug(p.name);
    for (const auto& [key, units] : pairs) {
        const std::string where = where_of(units);
        if (key.high) {
            const std::uint64_t low = key.first, high = *key.high;
            // On equal positions, or when neither change has one, the lower number goes first.
            // With 12 at position 3 and 15 at position 1, the advice is to land 15 first.
            const bool low_first = position_of(p, low) <= position_of(p, high);
            const std::uint64_t first = low_first ? low : high, second = low_first ? high : low;
            const std::string f = std::to_string(first), sec = std::to_string(second);
            Json options = Json::array();
            // Landing from the item is offered only for projects of this computer, where no host
            // is given.
            if (!host) options.push_back("land-" + f + "-first");
            options.push_back("open-both");
            const std::uint64_t nums[] = {low, high};
            // The id uses low and high, not first and second, so it stays the same when the queue
            // order changes. question_id builds the same form, and the two must change together.
            out.push_back(item("landing-overlap-" + s + "-" + std::to_string(low) + "-" + std::to_string(high), p,
                               "!" + f, "Two tasks change the same code",
                               label_of(p, first) + " and " + label_of(p, second) + " both change " + where + ".",
                               "Land !" + f + " first: it is ahead in line, and !" + sec +
                                   " is then checked on top of it.",
                               std::move(options), since_of(p, nums), units, links_of(p, {first, second}), host));
        } else {
            const std::uint64_t n = key.first;
            // A change already in a conflict with another change gets no separate trunk item.
            if (conflicted.contains(n)) continue;
            const std::string ns = std::to_string(n);
            const std::uint64_t nums[] = {n};
            out.push_back(item("landing-overlap-" + s + "-" + ns + "-trunk", p, "!" + ns,
                               clean("A task and " + target + " change the same code", 160),
                               label_of(p, n) + " changes " + where + ", which changed on " + target +
                                   " since the task started.",
                               "Open !" + ns + " and bring it up to date with " + target + ".",
                               Json::array({"open-" + ns}), since_of(p, nums), units, links_of(p, {n}), host));
        }
    }
}

}  // namespace

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would otherwise wrap to a huge unsigned number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Status local_status() {
    auto path = landing::local_status_file(platform::app_data_dir(), landing::home());
    if (!path) return std::monostate{};
    return read_status(*path, std::chrono::system_clock::now());
}

Status read_status(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::monostate{};
    // Refused by its size before anything is read.
    if (static_cast<std::uint64_t>(st.st_size) > landing::kStatusMaxBytes) return std::string(landing::kTooLarge);
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Files older than a day count as no status, not as an error. A modification time in the
    // future is accepted as fresh.
    if (now > mtime && now - mtime > std::chrono::seconds(86400)) return std::monostate{};
    auto text = read_file(path);
    if (!text || !utf8::valid(*text)) return std::string(kNotReadHere);
    return parsed(*text);
}

// Follows the same steps as read_status, but through the host service, whose failures are told
// apart by their message text: "missing" and "outside the jail" must match its wording, or the raw
// message is shown instead.
Status remote_status(const hostfs::At& place, std::uint64_t now) {
    const fs::path path = "~/" + std::string(REMOTE_STATUS);
    const hostfs::Meta meta = place.stat(path);
    if (!meta.exists) {
        // The host service reports a path it refuses as missing; only a read says why.
        auto read = place.read_all(path, landing::kStatusMaxBytes);
        if (!read && read.error().message.find("outside the jail") != std::string::npos) return std::string(kReconnect);
        return std::monostate{};
    }
    if (meta.size > landing::kStatusMaxBytes) return std::string(landing::kTooLarge);
    // A remote clock may run ahead of this one; the unsigned subtraction would then wrap and make
    // a new file look stale.
    const std::uint64_t age = meta.mtime_ms > now ? 0 : now - meta.mtime_ms;
    if (age > kStaleMs) return std::monostate{};
    auto read = place.read_all(path, landing::kStatusMaxBytes);
    if (!read) {
        const std::string& why = read.error().message;
        // The file can vanish between the stat and the read; that counts as no status, just as if
        // it had been absent at first.
        if (why == "missing") return std::monostate{};
        if (why.find("outside the jail") != std::string::npos) return std::string(kReconnect);
        return clean(why, 240);
    }
    if (!utf8::valid(*read)) return std::string(kNotText);
    return parsed(*read);
}

// Without a "#" the whole unit is the path. The result is a view into the argument and lives no
// longer than it.
std::string_view unit_path(std::string_view unit) { return unit.substr(0, unit.find('#')); }

// Takes what follows the last colon after the kind: "src/a.cpp#fn:ns:load" gives "load". Empty
// without a "#" or without a colon after it, which hints_for treats as no name to match.
std::string_view unit_name(std::string_view unit) {
    const auto hash = unit.find('#');
    if (hash == std::string_view::npos) return {};
    std::string_view rest = unit.substr(hash + 1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return {};
    rest = rest.substr(colon + 1);
    const auto last = rest.rfind(':');
    return last == std::string_view::npos ? rest : rest.substr(last + 1);
}

// "src/a.cpp#fn:ns:load" becomes "src/a.cpp (function load)". A unit without a kind is shown as
// its path alone.
std::string unit_words(std::string_view unit) {
    const auto hash = unit.find('#');
    if (hash == std::string_view::npos) return std::string(unit);
    const std::string_view rest = unit.substr(hash + 1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::string(unit.substr(0, hash));
    return std::string(unit.substr(0, hash)) + " (" + std::string(word_of(rest.substr(0, colon))) + " " +
           std::string(unit_name(unit)) + ")";
}

std::string clean(std::string_view text, std::size_t n) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (!c) {
            // Marks undecodable input with the replacement character, so the result can be stored
            // as JSON text.
            kept += "\uFFFD";
            continue;
        }
        if (!utf8::is_control(*c)) utf8::append(kept, *c);
    }
    // Trimmed after the control characters are gone, so blanks that stood behind one are removed
    // too.
    return utf8::first_chars(utf8::trim(kept), n);
}

// Writes one "-" for each character that is not an ASCII letter or digit and does not join them:
// "My App/é" becomes "my-app--". The ids of the items contain this text, so a change here changes
// them.
std::string slug(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t before = pos;
        auto c = utf8::next(name, pos);
        if (pos == before) ++pos;
        if (c && *c < 0x80 && (text::is_ascii_alnum(static_cast<char>(*c))))
            out += text::lower_ascii(static_cast<char>(*c));
        else
            out += '-';
    }
    return out;
}

// The pointer leads into the project's queue, so it is valid only while that project lives and its
// queue is not altered. Null when the number is not queued; claims may name such changes, and
// callers check for it.
const landing::Entry* entry_of(const landing::Project& project, std::uint64_t number) {
    for (const auto& e : project.queue)
        if (e.number == number) return &e;
    return nullptr;
}

// Expects the output of slug, not the project name. Any claim that is not a conflict with a second
// change gets the trunk form.
std::string question_id(std::string_view project_slug, const landing::Claim& claim) {
    const std::string base = "landing-overlap-" + std::string(project_slug) + "-";
    if (claim.kind == landing::ClaimKind::Conflict && claim.b)
        return base + std::to_string(std::min(claim.a, *claim.b)) + "-" + std::to_string(std::max(claim.a, *claim.b));
    return base + std::to_string(claim.a) + "-trunk";
}

Json since_of(const landing::Project& project, std::span<const std::uint64_t> numbers) {
    std::optional<std::string> best;
    for (std::uint64_t n : numbers) {
        const landing::Entry* e = entry_of(project, n);
        // Keeps the latest stamp by plain text comparison, which is time order only if the stamps
        // share one fixed-width format. Null when none of the changes has one.
        if (e && e->since && (!best || *e->since > *best)) best = *e->since;
    }
    return best ? Json(*best) : Json(nullptr);
}

std::vector<Json> items(std::span<const landing::Project> projects, const std::optional<std::string>& host) {
    std::vector<Json> out;
    for (const auto& p : projects) {
        // Projects without a name are left out, since both the id and the "repo" value are made
        // from it.
        if (p.name.empty()) continue;
        project_items(p, host, out);
    }
    return out;
}

// Entries already in the list win over new ones with the same id, so the order of the calls
// decides which source is kept. The cap counts the whole list, old entries included; a list
// already at the cap gains nothing and is not shortened.
void merge(std::vector<Json>& list, std::vector<Json> new_items, std::size_t cap) {
    std::set<std::string> present;
    for (const auto& j : list) {
        if (!j.is_object()) continue;
        auto id = j.find("id");
        if (id != j.end() && id->is_string()) present.insert(id->get<std::string>());
    }
    for (auto& j : new_items) {
        if (list.size() >= cap) break;
        if (!j.is_object()) continue;
        auto id = j.find("id");
        // An item without a text id could not be compared with the list, so it is dropped.
        if (id == j.end() || !id->is_string() || present.contains(id->get_ref<const std::string&>())) continue;
        list.push_back(std::move(j));
    }
}

void take_local(std::vector<Json>& list, Json& reasons, std::size_t cap) {
    Status status = local_status();
    if (auto* sentence = std::get_if<std::string>(&status)) {
        // Indexing by key turns a null JSON value into an object but throws on an array or a text,
        // hence the check.
        if (reasons.is_null() || reasons.is_object()) reasons["landing"] = *sentence;
    } else if (auto* view = std::get_if<landing::Snapshot>(&status)) {
        merge(list, items(view->projects, std::nullopt), cap);
    }
}

void take_remote(std::vector<Json>& list, Json& reasons, const hostfs::At& place, const std::string& alias,
                 std::size_t cap) {
    Status status = remote_status(place, now_ms());
    if (auto* sentence = std::get_if<std::string>(&status)) {
        // The alias in the key keeps the reasons of several hosts, and of this computer, from
        // overwriting one another.
        if (reasons.is_null() || reasons.is_object()) reasons[alias + " landing"] = *sentence;
    } else if (auto* view = std::get_if<landing::Snapshot>(&status)) {
        merge(list, items(view->projects, alias), cap);
    }
}

}  // namespace corvex::landing_overlap
