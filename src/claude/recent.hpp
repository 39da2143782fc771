// The Claude Code conversations on this computer, read from Claude Code's own
// files: the newest ones, and those found by id or id prefix.
//
// Nothing here writes or fails: unreadable folders, files, lines and JSON are
// skipped, and the worst answer is an empty list. A conversation that a
// running Claude Code process has open is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::recent {

struct Recent {
    std::string session_id;  // the transcript's name without ".jsonl"
    std::string cwd;
    std::string title;       // at most 120 characters
    std::uint64_t updated = 0;  // modification time, ms since 1970

    // {"session_id", "cwd", "title", "updated"}.
    Json to_json() const;
    bool operator==(const Recent&) const = default;
};

// What the first lines of a transcript tell.
struct Head {
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::string> first_prompt;
};

// The newest conversations, at most `limit`, newest first.
std::vector<Recent> list(std::size_t limit);
// Conversations whose id is one of `ids` (letter case aside) or begins with
// the prefix (used only when longer than 5 bytes once trimmed); at most 20.
std::vector<Recent> find(const std::vector<std::string>& ids, const std::optional<std::string>& prefix);

// CLAUDE_CONFIG_DIR when set, else <home>/.claude, else ".claude".
std::filesystem::path claude_dir();
// The lowercase ids of conversations that a running Claude Code has open.
std::set<std::string> live_elsewhere();
// The head of one transcript; all empty when it cannot be opened.
Head head(const std::filesystem::path& path);
// The title of a user message, or none for texts the person did not type.
std::optional<std::string> clean(std::string_view text);
// The first line of a text as a title, or none.
std::optional<std::string> clean_title(std::string_view text);
// The project folder name Claude Code gives a folder.
std::string project_folder_name(std::string_view cwd);

}  // namespace corvex::recent
