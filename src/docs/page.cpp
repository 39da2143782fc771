/*
 * Turns a raw page document into the page record, with sections in order and anchors and notes
 * placed in them. The page's own state is read first, since anchors without a state take it;
 * sections are then built and their records counted before page-level ones are placed. A
 * page-level anchor goes to the section it names, else to the sections whose text or heading
 * mentions it, found with a multi-needle automaton, else it stays with the page. Notes come last
 * because they can follow the paths of anchors already placed. Dropped items set one shared flag,
 * which ends as `truncated`.
 */
#include "docs/page.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "docs/fields.hpp"

namespace corvex::docs {
namespace {

const std::string* page_text_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The needles by which a section may mention an anchor (see `mentions`).
std::vector<std::string_view> needles_of(const Json& anchor) {
    // The views point into the anchor's own strings, so the anchor must outlive them. Short names
    // are left out, as they would match in unrelated text: "src/a.cc" gives the whole path and
    // "a.cc", "Makefile" gives nothing, and a two-byte symbol is passed over.
    std::vector<std::string_view> out;
    if (const std::string* symbol = page_text_at(anchor, "symbol"); symbol && symbol->size() >= 3) {
        out.push_back(*symbol);
    }
    if (const std::string* path = page_text_at(anchor, "path")) {
        std::string_view p = *path;
        if (p.find('/') != std::string_view::npos) out.push_back(p);
        const std::size_t slash = p.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
        if (name.find('.') != std::string_view::npos && name.size() >= 4) out.push_back(name);
    }
    return out;
}

// Every needle of every anchor in one automaton, so a section's text is
// read once whatever the number of anchors.
class Needles {
public:
    // Adds one needle as a path of bytes from the root, sharing nodes with needles that begin
    // alike. Only the bytes go into the tree, so the view may end after the call. Needles must be
    // added before `build`, which sizes its tables and sets its links by the nodes then present.
    void add(std::string_view needle, std::uint32_t owner) {
        std::int32_t node = 0;
        for (unsigned char c : needle) {
            const std::uint64_t k = key(node, c);
            auto it = m_next.find(k);
            if (it == m_next.end()) {
                m_nodes.push_back({});
                it = m_next.emplace(k, static_cast<std::int32_t>(m_nodes.size() - 1)).first;
            }
            node = it->second;
        }
        m_nodes[static_cast<std::size_t>(node)].owners.push_back(owner);
    }

    void build() {
        // Breadth first: a node's fallback is the longest proper suffix that
        // is also a path from the root.
        std::vector<std::vector<std::pair<unsigned char, std::int32_t>>> children(m_nodes.size());
        for (const auto& [k, child] : m_next) {
            children[static_cast<std::size_t>(k >> 8)].emplace_back(static_cast<unsigned char>(k & 0xFF), child);
        }
        std::deque<std::int32_t> queue;
        for (const auto& [c, child] : children[0]) {
            m_nodes[static_cast<std::size_t>(child)].fail = 0;
            queue.push_back(child);
        }
        while (!queue.empty()) {
            const std::int32_t node = queue.front();
            queue.pop_front();
            for (const auto& [c, child] : children[static_cast<std::size_t>(node)]) {
                // The parent's fallback is already final, as shorter paths leave the queue first.
                // Following it until a node can take the same byte gives the child's own fallback;
                // at the root the walk ends.
                std::int32_t f = m_nodes[static_cast<std::size_t>(node)].fail;
                while (f > 0 && !m_next.contains(key(f, c))) f = m_nodes[static_cast<std::size_t>(f)].fail;
                auto it = m_next.find(key(f, c));
                const std::int32_t target = it != m_next.end() && it->second != child ? it->second : 0;
                Node& n = m_nodes[static_cast<std::size_t>(child)];
                n.fail = target;
                const Node& t = m_nodes[static_cast<std::size_t>(target)];
                // When the fallback node ends a needle it is the next one to report, otherwise its
                // own link is inherited. With "src/a.cc" and "a.cc" as needles, the last node of
                // the first links to the last node of the second, so one pass over the text finds
                // both.
                n.out = t.owners.empty() ? t.out : target;
                queue.push_back(child);
            }
        }
    }

    // Calls `hit` once per owner whose needle occurs in `text` (and maybe
    // again for one already reported in an earlier call of the same round).
    template <class F>
    void scan(std::string_view text, std::uint32_t round, F&& hit) {
        if (m_nodes.size() <= 1) return;
        // `round` must be new for each call and not 0, since nodes start with round 0 and would
        // count as reported already.
        std::int32_t node = 0;
        for (unsigned char c : text) {
            for (;;) {
                auto it = m_next.find(key(node, c));
                if (it != m_next.end()) {
                    node = it->second;
                    break;
                }
                if (node == 0) break;
                node = m_nodes[static_cast<std::size_t>(node)].fail;
            }
            // Each node's owners are reported once per round: the chain
            // behind a node already reported was reported with it.
            for (std::int32_t at = m_nodes[static_cast<std::size_t>(node)].owners.empty()
                                       ? m_nodes[static_cast<std::size_t>(node)].out
                                       : node;
                 at > 0; at = m_nodes[static_cast<std::size_t>(at)].out) {
                Node& n = m_nodes[static_cast<std::size_t>(at)];
                if (n.round == round) break;
                n.round = round;
                for (std::uint32_t owner : n.owners) hit(owner);
            }
        }
    }

private:
    struct Node {
        std::int32_t fail = 0;
        std::int32_t out = 0;  // the nearest node on the fallback chain that ends a needle
        std::uint32_t round = 0;
        std::vector<std::uint32_t> owners;
    };
    static std::uint64_t key(std::int32_t node, unsigned char c) {
        return (static_cast<std::uint64_t>(node) << 8) | c;
    }
    std::vector<Node> m_nodes{Node{}};
    std::unordered_map<std::uint64_t, std::int32_t> m_next;
};

const Json kNone = Json::array();

bool same_title(std::string_view heading, std::string_view title) {
    if (heading.size() != title.size()) return false;
    for (std::size_t i = 0; i < heading.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(heading[i]) != lower(title[i])) return false;
    }
    return true;
}

// The number of leading "#" when `line` is a heading line of `min` to 6
// levels: the run followed by a space and shorter than the line.
std::size_t heading_level(std::string_view line, std::size_t min) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    // The size test stands before `line[n]` so a line of only "#" isn't read past its end. With
    // `min` 2, "## Use" gives 2 while "# Use", "##Use" and a run of seven marks give 0.
    if (n < min || n > 6 || n >= line.size() || line[n] != ' ') return 0;
    return n;
}

std::string_view rtrim(std::string_view text) {
    // Only the tail goes; leading space stays, since the indent of a first line can carry meaning
    // in markdown. The offset needs the trimmed view to point into `text`.
    const std::string_view t = utf8::trim(text);
    if (t.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

// The page's markdown body in chunks, one per heading of level 2 to 6 outside
// fenced blocks.
std::vector<std::string> chunks_of(std::string_view body) {
    // The first chunk takes what stands before the first heading, so `chunks.back()` is valid from
    // the start. "Intro\n## A\nx" gives "Intro\n" and "## A\nx\n"; a body that opens with a
    // heading leaves this chunk empty and it is dropped below.
    std::vector<std::string> chunks(1);
    bool fenced = false;
    std::size_t from = 0;
    while (from < body.size()) {
        std::size_t nl = body.find('\n', from);
        std::string_view line = body.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        const std::string_view stripped = utf8::trim(line);
        const bool fence = std::string_view(line).substr(lead).starts_with("```") || stripped.starts_with("```");
        if (!fenced && !fence && heading_level(line, 2) > 0) chunks.emplace_back();
        chunks.back().append(line);
        chunks.back() += '\n';
        // The state flips after the heading test, so a "##" line inside a fence stays in its
        // chunk; a fence that isn't closed keeps the rest of the body together.
        if (fence) fenced = !fenced;
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    std::vector<std::string> kept;
    for (auto& c : chunks) {
        if (!utf8::trim(c).empty()) kept.push_back(std::move(c));
    }
    return kept;
}

void add_records(Json& into, const Json* items, std::size_t& taken, bool& truncated,
                 const std::function<std::optional<Json>(const Json&, std::size_t)>& make) {
    if (!items) return;
    // The index counts the items read, also those `make` turns down, so an id made from it shows
    // the place in the source list and the limit bounds the work.
    std::size_t index = 0;
    for (const Json& item : *items) {
        if (index >= kMaxItems) {
            truncated = true;
            break;
        }
        if (auto r = make(item, index)) {
            into.push_back(std::move(*r));
            ++taken;
        }
        ++index;
    }
}

}  // namespace

bool mentions(std::string_view text, const Json& anchor) {
    for (std::string_view needle : needles_of(anchor)) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// `position` only serves to make an id, and `page_state` is the state of anchors without one.
// `truncated` may be null and is only set, not cleared, so one flag can gather the result of many
// calls.
Json section(const Json& source, std::size_t position, const std::string& title,
             const std::optional<std::string>& page_state, bool* truncated) {
    std::string text;
    if (source.is_string()) {
        text = source.get<std::string>();
    } else {
        text = text_of(source, {"text", "body", "markdown", "content"}).value_or("");
    }
    const std::optional<std::string> given = source.is_string() ? std::nullopt : text_of(source, {"heading", "title"});

    std::optional<std::string> line_heading;
    std::size_t line_level = 0;
    std::string_view after;
    {
        std::string_view rest = text;
        while (rest.starts_with('\n')) rest.remove_prefix(1);
        const std::size_t nl = rest.find('\n');
        std::string_view first = rest.substr(0, nl);
        if (first.ends_with('\r')) first.remove_suffix(1);
        if (const std::size_t level = heading_level(first, 1); level > 0) {
            // Closing marks go too: "## Setup ##" gives heading "Setup" and level 2.
            std::string_view h = utf8::trim(first.substr(level + 1));
            while (h.ends_with('#')) h.remove_suffix(1);
            line_heading = std::string(utf8::trim(h));
            line_level = level;
            after = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            while (!after.empty() && (after.front() == '\n' || after.front() == '\r')) after.remove_prefix(1);
        }
    }

    std::string heading;
    std::uint64_t level = 0;
    std::string body;
    // The heading line is taken out of the body only when no heading is given or both agree, so it
    // doesn't show twice. If they differ, the given one wins and the line stays in the body, with
    // level 2 when neither `level` nor `depth` holds one. With no heading from either source, the
    // heading is empty and the level 0.
    if (line_heading && (!given || *given == *line_heading)) {
        heading = *line_heading;
        level = line_level;
        body = std::string(after);
    } else if (given) {
        heading = *given;
        level = num(source, {"level"}).value_or(num(source, {"depth"}).value_or(2));
        body = text;
    } else {
        body = text;
    }
    // A level 1 heading that repeats the page title is blanked but its text is kept. The section
    // then counts as having no heading, which excludes it from the search for mentions in `page`.
    if (level == 1 && same_title(heading, title)) {
        heading.clear();
        level = 0;
    }

    bool cut_here = false;
    Json anchors = Json::array();
    std::size_t taken = 0;
    add_records(anchors, array_at(source, "anchors"), taken, cut_here,
                [&](const Json& item, std::size_t) { return anchor(item, page_state); });
    Json notes = Json::array();
    add_records(notes, array_at(source, "notes"), taken, cut_here,
                [](const Json& item, std::size_t i) { return note(item, i); });
    if (truncated && cut_here) *truncated = true;

    Json s = Json::object();
    s["id"] = text_of(source, {"id", "section_id", "node_id", "order"}).value_or("s" + std::to_string(position));
    s["heading"] = std::move(heading);
    s["level"] = level;
    s["text"] = cut(rtrim(body), kSectionText);
    s["anchors"] = std::move(anchors);
    s["notes"] = std::move(notes);
    return s;
}

Json page(const Json& raw) {
    bool truncated = false;
    const std::string id = text_of(raw, {"id", "slug", "page_id", "node_id"}).value_or("");
    const std::string title = text_of(raw, {"title", "name"}).value_or(id);

    std::optional<std::string> page_state;
    for (const char* key : {"anchor_state", "freshness"}) {
        const std::string* t = page_text_at(raw, key);
        // The first key with text decides, even when its word is unknown: the page state is then
        // none and `freshness` isn't asked.
        if (!t || utf8::trim(*t).empty()) continue;
        page_state = anchor_state(std::string(utf8::trim(*t)));
        break;
    }

    // Section sources in page order.
    std::vector<Json> chunk_sources;
    // Pointers into `raw` or into `chunk_sources`, so neither may change or grow until the
    // sections are built.
    std::vector<const Json*> sources;
    // An empty list counts as missing, so the body is still split into sections.
    if (const Json* listed = array_at(raw, "sections"); listed && !listed->empty()) {
        for (const Json& s : *listed) sources.push_back(&s);
    } else if (auto body = text_of(raw, {"body", "text", "markdown"})) {
        auto chunks = chunks_of(*body);
        chunk_sources.reserve(chunks.size());
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            Json c = Json::object();
            c["id"] = "s" + std::to_string(k);
            c["text"] = std::move(chunks[k]);
            chunk_sources.push_back(std::move(c));
        }
        for (const Json& c : chunk_sources) sources.push_back(&c);
    }
    if (sources.size() > kMaxItems) {
        sources.resize(kMaxItems);
        truncated = true;
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> order(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // `order` comes first, then `position`, then the index. The index in the pair settles
        // ties: orders 5, none and 1 become keys 5, 1 and 1, so the second source comes first,
        // then the third, then the first.
        order[i] = {num(*sources[i], {"order"}).value_or(num(*sources[i], {"position"}).value_or(i)), i};
    }
    std::stable_sort(order.begin(), order.end());

    Json sections = Json::array();
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
        sections.push_back(section(*sources[order[pos].second], pos, title, page_state, &truncated));
    }

    std::uint64_t to_verify = 0, gone = 0, open_notes = 0;
    auto count_anchor = [&](const Json& a) {
        const std::string* st = page_text_at(a, "state");
        if (st && *st == "to_verify") ++to_verify;
        if (st && *st == "gone") ++gone;
    };
    auto count_note = [&](const Json& n) {
        const std::string* st = page_text_at(n, "state");
        if (st && *st == "open") ++open_notes;
    };
    // Runs before page-level records join the sections; those are counted once on reading, and
    // counting here afterwards would add them again, for an anchor once per copy.
    for (const Json& s : sections) {
        for (const Json& a : s["anchors"]) count_anchor(a);
        for (const Json& n : s["notes"]) count_note(n);
    }

    std::unordered_map<std::string, std::size_t> section_of;
    // Walking backwards lets the first of several sections with the same id win. The indices stay
    // valid because no section is added or moved from here on.
    for (std::size_t i = sections.size(); i-- > 0;) section_of[sections[i]["id"].get<std::string>()] = i;
    auto named_section = [&](const Json& record) -> std::optional<std::size_t> {
        const std::string* name = page_text_at(record, "section");
        if (!name) return std::nullopt;
        auto it = section_of.find(*name);
        if (it == section_of.end()) return std::nullopt;
        return it->second;
    };

    // Page anchors: by their section, else by mention, else the page. The
    // mentions of every anchor are found first (one pass per section), then
    // the anchors are placed in their order.
    Json page_anchors = Json::array();
    std::vector<Json> records;
    std::vector<std::optional<std::size_t>> named;
    {
        const Json* items = array_at(raw, "anchors");
        std::size_t index = 0;
        for (const Json& item : items ? *items : kNone) {
            if (index++ >= kMaxItems) {
                truncated = true;
                break;
            }
            auto a = anchor(item, page_state);
            if (!a) continue;
            count_anchor(*a);
            named.push_back(named_section(*a));
            records.push_back(std::move(*a));
        }
    }
    std::vector<std::vector<std::uint32_t>> mentioned_in(records.size());
    {
        Needles needles;
        bool any = false;
        for (std::uint32_t i = 0; i < records.size(); ++i) {
            if (named[i]) continue;
            for (std::string_view n : needles_of(records[i])) {
                needles.add(n, i);
                any = true;
            }
        }
        if (any) {
            needles.build();
            std::vector<std::uint32_t> seen(records.size(), 0);
            std::uint32_t round = 0;
            std::size_t recorded = 0;
            for (std::uint32_t si = 0; si < sections.size(); ++si) {
                const Json& s = sections[si];
                const std::string& heading = s["heading"].get_ref<const std::string&>();
                if (heading.empty() && s["level"] == 0) continue;
                // `mark` and the two scans take numbers of their own: the first section scanned
                // has mark 1 and scans 2 and 3, the next 4, 5 and 6. The scans' numbers let nodes
                // report again, while `mark` makes an anchor with several needles, or found in
                // both text and heading, count once for the section.
                const std::uint32_t mark = ++round;
                auto hit = [&](std::uint32_t owner) {
                    if (seen[owner] == mark) return;
                    seen[owner] = mark;
                    // Copies by mention are bounded as they are found, so a
                    // page where everything mentions everything stays small.
                    if (recorded >= kMaxPlaced) {
                        truncated = true;
                        return;
                    }
                    mentioned_in[owner].push_back(si);
                    ++recorded;
                };
                // The text is the one already cut, so a mention past the cut isn't found; text and
                // heading are scanned apart, so no needle matches across the two.
                needles.scan(s["text"].get_ref<const std::string&>(), ++round, hit);
                needles.scan(heading, ++round, hit);
            }
        }
    }
    {
        std::size_t copies = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (named[i]) {
                sections[*named[i]]["anchors"].push_back(std::move(records[i]));
                continue;
            }
            bool placed = false;
            for (std::uint32_t si : mentioned_in[i]) {
                if (copies >= kMaxPlaced) {
                    truncated = true;
                    break;
                }
                sections[si]["anchors"].push_back(records[i]);
                placed = true;
                ++copies;
            }
            // This also takes an anchor whose mentions all came after the bound was reached.
            if (!placed) page_anchors.push_back(std::move(records[i]));
        }
    }

    // Page notes: by their section, else by a covered path, else the page.
    Json page_notes = Json::array();
    {
        // Built after the page anchors are placed, so a note can follow those as well; walking
        // backwards keeps the first section for a path that occurs in several.
        std::unordered_map<std::string, std::size_t> first_with_path;
        for (std::size_t i = sections.size(); i-- > 0;) {
            for (const Json& a : sections[i]["anchors"]) {
                if (const std::string* p = page_text_at(a, "path")) first_with_path[*p] = i;
            }
        }
        const Json* items = array_at(raw, "notes");
        std::size_t index = 0;
        for (const Json& item : items ? *items : kNone) {
            if (index >= kMaxItems) {
                truncated = true;
                break;
            }
            auto n = note(item, index++);
            if (!n) continue;
            count_note(*n);
            if (auto at = named_section(*n)) {
                sections[*at]["notes"].push_back(std::move(*n));
                continue;
            }
            std::optional<std::size_t> target;
            // The earliest section wins, whatever the order of the paths: with one covered path
            // first seen in section 4 and the next in section 1, the note goes to 1.
            for (const Json& c : (*n)["covers"]) {
                auto it = first_with_path.find(c.get<std::string>());
                if (it != first_with_path.end() && (!target || it->second < *target)) target = it->second;
            }
            if (target) {
                sections[*target]["notes"].push_back(std::move(*n));
            } else {
                page_notes.push_back(std::move(*n));
            }
        }
    }

    std::string status = "draft";
    if (auto s = text_of(raw, {"status", "curation", "page_status", "state"})) {
        const std::string lowered = utf8::lower_full(*s);
        if (lowered == "canonical") status = "canonical";
        if (lowered == "retired" || lowered == "archived") status = "retired";
    }
    Json kind = nullptr;
    for (const char* key : {"page_kind", "kind"}) {
        const std::string* t = page_text_at(raw, key);
        if (!t || utf8::trim(*t).empty()) continue;
        kind = std::string(utf8::trim(*t));
        break;
    }
    // The page's own word wins; without one the worst state found decides, `gone` before
    // `to_verify`, so 3 to verify and 1 gone give `gone`. Anchors that are `noted` leave the page
    // `fresh`.
    std::string state = page_state ? *page_state : gone > 0 ? "gone" : to_verify > 0 ? "to_verify" : "fresh";

    Json p = Json::object();
    p["id"] = id;
    p["title"] = title;
    p["status"] = status;
    p["kind"] = std::move(kind);
    if (auto updated = text_of(raw, {"updated", "updated_at", "changed_at", "modified_at"})) {
        p["updated"] = *updated;
    } else {
        p["updated"] = nullptr;
    }
    p["anchor_state"] = state;
    p["anchors"] = std::move(page_anchors);
    p["notes"] = std::move(page_notes);
    p["sections"] = std::move(sections);
    p["to_verify"] = to_verify;
    p["gone"] = gone;
    p["open_notes"] = open_notes;
    // The key is there only when items or mentions were dropped; a section text that was cut shows
    // it by its marker alone.
    if (truncated) p["truncated"] = true;
    return p;
}

}  // namespace corvex::docs
