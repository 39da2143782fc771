// One run of curl for the Landing readers: the whole configuration (address,
// headers, sign-in) goes on curl's standard input, never on its command line,
// so a token shows in no process listing. The argument vector is exactly
// "-q", "--config", "-"; curl is looked up in the absolute folders of PATH
// only, so a relative entry cannot put another program in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::landing {

// The text as a double-quoted curl configuration value.
std::string q(std::string_view text);

struct Split {
    std::string body;
    std::uint16_t code = 0;
};
// curl's output split at its last line feed into the body and the status
// code written by "-w \n%{http_code}" (0 when that is not a number).
Split split_status(std::string_view output);

// Where curl is: the first absolute PATH folder holding a runnable "curl".
std::optional<std::filesystem::path> find_curl();

struct CurlOutcome {
    enum class Kind {
        Ran,        // curl ended; `exit_code` and `out` hold what it gave
        NoCurl,     // not found or could not start
        WaitFailed, // our own limit ended it, or waiting failed
        TooLarge,   // standard output passed `out_cap`: its group was ended
    };
    Kind kind = Kind::Ran;
    int exit_code = -1;
    std::string out;  // decoded as UTF-8 with replacements
};

// Our own bound over curl's own 10 s: a curl that ignores its limit (a
// stalled name lookup, a stopped process) still has its group ended.
inline constexpr std::chrono::seconds kCurlLimit{15};

// Runs curl with `config` on its standard input and standard error dropped.
// `out_cap` is set just above the body limit: Debian's curl lets a chunked
// body run past `max-filesize`, so the cap is what bounds memory.
CurlOutcome run_curl(std::string config, std::uint64_t out_cap);

}  // namespace corvex::landing
