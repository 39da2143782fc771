/*
 * Builds the link command for a team's queen vault and reports the state of an Orchestrator
 * folder. `state` fetches the cloud status and `state_of` joins it with what the folder itself
 * shows: the linked vault and whether it has an identity. Files that are missing or malformed give
 * null or false in the report, not an error.
 */
#include "orchestrator/queen_vault.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud.hpp"

namespace corvex::queen_vault {
namespace {

// The id goes unquoted into a shell command, so spaces, quotes and shell operators must not pass.
// A leading '-' is refused too, as it could be read as an option.
bool valid_team_id(std::string_view team) {
    if (team.empty() || team.size() > 64) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(team[0])) return false;
    for (char c : team.substr(1))
        if (!lower_or_digit(c) && c != '_' && c != '-') return false;
    return true;
}

// The vault the companion's link file names, read without following a link
// and no further than the cap.
Json linked_vault(const std::filesystem::path& folder) {
    auto bytes = state_file::read_bytes(folder / ".cor-vex-cloud.json", kMaxLinkFileBytes);
    if (!bytes || !*bytes) return nullptr;
    auto doc = parse_json(**bytes);
    if (!doc || !doc->is_object()) return nullptr;
    // A `vault` given as text wins; otherwise `repo` is used, where ns "a" and name "b" give
    // "a/b".
    if (auto v = doc->find("vault"); v != doc->end() && v->is_string()) return *v;
    auto repo = doc->find("repo");
    if (repo == doc->end() || !repo->is_object()) return nullptr;
    auto ns = repo->find("ns");
    auto name = repo->find("name");
    if (ns == repo->end() || name == repo->end() || !ns->is_string() || !name->is_string()) return nullptr;
    return ns->get<std::string>() + "/" + name->get<std::string>();
}

bool has_identity(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / ".cor-vex-id", ec)) return true;
    // Any kind of `.git` counts, including the plain file a git worktree has or a link with no
    // target, because the entry itself is examined.
    return std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", ec));
}

}  // namespace

std::optional<std::string> share_script(std::string_view team, bool powershell) {
    if (!valid_team_id(team)) return std::nullopt;
    const std::string link = "cor-vex cloud link " + std::string(team) + "/queen";
    const std::string connect = "cor-vex cloud connect --yes";
    // Windows PowerShell has no `&&`, so `$?` is tested instead; either way connect runs only
    // after link succeeds.
    if (powershell) return link + "; if ($?) { " + connect + " }";
    return link + " && " + connect;
}

Json state_of(const std::filesystem::path& folder, const Json& status) {
    Json out = Json::object();
    for (const char* key : {"ok", "error", "connected", "workspace", "plan", "last_contact", "project", "capture"}) {
        auto it = status.is_object() ? status.find(key) : status.end();
        // Every key is present in the answer, with null for what the status lacks or when it is
        // not an object.
        out[key] = status.is_object() && it != status.end() ? *it : Json(nullptr);
    }
    out["linked"] = linked_vault(folder);
    out["identity"] = has_identity(folder);
    // A path may hold bytes that are not UTF-8, which the JSON library refuses to write out.
    out["folder"] = utf8::lossy(folder.string());
    return out;
}

Json state(const std::filesystem::path& folder, bool force) {
    return state_of(folder, cloud::status(utf8::lossy(folder.string()), force));
}

}  // namespace corvex::queen_vault
