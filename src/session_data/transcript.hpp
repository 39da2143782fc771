// The chat model the front end draws for a Claude Code session, read from
// the session's JSONL transcript: chat items (the person's messages, the
// agent's answers, grouped tool steps with their results, subagent calls,
// messages from other sessions), the files the agent wrote or published,
// the media the chat can show, the model, the context size, an open question
// and whether the agent's turn still runs.
//
// Reading never fails because of what a transcript holds: a line or block
// that is not what the reader expects is skipped. Every line is parsed
// through the nesting-limited JSON entry point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "media/collector.hpp"

namespace corvex::session_data {

namespace fs = std::filesystem;

// A subagent call ("Agent" or "Task" tool).
struct AgentCall {
    std::string tool_use_id;
    std::string description = "Subagent";
    std::string kind = "general-purpose";
    std::optional<std::string> model;
    bool background = false;
};

// One chat entry. For "work", `tools`, `ids`, `notes` and `results` have one
// element per step.
struct Item {
    std::string kind;  // "user", "assistant", "work", "agent", "incoming"
    std::string text;
    std::string ts;
    std::vector<std::pair<std::string, std::string>> tools;
    std::vector<std::string> ids;
    std::vector<std::string> notes;
    std::vector<std::string> results;
    std::optional<std::string> from;
    std::optional<AgentCall> agent;
};

// A file the agent wrote, edited or published.
struct Artifact {
    std::string path;
    std::optional<std::string> url;
    std::string action;  // "written", "edited" or "published"
    std::uint32_t count = 0;
    std::string ts;
    std::string first;
};

struct Transcript {
    std::vector<Item> items;
    std::uint64_t context_tokens = 0;
    std::optional<std::string> model;
    bool truncated = false;
    std::vector<Artifact> artifacts;
    Json pending_ask;  // null when no question waits
    bool turn_open = false;
    std::vector<media::MediaRef> media;
    std::string stamp;
};

// A cached transcript, shared and never copied or changed.
using SharedTranscript = std::shared_ptr<const Transcript>;

// The JSON the front end receives, keys in their fixed order (`ids`, `notes`
// and `results` left out when empty, `media` and `stamp` when empty).
Json to_json(const Item& item);
Json to_json(const Artifact& artifact);
Json to_json(const Transcript& transcript);

// The vendor's address prefix of published artifact pages.
inline constexpr std::string_view kArtifactPagePrefix = "https://claude.ai/artifact/";

// Adds `path` to the paths the artifact operations may touch.
void allow(const std::string& path);
// Whether a transcript read listed `path` as an artifact.
bool allowed(std::string_view path);

// The last `window` bytes of the transcript at `path` as chat (Algorithms of
// the transcript reader): at most `limit` items, side-chain lines only when
// `sidechain`. None when the file cannot be opened, measured or read (a link
// at the name is not read).
std::optional<Transcript> read_window(const fs::path& path, std::string_view cwd, std::string_view id,
                                      std::size_t limit, bool sidechain, std::uint64_t window);

// The same from bytes already read: `bytes` are the last bytes of a file of
// `file_size` bytes.
Transcript read_bytes(std::string_view bytes, std::uint64_t file_size, std::string_view cwd, std::string_view id,
                      std::size_t limit, bool sidechain);

// Lines longer than this that carry a tool result are skipped unread.
inline constexpr std::size_t kLongLine = 512 * 1024;

// Calls `each` with every line of `bytes` (split at LF, a CR before it
// removed, a last line without LF included), the first one dropped when
// `partial_first`.
template <class F>
void for_each_line(std::string_view bytes, bool partial_first, F&& each) {
    std::size_t pos = 0;
    bool skip = partial_first;
    while (pos < bytes.size()) {
        std::size_t lf = bytes.find('\n', pos);
        const bool last = lf == std::string_view::npos;
        if (last) lf = bytes.size();
        std::string_view line = bytes.substr(pos, lf - pos);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (!skip) each(line);
        skip = false;
        pos = lf + 1;
    }
}

}  // namespace corvex::session_data
