// The companion's host metrics upload setting (`cloud.metrics_upload`),
// changed from the front end (`cloud_metrics_upload`) and believed only when
// the companion confirms it in one of its two sentences.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cloud/cloud_sign_out.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_metrics {

inline constexpr std::string_view kBusy = "Corvex is busy with this computer's connection; try again in a moment.";
inline constexpr std::string_view kNotInstalled = "Corvex is not installed on this computer.";
inline constexpr std::string_view kNotChanged = "Corvex did not change host metrics on this computer.";

// Whether a run confirms the value `on`: exit 0 and a line of standard
// output (split at line feeds, a carriage return before one dropped, then
// trimmed) that is exactly "Updated cloud.metrics_upload = V" or
// "cloud.metrics_upload is already set to V — unchanged." for that value.
bool took(const cloud_sign_out::RunResult& result, bool on);

// The task: the slot, `cor-vex config set cloud.metrics_upload true|false`
// within 15 s, the check. The error is one of the three sentences above.
std::expected<void, std::string> set_upload(bool on);

// Registers `cloud_metrics_upload`.
void register_commands(command::Registry& registry);

namespace testing {
// Replaces the 15 s limit of the run; zero restores it.
void set_limit(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace corvex::cloud_metrics
