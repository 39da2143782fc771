// Gitea and Forgejo through tea: servers known by name, tea's logins, the
// API command lines, the settling of tea's HTTP answers and the readers of
// the server's pull, status, file and comment answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "forges/change_size.hpp"
#include "forges/forge_hosts.hpp"
#include "forges/pipelines.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/shellenv.hpp"

namespace corvex::forge_gitea {

using forge_hosts::CODEBERG_HOST;
using forge_hosts::GITEA_PUBLIC_HOST;
using pipelines::Words;

// True when the lower-case `host` is one of the two public services, or its
// first label (the text before the first ".", the whole host without one) is
// "gitea" or "forgejo" or begins with "gitea-" or "forgejo-". Exact
// comparison: callers pass lower-case hosts.
bool named(std::string_view host);

// One login of tea's configuration; no token is ever read.
struct Login {
    std::string name;
    std::string host;  // the host of the login's URL, ASCII lower case
    bool operator==(const Login&) const = default;
};

// Every "config.yml" of tea's folders, joined by line feeds.
std::string config_text(const shellenv::EnvMap* login);
// The logins of tea's configuration text, in order; malformed ones dropped.
std::vector<Login> logins(std::string_view text);
std::vector<std::string> hosts(std::string_view text);
// The name of the first login for exactly this host.
std::optional<std::string> login_for(std::string_view host, std::string_view text);

namespace argv {
Words get(std::string_view api_path);
Words post(std::string_view body, std::string_view api_path);
Words list(std::string_view path);
Words view(std::string_view path, std::uint64_t number);
Words diff(std::string_view path, std::uint64_t number);
Words files(std::string_view path, std::uint64_t number, std::uint32_t page);
Words comments(std::string_view path, std::uint64_t number, std::uint64_t page);
Words status(std::string_view path, std::string_view head);
Words repo(std::string_view path);
Words user();
Words merge(std::string_view path, std::uint64_t number, std::string_view head);
Words comment(std::string_view path, std::uint64_t number, std::string_view body);
}  // namespace argv

// The compact JSON bodies of the two writes; invalid UTF-8 in the text is
// replaced, never thrown on.
std::string merge_body(std::string_view head);
std::string comment_body(std::string_view body);

// The first two words, "--login", `name`, then the rest.
Words with_login(const Words& argv, std::string_view name);
// A "tea api -i" answer whose HTTP status is not 2xx becomes a failed run
// (exit code the status, standard error "<status>: <message>").
hostfs::Ran settle(hostfs::Ran ran);

// ---------------------------------------------------------------- readers

using StatusOf = std::function<std::optional<Json>(const std::string& sha)>;

// One pull object with its head commit's combined status, or none when its
// "number" is unusable.
std::optional<pipelines::Mr> parse_pull(const Json& pull, const std::optional<Json>& status);
// The open-pull list; `status_of` gets each lower-cased head commit id.
std::vector<pipelines::Mr> pulls(const Json& answer, const StatusOf& status_of);
// The poller's status lookup: runs tea for a 40-digit hex head at the same
// place and folder; nothing runs for any other id, and failures give none.
StatusOf status_lookup(const hostfs::At& place, const std::filesystem::path& folder,
                       const pipelines::Origin& origin);
// One page of changed files; none when the answer is not an array.
std::optional<std::vector<change_size::FileChange>> parse_files(const Json& answer);
// The comment pages to fetch for `count` comments: the two newest.
std::vector<std::uint64_t> comment_pages(std::uint64_t count);
// The review's notes from the pages in fetching order, newest first.
Json notes(const std::vector<Json>& pages);

}  // namespace corvex::forge_gitea
