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

struct RunOut {
    bool ok = false;   // exit status 0
    std::string out;   // standard output, raw bytes
    std::string err;   // standard error, trimmed
};

using Runner = std::function<std::expected<RunOut, std::string>(
    const std::string& script, const std::optional<std::string>& input, std::chrono::seconds limit)>;

}  // namespace corvex::host_sync
