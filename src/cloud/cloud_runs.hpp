// Agent runs in the person's team cloud, through the companion's `run`
// command group: start (detached, with the cost confirmation), list, status,
// events, stop and fetch. Each operation checks what it will put on the
// command line, then whether the companion offers runs at all, runs it with
// JSON output and answers one object that always carries `ok`; nothing is
// thrown and nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::cloud_runs {

inline constexpr std::string_view kUnsupported = "This Corvex does not offer runs in the cloud.";
inline constexpr std::string_view kNoAnswer = "Corvex did not answer.";
inline constexpr std::string_view kBadId = "That is not a run's id.";
inline constexpr std::size_t kTaskMax = 65536;

// "run_" and 16 lower-case hexadecimal digits, compared as given.
bool valid_id(std::string_view id);

// A trimmed computer name: a plain name (1-32 of a-z, 0-9, "-", not
// beginning with "-") or "cmp_" and 1-60 of letters, digits, "-", "_".
bool valid_computer(std::string_view name);

// True when the capabilities list each of "list", "status", "events",
// "stop" and "fetch" in the group "run".
bool offered(const std::optional<Json>& caps);

// {ok: false, code, error}.
Json refused(std::string_view code, std::string_view message);

// The offer check, one run of the companion and the reading of its answer:
// a document of `kind` (from standard output, else standard error) with
// `ok` true; a refusal with its code (and `details` for a cost
// confirmation); else "failed" with the first non-blank line of its output.
// The exit status is never looked at.
Json call(std::string_view kind, const std::vector<std::string>& args, const std::string& folder,
          const std::optional<std::string>& input, std::chrono::nanoseconds limit);

// The cost figures of a "confirmation_required" refusal, from
// "/error/details": `billing` ("free"/"billed"), `usd_per_hour`,
// `free_hours_left`, `balance_usd` (doubles, null unless finite and >= 0).
Json details_of(const Json& refusal);

// {ok: true, run: offered}.
Json caps();
Json list();
Json status(const std::string& id);
Json stop(const std::string& id);
Json fetch(const std::string& id);
Json events(const std::string& id, std::optional<std::uint64_t> since);
Json start(const std::string& folder, const std::string& task, const std::string& agent, const std::string& access,
           const std::optional<std::string>& computer, bool yes);

// The time limits of the runs.
struct Limits {
    std::chrono::nanoseconds read = std::chrono::seconds(60);    // list, status, events, stop
    std::chrono::nanoseconds fetch = std::chrono::seconds(300);
    std::chrono::nanoseconds start = std::chrono::seconds(600);
};
Limits limits();

namespace testing {
// Replaces the limits; a default `Limits{}` restores them.
void set_limits(const Limits& limits);
}  // namespace testing

}  // namespace corvex::cloud_runs
