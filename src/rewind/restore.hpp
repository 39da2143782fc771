#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "rewind/op.hpp"
#include "rewind/preview.hpp"

namespace corvex::rewind {

namespace fs = std::filesystem;

inline constexpr const char* kBeforeGoingBack = "Corvex: the worktree before going back";
inline constexpr const char* kStagingPrefix = "corvex-rewind-";
// The most a staging journal may hold: one line per step, each with one path.
// A move whose journal would grow past it stops and rolls back; a larger
// journal is not read.
inline constexpr std::uintmax_t kMaxJournalBytes = 32u << 20;

// The outcome of a move that worked.
struct Moved {
    Json files = Json::array();
    std::vector<std::string> left;
};

// A move that did not work; `partial` when some files could not be put back.
struct MoveFail {
    std::string message;
    bool partial = false;
};

// One undoable step of a move, in the order done.
struct Step {
    enum class Kind { MovedAside, Placed, MadeFolder, RemovedFolder };
    Kind kind = Kind::MovedAside;
    fs::path place;      // the file's or folder's full path
    std::size_t i = 0;   // entry index (MovedAside, Placed)
    std::uint32_t attributes = 0;  // RemovedFolder
};

// Who gets told about a going back's journal: the session, its saved number
// and the staging folder's name recorded in its book (a random one when empty;
// such a folder is never recovered, since no book vouches for it).
struct Journal {
    std::string session;
    std::uint32_t k = 0;
    std::string staging;
};

[[nodiscard]] std::expected<Moved, MoveFail> move_worktree(const Op& op, const fs::path& folder,
                                                           const std::string& present, const std::string& target,
                                                           const Journal& journal = {});

std::vector<fs::path> roll_back(const std::vector<Step>& steps, const fs::path& staging, const Plan& plan,
                                const Op& op, const fs::path& folder);

[[nodiscard]] Status move_back(const fs::path& kept, const fs::path& place);
[[nodiscard]] Status move_path(const fs::path& from, const fs::path& to);

[[nodiscard]] Result<Json> go(const std::string& session, bool undo, std::uint32_t number, const Flag& flag);

// Finishes what a killed going back left in the folder's git folder: rolled
// back, or forward when every placement was done. Runs under the book lock.
// Only a staging folder that a session's book names for this worktree is
// acted on, and only paths relative to the worktree, walked without following
// a link; every other folder is left as it is and named in one of the
// sentences answered (also written to standard error).
std::vector<std::string> recover(const fs::path& folder);
// The same, for a caller that holds the book lock already.
std::vector<std::string> recover_held(const fs::path& folder);
// Once at start-up: sets the review store up in the data folder (the books
// live there) and recovers the folders of every book.
void recover_all(const std::optional<fs::path>& data_dir);

namespace testing {
// Called with the journal's step word ("fetched", "aside", "placed", ...)
// right after that step was written to the journal; tests edit files or stop.
void set_step_hook(std::function<void(const std::string& step, std::size_t i)> hook);
}  // namespace testing

}  // namespace corvex::rewind
