// The session rights file: the JSON document that names a role's rights
// profile and binds each path class to the session's folders and files. The
// companion's rights hook reads it (named by COR_VEX_RIGHTS_FILE) before
// every file-changing tool call of a Claude Code session.
//
// On this computer `local_rights_file` makes the session's private folders,
// gathers the repository facts, finds the shared build folder, composes the
// document, refuses a file that would lie inside a folder the session may
// write, and writes "rights.json" (0600) in the session's rights folder
// (0700). A new start of the same session replaces the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "roles/builtin.hpp"
#include "roles/records.hpp"

namespace corvex::rights {

namespace fs = std::filesystem;

// What a session's rights document is built from, on this computer or a host.
struct Facts {
    std::string top;  // the session's folder, trailing "/" removed
    std::optional<std::uint64_t> task;
    std::optional<std::string> features;  // the text of the task's feature list
    std::optional<std::string> base_ref;
    std::optional<std::string> base_commit;
    std::string sandbox;
    std::string review;
    std::vector<std::string> scratch;
    std::optional<std::string> build;
    std::optional<std::string> sccache;

    bool operator==(const Facts&) const = default;
};

// Whether a role gets a rights file at all (`roles::profiled`), under the
// name the rights' readers call.
using roles::profiled;

// The document, or none for a role that is not profiled.
std::optional<Json> record(const roles::Role& role, const Facts& facts);

// Writes the document pretty-printed as "rights.json" in `folder` (0600);
// the file's path, or the error's sentence.
[[nodiscard]] Result<fs::path> write(const fs::path& folder, const Json& document);

// The refusal when the rights file would lie inside a folder the document
// binds, or none. Paths are compared as spelled and as resolved by the file
// system, so a link cannot hide the file inside a bound folder.
std::optional<std::string> outside_scope(const Json& document, const fs::path& rights_file);

// The facts of a session's folder on this computer. Never fails: what git
// or the file system cannot give stays empty.
Facts local_facts(const std::string& folder, std::optional<std::uint64_t> task, const std::string& sandbox,
                  const std::string& review, const std::string& agent_session);

// Writes the session's rights file on this computer; its path and the facts,
// or a sentence: the session folders' errors ("invalid session id"), "This
// role has no rights profile.", the `outside_scope` refusal, or "The role's
// rights file could not be written: ... The session was not started." A
// build folder that cannot be made is only reported on standard error.
[[nodiscard]] Result<std::pair<fs::path, Facts>> local_rights_file(const fs::path& data_dir,
                                                                   const std::string& session,
                                                                   const roles::Role& role,
                                                                   const std::string& folder,
                                                                   std::optional<std::uint64_t> task,
                                                                   const std::string& agent_session);

}  // namespace corvex::rights
