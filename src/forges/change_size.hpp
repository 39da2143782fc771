// A request's change size as the forges report it: the changed files and the
// lines each adds and deletes. The cap itself is measured by the poller's
// size check; here live the records and the readers the forge readers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::change_size {

// One changed file as the forge reported it. Never shown to the front end.
struct FileChange {
    std::string path;
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
    bool generated = false;   // the forge marks it generated (GitLab only)
    bool unmeasured = false;  // the forge withheld its diff as too large (GitLab only)
    bool operator==(const FileChange&) const = default;
};

// One measurement against the cap.
struct Size {
    std::uint64_t lines = 0;
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
    std::uint64_t cap = 400;
    std::uint64_t files = 0;
    std::uint64_t excluded_lines = 0;
    std::vector<std::string> excluded;
    std::vector<std::string> unmeasured;
    bool over = false;
    bool override_label = false;
    std::optional<std::string> split;
    bool operator==(const Size&) const = default;
};

// The request's "size" object: empty lists, a false label and no advice are
// left out.
Json to_json(const Size& size);

// (added, deleted) of one file's unified diff: "+" and "-" lines from the
// first "@@" line on; headers before it count nothing.
std::pair<std::uint64_t, std::uint64_t> diff_lines(std::string_view diff);

// The "files" value of a GitHub pull request as gh lists it: none when it is
// not an array, else one entry per element whose "path" is a string.
std::optional<std::vector<FileChange>> parse_github_files(const Json& files);

}  // namespace corvex::change_size
