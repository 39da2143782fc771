#include "landing/hotspots.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "landing/notes.hpp"
#include "landing/overlap.hpp"
#include "landing/poller.hpp"

namespace corvex::hotspot_hints {
namespace {

constexpr std::size_t kWorks = 200;
constexpr std::size_t kFiles = 400;
constexpr std::size_t kTextChars = 20000;
constexpr std::size_t kHints = 200;

std::unexpected<std::string> wrong(const Json& value) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct Work", command::describe_json_value(value)));
}

std::expected<std::vector<std::string>, std::string> files_of(const Json& v) {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", command::describe_json_value(v)));
    std::vector<std::string> out;
    for (const auto& f : v) {
        if (!f.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(f)));
        out.push_back(f.get<std::string>());
    }
    return out;
}

std::expected<std::optional<std::string>, std::string> text_of(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(v)));
    return std::optional<std::string>(v.get<std::string>());
}

std::expected<std::optional<std::uint64_t>, std::string> number_of(const Json& v) {
    if (v.is_null()) return std::optional<std::uint64_t>{};
    if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    return std::unexpected(fmt::format("invalid type: {}, expected u64", command::describe_json_value(v)));
}

bool absolute(std::string_view p) {
    if (p.starts_with('/') || p.starts_with('\\')) return true;
    return p.size() >= 3 && text::is_ascii_alpha(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

std::string_view last_part(std::string_view p) {
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view reason_of(std::string_view pattern) {
    static const std::map<std::string_view, std::string_view> reasons = {
        {"registry_list", "it is a list that many requests add to"},
        {"keyed_map", "it is a map that many requests add entries to"},
        {"config_keys", "it is a settings file that many requests add to"},
        {"ci_pipeline", "it is the build pipeline, which many requests change"},
        {"wiring", "it wires features together, so many requests change it"},
        {"central_function", "it holds a function that many requests change"},
        {"barrel", "it lists modules, and many requests add to it"},
        {"manifest", "it is a package manifest that many requests change"},
        {"route_table", "it is a route table that many requests add to"},
        {"i18n", "it is a text catalog that many requests add to"},
        {"changelog", "every request adds a line to it"},
        {"generated", "it is generated, so parallel requests collide in it"},
        {"migrations", "many requests add migrations here"}};
    auto it = reasons.find(pattern);
    return it == reasons.end() ? std::string_view{} : it->second;
}

std::uint64_t most_writes(std::span<const Hotspot* const> hotspots) {
    std::uint64_t most = 0;
    for (const Hotspot* h : hotspots) most = std::max(most, h->writes.value_or(0));
    return most;
}

Json to_json(const Other& o) {
    Json j = Json::object();
    j["number"] = o.number;
    j["title"] = o.title ? Json(*o.title) : Json(nullptr);
    j["ref"] = o.ref;
    return j;
}

// What every work item of one project looks up: built once per project and
// call, since 200 items against a full project would otherwise rebuild it
// each time.
struct Index {
    landing_overlap::Held held;
    std::set<std::string> known;  // hotspot paths and unit paths
    std::map<std::string, std::vector<const std::string*>, std::less<>> by_last;  // last part -> known paths
    std::map<std::string, std::set<std::uint64_t>, std::less<>> holders;         // path -> changes holding units in it
};

Index index_of(const landing::Project& project) {
    Index ix;
    ix.held = landing_overlap::held(project.claims);
    for (const auto& h : project.hotspots) ix.known.insert(h.path);
    for (const auto& c : project.claims)
        for (const auto& u : c.units) ix.known.emplace(landing_overlap::unit_path(u));
    for (const auto& k : ix.known) ix.by_last[std::string(last_part(k))].push_back(&k);
    for (const auto& [number, units] : ix.held)
        for (const auto& u : units) ix.holders[std::string(landing_overlap::unit_path(u))].insert(number);
    return ix;
}

const landing::Project* project_named(const landing::Snapshot& view, const std::optional<std::string>& name) {
    if (!name) return nullptr;
    const std::string_view wanted = utf8::trim(*name);
    for (const auto& p : view.projects)
        if (!p.name.empty() && p.name == wanted) return &p;
    return nullptr;
}

struct Built {
    Json hint;
    std::uint64_t writes = 0;
    bool with_others = false;
    std::string file;
};

}  // namespace

std::expected<Work, std::string> Work::from_json(const Json& value) {
    const Json* slots[4] = {nullptr, nullptr, nullptr, nullptr};
    if (value.is_object()) {
        static constexpr const char* keys[4] = {"files", "text", "number", "project"};
        for (std::size_t i = 0; i < 4; ++i)
            if (auto it = value.find(keys[i]); it != value.end()) slots[i] = &*it;
    } else if (value.is_array()) {
        if (value.size() > 4)
            return std::unexpected(fmt::format("invalid length {}, expected struct Work with 4 elements", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
    } else {
        return wrong(value);
    }
    Work w;
    if (slots[0]) {
        auto files = files_of(*slots[0]);
        if (!files) return std::unexpected(files.error());
        w.files = std::move(*files);
    }
    if (slots[1]) {
        auto t = text_of(*slots[1]);
        if (!t) return std::unexpected(t.error());
        w.text = std::move(*t);
    }
    if (slots[2]) {
        auto n = number_of(*slots[2]);
        if (!n) return std::unexpected(n.error());
        w.number = *n;
    }
    if (slots[3]) {
        auto p = text_of(*slots[3]);
        if (!p) return std::unexpected(p.error());
        w.project = std::move(*p);
    }
    return w;
}

Other other(const landing::Project& project, std::uint64_t number) {
    Other o;
    o.number = number;
    if (const landing::Entry* e = landing_overlap::entry_of(project, number); e && !e->title.empty()) o.title = e->title;
    o.ref = (project.forge == "gitlab" ? "!" : "#") + std::to_string(number);
    return o;
}

std::string why_of(std::span<const Hotspot* const> hotspots, std::span<const Other> others) {
    if (hotspots.empty()) {
        if (others.size() == 1) return "open request " + others[0].ref + " changes it too";
        return std::to_string(others.size()) + " open requests change it too";
    }
    std::string reason = "many requests change it";
    for (const Hotspot* h : hotspots) {
        if (!h->pattern) continue;
        if (auto r = reason_of(*h->pattern); !r.empty()) {
            reason = r;
            break;
        }
    }
    const std::uint64_t writes = most_writes(hotspots);
    if (writes >= 2) reason += " (changed " + std::to_string(writes) + " times)";
    return reason;
}

std::string suggestion_of(std::span<const Hotspot* const> hotspots, std::span<const Other> others) {
    if (!others.empty()) {
        std::string refs = others[0].ref;
        for (std::size_t i = 1; i < others.size(); ++i) refs += (i + 1 == others.size() ? " and " : ", ") + others[i].ref;
        return "Coordinate with " + refs + ", or let it land first.";
    }
    if (std::any_of(hotspots.begin(), hotspots.end(), [](const Hotspot* h) { return h->pattern == "generated"; }))
        return "Do not edit it by hand: regenerate it after the merge.";
    return "Land small: keep the change to this file short and land it soon.";
}

static Json answer_in(const landing::Project* project, const Index* ix, const Work& work);

Json answer(const landing::Snapshot* view, const Work& work) {
    const landing::Project* project = view ? project_named(*view, work.project) : nullptr;
    if (!project) return answer_in(nullptr, nullptr, work);
    const Index ix = index_of(*project);
    return answer_in(project, &ix, work);
}

static Json answer_in(const landing::Project* project, const Index* ix, const Work& work) {
    Json empty = Json::object();
    empty["hints"] = Json::array();
    if (!project || !ix) return empty;

    std::set<std::string> candidates;
    for (std::size_t i = 0; i < work.files.size() && i < kFiles; ++i) {
        std::string f = landing::bounded(work.files[i], 300);
        if (f.empty() || absolute(f)) continue;
        candidates.insert(std::move(f));
    }
    if (work.text) {
        for (const auto& p : landing_overlap::mentions(utf8::first_chars(*work.text, kTextChars)).paths) {
            if (ix->known.contains(p)) {
                candidates.insert(p);
            } else if (p.find('/') == std::string::npos) {
                // A bare name stands for the one known path ending in it, never for several.
                auto it = ix->by_last.find(p);
                if (it != ix->by_last.end() && it->second.size() == 1) candidates.insert(*it->second[0]);
            }
        }
    }
    if (work.number)
        if (auto it = ix->held.find(*work.number); it != ix->held.end())
            for (const auto& u : it->second) candidates.emplace(landing_overlap::unit_path(u));

    std::map<std::string, std::vector<const Hotspot*>> hot;
    std::map<std::string, std::set<std::uint64_t>> others;
    for (const auto& h : project->hotspots)
        if (candidates.contains(h.path)) hot[h.path].push_back(&h);
    for (const auto& file : candidates) {
        auto it = ix->holders.find(file);
        if (it == ix->holders.end()) continue;
        for (std::uint64_t n : it->second) {
            if (!work.number || n != *work.number) others[file].insert(n);
        }
    }
    std::set<std::string> files;
    for (const auto& [f, _] : hot) files.insert(f);
    for (const auto& [f, _] : others) files.insert(f);

    std::vector<Built> built;
    for (const auto& file : files) {
        const std::vector<const Hotspot*> hs = hot.contains(file) ? hot[file] : std::vector<const Hotspot*>{};
        std::vector<Other> with;
        if (auto it = others.find(file); it != others.end())
            for (std::uint64_t n : it->second) with.push_back(other(*project, n));
        Json units = Json::array();
        for (const Hotspot* h : hs)
            if (!h->whole_file) units.push_back(landing_overlap::unit_words(h->key));
        Json with_json = Json::array();
        for (const auto& o : with) with_json.push_back(to_json(o));
        Json hint = Json::object();
        hint["project"] = project->name;
        hint["file"] = file;
        hint["units"] = std::move(units);
        hint["why"] = why_of(hs, with);
        hint["suggestion"] = suggestion_of(hs, with);
        hint["with"] = std::move(with_json);
        built.push_back({std::move(hint), most_writes(hs), !with.empty(), file});
    }
    std::stable_sort(built.begin(), built.end(), [](const Built& x, const Built& y) {
        if (x.with_others != y.with_others) return x.with_others;
        if (x.writes != y.writes) return x.writes > y.writes;
        return x.file < y.file;
    });
    Json hints = Json::array();
    for (std::size_t i = 0; i < built.size() && i < kHints; ++i) hints.push_back(std::move(built[i].hint));
    Json out = Json::object();
    out["hints"] = std::move(hints);
    return out;
}

Json landing_hotspots(std::span<const Work> works) {
    const auto view = landing::last_snapshot();
    std::map<const landing::Project*, Index> indexes;
    Json out = Json::array();
    for (std::size_t i = 0; i < works.size() && i < kWorks; ++i) {
        const landing::Project* project = view ? project_named(*view, works[i].project) : nullptr;
        const Index* ix = nullptr;
        if (project) {
            auto it = indexes.find(project);
            if (it == indexes.end()) it = indexes.emplace(project, index_of(*project)).first;
            ix = &it->second;
        }
        out.push_back(answer_in(project, ix, works[i]));
    }
    return out;
}

}  // namespace corvex::hotspot_hints
