/*
 * Translates between an agent's JSON object for a server and the common `Entry`, and holds the
 * text rules for keys, addresses and variable references. Reading accepts several spellings of a
 * field, while writing uses one spelling per agent, so members that `Entry` has no place for do
 * not survive a round trip. The agent's name decides how an address without a known type is
 * understood, and the writer picks its member names to match.
 */
#include "plugins/entry.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "plugins/places.hpp"

namespace corvex::plugins {
namespace {

// A JSON value as the text of a definition field: a string as it is, any
// other value as its JSON text.
std::string entry_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    // A number 8080 becomes "8080" and true becomes "true". Invalid UTF-8 inside is replaced
    // instead of throwing.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Pairs entry_pairs(const Json& v) {
    Pairs out;
    if (!v.is_object()) return out;
    for (const auto& [k, val] : v.items()) out.emplace_back(k, entry_text(val));
    return out;
}

std::optional<std::string> entry_string(const Json& v, std::string_view key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json entry_pairs_json(const Pairs& pairs) {
    Json out = Json::object();
    // A name that occurs twice keeps its last value.
    for (const auto& [k, v] : pairs) out[k] = v;
    return out;
}

bool entry_is_ref_char(char c) { return text::is_ascii_alnum(c) || c == '_'; }

}  // namespace

std::vector<std::string> names_of(const Pairs& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

Entry entry_json(std::string_view agent, const Json& value) {
    Entry e;
    if (!value.is_object()) {
        e.transport = (agent == "gemini" || agent == "qwen") ? "sse" : "http";
        return e;
    }
    std::optional<std::string> type = entry_string(value, "type");
    // Lower case lets "SSE" or "streamableHttp" match the spellings compared below.
    if (type) *type = text::lower_ascii(*type);
    // "env" wins by being present: if it is not an object the entry has no variables, and
    // "environment" is not looked at.
    if (value.contains("env")) e.env = entry_pairs(value["env"]);
    else if (value.contains("environment")) e.env = entry_pairs(value["environment"]);
    if (value.contains("headers")) e.headers = entry_pairs(value["headers"]);
    if (auto it = value.find("command"); it != value.end()) {
        if (it->is_string()) {
            e.command = it->get<std::string>();
        } else if (it->is_array()) {
            // The array form holds program and arguments together: ["npx", "-y", "x"] gives the
            // command "npx" and the arguments "-y" and "x". Elements that are not strings do not
            // use up the first place, so [1, "npx"] still gives "npx".
            bool first = true;
            for (const Json& el : *it) {
                if (!el.is_string()) continue;
                if (first) e.command = el.get<std::string>();
                else e.args.push_back(el.get<std::string>());
                first = false;
            }
        }
    }
    // A separate "args" array replaces arguments taken from a command array. Here other values are
    // kept as text, so 8080 becomes "8080".
    if (auto it = value.find("args"); it != value.end() && it->is_array()) {
        e.args.clear();
        for (const Json& el : *it) e.args.push_back(entry_text(el));
    }
    std::optional<std::string> address;
    bool http_url = false;
    // The first string among "httpUrl", "url" and "serverUrl" is the address. "httpUrl" also fixes
    // the transport as "http", whatever "type" says.
    if ((address = entry_string(value, "httpUrl"))) http_url = true;
    else if (!(address = entry_string(value, "url"))) address = entry_string(value, "serverUrl");
    // A command wins over an address: `url` then stays empty and "type" is ignored.
    if (!e.command.empty()) {
        e.transport = "stdio";
        return e;
    }
    e.url = address.value_or("");
    if (http_url) {
        e.transport = "http";
    } else if (type == "sse") {
        e.transport = "sse";
    } else if (type == "http" || type == "remote" || type == "streamablehttp" || type == "streamable-http") {
        e.transport = "http";
    } else {
        e.transport = (agent == "gemini" || agent == "qwen") ? "sse" : "http";
    }
    return e;
}

Json json_of(std::string_view agent, const Entry& entry) {
    Json out = Json::object();
    auto args = [&] {
        Json a = Json::array();
        for (const auto& s : entry.args) a.push_back(s);
        return a;
    };
    if (entry.transport == "stdio") {
        if (agent == "claude") out["type"] = "stdio";
        if (agent == "copilot") out["type"] = "local";
        out["command"] = entry.command;
        out["args"] = args();
        if (!entry.env.empty()) out["env"] = entry_pairs_json(entry.env);
        if (agent == "copilot") out["tools"] = Json::array({"*"});
        return out;
    }
    if (agent == "gemini" || agent == "qwen") {
        // No "type" is written for these two; the member's name carries the transport.
        // `entry_json` reads "httpUrl" back as "http" and a plain "url" as "sse".
        out[entry.transport == "http" ? "httpUrl" : "url"] = entry.url;
    } else if (agent == "cursor") {
        out["url"] = entry.url;
    } else {
        out["type"] = entry.transport;
        out["url"] = entry.url;
    }
    if (!entry.headers.empty()) out["headers"] = entry_pairs_json(entry.headers);
    if (agent == "copilot") out["tools"] = Json::array({"*"});
    return out;
}

std::string rec_key(std::string_view agent, std::string_view scope, const std::optional<std::filesystem::path>& project,
                    std::string_view name) {
    std::string key(agent);
    key += '\x1f';
    key += scope;
    key += '\x1f';
    // Leaving the folder out gives such a server the same key whichever project is open. The
    // separators are written all the same, so each part keeps its position.
    if (project && scope != "user" && scope != "app" && scope != "roles") key += path_text(*project);
    key += '\x1f';
    key += name;
    return key;
}

bool url_ok(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.front() == ':') return false;
    if (url.size() > 2048) return false;
    std::size_t pos = 0;
    while (auto c = utf8::next(url, pos)) {
        if (utf8::is_control(*c) || utf8::is_space(*c)) return false;
    }
    return true;
}

std::vector<std::string> ref_names(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$' || i + 1 >= text.size()) continue;
        if (text[i + 1] == '{') {
            std::size_t close = text.find('}', i + 2);
            // Only the "$" is passed over, so the scan goes on inside the open brace: "${A $B"
            // still yields "B".
            if (close == std::string_view::npos) continue;
            std::string_view inner = text.substr(i + 2, close - i - 2);
            // "${PORT:-80}" yields "PORT"; without ":-" the whole inner text is the name. The scan
            // resumes after the brace, so "${A:-$B}" yields "A" alone.
            std::string_view name = inner.substr(0, inner.find(":-"));
            if (!name.empty()) out.emplace_back(name);
            i = close;
        } else if (text::is_ascii_alpha(text[i + 1]) || text[i + 1] == '_') {
            std::size_t end = i + 1;
            while (end < text.size() && entry_is_ref_char(text[end])) ++end;
            out.emplace_back(text.substr(i + 1, end - i - 1));
            // One short of the end, because the loop adds one; otherwise "$A$B" would lose its
            // second name.
            i = end - 1;
        }
    }
    return out;
}

}  // namespace corvex::plugins
