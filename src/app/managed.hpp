// The organisation's managed configuration as the front end shows it.
#pragma once

#include "base/json.hpp"

namespace corvex::managed {

// The view of the managed configuration: `managed`, `location`, `org`, `url`,
// `updates_mode`, `feed`, `error`, `enrollment`, `held`, in that order. Never
// fails. This platform has no machine policy store to read yet, so the view is
// the one of a computer without managed configuration.
Json current();

}  // namespace corvex::managed
