// The team's decisions as the companion's local service hands them out
// (route kind "decisions.list"), asked afresh on every call within a
// deadline, and every outcome turned into one listing:
//   {"offered": false}                              the service offers no list
//   {"offered": true, "ok": <2xx>, "doc": <doc>}    the service answered a document
//   {"offered": true, "ok": false, "reason": "..."} anything else, as a sentence
// Also the start-up clean-up of "decisions-sent.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::decisions {

inline constexpr unsigned kViewSeconds = 35;

// Never fails; answers within `seconds` (whole seconds), the look-up of the
// service's route included: a route not known by then is the deadline's
// failure, and that look-up goes on in the background.
Json read_cloud_within(const std::optional<std::string>& project_root, unsigned seconds);
// `read_cloud_within` with 35 s, the front end's deadline.
Json read_cloud(const std::optional<std::string>& project_root);

// More than 100 characters: the first 100, trailing white space off, then
// "…"; shorter text unchanged.
std::string reason_part(std::string_view text);

// `text` without trailing Unicode white space.
std::string without_trailing_space(std::string_view text);

// Removes `data_folder`/decisions-sent.json when it is there and is neither
// a folder nor a link (judged without following links); errors are ignored.
void forget_sent_record(const std::filesystem::path& data_folder);

}  // namespace corvex::decisions
