// Staging, unstaging, discarding and committing in a repository on this
// computer, and the two sides of one file for the diff view.
//
// Every operation works in the repository's top folder; every path the front
// end sends is relative to it and must pass `rel_ok`. Changes run one command
// line through `git::write` (login shell, prompts off, 120 s) with every path
// quoted; a commit message travels in a private temporary file, never on the
// command line. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::git {

// Longest commit message, in bytes after cleaning.
inline constexpr size_t kMaxMessage = 20000;
// Largest side shown as text or binary; larger sides only give their size.
inline constexpr std::uint64_t kMaxSide = 2 * 1024 * 1024;

// 1 to 4095 bytes, no control character, and only plain components: no root,
// no leading "." component, no "..".
bool rel_ok(std::string_view path);

// Nothing when 1 to 2000 paths all pass `rel_ok`; else "No files given." or
// "Not a file of this repository: " and the first refused path as shown.
[[nodiscard]] Status paths_ok(const std::vector<std::string>& paths);

[[nodiscard]] Result<std::string> stage(const std::filesystem::path& cwd, const std::vector<std::string>& paths);
// Before the first commit the paths leave the index with `git rm --cached`.
[[nodiscard]] Result<std::string> unstage(const std::filesystem::path& cwd, const std::vector<std::string>& paths);

// Puts tracked files back to the index and deletes untracked ones, then
// checks with git that they are clean: "N discarded" only when the check ran
// and found nothing left; when it cannot run, the sentence says the discard
// could not be confirmed.
[[nodiscard]] Result<std::string> discard(const std::filesystem::path& cwd, const std::vector<std::string>& paths,
                                          const std::vector<std::string>& untracked, std::string_view confirm);

// The message with every control character but tab and line feed removed,
// trimmed.
std::string clean_message(std::string_view message);

[[nodiscard]] Result<std::string> commit(const std::filesystem::path& cwd, std::string_view message, bool amend);

// {before, after, abs}: the index against HEAD (`staged`) or the working tree
// against the index. The working-tree side is read without following any
// link beneath the top folder; a side that cannot be read is null.
[[nodiscard]] Result<Json> file(const std::filesystem::path& cwd, const std::string& path, bool staged,
                                const std::optional<std::string>& orig);

// The bytes of the blob `object` names (such as "HEAD:a.txt" or ":a.txt"), or none.
std::optional<std::string> blob(const std::filesystem::path& top, const std::string& object);

// The side record of the blob `object` names: its size is asked first, so a
// blob over `kMaxSide` gives {too_large, size} without being read.
Json blob_side(const std::filesystem::path& top, const std::string& object);

// The side record of one side's bytes: null without content, {too_large,
// size} above 2 MiB, {binary, size} with a zero byte in the first 8000
// bytes, else {text}.
Json side(const std::optional<std::string>& bytes);

}  // namespace corvex::git
