/*
 * Turns the companion's printed text into a document: `parse` finds the JSON object in it and
 * hands it to the graph, error or no-JSON path. The graph path indexes the given nodes, collects
 * the edges, settles one order of ids, cuts both lists to their limits and only then builds the
 * node records. `s` and `count_at` carry the tolerance for spellings: they try keys in order and
 * pass over values of the wrong kind. The node index holds pointers into the parsed JSON, which
 * must stay alive and unchanged until the records are built.
 */
#include "graph/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_doc.hpp"
#include "cloud/brace_scan.hpp"

namespace corvex::graph {
namespace {

// A JSON integer of 0 or more, written without fraction or exponent.
std::optional<std::uint64_t> count(const Json& value) {
    // Tested first because `is_number_integer` is true for unsigned values too: one above the
    // signed 64-bit range would turn negative in the branch below and be lost.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// A key whose value is no count does not end the search: {"distance": "2", "hop": 2} gives 2
// through "hop".
std::optional<std::uint64_t> count_at(const Json* source, std::initializer_list<const char*> keys) {
    if (!source || !source->is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = source->find(key);
        if (it == source->end()) continue;
        if (auto n = count(*it)) return n;
    }
    return std::nullopt;
}

bool has_key(const Json& doc, const char* key) { return doc.find(key) != doc.end(); }

// Works character by character, so runs are not collapsed: "Depends-On" becomes "depends_on", but
// "a - b" becomes "a___b".
std::string normalised_relation(std::string rel) {
    for (char& c : rel) {
        c = text::lower_ascii(c);
        if (c == ' ' || c == '-') c = '_';
    }
    return rel;
}

// "path#symbol" or, without any "#", "path::symbol": split only where the
// separator is neither at the start nor at the end.
std::optional<std::pair<std::string, std::string>> split_symbol(const std::string& rest) {
    // The last separator splits, so "a::b::c" gives "a::b" and "c". A "#" at either end refuses
    // the whole text; "::" is then not tried.
    if (auto hash = rest.rfind('#'); hash != std::string::npos) {
        if (hash == 0 || hash + 1 == rest.size()) return std::nullopt;
        return std::pair{rest.substr(0, hash), rest.substr(hash + 1)};
    }
    if (auto colons = rest.rfind("::"); colons != std::string::npos) {
        if (colons == 0 || colons + 2 == rest.size()) return std::nullopt;
        return std::pair{rest.substr(0, colons), rest.substr(colons + 2)};
    }
    return std::nullopt;
}

// "ok" is true here, since the companion did answer; `related` therefore keeps this document like
// a graph, while "missing" tells the two apart.
Json missing_document(const std::string& id) {
    Json doc = Json::object();
    doc["ok"] = true;
    doc["reason"] = "Corvex has no entry with this id.";
    doc["root"] = id;
    doc["nodes"] = Json::array();
    doc["edges"] = Json::array();
    doc["missing"] = true;
    return doc;
}

// Standard error goes first, so its first line that is not blank becomes the reason before
// anything on standard output. The markers are looked for in both streams, in any letter case, and
// win over that line. `success` matters only when both streams are blank.
Json no_document(bool success, std::string_view out, std::string_view err) {
    std::string combined(err);
    combined += '\n';
    combined += out;
    const std::string lowered = text::lower_ascii(combined);
    for (const char* marker : {"usage", "unknown", "unrecognized", "not a valid"}) {
        if (lowered.find(marker) != std::string::npos) return fail("Relations need a newer Corvex.");
    }
    for (const std::string_view line : text::lines(combined)) {
        const std::string_view trimmed = utf8::trim(line);
        if (!trimmed.empty()) return fail(one_line(trimmed, kReasonChars));
    }
    return fail(success ? "Corvex printed no relations." : "cor-vex knowledge related failed");
}

// Only the code "not_found" becomes a document with "ok" true; any other code gives a failure with
// the companion's message, or a fixed reason when the message is no string.
Json error_document(const Json& doc, const std::string& id) {
    const Json* code = cloud::at_pointer(doc, "/error/code");
    if (code && code->is_string() && code->get_ref<const std::string&>() == "not_found") return missing_document(id);
    const Json* message = cloud::at_pointer(doc, "/error/message");
    if (message && message->is_string()) return fail(one_line(message->get_ref<const std::string&>(), kReasonChars));
    return fail("Corvex did not answer.");
}

struct Edge {
    std::string from;
    std::string to;
    std::string rel;
};

std::vector<Edge> edges_of(const Json& doc) {
    const Json* list = nullptr;
    // "relations" is consulted only when "edges" is absent: an "edges" that is no array means no
    // edges.
    if (auto it = doc.find("edges"); it != doc.end()) {
        if (it->is_array()) list = &*it;
    } else if (auto rel = doc.find("relations"); rel != doc.end() && rel->is_array()) {
        list = &*rel;
    }
    std::vector<Edge> out;
    if (!list) return out;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const Json& element : *list) {
        auto from = s(element, {"from", "source", "src"});
        auto to = s(element, {"to", "target", "dst"});
        if (!from || !to) continue;
        // Normalised before the duplicate check, so "Depends-On" and "depends_on" between the same
        // two ids count as one edge.
        std::string rel = normalised_relation(s(element, {"relation", "rel", "kind", "type"}).value_or("related_to"));
        if (*from == *to) continue;
        // The set takes copies; the strings are moved into the edge only afterwards. The first of
        // equal edges stays, in the companion's order.
        if (!seen.emplace(*from, *to, rel).second) continue;
        out.push_back(Edge{std::move(*from), std::move(*to), std::move(rel)});
    }
    return out;
}

Json graph_document(const Json& doc, const std::string& requested) {
    // The node index: the later of two elements with one id wins.
    std::unordered_map<std::string, const Json*> index;
    std::vector<std::string> indexed;
    if (auto nodes = doc.find("nodes"); nodes != doc.end() && nodes->is_array()) {
        for (const Json& element : *nodes) {
            auto id = s(element, {"id"});
            if (!id) continue;
            // A repeated id replaces the pointer but is not added to `indexed` again, so each id
            // is sorted and listed once.
            auto [it, added] = index.insert_or_assign(*id, &element);
            if (added) indexed.push_back(*id);
        }
    }
    const std::string root = s(doc, {"root", "id", "entry"}).value_or(requested);
    std::vector<Edge> edges = edges_of(doc);

    std::vector<std::string> order;
    std::unordered_set<std::string> listed;
    // The first listing of an id fixes its place, so the order of the calls below is the order of
    // the nodes. With root a, nodes b (hop 2), c (hop 1) and d (no hop) and an edge d to e, the
    // result is a, c, b, d, e.
    const auto list = [&](const std::string& id) {
        if (listed.insert(id).second) order.push_back(id);
    };
    list(root);
    std::vector<std::pair<std::optional<std::uint64_t>, std::string>> by_hop;
    by_hop.reserve(indexed.size());
    for (const std::string& id : indexed) by_hop.emplace_back(count_at(index[id], {"distance", "hop"}), id);
    // Known hops come before unknown ones, then nearer before farther, then by id. The ids are
    // distinct, so no two entries tie and the result does not depend on the order the companion
    // printed.
    std::sort(by_hop.begin(), by_hop.end(), [](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        if (a.first && *a.first != *b.first) return *a.first < *b.first;
        return a.second < b.second;
    });
    for (const auto& [hop, id] : by_hop) list(id);
    for (const Edge& e : edges) {
        list(e.from);
        list(e.to);
    }

    const std::size_t all_ids = order.size();
    // The cut takes from the end, so ids known only from edges go first, then nodes without a hop,
    // then the farthest; the root always stays.
    if (order.size() > kMaxNodes) order.resize(kMaxNodes);
    const std::unordered_set<std::string> kept(order.begin(), order.end());
    // Must follow the node cut: an edge to a dropped node would point at nothing in the document.
    // It also precedes the edge count, so the edge limit is spent on drawable edges only.
    std::erase_if(edges, [&](const Edge& e) { return !kept.contains(e.from) || !kept.contains(e.to); });
    const std::size_t all_edges = edges.size();
    if (edges.size() > kMaxEdges) edges.resize(kMaxEdges);
    auto said = doc.find("truncated");
    // The original counts are compared, as the lists are already cut here. The companion's own
    // flag counts too: it may have shortened the graph before printing it.
    const bool truncated =
        (said != doc.end() && said->is_boolean() && said->get<bool>()) || all_ids > kMaxNodes || all_edges > kMaxEdges;

    Json nodes = Json::array();
    for (const std::string& id : order) {
        auto it = index.find(id);
        // An id without an object of its own, such as one seen only in an edge, gets a record made
        // from the id alone.
        nodes.push_back(node(id, it == index.end() ? nullptr : it->second));
    }
    Json edge_list = Json::array();
    for (Edge& e : edges) {
        Json record = Json::object();
        record["from"] = std::move(e.from);
        record["to"] = std::move(e.to);
        record["rel"] = std::move(e.rel);
        edge_list.push_back(std::move(record));
    }
    Json out = Json::object();
    out["ok"] = true;
    if (auto contract = s(doc, {"contract"})) out["contract"] = *contract;
    else out["contract"] = nullptr;
    out["root"] = root;
    if (auto depth = count_at(&doc, {"depth"})) out["depth"] = *depth;
    else out["depth"] = nullptr;
    out["nodes"] = std::move(nodes);
    out["edges"] = std::move(edge_list);
    out["truncated"] = truncated;
    return out;
}

}  // namespace

std::optional<std::string> s(const Json& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) continue;
        const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::string one_line(std::string_view text, std::size_t max) {
    std::string joined;
    std::size_t chars = 0;
    bool gap = false;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (utf8::is_space(*c)) {
            // A gap is only noted here and written before the next visible character, so white
            // space at either end leaves nothing behind.
            gap = !joined.empty();
            continue;
        }
        if (gap) {
            joined += ' ';
            ++chars;
            gap = false;
        }
        utf8::append(joined, *c);
        ++chars;
    }
    if (chars <= max) return joined;
    if (max == 0) return std::string();
    // The ellipsis takes one of the `max` places: "ab  cdef" with `max` 5 is first "ab cdef" (7
    // characters), then "ab c…".
    return utf8::first_chars(joined, max - 1) + "…";
}

Json fail(const std::string& reason) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["reason"] = reason;
    doc["nodes"] = Json::array();
    doc["edges"] = Json::array();
    return doc;
}

// Works in stages, later ones overriding earlier ones: the id gives a first kind and fields, the
// companion's object corrects them, and the label is chosen last because it depends on the final
// kind.
Json node(const std::string& id, const Json* given) {
    const Json empty;
    const Json& source = given ? *given : empty;
    std::string kind;
    std::optional<std::string> path, symbol, page, category, type, status, state, review, title, label_text;
    std::optional<std::uint64_t> number;

    // Stage 1: what the id says.
    const std::size_t colon = id.find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : id.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : id.substr(colon + 1);
    const auto task_number = [](std::string_view text) {
        while (text.starts_with('#')) text.remove_prefix(1);
        return cloud::decimal(text, true);
    };
    if (colon != std::string::npos && (prefix == "file" || prefix == "symbol" || prefix == "anchor")) {
        // The split decides, not the prefix: "file:src/a.cpp#run" is a symbol, while
        // "symbol:src/a.cpp" is a file.
        if (auto split = split_symbol(rest)) {
            kind = "symbol";
            path = split->first;
            symbol = split->second;
        } else {
            kind = "file";
            path = rest;
        }
    } else if (colon != std::string::npos && (prefix == "doc" || prefix == "page")) {
        kind = "doc";
        page = rest;
    } else if (colon != std::string::npos && prefix == "task") {
        kind = "task";
        number = task_number(rest);
    } else if (id.starts_with("task#")) {
        kind = "task";
        number = task_number(std::string_view(id).substr(5));
    } else {
        // Ids without a known prefix are taken as category/key when they hold a slash.
        kind = id.find('/') != std::string::npos ? "fact" : "other";
    }

    // Stage 2: the companion's kind, where it is one it names.
    if (auto said = s(source, {"kind", "node_kind"})) {
        // A kind not listed here leaves the one from the id in place.
        const std::string k = text::lower_ascii(*said);
        if (k == "doc" || k == "docs" || k == "page") kind = "doc";
        else if (k == "fact" || k == "entry" || k == "decision" || k == "gotcha" || k == "knowledge" ||
                 k == "procedure" || k == "reference")
            kind = "fact";
        else if (k == "file" || k == "code" || k == "anchor") kind = s(source, {"symbol"}) ? "symbol" : "file";
        else if (k == "symbol") kind = "symbol";
        else if (k == "task") kind = "task";
    }

    // Stage 3: the companion's fields over the id's.
    const auto over = [&](std::optional<std::string>& field, std::initializer_list<std::string_view> keys) {
        // A missing or blank field never erases what the id gave.
        if (auto v = s(source, keys)) field = std::move(v);
    };
    over(path, {"path", "file"});
    over(symbol, {"symbol"});
    over(page, {"page", "page_id"});
    over(category, {"category"});
    over(type, {"type", "fact_type"});
    over(status, {"status"});
    over(state, {"state"});
    over(review, {"review"});
    over(title, {"title"});
    over(label_text, {"text", "value", "label"});
    if (auto n = count_at(&source, {"number"})) number = n;
    const auto hop = count_at(&source, {"distance", "hop", "depth"});

    // Stage 4: the label by the final kind.
    std::string label;
    // A task without a number falls through to the last branch. With number 12 and title "Tidy"
    // the label is "#12 Tidy".
    if (kind == "doc") label = title ? *title : page.value_or("");
    else if (kind == "symbol") label = symbol.value_or("") + " · " + path.value_or("");
    else if (kind == "fact") label = label_text ? *label_text : id;
    else if (kind == "file") label = path.value_or("");
    else if (kind == "task" && number) label = "#" + std::to_string(*number) + (title ? " " + *title : "");
    else label = title ? *title : id;
    if (utf8::trim(label).empty()) label = id;

    Json record = Json::object();
    record["kind"] = kind;
    // Absent fields are left out of the record, not written as null.
    const auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) record[key] = *value;
    };
    put("path", path);
    put("symbol", symbol);
    put("page", page);
    if (number) record["number"] = *number;
    put("category", category);
    put("type", type);
    put("status", status);
    put("state", state);
    put("review", review);
    put("title", title);
    if (hop) record["hop"] = *hop;
    record["id"] = id;
    record["label"] = one_line(label, kLabelChars);
    return record;
}

Json parse(bool success, std::string_view out, std::string_view err, const std::string& id) {
    // Objects without any of these keys are passed over, so a stray JSON object in printed text is
    // not taken for the answer.
    auto doc = brace_scan::first_object(out, [](const Json& o) {
        return has_key(o, "contract") || has_key(o, "edges") || has_key(o, "kind");
    });
    // The run's success is used only without such an object; JSON printed by a failed run is still
    // read.
    if (!doc) return no_document(success, out, err);
    if (auto kind = doc->find("kind"); kind != doc->end() && kind->is_string() &&
                                       utf8::trim(kind->get_ref<const std::string&>()) == "error") {
        return error_document(*doc, id);
    }
    return graph_document(*doc, id);
}

}  // namespace corvex::graph
