// The shell functions the worktree script carries to set up a new or taken
// worktree: `drivers` (the repository's custom merge drivers), `wcp`,
// `wblob`, `wtool` and `warm` (dependency folders linked from a sibling
// worktree whose lock file matches, build output copied from a seed folder
// prepared outside the app). They print "@@warn" and "@@warm" lines and never
// stop a grant.
//
// `drivers` runs no code of the repository: a branch's Makefile target or
// script would run with the person's full rights at every grant. It only
// reads .gitattributes and the git settings and, for merge drivers that are
// named there but not registered, warns with the command for the person to
// run once (linked worktrees share the repository's settings).
#pragma once

#include <string_view>

namespace corvex::rights {

// drivers, wcp, wblob, wtool and warm, each line ended by a line feed.
std::string_view warming_functions();

}  // namespace corvex::rights
