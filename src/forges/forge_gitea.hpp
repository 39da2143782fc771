// Gitea and Forgejo through tea: the API command lines and the readers of
// the server's pull, status, file and comment answers. tea's logins and the
// settling of its answers are in forges/tea_login.hpp, below the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "forges/change_size.hpp"
#include "forges/pipelines.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::forge_gitea {

using pipelines::Words;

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
