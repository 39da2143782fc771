// Skills: folders holding a SKILL.md, listed per agent and scope, and added
// by copying a folder the person picks. The copy refuses links, FIFOs,
// sockets and devices anywhere in the tree, is bounded (2000 entries,
// 50 MiB), drops set-id bits, and comes into place in one rename that never
// replaces anything — or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "plugins/places.hpp"

namespace corvex::plugins {

// An installed Claude Code plugin, whose skills are listed with its own.
struct ClaudePlugin {
    std::string id;
    fs::path install_path;
    bool enabled = false;
};

// The most top-level skill records one read lists.
inline constexpr std::size_t kSkillsListed = 600;
// The part of a SKILL.md that is read.
inline constexpr std::uintmax_t kSkillFileRead = 1u << 20;

// Appends the skills of one skills folder to `out`; never fails.
void skills_in(const fs::path& folder, std::string_view agent, std::string_view scope, const ClaudePlugin* plugin,
               Json& out);

// The record of one skill folder; none when its SKILL.md does not read.
std::optional<Json> skill_of(const fs::path& folder, std::string_view agent, std::string_view scope,
                             const ClaudePlugin* plugin);

// The value of `key` in front-matter lines, or none.
std::optional<std::string> front_matter(const std::vector<std::string_view>& lines, std::string_view key);

// The allowance of one copy.
struct Budget {
    std::uint64_t files_left = 2000;
    std::uint64_t bytes_left = 52428800;
};

// "<relative> is a link; a skill is copied only with plain files and folders."
std::string link_refused(const fs::path& relative);

// Copies `source` into the skills folder of the agent and scope; answers
// {name, path}.
[[nodiscard]] Result<Json> add_skill(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                                     std::string_view scope, const std::string& source);

}  // namespace corvex::plugins
