// The checkpoint turn marking takes before each prompt.
//
// Stand-in until the turn checkpoints land: nothing is recorded. Turn marking
// calls it at every "start" mark and does not look at its outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvex::rewind {

// Records a checkpoint of the worktree `root` of session `id` before a
// prompt: the snapshot tree `tree`, taken at `at_ms` (ms since 1970). A host
// place does nothing.
void remember(const std::optional<std::string>& host, const std::string& id, const std::filesystem::path& root,
              const std::string& tree, std::uint64_t at_ms);

}  // namespace corvex::rewind
