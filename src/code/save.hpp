// The editor's saves. The editor never writes a project file itself: every
// save goes through the companion's client call "fs-write" (session
// "cloud-editor", agent "person"), here by running its executable, on a host
// through the host file service. Before the write the file on disk must still
// be the version the editor loaded (its `hash`, or "absent" for a new file);
// after it the companion must confirm the bytes and the file read back must
// be the text sent. A write that is not confirmed is never sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::code {

namespace fs = std::filesystem;

inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kNoCorvex =
    "Not saved: Corvex wasn't found, and the editor saves only through Corvex. Install Corvex, then save again.";
inline constexpr std::string_view kNoClientCalls =
    "Not saved: this Corvex has no client calls (client-calls/1), and the editor saves only through Corvex. "
    "Update Corvex, then save again.";

// How a save reaches a companion.
struct SaveRoute {
    struct Local {
        fs::path executable;
    };
    struct Host {};
    struct Blocked {
        std::string sentence;
    };
    std::variant<Local, Host, Blocked> how;
};

// What one companion write came to.
struct WriteOutcome {
    struct Written {
        bool operator==(const Written&) const = default;
    };
    struct Refused {
        std::string sentence;  // nothing was written
        bool operator==(const Refused&) const = default;
    };
    struct Unconfirmed {
        std::string sentence;  // it may or may not have been written
        bool operator==(const Unconfirmed&) const = default;
    };
    std::variant<Written, Refused, Unconfirmed> outcome;
    bool operator==(const WriteOutcome&) const = default;
};

// Saves `text` at `path` of the project when the file is still `base`:
// Saved {"ok": true, "path", "hash", "mtime_ms", "size", "via": "corvex"},
// Conflict {"ok": false, "conflict": true, "path", "hash"[, "note"]},
// Unconfirmed {"ok": false, "unconfirmed": true, "path", "hash", "note"}, or
// an error sentence.
[[nodiscard]] Result<Json> write(const hostfs::At& at, std::string_view root, std::string_view path,
                                 std::string_view text, std::string_view base);
[[nodiscard]] Result<Json> write_with(const hostfs::At& at, std::string_view root, std::string_view path,
                                      std::string_view text, std::string_view base, const SaveRoute& route);

// None when the host's companion offers client calls (remembered once it
// did); otherwise the not-saved sentence. This computer always gets the
// no-client-calls sentence: `write` checks its companion itself.
std::optional<std::string> host_client(const hostfs::At& at);

// This computer's companion when it offers client calls.
std::optional<fs::path> client_bin();

// Runs this computer's companion's "fs-write" for `path` with `text` on its
// standard input, in `root`, within the write limit (30 s; the whole process
// group ended there) and with at most 1 MiB of standard output.
WriteOutcome client_write(const fs::path& executable, const std::string& root, const std::string& path,
                          std::string_view text);

// Reads the companion's answer: the last JSON line of `out`, its "kind",
// "path" (the same file as `path`; with `canonical`, also by real paths
// here) and "bytes" (exactly `sent`).
WriteOutcome client_answer(bool exit_ok, std::string_view out, std::string_view err, const std::string& path,
                           std::uint64_t sent, bool canonical);

namespace testing {
// Replaces the local write's time limit; zero restores 30 s.
void set_write_limit(std::chrono::nanoseconds limit);
// Called after the check before writing and before the write itself (a
// change slipped in between).
void set_before_write(std::function<void()> hook);
// Forgets the hosts whose companion answered the probe.
void forget_probed_hosts();
}  // namespace testing

}  // namespace corvex::code
