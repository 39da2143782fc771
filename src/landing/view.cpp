/*
 * Reads a status document into a bounded plain view and writes that view back as JSON. `parse`
 * checks the size and the JSON itself, then has each project read by project_of. Faults travel in
 * two ways: the strict readers throw BadDocument, which `parse` turns into the not-valid sentence,
 * while the element readers return none and their caller skips that element. The written form is
 * not the read form: it says `landed` for `last_landed` and carries no `v`, so it needs
 * snapshot_of before it can be parsed again. Claims and hotspots are left out of it and have their
 * own text writers.
 */
#include "landing/view.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "landing/source.hpp"

namespace corvex::hotspot_hints {
namespace {

// Without a "#", find gives npos and substr keeps the whole text; "src/a.cpp#run" gives
// "src/a.cpp".
std::string_view unit_path(std::string_view unit) { return unit.substr(0, unit.find('#')); }

// Splits at both kinds of slash, whatever the platform, and compares whole parts: "a/../b" is
// refused, while "a..b" passes.
bool relative_path(std::string_view path) {
    if (path.starts_with('/') || path.starts_with('\\')) return false;
    if (path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
        path[1] == ':' && (path[2] == '/' || path[2] == '\\'))
        return false;
    std::size_t start = 0;
    // The bound includes size() so that the part after a trailing slash is looked at too; the next
    // start is then size() + 1, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Emptiness is tested after bounding, so a text of only blanks or control characters counts as
// absent.
std::optional<std::string> nonempty_bounded(const Json& o, const char* key, std::size_t n) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    std::string s = landing::bounded(it->get_ref<const std::string&>(), n);
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

// A whole-file hotspot "a.cpp" covers "a.cpp" and "a.cpp#run". A unit hotspot "a.cpp#run" covers
// only that exact text, not the bare path.
bool Hotspot::covers(std::string_view unit) const {
    if (whole_file) return unit_path(unit) == path;
    return unit == key;
}

std::optional<Hotspot> one(const Json& value) {
    Hotspot h;
    if (value.is_object()) {
        auto path = nonempty_bounded(value, "tip_path", 300);
        // `tip_path` has priority; `path` is read only when the former is missing, blank or not a
        // string.
        if (!path) path = nonempty_bounded(value, "path", 300);
        if (!path) return std::nullopt;
        h.path = *path;
        auto unit = nonempty_bounded(value, "key", 300);
        auto level = value.find("level");
        const bool file_level = level != value.end() && level->is_string() && level->get_ref<const std::string&>() == "file";
        // It takes a real unit name to narrow the hotspot: a missing key, "*" or the level "file"
        // makes it cover the file. Path "a.cpp" with key "run" gives "a.cpp#run".
        if (unit && *unit != "*" && !file_level) {
            // Path and unit may each have 300 characters, so the joined text is cut again to keep
            // the key's limit.
            h.key = landing::bounded(h.path + "#" + *unit, 300);
            h.whole_file = false;
        } else {
            h.key = h.path;
            h.whole_file = true;
        }
        h.pattern = nonempty_bounded(value, "pattern", 40);
        // A `writes` of another type is left absent and does not reject the hotspot.
        if (auto w = value.find("writes"); w != value.end() && w->is_number_unsigned()) h.writes = w->get<std::uint64_t>();
    } else if (value.is_string()) {
        std::string s = landing::bounded(value.get_ref<const std::string&>(), 300);
        if (s.empty()) return std::nullopt;
        const auto hash = s.find('#');
        h.path = s.substr(0, hash);
        // A trailing "#" names no unit: "a.cpp#" covers the whole file a.cpp, though its key keeps
        // the "#".
        h.whole_file = hash == std::string::npos || hash + 1 == s.size();
        // Moved last, because the path and the flag above are still computed from `s`.
        h.key = std::move(s);
    } else {
        return std::nullopt;
    }
    // Both input forms come through here, so no path skips the check.
    if (!relative_path(h.path)) return std::nullopt;
    return h;
}

}  // namespace corvex::hotspot_hints

namespace corvex::landing {
namespace {

// The two "Looked" caps count elements examined, bad ones included. The "Max" caps count what is
// kept, so skipped elements do not use them up.
constexpr std::size_t kMaxProjects = 32;
constexpr std::size_t kQueueLooked = 500;
constexpr std::size_t kClaimsLooked = 200;
constexpr std::size_t kMaxHotspots = 64;
constexpr std::size_t kMaxUnits = 64;

// A record-level fault: the whole document is not valid.
struct BadDocument {};

// The pointer refers into `o` and lasts only while that object is unchanged. A key holding null
// gives a pointer to a null value, not nullptr, which lets the strict readers tell null from
// absence.
const Json* member(const Json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// Strict record readers: absence gives the default, anything but the
// table's type (null included) rejects the document.
std::string strict_string(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v) return {};
    if (!v->is_string()) throw BadDocument{};
    return v->get<std::string>();
}

const Json* strict_array(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (v && !v->is_array()) throw BadDocument{};
    return v;
}

std::uint64_t strict_count(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v) return 0;
    if (!v->is_number_unsigned()) throw BadDocument{};
    return v->get<std::uint64_t>();
}

// The type test is that of strict_count, but a failure gives none, and the caller decides: without
// a `number` the entry is dropped, without a `position` it is kept.
std::optional<std::uint64_t> lenient_count(const Json& o, const char* key) {
    const Json* v = member(o, key);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// Accepts a state as plain text, "waiting", or as an object with one key and a null value,
// {"waiting": null}. An unknown name gives none, which drops the entry.
std::optional<LandState> entry_state(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) return land_state(v->get_ref<const std::string&>());
    if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) return land_state(v->begin().key());
    return std::nullopt;
}

bool hex_sha(std::string_view s) {
    if (s.size() < 7 || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Only `number` and `state` are required. A fault in any other field leaves just that field empty
// or absent.
std::optional<Entry> entry_of(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    auto number = lenient_count(e, "number");
    if (!number) return std::nullopt;
    auto state = entry_state(member(e, "state"));
    if (!state) return std::nullopt;
    Entry out;
    out.number = *number;
    out.state = *state;
    if (const Json* t = member(e, "title"); t && t->is_string()) out.title = text(t->get_ref<const std::string&>());
    out.reason = opt_text(member(e, "reason"));
    out.since = opt_text(member(e, "since"));
    out.position = lenient_count(e, "position");
    // A present `branch` decides alone, even when it is not a text.
    if (const Json* b = member(e, "branch")) out.branch = opt_text(b);
    else out.branch = opt_text(member(e, "source_branch"));
    out.held = opt_text(member(e, "held"));
    if (const Json* s = member(e, "head_sha"); s && s->is_string() && hex_sha(s->get_ref<const std::string&>()))
        out.head_sha = s->get<std::string>();
    if (const Json* u = member(e, "web_url"); u && u->is_string() && https_page(u->get_ref<const std::string&>()))
        out.web_url = u->get<std::string>();
    return out;
}

std::optional<Landed> landed_of(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    auto number = lenient_count(e, "number");
    if (!number) return std::nullopt;
    Landed out;
    out.number = *number;
    out.at = opt_text(member(e, "at"));
    // Integers are accepted as well and converted to double.
    if (const Json* s = member(e, "seconds"); s && s->is_number()) out.seconds = s->get<double>();
    return out;
}

std::optional<Claim> claim_of(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    const Json* kind = member(e, "kind");
    if (!kind || !kind->is_string()) return std::nullopt;
    Claim out;
    if (*kind == "conflict") out.kind = ClaimKind::Conflict;
    else if (*kind == "trunk_conflict") out.kind = ClaimKind::Trunk;
    else return std::nullopt;
    auto a = lenient_count(e, "a");
    if (!a) return std::nullopt;
    out.a = *a;
    auto b = lenient_count(e, "b");
    // A conflict needs two different changes, so a 5 with b 5 is dropped. A trunk claim needs only
    // `a`; there an equal `b` is merely left out by the next step.
    if (out.kind == ClaimKind::Conflict && (!b || *b == *a)) return std::nullopt;
    if (b && *b != *a) out.b = b;
    if (const Json* u = member(e, "units"); u && u->is_array()) out.units = units_of(*u);
    return out;
}

// Throws BadDocument for a fault in the record's own keys and skips bad list elements. `parse`
// must therefore call it inside its try block.
Project project_of(const Json& p) {
    if (!p.is_object()) throw BadDocument{};
    // Strict pass over the record's own keys first, so that a bad key
    // rejects the document even in a project that is later dropped.
    Project out;
    out.name = text(strict_string(p, "name"));
    out.forge = text(strict_string(p, "forge"));
    out.target_branch = text(strict_string(p, "target_branch"));
    out.trunk_state = text(strict_string(p, "trunk_state"));
    const Json* queue = strict_array(p, "queue");
    const Json* last = strict_array(p, "last_landed");
    const Json* claims = strict_array(p, "claims");
    const Json* hotspots = strict_array(p, "hotspots");
    // Unlike the other typed keys, `today` may be null; null and absence both leave the three
    // counts at zero.
    if (const Json* t = member(p, "today"); t && !t->is_null()) {
        if (!t->is_object()) throw BadDocument{};
        out.today = Today{strict_count(*t, "landed"), strict_count(*t, "refused"), strict_count(*t, "reverted")};
    }
    if (queue) {
        std::size_t looked = 0;
        for (const auto& e : *queue) {
            // The count is compared before it is raised, so exactly 500 elements are examined and
            // the 501st ends the loop.
            if (looked++ == kQueueLooked) break;
            if (auto entry = entry_of(e)) out.queue.push_back(std::move(*entry));
        }
        // Orders by position, then by number; entries without a position sort as the largest value
        // and so come last. Numbers 9, 4 and 7 with positions 2, none and 1 become 7, 9, 4. Full
        // ties keep document order, so the same input gives the same view.
        std::stable_sort(out.queue.begin(), out.queue.end(), [](const Entry& x, const Entry& y) {
            constexpr auto none = std::numeric_limits<std::uint64_t>::max();
            const auto px = x.position.value_or(none), py = y.position.value_or(none);
            if (px != py) return px < py;
            return x.number < y.number;
        });
    }
    if (last) {
        for (const auto& e : *last)
            if (auto l = landed_of(e)) out.landed.push_back(std::move(*l));
    }
    if (claims) {
        std::size_t looked = 0;
        for (const auto& e : *claims) {
            if (looked++ == kClaimsLooked) break;
            if (auto c = claim_of(e)) out.claims.push_back(std::move(*c));
        }
    }
    if (hotspots) {
        for (const auto& e : *hotspots) {
            if (out.hotspots.size() == kMaxHotspots) break;
            auto h = hotspot_hints::one(e);
            if (!h) continue;
            // The first hotspot with a given key wins, and later ones are dropped even if their
            // other fields differ. The linear search stays cheap because at most 64 are kept.
            const bool seen = std::any_of(out.hotspots.begin(), out.hotspots.end(),
                                          [&](const hotspot_hints::Hotspot& k) { return k.key == h->key; });
            if (!seen) out.hotspots.push_back(std::move(*h));
        }
    }
    return out;
}

// Never rejects the document: anything but an object reads as not frozen, while an empty object is
// a freeze. Every source other than exactly "cloud" stays "local".
std::optional<Frozen> frozen_of(const Json* f) {
    if (!f || !f->is_object()) return std::nullopt;
    Frozen out;
    if (const Json* s = member(*f, "source"); s && s->is_string() && *s == "cloud") out.source = "cloud";
    out.since = opt_text(member(*f, "since"));
    out.reason = opt_text(member(*f, "reason"));
    out.generation = lenient_count(*f, "generation");
    return out;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view name_of(LandState state) {
    switch (state) {
        case LandState::Waiting: return "waiting";
        case LandState::Checking: return "checking";
        case LandState::Landing: return "landing";
        case LandState::Landed: return "landed";
        case LandState::Refused: return "refused";
        case LandState::Reverted: return "reverted";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new state lacks a case.
    return "waiting";
}

// Uses name_of for the spelling, so the two cannot drift apart. A new state must be added to this
// list too, or its name will not be read.
std::optional<LandState> land_state(std::string_view name) {
    for (auto s : {LandState::Waiting, LandState::Checking, LandState::Landing, LandState::Landed, LandState::Refused,
                   LandState::Reverted})
        if (name_of(s) == name) return s;
    return std::nullopt;
}

// With n = 3, "  abc" is first cut to "  a" and then trimmed to "a", so the result can be shorter
// than `n` although more text followed.
std::string bounded(std::string_view in, std::size_t n) {
    std::string kept;
    std::size_t count = 0, pos = 0;
    while (count < n) {
        auto c = utf8::next(in, pos);
        if (!c) break;
        // Dropped characters do not raise the count, so they take no room from the kept ones.
        if (utf8::is_control(*c)) continue;
        utf8::append(kept, *c);
        ++count;
    }
    return std::string(utf8::trim(kept));
}

std::optional<std::string> opt_text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string t = text(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::vector<std::string> units_of(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array) {
        if (out.size() == kMaxUnits) break;
        if (!e.is_string()) continue;
        std::string u = bounded(e.get_ref<const std::string&>(), 300);
        // Compared after bounding: two units that differ only past character 300 become one.
        if (u.empty() || std::find(out.begin(), out.end(), u) != out.end()) continue;
        out.push_back(std::move(u));
    }
    return out;
}

std::variant<Snapshot, std::string> parse(std::string_view input) { return parse(input, kStatusMaxBytes); }

std::variant<Snapshot, std::string> parse(std::string_view input, std::size_t max_bytes) {
    if (input.size() > max_bytes) return std::string(kTooLarge);
    // The JSON reader would skip a byte-order mark; it is not white space.
    if (input.starts_with("\xEF\xBB\xBF")) return std::string(kNotValid);
    // The callback can only record a repeated key; the document is refused once the reader
    // returns.
    bool repeated = false;
    JsonParseOptions options;
    options.on_repeated_key = [&](std::string_view, std::string_view) { repeated = true; };
    auto doc = parse_json(input, options);
    if (!doc || repeated || !doc->is_object()) return std::string(kNotValid);
    try {
        const Json& d = *doc;
        const Json* v = member(d, "v");
        // Only the type of `v` is checked at this point. Its value waits until the projects are
        // read, so a version 2 document with a faulty project is reported as not valid, not as a
        // newer version.
        if (!v || !v->is_number_unsigned()) return std::string(kNotValid);
        const std::string mode = strict_string(d, "mode");
        const std::string generated = strict_string(d, "generated_at");
        const Json* projects = strict_array(d, "projects");
        Snapshot snap;
        if (projects) {
            // Every project object must be valid, also those past the cap.
            for (const auto& p : *projects) {
                // Read before the cap is tested, since a fault in project 33 must still throw.
                Project project = project_of(p);
                if (snap.projects.size() < kMaxProjects) snap.projects.push_back(std::move(project));
            }
        }
        if (v->get<std::uint64_t>() != 1)
            return fmt::format("The Landing status has version {}, this app reads version 1: update Corvex Code.",
                               v->get<std::uint64_t>());
        snap.mode = text(mode);
        snap.generated_at = text(generated);
        // Read leniently, so a malformed freeze cannot undo the document accepted so far.
        snap.frozen = frozen_of(member(d, "frozen"));
        return snap;
    } catch (const BadDocument&) {
        return std::string(kNotValid);
    }
}

// `head_sha` and `web_url` are not written, so a view read back from this JSON lacks them.
Json to_json(const Entry& e) {
    Json j = Json::object();
    j["number"] = e.number;
    j["title"] = e.title;
    j["state"] = name_of(e.state);
    j["reason"] = opt_json(e.reason);
    j["since"] = opt_json(e.since);
    j["position"] = opt_json(e.position);
    j["branch"] = opt_json(e.branch);
    j["held"] = opt_json(e.held);
    return j;
}

Json to_json(const Landed& l) {
    Json j = Json::object();
    j["number"] = l.number;
    j["at"] = opt_json(l.at);
    j["seconds"] = l.seconds ? Json(*l.seconds) : Json(nullptr);
    return j;
}

Json to_json(const Today& t) {
    Json j = Json::object();
    j["landed"] = t.landed;
    j["refused"] = t.refused;
    j["reverted"] = t.reverted;
    return j;
}

Json to_json(const Frozen& f) {
    Json j = Json::object();
    j["since"] = opt_json(f.since);
    j["source"] = f.source;
    j["reason"] = opt_json(f.reason);
    j["generation"] = opt_json(f.generation);
    return j;
}

Json to_json(const Project& p) {
    Json j = Json::object();
    j["name"] = p.name;
    j["forge"] = p.forge;
    j["target_branch"] = p.target_branch;
    j["trunk_state"] = p.trunk_state;
    Json queue = Json::array();
    for (const auto& e : p.queue) queue.push_back(to_json(e));
    j["queue"] = std::move(queue);
    Json landed = Json::array();
    for (const auto& l : p.landed) landed.push_back(to_json(l));
    // snapshot_of looks for exactly this key to rename it; a change here must be made there as
    // well.
    j["landed"] = std::move(landed);
    j["today"] = to_json(p.today);
    return j;
}

Json to_json(const Snapshot& s) {
    Json j = Json::object();
    j["mode"] = s.mode;
    j["generated_at"] = s.generated_at;
    Json projects = Json::array();
    for (const auto& p : s.projects) projects.push_back(to_json(p));
    j["projects"] = std::move(projects);
    j["frozen"] = s.frozen ? to_json(*s.frozen) : Json(nullptr);
    return j;
}

// Writes each claim as an array by place: changes 3 and 5 in conflict over "a.cpp" give
// [[3,5,"Conflict",["a.cpp"]]], and an absent `b` is null. List order is part of the text, so
// reordered claims give a different one.
std::string claims_text(const Project& p) {
    Json claims = Json::array();
    for (const auto& c : p.claims)
        claims.push_back(Json::array({c.a, opt_json(c.b), c.kind == ClaimKind::Conflict ? "Conflict" : "Trunk", c.units}));
    return claims.dump();
}

// Each hotspot holds writes, key, path, pattern and the whole-file flag in that order, for example
// [[12,"a.cpp#run","a.cpp",null,false]].
std::string hotspots_text(const Project& p) {
    Json hs = Json::array();
    for (const auto& h : p.hotspots)
        hs.push_back(Json::array({opt_json(h.writes), h.key, h.path, opt_json(h.pattern), h.whole_file}));
    return hs.dump();
}

}  // namespace corvex::landing
