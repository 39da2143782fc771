// Whether a file a session touched may be shown: a secret name never is;
// every other file is put to the companion's `ctx_read` in reference mode,
// and a check that cannot be completed withholds the file. The one check of
// every media preview, excerpt and opening.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "hostfs/hostfs.hpp"
#include "media/tokens.hpp"

namespace corvex::media {

inline constexpr std::string_view kSecret = "Secret files stay out of view.";
inline constexpr std::string_view kRefused = "Corvex does not show this file.";
inline constexpr std::string_view kUnreachable = "Corvex isn't reachable, so this file stays out of view.";

// True for a file name (the last component) of at least 4 bytes beginning
// with ".env" in any ASCII case.
bool secret_name(std::string_view path);

// True when the companion's text refuses the file; false when it only says
// the file is binary (its path and name removed first, "error:" and a
// numeric code dropped).
bool refusal(std::string_view text, std::string_view path);

// Verdicts taken in the last 30 s, per file version; only "may be shown"
// (none) and the refusal are stored, and a store that finds more than 4096
// entries empties the map first.
class VerdictCache {
public:
    using Clock = std::chrono::steady_clock;
    using Key = std::tuple<std::string, std::uint64_t, Nanos>;

    // The fresh verdict of the key: outer none when there is none.
    std::optional<std::optional<std::string>> lookup(const Key& key, Clock::time_point now) const;
    void store(const Key& key, const std::optional<std::string>& verdict, Clock::time_point now);
    std::size_t size() const { return m_map.size(); }

private:
    std::map<Key, std::pair<Clock::time_point, std::optional<std::string>>> m_map;
};

// The verdict on a resolved file: none (may be shown) or the sentence the
// front end shows in its place. `folder` is the session's folder as sent
// (blank: the file's parent); on a host `path` is the host's real path.
// Blocks for one companion call at most.
std::optional<std::string> withheld_at(const hostfs::At& at, std::string_view folder, std::string_view path,
                                       std::uint64_t size, Nanos mtime);

}  // namespace corvex::media
