// What the person allowed beyond one request: grants for a session (memory
// only), sources a project keeps ("secret-grants.json") and the names of the
// values it keeps in the vault ("secret-items.json").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "secret_request/values.hpp"

namespace corvex::secret_request {

// Session grants.
std::optional<Source> session_grant(const std::string& session, const std::string& name);
void put_session_grant(const std::string& session, const std::string& name, Source source);
void forget_session(const std::string& session);
// The sessions holding a grant, sorted, each once; empty when the map is damaged.
std::vector<std::string> held();

// The grants and items files, read-modify-written under one lock per file.
std::filesystem::path grants_file(const std::filesystem::path& data);
std::filesystem::path items_file(const std::filesystem::path& data);

// The file's JSON, or null when missing or not JSON (which is moved aside,
// since it indexes values kept in the vault).
Json read_json(const std::filesystem::path& path);
// Pretty-printed, through a temporary sibling, 0600.
[[nodiscard]] Status write_private(const std::filesystem::path& path, const Json& value);
// Runs `change` on the file's document (an object; anything else reads as {})
// and writes it back, holding the file's lock across both.
[[nodiscard]] Status update_json(const std::filesystem::path& path, const std::function<bool(Json&)>& change);

std::vector<std::string> list_items(const std::filesystem::path& data, const std::string& project);
[[nodiscard]] Status add_item(const std::filesystem::path& data, const std::string& project, const std::string& name);
std::optional<Json> grant_entry(const std::string& project, const Source& source);
std::optional<Source> project_grant(const std::filesystem::path& data, const std::string& project,
                                    const std::string& name);
[[nodiscard]] Status save_project_grant(const std::filesystem::path& data, const std::string& project,
                                        const std::string& name, const Source& source);
// Removes the project's kept source for the name (`secret_forget`).
[[nodiscard]] Status forget_project_grant(const std::filesystem::path& data, const std::string& project,
                                          const std::string& name);

// What the card can offer for a name in a project.
Json sources(const std::filesystem::path& data, const std::string& project, const std::string& name, bool op_found,
             bool vault_available);

}  // namespace corvex::secret_request
