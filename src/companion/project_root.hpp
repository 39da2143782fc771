// The project root the companion scopes a session to, and the marker file
// that lets it find the same root from a subfolder.
//
// A folder that is too broad to be a project (the home folder or one above
// it, a temporary folder, the companion's own folders, an agent's
// configuration folder, a file-system root) never becomes a root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvex::companion {

// The folder limits of one decision, read afresh from the environment each time.
struct Limits {
    std::optional<std::filesystem::path> home;  // resolved; none when no home is known
    std::vector<std::filesystem::path> folders;  // broad themselves, not their subfolders

    // HOME, the temporary folders, the companion's folders under the home and
    // COR_VEX_DATA_DIR.
    static Limits here();
    // Adds `path` as written and in resolved form, each only once.
    void add(const std::filesystem::path& path);
    bool is_broad(const std::filesystem::path& path) const;
};

// The canonical form of `path` when it exists, else `path` unchanged.
std::filesystem::path resolved(const std::filesystem::path& path);

// The root of a session started in `folder`: the folder itself (canonical),
// or the main checkout for a git worktree kept in a sibling "<main>-wt"
// folder; none for a blank folder, one starting with "~", one that does not
// exist or is not a folder, and a broad one.
std::optional<std::string> project_root_in(std::string_view folder, const Limits& limits);
std::optional<std::string> project_root(std::string_view folder);

// Creates an empty ".cor-vex.toml" where a project has no marker the
// companion knows, in the root and in the folder itself; answers the files
// created. Never fails: errors other than "exists" are written to stderr.
std::vector<std::filesystem::path> ensure_project_marker(std::string_view folder);

// Creates the Orchestrator's folder with its parents, then ensures its
// marker; the markers created, or why the folder could not be made.
[[nodiscard]] Result<std::vector<std::filesystem::path>> prepare_queen_dir(std::string_view folder);

}  // namespace corvex::companion
