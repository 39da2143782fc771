// The cloud sign-in runs' stop generation, and this computer's device label.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::cloud_connect {

// A sign-in run whose generation is at most this value stops at its next look.
// It only ever grows.
extern std::atomic<std::uint64_t> STOPPED;

// Raises STOPPED to `run` when it is lower, as one atomic maximum; never lowers it.
void raise_stop(std::uint64_t run);

// A label as the cloud shows it: control characters (U+0000-U+001F,
// U+007F-U+009F) dropped, white space trimmed, the first 64 characters kept
// and trimmed again. None when that is empty or starts with "-". Text that is
// not UTF-8 is read with each bad sequence replaced.
std::optional<std::string> clean_label(std::string_view text);

// This computer's device label: COMPUTERNAME when it is UTF-8 and cleans to a
// label; else the first line of what the `hostname` program prints, cut at
// its first ".", cleaned. None when neither gives one (also when `hostname`
// cannot run, fails or takes more than 5 s). Never fails; runs a program, so
// call it off the UI thread.
std::optional<std::string> device_label();

}  // namespace corvex::cloud_connect
