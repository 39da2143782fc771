// A project folder's knowledge document, as the knowledge views read it.
#pragma once

#include <string>

#include "base/json.hpp"

namespace corvex::knowledge {

// The folder's knowledge document: an object with at least `ok`, `reason`
// (text when not ok) and `facts` (an array of fact objects, each with its
// `category`). A folder that does not exist answers ok false, reason "folder
// not found". Unless `force`, a document read for the same account less than
// 60 s ago may be answered. Never fails on its own: problems arrive in `ok`
// and `reason`.
Json project(const std::string& folder, bool force);

}  // namespace corvex::knowledge
