#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Who gets told about a going back's journal: the session and its saved number.
struct Journal {
    std::string session;
    std::uint32_t k = 0;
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
void recover(const fs::path& folder);
// The same, for a caller that holds the book lock already.
void recover_held(const fs::path& folder);
// Once at start-up: recovers the folders of every book.
void recover_all();

namespace testing {
// Called with the journal's step word ("fetched", "aside", "placed", ...)
// right after that step was written to the journal; tests edit files or stop.
void set_step_hook(std::function<void(const std::string& step, std::size_t i)> hook);
}  // namespace testing

}  // namespace corvex::rewind
