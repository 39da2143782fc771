// Where the Landing status comes from: the person's team service at a saved
// team address ("landing.json" in the data folder), else this computer's
// Landing host (its "status.json", found from the host's own configuration),
// else nowhere. Resolved afresh on every use; nothing is cached.
//
// Also the two address checks every Landing reader uses: `valid_url` for
// team addresses (https, or http only for this computer) and `https_page`
// for web links in Landing answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/wake_flag.hpp"
#include "landing/status_file.hpp"

namespace corvex::landing {

struct TeamSource {
    std::string url;
    std::optional<std::string> token_env;  // only a name that passes `sign_in_name`
};
struct LocalSource {
    std::filesystem::path status_file;
};
using Source = std::variant<TeamSource, LocalSource>;

// Raised by `landing_source_set` after a save or clear; the poll thread,
// asleep on it, wakes and polls at once. Never destroyed: the detached poll
// thread may still be waiting on it while the program exits.
extern WakeFlag& WAKE;

// The person's home for the Landing host's "~" paths: `platform::home_var_os`,
// else the empty path.
std::filesystem::path home();

// The source now. Never fails: an unreadable or malformed "landing.json", or
// a saved address that no longer passes `valid_url`, falls back to this
// computer's Landing host; no host configuration gives none.
std::optional<Source> resolve();

// "CORVEX_LANDING_" and at least one more of A-Z, 0-9, _; at most 128 in all.
bool sign_in_name(std::string_view name);

// A team address that may be saved and fetched (no trimming here).
bool valid_url(std::string_view text);
// A web link that may be shown or opened.
bool https_page(std::string_view text);

// The `landing_source` answer for a source.
Json source_answer(const std::optional<Source>& source);

// Saves (or, for a missing or blank `url`, clears) the team address, raises
// `WAKE` after success, and answers `source_answer(resolve())`. Errors are
// the person's sentences; nothing is written when a check fails.
[[nodiscard]] Result<Json> set_source(const std::optional<std::string>& url,
                                      const std::optional<std::string>& token_env);

}  // namespace corvex::landing
