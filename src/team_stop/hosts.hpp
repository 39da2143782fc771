// The stop on the hosts the front end names: the freeze record sent to each
// host's file service, or its freeze lifted there. Hosts are asked one after
// another in list order; only the first 32 entries count (a duplicate counts
// too), an entry already answered is skipped, and entries naming this
// computer (blank, "local") get no answer: its stop is the caller's. Each
// answer is keyed by the entry exactly as sent. Nothing fails as a whole:
// every host's failure is its own answer, bounded to 200 characters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "team_stop/freeze.hpp"

namespace corvex::team_stop {

inline constexpr std::size_t kHostsMax = 32;

// "frozen" (the host holds a freeze now, the one sent or its own), "none"
// (no Landing state folder there) or the host's error.
Json freeze_hosts(const std::vector<std::string>& hosts, const Freeze& record);

// "thawed" or the host's error.
Json thaw_hosts(const std::vector<std::string>& hosts);

}  // namespace corvex::team_stop
