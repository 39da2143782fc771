// Which sessions are quiet: judged from the process tree under each session's
// terminal. A session is quiet while nothing below its terminal's program was
// started more than 90 s after that program (an agent idling at its prompt),
// and while its companion terminal, if it has one, runs no command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"

namespace corvex::quiet {

struct Candidate {
    std::string id;
    std::optional<std::string> companion;  // a second terminal that belongs with this session

    static std::expected<Candidate, std::string> from_json(const Json& v);
};

// One process with its age in whole seconds.
struct Proc {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::int64_t age = 0;
};

// This computer's processes whose start time can be read.
std::vector<Proc> process_table();

// The ids of the quiet candidates, in the order given. `terminals` holds
// (session id, terminal process id). A candidate without a terminal, or whose
// terminal process is not in `table`, is not quiet.
std::vector<std::string> judge(const std::vector<Candidate>& candidates,
                               const std::vector<std::pair<std::string, std::uint32_t>>& terminals,
                               const std::vector<Proc>& table);

// `judge` against the current process table.
std::vector<std::string> quiet_sessions(
    const std::vector<Candidate>& candidates,
    const std::vector<std::pair<std::string, std::uint32_t>>& terminals);

}  // namespace corvex::quiet
