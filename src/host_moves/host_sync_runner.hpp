// The place where a host sync script runs: a callable taking the script
// text, optional standard-input bytes and a time limit, answering an error
// sentence or the run's result.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvex::host_sync {

struct Run {
    bool ok = false;   // exit status 0
    std::string out;   // standard output, raw bytes
    std::string err;   // standard error, trimmed
};

using RunResult = std::expected<Run, std::string>;

using Runner = std::function<RunResult(const std::string& script, std::optional<std::string> input,
                                       std::chrono::milliseconds limit)>;

}  // namespace corvex::host_sync
