// The subagents a Claude Code session started: their folder beside the
// session's transcript ("<id>/subagents", with "agent-<A>.meta.json" and
// "agent-<A>.jsonl" per subagent), a summary of each for the front end, and
// one subagent's own transcript read into the chat model.
//
// Nothing here reports an error: what cannot be found or read is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "session_data/transcript.hpp"

namespace corvex::session_data {

// The summary of one subagent transcript.
struct Progress {
    std::optional<std::pair<std::string, std::string>> last_tool;  // name, argument
    std::optional<std::string> last_text;                          // at most 600 characters
    std::uint64_t first_ms = 0;
    std::uint32_t steps = 0;
    bool operator==(const Progress&) const = default;
};

struct SubInfo {
    std::string agent_id;
    std::string tool_use_id;
    std::string description = "Subagent";
    std::string kind = "general-purpose";
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool background = false;
    bool finished = false;
    std::uint64_t depth = 1;
    std::uint64_t started = 0;
    std::uint64_t updated = 0;
    std::uint32_t steps = 0;
    std::optional<std::pair<std::string, std::string>> last_tool;
    std::optional<std::string> last_text;
};
Json to_json(const SubInfo& info);

// Milliseconds since 1970 of a transcript time "YYYY-MM-DDTHH:MM:SS[.mmm]..."
// (any zone taken as UTC); 0 for a text too short or a time before 1970.
std::uint64_t time_ms(std::string_view text);

// The progress of a subagent transcript, read in bounded pieces.
Progress progress_of(const fs::path& path);

// <transcript without ".jsonl">/subagents, or none without a transcript.
std::optional<fs::path> sub_dir(std::string_view cwd, std::string_view id);
// The same at a place; on a host from the host user's home folder.
std::optional<fs::path> sub_dir_at(const hostfs::At& at, std::string_view cwd, std::string_view id);

// The subagents of a session, newest `started` first.
std::vector<SubInfo> subagents(const hostfs::At& at, std::string_view cwd, std::string_view id);

// Subagent `agent`'s transcript (side-chain reading), at most `limit` items;
// none for an agent id that is not ASCII letters and digits.
std::optional<SharedTranscript> read_sub_at(const hostfs::At& at, std::string_view cwd, std::string_view id,
                                            std::string_view agent, std::size_t limit);

namespace testing {
// How many progress summaries were computed (not taken from the cache).
std::uint64_t progress_computed();
}  // namespace testing

}  // namespace corvex::session_data
