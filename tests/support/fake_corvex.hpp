// The shared fake companion (tests/fakes/cor-vex) made ready for one test:
// linked into the test's fake-program folder as "cor-vex", with its scenario
// file, its log and its data folder in the test's own tree. See the fake's
// header for the scenario format.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

class FakeCorvex {
public:
    // Links the fake as `bin`/cor-vex and sets COR_VEX_FAKE_SCENARIO,
    // COR_VEX_FAKE_LOG and COR_VEX_DATA_DIR (`work`/cor-vex-data, created)
    // for the life of the object.
    FakeCorvex(const fs::path& bin, const fs::path& work);
    // Ends every service the fake started and restores the variables.
    ~FakeCorvex();
    FakeCorvex(const FakeCorvex&) = delete;
    FakeCorvex& operator=(const FakeCorvex&) = delete;

    // The fake in the source tree.
    static fs::path source();
    // The fake's compiled front (tests/fakes/cor_vex_front.cpp): serves the
    // model proxy's health itself, hands everything else to the fake.
    static fs::path front();
    // Links the front as the program in place of the fake itself.
    void use_front() const;
    // The linked program.
    const fs::path& program() const { return m_program; }
    const fs::path& data_dir() const { return m_data; }
    fs::path socket() const { return m_data / "daemon.sock"; }

    // Writes the scenario; the fake reads it afresh on every run and request.
    void scenario(const Json& doc) const;

    // Every log entry, in order.
    std::vector<Json> log() const;
    // The argument lists of the command-line runs (the service's own start
    // left out).
    std::vector<std::vector<std::string>> runs() const;
    // The "cli" entries themselves (argv, cwd, stdin, env, pid).
    std::vector<Json> run_entries() const;
    // How many runs had exactly these arguments.
    int count(const std::vector<std::string>& argv) const;
    // The service's requests ("http" entries: method, target, headers, body, head).
    std::vector<Json> requests() const;
    // Requests for one path (query ignored).
    std::vector<Json> requests_to(const std::string& path) const;

    // Starts the service in the background, as "serve --daemon" would, and
    // waits until it listens (5 s); its pid.
    pid_t start_service() const;
    // Ends every service started during the test (SIGKILL), the front's
    // detached proxies included, and waits until each is gone.
    void stop_services() const;

private:
    fs::path m_program;
    fs::path m_data;
    fs::path m_scenario;
    fs::path m_log;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

}  // namespace corvex::test
