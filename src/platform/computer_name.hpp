// This computer's name: its device label and the names it may be known by.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// A label as the cloud shows it: control characters (U+0000-U+001F,
// U+007F-U+009F) dropped, white space trimmed, the first 64 characters kept
// and trimmed again. None when that is empty or starts with "-". Text that is
// not UTF-8 is read with each bad sequence replaced.
std::optional<std::string> clean_label(std::string_view text);

// This computer's device label: COMPUTERNAME when it is UTF-8 and cleans to a
// label; else the kernel's host name (gethostname) trimmed, cut at its first
// ".", cleaned. None when neither gives one. Never fails.
std::optional<std::string> device_label();

// Reads the name afresh: the name is the device label of
// `device_label`, the one host candidate the kernel's host
// name (gethostname). Never fails: nothing known gives a null name and no
// hosts.
ComputerName read();

// The name read once per process; later calls get a copy of the first answer.
ComputerName get();

namespace testing {
// Replaces the kernel's host name (none: no host name); empty restores it.
void set_host_name(std::function<std::optional<std::string>()> host_name);
}  // namespace testing

}  // namespace corvex::computer_name
