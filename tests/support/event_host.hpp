// A front-end stand-in that records every emitted event and lets a test wait
// for what it expects, with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "command/call.hpp"

namespace corvex::test {

struct Event {
    std::string name;
    Json payload;
    std::chrono::steady_clock::time_point at;
};

class EventHost : public command::Host {
public:
    // Retired first: a thread still reporting through it finds it gone
    // rather than half destroyed.
    ~EventHost() override { retire(); }
    void deliver(command::Event event, const Json& payload) override;

    std::vector<Event> events() const;
    // Waits until `ready` holds for the recorded events; false at the deadline.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // The decoded bytes of every "pty-output" event of `id`, in order.
    std::string output_of(const std::string& id) const;
    // Waits until the output of `id` contains `needle`.
    bool wait_output(const std::string& id, const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    size_t count(const std::string& name, const std::string& id) const;
    bool wait_exit(const std::string& id,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Event> m_events;
};

// The share runs listed now (the list is left as it was).
std::vector<std::string> listed_share_runs();

// Standard Base64 with padding, decoded; throws on malformed input.
std::string base64_decode(const std::string& text);

}  // namespace corvex::test
