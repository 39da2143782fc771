// Messages between sessions, as Claude Code delivers them into a receiving
// session's transcript: the list of them found in this computer's recent
// transcripts (the last 6 MiB of each, unchanged files never read twice), and
// the body reader that the transcript view shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::directs {

// The value of attribute `name` in an opening tag's text: after the first
// `name="` up to the next double quote, unchanged; none without either.
std::optional<std::string> attr(std::string_view tag, std::string_view name);

// One message a session sent another.
struct Direct {
    std::string id;          // "dm:" to_session ":" timestamp ":" n (n-th block of its line)
    std::string from_name;   // from-name, else from, else "session"
    std::string to_session;  // the transcript's file name without extension
    std::string timestamp;   // the line's, unchanged; empty when none
    std::string message;     // the block's body after `session_data::peer_body`
    Json to_json() const;
    bool operator==(const Direct&) const = default;
};

// How much of the end of a transcript is read.
inline constexpr std::uint64_t kTailBytes = 6'291'456;

// The messages of one transcript line (`session` is the receiving session).
void scan_line(std::string_view line, const std::string& session, std::vector<Direct>& out);

// The messages of a transcript's text (its lines split at line feeds).
std::vector<Direct> scan_text(std::string_view text, const std::string& session);

// The direct messages of the transcripts under `projects` (one folder per
// project, transcripts directly inside) changed within `max_age`, newest
// first, at most `limit`. Never fails.
std::vector<Direct> list_in(const std::filesystem::path& projects, std::chrono::seconds max_age, std::size_t limit);

// `list_in` of Claude Code's "projects" folder; empty without one.
std::vector<Direct> list(std::chrono::seconds max_age, std::size_t limit);

// How many transcripts were read (not answered from the cache) since start.
std::uint64_t reads();

void register_commands(command::Registry& registry);

}  // namespace corvex::directs
