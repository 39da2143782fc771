// This computer's name: its device label and the names it may be known by.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvex::computer_name {

struct ComputerName {
    std::optional<std::string> name;  // the device label, trimmed; none when empty
    std::vector<std::string> hosts;   // distinct without regard to ASCII case, in the order found

    Json to_json() const;
};

// Cleans host name candidates: trims white space, drops trailing dots and a
// trailing ".local" (any ASCII case), trims again, skips empty results and
// results equal, ignoring ASCII case, to one already kept.
std::vector<std::string> clean_hosts(const std::vector<std::string>& candidates);

// Reads the name afresh: the name is the device label of
// `cloud_connect::device_label`, the one host candidate the kernel's host
// name (gethostname). Never fails: nothing known gives a null name and no
// hosts.
ComputerName read();

// The name read once per process; later calls get a copy of the first answer.
ComputerName get();

}  // namespace corvex::computer_name
