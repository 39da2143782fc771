// Codex's configuration file, read line-keeping: besides the values, the
// reader keeps the line each statement starts and ends on and the block of
// lines each server's tables take (with the comments just above them), so a
// server is cut out or a key rewritten while every other byte stays.
//
// Lenient where that costs nothing (optional and repeated commas, any bare
// value), and refusing the whole file at the first thing it cannot read:
// a refused file is shown but never changed. No position is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "plugins/entry.hpp"

namespace corvex::plugins {

// One TOML value. Bare values (numbers, booleans, dates, anything unquoted)
// are kept as their trimmed source text and never interpreted.
struct Tv {
    enum class Kind { Str, Arr, Tbl, Bare };
    Kind kind = Kind::Bare;
    std::string text;                             // Str and Bare
    std::vector<Tv> items;                        // Arr
    std::vector<std::pair<std::string, Tv>> pairs;  // Tbl, in the order written

    // The text of a Str or Bare value; empty for arrays and tables.
    std::string_view text_of() const {
        return kind == Kind::Str || kind == Kind::Bare ? std::string_view(text) : std::string_view();
    }
};

// The tokenizer over the file's bytes. Every read advances past what it
// consumed; none means the file is refused.
class Toks {
public:
    explicit Toks(std::string_view text) : m_text(text) {}
    std::optional<std::string> key();
    std::optional<std::vector<std::string>> path();
    std::optional<Tv> value();
    std::optional<std::string> string();  // entered on the quote character

    // Space, tab, carriage return and comments (not the line feed).
    void skip_line();
    // The same plus line feeds, and commas when `commas`.
    void skip_between(bool commas);
    std::size_t pos() const { return m_pos; }
    void set_pos(std::size_t pos) { m_pos = pos; }
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// One key of a server as found in the file: its path relative to the server
// (empty for a server written as a whole inline table), its value, and the
// first and last line of the statement that holds it.
struct TPair {
    std::vector<std::string> path;
    Tv value;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

struct TomlServer {
    std::optional<std::uint64_t> table;  // the line of its own [mcp_servers.<name>] header
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [first, end) per header
    std::vector<TPair> entries;
    bool written_inline = false;  // a key of it stands outside its own tables
};

// The servers in the order they first appear, or none when the file does
// not read. An empty text has none.
std::optional<std::vector<TomlServer>> toml_servers(std::string_view text);

// A definition being built from a server's keys.
struct TomlEntry {
    Entry entry;
    bool enabled = true;
};

namespace toml_entry {
// Adds the meaning of one key (path relative to the server) to `out`;
// inline tables are walked as longer paths. Unknown keys are passed over.
void walk(std::vector<std::string>& path, const Tv& value, TomlEntry& out);
}  // namespace toml_entry

// A server's definition and switch as the list shows it.
TomlEntry toml_definition(const TomlServer& server);

// The server to change, or "~/.codex/config.toml has no server named <name>
// any more." / "<name> is written inline in ~/.codex/config.toml; change it
// there." Names compare byte for byte.
[[nodiscard]] Result<const TomlServer*> toml_find(const std::vector<TomlServer>& servers, std::string_view name);

// The file's lines, each with its own line feed (a last piece without one
// is a line too).
std::vector<std::string_view> toml_lines(std::string_view text);

// The table text of one server, each line ending in a line feed.
std::string toml_of(std::string_view name, const Entry& entry);
// The text as a key: bare when it is letters, digits, "-" and "_" only.
std::string toml_key(std::string_view text);
// The text as a basic string with its quotes.
std::string toml_str(std::string_view text);

// Whether a general TOML reader reads the text (the file Codex itself would
// read). A change whose result it refuses is not written when it read the
// old text.
bool toml_strict_ok(std::string_view text);

}  // namespace corvex::plugins
