// The review's view of one file of a turn: its facts and both sides, with
// the contents withheld wherever the companion would not let an agent see
// them (names that look like secrets, files it masks, and every text file
// while it is not running).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::review {

namespace fs = std::filesystem;

// Sides over this size are never read or shown.
inline constexpr std::uint64_t kViewLimit = 2u << 20;
// The most mask-check results kept before the cache is emptied.
inline constexpr std::size_t kMaxVerdicts = 4096;

// What one tree holds at a path.
struct Side {
    struct Absent {};
    struct TooLarge {
        std::uint64_t size = 0;
    };
    std::variant<Absent, TooLarge, std::string> value;
};

// The companion's read of a file: its text, its refusal, or nobody to ask.
struct Asked {
    enum class Kind { Answered, Refused, Unavailable };
    Kind kind = Kind::Unavailable;
    std::string text;
};

// The view object ("own", "ended", "special", "unchanged_since", "abs",
// "before", "after", and "hidden" when the contents are withheld).
[[nodiscard]] Result<Json> file_view(const std::string& id, std::uint32_t n, const std::string& path);

[[nodiscard]] Result<Side> blob_for_view(const hostfs::At& at, const fs::path& root, const std::string& tree,
                                         const std::string& path);
// The side's JSON value, or its text when it is text.
std::variant<Json, std::string> side_value(const Side& side);
// The two side values, or the sentence that withholds the contents.
std::variant<std::pair<Json, Json>, std::string> view_sides(const std::string& path, const Side& before,
                                                            const Side& after);
// Whether a file of this name is withheld by its name alone.
bool withheld_by_name(const std::string& path);

Asked ask_at(const hostfs::At& at, const fs::path& path, const fs::path& root);
Asked ask_instance(const fs::path& path, const fs::path& root);

namespace testing {
// Empties the cache of mask-check results.
void reset_verdicts();
}  // namespace testing

}  // namespace corvex::review
