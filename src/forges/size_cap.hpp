// The change-size cap: every open request (drafts excepted) measured against
// 400 changed lines, derived files and lockfiles not counted. The changed
// files come from the forge, never from a checkout; which files are derived
// is read from the target branch's .gitattributes. Over the cap a request
// carries split advice and is not merged unless labelled "large-change".
//
// The measured-files cache is process-wide, keyed by place, folder, number
// and head; its lock is held for one lookup or one insertion only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "forges/change_size.hpp"
#include "forges/pipelines.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::change_size {

using Runner = std::function<Result<hostfs::Ran>(const pipelines::Words&)>;

inline constexpr std::uint64_t kCap = 400;
inline constexpr std::string_view kOverrideLabel = "large-change";
inline constexpr std::uint32_t kGitLabPage = 100;
inline constexpr std::uint32_t kGitLabPages = 10;
inline constexpr std::uint32_t kGiteaPage = 50;
inline constexpr std::uint32_t kGiteaPages = 6;
inline constexpr std::size_t kCacheMax = 512;

// A .gitattributes pattern against a path or file name, byte for byte:
// "?" one byte but "/", "*" a run without "/", "**" nothing or whole leading
// folders ("**/" at the start: any depth), "**" at the end anything. No
// classes, escapes or negation.
bool glob(std::string_view pattern, std::string_view text);

// The patterns of the lines that mark derived files (linguist-generated,
// gitlab-generated, -diff, binary, merge=corvex-*), in file order.
std::vector<std::string> derived_patterns(std::string_view gitattributes);

bool is_lockfile(std::string_view path);

// The measurement of a file list against the cap with the target's patterns
// and the request's labels.
Size measure(const std::vector<FileChange>& files, const std::vector<std::string>& patterns,
             const std::vector<std::string>& labels);

// The advice for an over-cap list of counted files: (directory, lines, files).
struct Dir {
    std::string name;
    std::uint64_t lines = 0;
    std::uint64_t files = 0;
};
std::string split_advice(std::vector<Dir> dirs);

// What the size says about a merge: allowed (both empty), allowed as an
// override carrying the counted lines, or refused with a sentence.
struct Gate {
    std::optional<std::uint64_t> override_lines;
    std::optional<std::string> refused;
};
Gate gate(const std::optional<Size>& size);

// Fills `size` or `size_unknown` of each request (drafts and requests
// without a head excepted).
void attach(const hostfs::At& place, const std::filesystem::path& folder, const pipelines::Origin& origin,
            std::vector<pipelines::Mr>& requests, const Runner& run);

namespace testing {
void forget_cache();
std::size_t cache_size();
}  // namespace testing

}  // namespace corvex::change_size
