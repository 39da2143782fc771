// Project search for the editor: text (literal or regular expression),
// symbols and meaning, done by the companion's `ctx_search` tool on this
// computer (service first, then its command line), its plain-text answer read
// into files and hits, text hits given two lines of context through
// `ctx_read`. A newer search (a larger `seq`) makes older ones give up.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::search {

// The highest search number announced; only raised, never reset.
extern std::atomic<std::uint64_t> LATEST;

// Raises LATEST to at least `seq` (a compare-and-swap loop, never lowering).
void raise_latest(std::uint64_t seq);

struct File {
    std::string path;  // as the companion printed it
    std::vector<Json> hits;
};

// The collector of one run.
struct Found {
    std::vector<File> files;
    std::vector<std::string> notes;  // at most 6, each at most 200 characters
    void hit(const std::string& path, Json hit);
    void note(std::string_view text);
};

// {"ok": true, "root", "mode", "via", "total", "files", "notes"}, or a
// sentence: "The project folder is missing.", "Type what to search for (one
// line).", "Unknown search mode.", the companion's error, "superseded".
[[nodiscard]] Result<Json> run(std::string_view folder, std::string_view mode, std::string_view query,
                               const Json& options, std::uint64_t seq);

// The companion tool's answer text and its channel ("service" or "cli").
[[nodiscard]] Result<std::pair<std::string, std::string>> tool(std::string_view name, const Json& arguments,
                                                               const std::string& root);

// The regex `ctx_search` gets: the query escaped unless `regex`, wrapped in
// "\b(?:...)\b" with `word`, "(?i)" in front without `case_sensitive`.
std::string pattern(std::string_view query, bool regex, bool case_sensitive, bool word);

// 1 to 1023 bytes, relative, no ".." part, no control character.
bool path_ok(std::string_view path);

// "<number>|<rest>": the number and the rest unchanged.
std::optional<std::pair<std::uint64_t, std::string>> numbered(std::string_view line);

void parse_text(Found& found, std::string_view answer, const std::string& root);
void parse_symbol(Found& found, std::string_view answer);
void parse_semantic(Found& found, std::string_view answer);

// The merged windows of two lines around each line number.
std::vector<std::pair<std::uint64_t, std::uint64_t>> windows(std::vector<std::uint64_t> lines);

// Fills "before" and "after" (and the file's own line as "text") of one
// file's hits through `ctx_read`; on any error the hits stay as they are.
void add_context(const std::string& root, File& file);

}  // namespace corvex::search
