// Runs the fake Landing host (tests/fakes/corvex-host) for a test: its local
// API in a state folder, or the person's team service, each on a free
// loopback port; reads its request log and ends every server it started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"

namespace corvex::test {

class FakeLandingHost {
public:
    // `dir` holds the scenario and the request log.
    explicit FakeLandingHost(std::filesystem::path dir);
    ~FakeLandingHost();
    FakeLandingHost(const FakeLandingHost&) = delete;
    FakeLandingHost& operator=(const FakeLandingHost&) = delete;

    struct RunOptions {
        std::uint16_t port = 0;  // 0: a free port
        bool as_nobody = false;  // the listener belongs to the user nobody
    };
    // Starts `corvex-host run` on `state_dir`; the port it listens on (0 when
    // it did not start).
    std::uint16_t run(const std::filesystem::path& state_dir, RunOptions options);
    std::uint16_t run(const std::filesystem::path& state_dir) { return run(state_dir, RunOptions{}); }
    // Starts `corvex-host team`; its port.
    std::uint16_t team();
    // Ends every server started so far (the files they wrote stay).
    void stop_all();

    void scenario(const Json& scenario) const;
    std::vector<Json> requests() const;
    // Writes `doc` to `path` with the modification time `mtime` (seconds
    // since the epoch) through `corvex-host status`.
    void write_status(const std::filesystem::path& path, const std::string& doc, double mtime) const;

    static std::filesystem::path program();
    // A 64-digit hexadecimal token for scenarios.
    static std::string token();

private:
    std::uint16_t start(std::vector<std::string> args);
    std::filesystem::path m_dir;
    std::vector<std::unique_ptr<process::Child>> m_servers;
};

}  // namespace corvex::test
