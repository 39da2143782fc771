// Run targets of a project folder: package.json scripts, Cargo tests, make
// targets and just recipes, found by reading a handful of well-known files in
// the folder itself (and one level of Cargo manifests). Discovery only reads;
// it never runs anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::run {

struct Target {
    std::string kind;     // "npm", "cargo", "make" or "just"
    std::string name;     // as shown
    std::string command;  // ready to type into a shell in the folder
    std::string source;   // the file it came from, relative to the folder

    Json to_json() const;  // {"kind", "name", "command", "source"}
    bool operator==(const Target&) const = default;
};

// What discovery needs of the place that holds the folder: this computer, or
// a host through its file service.
class Place {
public:
    struct Entry {
        std::string name;
        bool dir = false;
        bool file = false;
    };
    struct Meta {
        std::string path;
        bool exists = false;
        bool dir = false;
    };

    virtual ~Place() = default;
    // The folder's entries in listing order, or the sentence why it cannot be listed.
    [[nodiscard]] virtual Result<std::vector<Entry>> list(const std::string& folder) const = 0;
    // One record per path, in order; a path that cannot be looked at has all flags false.
    virtual std::vector<Meta> stat_many(const std::vector<std::string>& paths) const = 0;
    // The whole file, or an error ("too large" beyond `limit` bytes).
    [[nodiscard]] virtual Result<std::string> read_all(const std::string& path, std::uint64_t limit) const = 0;
};

// This computer. Listings are sorted by name, so discovery answers the same
// order every time.
class LocalPlace : public Place {
public:
    Result<std::vector<Entry>> list(const std::string& folder) const override;
    std::vector<Meta> stat_many(const std::vector<std::string>& paths) const override;
    Result<std::string> read_all(const std::string& path, std::uint64_t limit) const override;
};


inline constexpr std::uint64_t kReadLimit = 524288;

// The targets of `folder`: package.json scripts, Cargo targets, make targets,
// just recipes, in that order. Only a folder that cannot be listed is an
// error; an unreadable, oversized, non-UTF-8 or unparsable file just gives no
// targets of its own.
[[nodiscard]] Result<std::vector<Target>> discover(const Place& place, const std::string& folder);

// `word` ready for a POSIX shell command line: unchanged when it is non-empty
// and made only of ASCII letters, digits and "_-.:/@+=,"; else single-quoted.
std::string arg(std::string_view word);

// True when `text` holds no control character (U+0000..U+001F, U+007F..U+009F).
bool typeable(std::string_view text);


}  // namespace corvex::run
