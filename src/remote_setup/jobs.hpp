// Streamed setup jobs: a long host step (installing, cloning) as one bash
// script over ssh whose output becomes "remote-setup" events while it runs,
// under a time limit, stoppable by the person.
//
// The ssh client runs in a process group of its own; a cancel ends the
// job's session on the host and the client's group here
// (`pty::kill_group`). Job ids come from the front end; a second job under
// an id that still runs replaces the first in the registry, and each job's
// end removes only its own record, so a cancel of the newer job is never
// lost. A line without an end is cut at 64 KiB. Every text that reaches the
// front end passes `git::mask` (no URL credentials are shown).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::remote_setup {

struct JobOut {
    std::vector<std::string> log;
    std::map<std::string, std::string> marks;
    bool ok = false;
};

struct Done {
    bool ok = false;
    std::string say;
    std::optional<std::string> version;
    std::map<std::string, std::string> marks;
    std::string detail;
    Json to_json() const;
};

// Runs the job to its end on this thread; events go to `host` (may be null).
[[nodiscard]] std::expected<JobOut, std::string> stream(command::Host* host, const std::string& alias,
                                                        const std::string& job, const std::string& script,
                                                        std::chrono::seconds limit);

// The outcome of a finished job.
Done done(const JobOut& out, std::string_view say_when_ok);

// Asks the job to stop (nothing for an unknown or firm job).
void cancel(const std::string& job);

// The cleaned form of one output line (control sequences and characters
// removed, trailing white space cut).
std::string clean_line(std::string_view bytes);

// The git progress value of a cleaned line, when it is one.
std::optional<std::uint64_t> git_progress(std::string_view line);

namespace testing {
// Whether a job of that id is registered.
bool registered(const std::string& job);
}  // namespace testing

}  // namespace corvex::remote_setup
