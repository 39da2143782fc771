/*
 * Talks to the fake program through two files: the scenario is written for it, and the log it
 * leaves is read back. Each query reads the log again from the start, so it sees entries added
 * since the last one.
 */
#include "support/fake_claude.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace corvex::test {

namespace fs = std::filesystem;

FakeClaude::FakeClaude(const fs::path& dir) : m_scenario(dir / "claude-scenario.json"), m_log(dir / "claude-log.jsonl") {
    fs::create_directories(dir);
    // Puts an empty scenario in place, replacing one left in `dir`. The log is not touched, so
    // entries from an earlier use of the folder remain.
    scenario(Json::object());
}

fs::path FakeClaude::program() { return fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "claude"; }

void FakeClaude::scenario(const Json& scenario) const {
    std::ofstream f(m_scenario, std::ios::trunc);
    f << scenario.dump();
}

std::vector<std::pair<std::string, std::string>> FakeClaude::env() const {
    return {{"FAKE_CLAUDE_SCENARIO", m_scenario.string()}, {"FAKE_CLAUDE_LOG", m_log.string()}};
}

std::vector<Json> FakeClaude::log() const {
    std::vector<Json> out;
    std::ifstream f(m_log);
    std::string line;
    // A line that does not parse is skipped for this call only; a later call reads it again once
    // it is complete. A missing log gives an empty list.
    while (std::getline(f, line)) {
        // The fake may be writing the last line right now.
        try {
            out.push_back(Json::parse(line));
        } catch (const nlohmann::json::exception&) {
        }
    }
    return out;
}

std::optional<Json> FakeClaude::first(const std::string& key) const {
    for (auto& entry : log())
        if (entry.contains(key)) return entry[key];
    return std::nullopt;
}

std::vector<std::string> FakeClaude::inputs() const {
    std::vector<std::string> out;
    for (auto& entry : log())
        if (entry.contains("in")) out.push_back(entry["in"].get<std::string>());
    return out;
}

bool FakeClaude::wait_inputs(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the deadline, so inputs already logged succeed even with a zero
    // timeout.
    while (inputs().size() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvex::test
