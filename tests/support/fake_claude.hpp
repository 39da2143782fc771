// The shared fake `claude` (tests/fakes/claude) as one test uses it: a
// scenario file it follows and a log of what it was given.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::test {

class FakeClaude {
public:
    // Keeps its scenario and log in `dir`.
    explicit FakeClaude(const std::filesystem::path& dir);

    // The fake program itself.
    static std::filesystem::path program();

    // Writes the scenario ({"stream": ..., "print": ...}).
    void scenario(const Json& scenario) const;
    // FAKE_CLAUDE_SCENARIO and FAKE_CLAUDE_LOG, for the fake's environment.
    std::vector<std::pair<std::string, std::string>> env() const;

    // Every log entry so far.
    std::vector<Json> log() const;
    // The value of the first entry that has `key` ("argv", "env", "cwd", "stdin").
    std::optional<Json> first(const std::string& key) const;
    // The input lines, exactly as read, in order.
    std::vector<std::string> inputs() const;
    // Waits until at least `n` input lines were read.
    bool wait_inputs(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    const std::filesystem::path& scenario_path() const { return m_scenario; }
    const std::filesystem::path& log_path() const { return m_log; }

private:
    std::filesystem::path m_scenario;
    std::filesystem::path m_log;
};

}  // namespace corvex::test
