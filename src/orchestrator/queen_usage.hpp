// Figures of an Orchestrator conversation read from its Claude Code
// transcript (context size, today's tokens, wakes, compaction, hand-off,
// open question) and the token totals of any session's transcript.
//
// Transcripts are read incrementally: a process-wide cache keeps, per path,
// how far the file was read (whole lines only) and the running figures, so a
// request reads only what was appended since the last one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::queen_usage {

struct Tokens {
    std::uint64_t input = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t output = 0;
    bool operator==(const Tokens&) const = default;
};

Json to_json(const Tokens& t);
// All four members required (a missing one is named), others ignored; an
// array of four numbers also reads. A wrong type expects "struct Tokens".
[[nodiscard]] Result<Tokens> tokens_from_json(const Json& value);
// As `tokens_from_json`, refusing a member given twice.
[[nodiscard]] Result<Tokens> tokens_from_text(std::string_view text);

struct QueenUsage {
    std::uint64_t context_tokens = 0;
    std::uint64_t tokens_today = 0;
    std::uint64_t fresh_today = 0;
    std::uint64_t wakes_today = 0;
    std::uint64_t tick_wakes_today = 0;
    std::optional<std::string> compacted_at;
    std::optional<std::string> handoff_at;
    std::optional<std::string> handoff_saved_at;
    std::optional<std::string> asks_at;
    Tokens tokens;
    std::uint64_t wakes_since_ask = 0;
    bool operator==(const QueenUsage&) const = default;
};

Json to_json(const QueenUsage& u);

// The figures after every complete line of the transcript at `path`, `since`
// being the start of today in the transcript's timestamp format and `conv`
// the suffix of the conversation's hand-off key. None when the file cannot
// be read. A new `since` or `conv`, or a file that is shorter, another file
// (device and inode) or no longer ends with the bytes read last, is read
// again from its start.
std::optional<QueenUsage> usage_for(const std::filesystem::path& path, std::string_view since,
                                    const std::optional<std::string>& conv);

// The transcript's token totals, keeping the scan the usage view holds.
std::optional<Tokens> tokens_at(const std::filesystem::path& path);

// A session whose transcript is read: on this computer, or on a host
// (through its mirror) when `host` is set, not empty and not "local".
struct SessionRef {
    std::string cwd;
    std::string id;
    std::optional<std::string> host;
};

// The token totals of a session's Claude Code transcript; none without one.
// A host transcript that cannot be mirrored is noted on standard error.
std::optional<Tokens> session_tokens(const SessionRef& session);

// The usage read behind the usage view: the session's transcript here or
// mirrored from its host, then `usage_for`.
std::optional<QueenUsage> read_usage(const SessionRef& session, std::string_view since,
                                     const std::optional<std::string>& conv);

// Text rules of the reads.
std::string_view typed_text(std::string_view text);
// "tick" or "update" for a companion update; none otherwise.
std::optional<std::string_view> wake_class(std::string_view text);
bool asks_person(std::string_view text);
bool is_options(std::string_view line);
bool is_handoff(const Json& block, const std::optional<std::string>& key);

namespace testing {
void forget_scans();
}

}  // namespace corvex::queen_usage
