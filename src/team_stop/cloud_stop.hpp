// The cloud-wide stop and its release, through the companion's
// "cor-vex cloud stop": the three command lines (no shell: each word is one
// argument), the run (the home folder, no input, 25 s, no extra
// environment), and the reading of every answer, failure and old-companion
// symptom into one outcome the front end shows as it is:
//   {"cloud": "confirmed", "since", "generation"}
//   {"cloud": "step-up", "url"}          a page on the cloud's own https origin
//   {"cloud": "refused", "why"[, "browser": true]}
//   {"cloud": "unreachable", "why"}
// A failed run's own text is never shown; texts from the cloud or the
// companion are shown only bounded to 200 characters. Everything here blocks:
// call it on the task pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "companion/cloud_run.hpp"

namespace corvex::team_stop {

// "cloud", "stop", "--reason=" + reason, "--json"; the reason is already
// cleaned.
std::vector<std::string> stop_argv(std::string_view reason);
// "cloud", "stop", "--release", "--confirm=" + slug, ["--note=" + note],
// "--json"; an empty note is left out.
std::vector<std::string> release_argv(std::string_view slug, const std::optional<std::string>& note);
// "cloud", "stop", "--status", "--json".
std::vector<std::string> live_argv();

// Control characters removed, trimmed, the first 500 characters; none when
// nothing is left.
std::optional<std::string> release_note(const std::optional<std::string>& note);

// The home folder as text, empty when none is known.
std::string cloud_cwd();

// Runs the companion with `args` and reads its answer.
Json run_cloud(const std::vector<std::string>& args, const std::optional<std::string>& web);
// Runs the live status and reads it.
Json run_live();

// The outcome of a finished (or failed) run.
Json cloud_outcome(const instance::Outcome& result, const std::optional<std::string>& web);

// `value` unchanged when it is text of at most 2048 bytes on the same https
// origin as `web`; none otherwise (also without `web`).
std::optional<std::string> step_up_page(const Json* value, const std::optional<std::string>& web);

// "https://" and the authority in ASCII lower case (a port stays part of
// it); none unless the address begins with "https://" and its authority is
// not empty and holds no "@" and no white space.
std::optional<std::string> origin_of(std::string_view address);

// {"stopped", "since", "by", "reason", "generation"}, or {"stopped": null}
// when the run failed, did not succeed or gave no boolean `stopped`.
Json live_of(const instance::Outcome& result);

// The live view when the state could not be learned.
Json live_unknown();
// The outcome of a run that could not be joined.
Json cloud_no_answer();

namespace testing {
// Replaces the 25 s limit of every companion run here; zero restores it.
void set_limit(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace corvex::team_stop
