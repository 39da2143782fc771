// The git facts of a session's folder the rights read (the base ref, the
// answers of short git calls, the shell rule for hosts): git/base_ref's,
// under the names the rights' readers call.
#pragma once

#include "git/base_ref.hpp"

namespace corvex::rights {

using git::git_answer;
using git::kBaselineSh;
using git::kFetchOriginSh;
using git::local_base_ref;

}  // namespace corvex::rights
