// The place where a host sync script runs: the move engine's runner (script
// text, optional standard-input bytes, time limit), so that host sync and the
// moves reach a side the same way.
#pragma once

#include "host_moves/remote_move.hpp"

namespace corvex::host_sync {

using Run = remote_move::Run;
using RunResult = remote_move::RunResult;
using Runner = remote_move::Runner;

}  // namespace corvex::host_sync
