// A host for command tests: records emitted events and exit requests, offers a
// data folder, and runs one call through a dispatcher to its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/call.hpp"
#include "command/dispatch.hpp"

namespace corvex::test {

class RecordingHost : public command::Host {
public:
    // Retired first, as the window does: a late report finds it gone.
    ~RecordingHost() override { retire(); }
    void deliver(command::Event event, const Json& payload) override;
    void request_exit(int code) override;
    std::optional<std::filesystem::path> data_dir() const override { return m_data_dir; }

    void set_data_dir(std::optional<std::filesystem::path> dir) { m_data_dir = std::move(dir); }
    std::vector<std::pair<std::string, Json>> events() const;
    std::vector<int> exit_requests() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
    std::vector<int> m_exits;
    std::optional<std::filesystem::path> m_data_dir;
};

// One call's outcome as the front end would see it.
struct Answer {
    bool found = false;        // false: the shell answers "Command {name} not found"
    bool answered = false;     // the reply arrived within the wait
    int replies = 0;           // how many times the reply was called
    std::optional<Json> value;  // set on success
    std::string rejection;     // set on failure
    Json rejection_value;      // what the page's promise is rejected with
};

// Dispatches and waits for the answer. `wait` only bounds a test whose
// command never answers: a loaded machine stretched a command of a few
// outside runs past ten seconds.
Answer invoke(command::Dispatcher& dispatcher, const std::string& name, command::Payload payload,
              std::chrono::milliseconds wait = std::chrono::seconds(90));

// Parses `json` into a payload.
command::Payload json_payload(const std::string& json);

}  // namespace corvex::test
