// What the installed companion can do with tasks, told to the front end
// before it offers a control: the task verbs, whether local tasks are known
// (learned by one probe, remembered per executable stamp), the priority ways
// with the reason word for a missing one, and the priority words.
#pragma once

#include "base/json.hpp"

namespace corvex::tasks {

// Never fails. `force` probes local tasks again.
Json caps(bool force);

}  // namespace corvex::tasks
