// Claude Code's per-user state file ".claude.json": before a session starts
// in a folder the person chose, the folder's trust question is marked as
// answered and the onboarding as done. Another program's file: it is changed
// only when unchanged since it was read, and never when it does not parse.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace corvex::trust {

// Marks the folder's project keys (the text as given, then its canonical
// path when that differs) trusted and "hasCompletedOnboarding", writing the
// file only when something changed. Errors are sentences for standard error.
// Calls within this process are serialised.
[[nodiscard]] Status ensure(std::string_view folder);

// Whether a start may mark `folder`: only a start the person made, in the
// folder they picked (not the home folder put in place of a missing one),
// and never a folder too broad to be a project.
bool may_mark(std::string_view folder, bool person, bool fallback);

}  // namespace corvex::trust
