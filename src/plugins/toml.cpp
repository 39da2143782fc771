/*
 * Reads the MCP servers out of a TOML configuration and turns definitions back into TOML text. A
 * Toks cursor moves over the bytes; toml_servers first uses it to split the text into statements
 * with their line numbers, then groups the statements by server, together with the line blocks
 * their headers cover. toml_definition folds the grouped keys into one entry, and toml_find picks
 * a server whose tables can be edited. Failure travels upward as an empty optional, so one
 * unreadable statement refuses the whole text. Line numbers count from zero and index the result
 * of toml_lines.
 */
#include "plugins/toml.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::plugins {
namespace {

// Shared by the reader (Toks::key) and the writer (toml_key), so a key written without quotes is
// one that reads back without them. Widening it changes both sides at once.
bool toml_bare_key_char(char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; }

int toml_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool toml_blank(std::string_view line) { return text::trim_ascii(line).empty(); }

// One header or one key assignment. For a header, path is the table's name and value stays unset;
// for an assignment, path is the dotted key exactly as written, without the table above it. Both
// first and last are inclusive, and they differ when a value runs over several lines.
struct TomlStmt {
    bool header = false;
    bool array_header = false;
    std::vector<std::string> path;
    Tv value;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

}  // namespace

// Stops on the line feed without consuming it, because toml_servers checks for that character to
// know that a statement has ended.
void Toks::skip_line() {
    while (!at_end()) {
        char c = m_text[m_pos];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++m_pos;
        } else if (c == '#') {
            while (!at_end() && m_text[m_pos] != '\n') ++m_pos;
        } else {
            break;
        }
    }
}

// Each round clears blanks and a comment, then takes a single separator, until something else
// turns up. With commas set, "[1,,2]" reads as two items; between statements the flag is off, so a
// stray comma there is refused when a key is expected.
void Toks::skip_between(bool commas) {
    while (true) {
        skip_line();
        if (at_end()) return;
        char c = m_text[m_pos];
        if (c == '\n' || (commas && c == ',')) ++m_pos;
        else return;
    }
}

// Handles the four quoted forms through two flags: basic turns escapes on, multi allows raw line
// feeds. The position must be on the opening quote; on success it is just past the closing one.
std::optional<std::string> Toks::string() {
    const char q = peek();
    const bool basic = q == '"';
    // The third character decides: two quotes followed by anything else are an empty string, and
    // three open a multi-line one.
    bool multi = peek(1) == q && peek(2) == q;
    std::string out;
    if (multi) {
        m_pos += 3;
        // A line break directly after the opening quotes is not part of the value, whether it is
        // LF or CRLF.
        if (peek() == '\n') ++m_pos;
        else if (peek() == '\r' && peek(1) == '\n') m_pos += 2;
    } else {
        ++m_pos;
    }
    while (true) {
        if (at_end()) return std::nullopt;
        char c = m_text[m_pos];
        if (multi && c == q && peek(1) == q && peek(2) == q) {
            m_pos += 3;
            // Up to two quotes may stand directly before the closing three. The first three found
            // end the string, so with five in a row the remaining two are added to the value here.
            for (int extra = 0; extra < 2 && peek() == q && !at_end(); ++extra) {
                out += q;
                ++m_pos;
            }
            break;
        }
        if (!multi && c == q) {
            ++m_pos;
            break;
        }
        if (!multi && c == '\n') return std::nullopt;
        if (basic && c == '\\') {
            if (m_pos + 1 >= m_text.size()) return std::nullopt;
            char e = m_text[m_pos + 1];
            m_pos += 2;
            switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
            case 'U': {
                std::size_t digits = e == 'u' ? 4 : 8;
                // The length is checked before any digit is read, since the loop indexes the text
                // directly. Eight hex digits just fill the 32 bits of cp, so it cannot overflow.
                if (m_pos + digits > m_text.size()) return std::nullopt;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    int h = toml_hex(m_text[m_pos + i]);
                    if (h < 0) return std::nullopt;
                    cp = cp * 16 + static_cast<std::uint32_t>(h);
                }
                // Surrogates and numbers above the Unicode range have no valid UTF-8 form, so the
                // string is refused before anything is appended.
                if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
                utf8::append(out, static_cast<char32_t>(cp));
                m_pos += digits;
                break;
            }
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                // In a multi-line string a backslash before white space swallows the whole run,
                // line feeds included, which joins the lines. In a one-line string a backslash
                // before a line feed is refused, and before another blank it yields that blank.
                if (!multi) {
                    if (e == '\n') return std::nullopt;
                    out += e;
                    break;
                }
                while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) ++m_pos;
                break;
            default:
                out += e;
                break;
            }
            continue;
        }
        out += c;
        ++m_pos;
    }
    // Raw bytes were copied unchecked above, so this is where a string with malformed UTF-8 gets
    // refused.
    if (!utf8::valid(out)) return std::nullopt;
    return out;
}

std::optional<std::string> Toks::key() {
    skip_line();
    if (peek() == '"' || peek() == '\'') {
        if (at_end()) return std::nullopt;
        return string();
    }
    std::size_t start = m_pos;
    while (!at_end() && toml_bare_key_char(m_text[m_pos])) ++m_pos;
    if (m_pos == start) return std::nullopt;
    return std::string(m_text.substr(start, m_pos - start));
}

std::optional<std::vector<std::string>> Toks::path() {
    std::vector<std::string> out;
    auto first = key();
    if (!first) return std::nullopt;
    out.push_back(std::move(*first));
    while (true) {
        // Looking for a dot may pass over blanks and a comment. Going back when there is none
        // leaves the position directly after the last key part.
        std::size_t save = m_pos;
        skip_line();
        if (peek() != '.' || at_end()) {
            m_pos = save;
            return out;
        }
        ++m_pos;
        auto next = key();
        if (!next) return std::nullopt;
        out.push_back(std::move(*next));
    }
}

// The first character picks the form, and arrays and inline tables call back into this function
// for their members. Line feeds and comments are accepted inside both kinds of bracket.
std::optional<Tv> Toks::value() {
    skip_line();
    if (at_end()) return std::nullopt;
    char c = m_text[m_pos];
    Tv v;
    if (c == '"' || c == '\'') {
        auto s = string();
        if (!s) return std::nullopt;
        v.kind = Tv::Kind::Str;
        v.text = std::move(*s);
        return v;
    }
    if (c == '[') {
        ++m_pos;
        v.kind = Tv::Kind::Arr;
        while (true) {
            skip_between(true);
            if (at_end()) return std::nullopt;
            if (peek() == ']') {
                ++m_pos;
                return v;
            }
            auto item = value();
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
        }
    }
    if (c == '{') {
        ++m_pos;
        v.kind = Tv::Kind::Tbl;
        while (true) {
            skip_between(true);
            if (at_end()) return std::nullopt;
            if (peek() == '}') {
                ++m_pos;
                return v;
            }
            auto k = key();
            if (!k) return std::nullopt;
            skip_line();
            if (peek() != '=' || at_end()) return std::nullopt;
            ++m_pos;
            auto item = value();
            if (!item) return std::nullopt;
            v.pairs.emplace_back(std::move(*k), std::move(*item));
        }
    }
    std::size_t start = m_pos;
    while (!at_end()) {
        char d = m_text[m_pos];
        // These characters end a bare value, so "1" in "[1, 2]" stops at the comma. Spaces do not
        // end it, which keeps a date and time written with a space in one piece.
        if (d == '\n' || d == '\r' || d == '#' || d == ',' || d == '}' || d == ']') break;
        ++m_pos;
    }
    std::string bare = utf8::lossy(m_text.substr(start, m_pos - start));
    std::string_view trimmed = utf8::trim(bare);
    // An empty value is refused, for example in "a =" or on a stray "}" inside an array. It also
    // means that each item read by the array loop moves the position forward.
    if (trimmed.empty()) return std::nullopt;
    v.kind = Tv::Kind::Bare;
    v.text = std::string(trimmed);
    return v;
}

// Joining the pieces gives back the text byte for byte. "a\nb" yields "a\n" and "b", while "a\n"
// yields one piece and no empty one after it.
std::vector<std::string_view> toml_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

std::optional<std::vector<TomlServer>> toml_servers(std::string_view text) {
    // First pass: the statements with their lines.
    std::vector<std::size_t> starts;  // positions right after each line feed
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts.push_back(i + 1);
    }
    auto line_of = [&](std::size_t pos) -> std::uint64_t {
        return static_cast<std::uint64_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin());
    };
    std::vector<TomlStmt> stmts;
    Toks t(text);
    while (true) {
        t.skip_between(false);
        if (t.at_end()) break;
        TomlStmt s;
        const std::size_t begin = t.pos();
        if (t.peek() == '[') {
            t.set_pos(t.pos() + 1);
            s.header = true;
            if (t.peek() == '[') {
                s.array_header = true;
                t.set_pos(t.pos() + 1);
            }
            auto p = t.path();
            if (!p) return std::nullopt;
            s.path = std::move(*p);
            t.skip_line();
            if (t.at_end() || t.peek() != ']') return std::nullopt;
            t.set_pos(t.pos() + 1);
            if (s.array_header) {
                if (t.at_end() || t.peek() != ']') return std::nullopt;
                t.set_pos(t.pos() + 1);
            }
        } else {
            auto p = t.path();
            if (!p) return std::nullopt;
            s.path = std::move(*p);
            t.skip_line();
            if (t.at_end() || t.peek() != '=') return std::nullopt;
            t.set_pos(t.pos() + 1);
            auto v = t.value();
            if (!v) return std::nullopt;
            s.value = std::move(*v);
        }
        s.first = line_of(begin);
        // The position is one past the statement, so the byte before it is taken: the last one
        // that belongs to the statement, such as the closing quote of a multi-line string.
        s.last = line_of(t.pos() - 1);
        t.skip_line();
        // After blanks and a comment the line must be over. This refuses a second statement on the
        // same line, as in a = "x" b = "y".
        if (!t.at_end() && t.peek() != '\n') return std::nullopt;
        stmts.push_back(std::move(s));
    }

    // Second pass: the servers.
    const std::vector<std::string_view> lines = toml_lines(text);
    const std::uint64_t line_count = lines.size();
    // Marks the lines inside a multi-line statement. A line there that starts with "#" or is empty
    // may be string content, so it must not count as a comment or blank line when block edges are
    // set.
    std::vector<bool> continuation(line_count, false);
    for (const TomlStmt& s : stmts) {
        for (std::uint64_t l = s.first + 1; l <= s.last && l < line_count; ++l) continuation[l] = true;
    }
    auto is_comment = [&](std::uint64_t l) {
        if (l >= line_count || continuation[l]) return false;
        std::string_view trimmed = text::trim_ascii(lines[l]);
        return !trimmed.empty() && trimmed.front() == '#';
    };
    auto is_blank = [&](std::uint64_t l) { return l < line_count && !continuation[l] && toml_blank(lines[l]); };

    std::vector<TomlServer> servers;
    // Finds or adds, so several headers and keys of one server gather in a single record. Adding
    // may move the vector's elements, which invalidates references obtained earlier.
    auto server_named = [&](const std::string& name) -> TomlServer& {
        for (TomlServer& s : servers) {
            if (s.name == name) return s;
        }
        servers.push_back(TomlServer{.table = std::nullopt, .name = name, .spans = {}, .entries = {}, .written_inline = false});
        return servers.back();
    };
    // Set while the statements stand under a header of a server. The server itself is reached
    // through context_index, which stays right when the vector grows; sub_path holds what the
    // header names beyond the server, such as "env" in [mcp_servers.a.env].
    TomlServer* context = nullptr;
    std::size_t context_index = 0;
    std::vector<std::string> sub_path;
    // The table that keys outside a server's own headers belong to: empty at the top of the file,
    // and none under an array header, whose keys are passed over.
    std::optional<std::vector<std::string>> table_path = std::vector<std::string>{};
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        TomlStmt& s = stmts[i];
        if (s.header) {
            context = nullptr;
            table_path = s.array_header ? std::nullopt : std::optional(s.path);
            if (s.array_header || s.path.size() < 2 || s.path[0] != "mcp_servers") continue;
            TomlServer& server = server_named(s.path[1]);
            // Comment lines directly above the header belong to its block; a blank line cuts them
            // off.
            std::uint64_t from = s.first;
            while (from > 0 && is_comment(from - 1)) --from;
            std::uint64_t end = line_count;
            for (std::size_t j = i + 1; j < stmts.size(); ++j) {
                if (!stmts[j].header) continue;
                end = stmts[j].first;
                while (end - 1 > s.first && is_comment(end - 1)) --end;
                while (end - 1 > s.first && is_blank(end - 1)) --end;
                break;
            }
            server.spans.emplace_back(from, end);
            if (s.path.size() == 2) server.table = s.first;
            context_index = static_cast<std::size_t>(&server - servers.data());
            context = &server;
            sub_path.assign(s.path.begin() + 2, s.path.end());
            continue;
        }
        if (context) {
            std::vector<std::string> p = sub_path;
            p.insert(p.end(), s.path.begin(), s.path.end());
            servers[context_index].entries.push_back(TPair{std::move(p), std::move(s.value), s.first, s.last});
            continue;
        }
        if (!table_path) continue;
        // The full path shows whether a key reaches a server from outside its tables. Both
        // mcp_servers.a.url at the top and a.url under [mcp_servers] become server "a" with the
        // path "url"; a = { ... } under [mcp_servers] gives "a" an empty path.
        std::vector<std::string> full = *table_path;
        full.insert(full.end(), s.path.begin(), s.path.end());
        if (full.size() >= 2 && full[0] == "mcp_servers") {
            std::string name = full[1];
            TomlServer& server = server_named(name);
            server.written_inline = true;
            server.entries.push_back(
                TPair{std::vector<std::string>(full.begin() + 2, full.end()), std::move(s.value), s.first, s.last});
            // The vector may have grown: the context pointer is refreshed.
            if (context) context = &servers[context_index];
        } else if (full.size() == 1 && full[0] == "mcp_servers" && s.value.kind == Tv::Kind::Tbl) {
            for (auto& [name, v] : s.value.pairs) {
                TomlServer& server = server_named(name);
                server.written_inline = true;
                server.entries.push_back(TPair{{}, std::move(v), s.first, s.last});
            }
        }
    }
    return servers;
}

namespace toml_entry {

// The path works as a stack: each table key is pushed for the call and popped after it, so the
// caller gets it back unchanged. An inline env = { A = "1" } therefore arrives as "env", "A", just
// as key A under [mcp_servers.x.env] does.
void walk(std::vector<std::string>& path, const Tv& value, TomlEntry& out) {
    if (value.kind == Tv::Kind::Tbl) {
        for (const auto& [k, v] : value.pairs) {
            path.push_back(k);
            walk(path, v, out);
            path.pop_back();
        }
        return;
    }
    if (path.empty()) return;
    const std::string text(value.text_of());
    if (path.size() == 1) {
        const std::string& k = path[0];
        if (k == "command") {
            out.entry.command = text;
        } else if (k == "args") {
            if (value.kind != Tv::Kind::Arr) return;
            // Clearing first makes a later args replace an earlier one, whereas env and header
            // pairs add up.
            out.entry.args.clear();
            for (const Tv& item : value.items) out.entry.args.emplace_back(item.text_of());
        } else if (k == "url") {
            out.entry.url = text;
        } else if (k == "enabled") {
            // Compares text only, so both the bare false and the quoted "false" switch the server
            // off, and any other value leaves it on.
            out.enabled = text != "false";
        } else if (k == "bearer_token_env_var") {
            // The setting holds a variable's name, not the token. It becomes a "${NAME}" reference
            // in the header value, as the env_http_headers entries do below.
            out.entry.headers.emplace_back("Authorization", "Bearer ${" + text + "}");
        }
        return;
    }
    if (path.size() != 2) return;
    if (path[0] == "env") out.entry.env.emplace_back(path[1], text);
    else if (path[0] == "http_headers") out.entry.headers.emplace_back(path[1], text);
    else if (path[0] == "env_http_headers") out.entry.headers.emplace_back(path[1], "${" + text + "}");
}

}  // namespace toml_entry

TomlEntry toml_definition(const TomlServer& server) {
    TomlEntry out;
    for (const TPair& p : server.entries) {
        std::vector<std::string> path = p.path;
        toml_entry::walk(path, p.value, out);
    }
    // Decided after all keys are in, so their order does not matter. A non-empty command wins even
    // when a url is present.
    out.entry.transport = out.entry.command.empty() ? "http" : "stdio";
    return out;
}

// The pointer returned points into the caller's vector and is valid only as long as that vector is
// neither changed nor destroyed.
Result<const TomlServer*> toml_find(const std::vector<TomlServer>& servers, std::string_view name) {
    for (const TomlServer& s : servers) {
        if (s.name != name) continue;
        // A server with no header of its own, for example one that has just [mcp_servers.x.env],
        // is refused as well as one with a key outside its tables: its line blocks would not cover
        // the whole definition.
        if (!s.table || s.written_inline)
            return fail(std::string(name) + " is written inline in ~/.codex/config.toml; change it there.");
        return &s;
    }
    return fail("~/.codex/config.toml has no server named " + utf8::shortened(name) + " any more.");
}

std::string toml_key(std::string_view text) {
    // An empty key has to be quoted, and all_of is true for empty text, hence the separate test.
    if (text.empty() || !std::all_of(text.begin(), text.end(), toml_bare_key_char)) return toml_str(text);
    return std::string(text);
}

std::string toml_str(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char ch : text) {
        // Plain char may be signed. Without the cast, bytes of 0x80 and up could come out below
        // 0x20 and be escaped one by one; as it is, UTF-8 sequences pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string toml_of(std::string_view name, const Entry& entry) {
    auto pairs = [](const Pairs& list) {
        std::string s;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) s += ", ";
            s += toml_key(list[i].first) + " = " + toml_str(list[i].second);
        }
        return s;
    };
    // The name goes through toml_key because a dot in it would otherwise split the path: "a.b" is
    // written as [mcp_servers."a.b"].
    std::string out = "[mcp_servers." + toml_key(name) + "]\n";
    if (entry.transport == "stdio") {
        out += "command = " + toml_str(entry.command) + "\n";
        out += "args = [";
        for (std::size_t i = 0; i < entry.args.size(); ++i) {
            if (i) out += ", ";
            out += toml_str(entry.args[i]);
        }
        out += "]\n";
        // The pairs are written as an inline table, so the definition stays under one header. An
        // empty list leaves the key out, while args is written even when empty.
        if (!entry.env.empty()) out += "env = { " + pairs(entry.env) + " }\n";
    } else {
        out += "url = " + toml_str(entry.url) + "\n";
        if (!entry.headers.empty()) out += "http_headers = { " + pairs(entry.headers) + " }\n";
    }
    return out;
}

}  // namespace corvex::plugins
