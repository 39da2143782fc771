// A test fixture for protocol sessions: the shared fake agent
// (tests/fakes/acp-agent) on a login PATH of the test's own, a scenario file
// for it, the log of every line it received, and the events of the sessions
// as the connection made them and as the front end receives them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/conn.hpp"
#include "acp/driver.hpp"
#include "agents/start_records.hpp"
#include "base/json.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::acp::testing {

using namespace std::chrono_literals;

// What a connection handed to its sink, before the front end's check.
class SinkLog {
public:
    // Records, then hands on to the application sink over `host`. The sink
    // keeps both alive: a reader may still emit after the test has ended.
    static Sink sink(std::shared_ptr<SinkLog> log, std::shared_ptr<command::Host> host);
    std::vector<Json> agent_events() const;  // the "agent-event" payloads, in order
    // Waits until `ready` holds for the payloads; false at the deadline.
    bool wait(const std::function<bool(const std::vector<Json>&)>& ready, std::chrono::milliseconds limit = 30s) const;
    // Waits for an event of `type` (the n-th, from 1); false at the deadline.
    bool wait_type(const std::string& type, int n = 1, std::chrono::milliseconds limit = 30s) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Json> m_events;
};

// The "type" of every event, in order.
std::vector<std::string> types_of(const std::vector<Json>& payloads);
// The events (not the envelopes) of the given type.
std::vector<Json> events_of(const std::vector<Json>& payloads, const std::string& type);

class AcpTest : public test::TempHomeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the fake's scenario (see tests/fakes/acp-agent).
    void scenario(const Json& s);
    // The lines the fake received, parsed (lines that are not JSON as strings).
    std::vector<Json> received() const;
    // The raw bytes the fake received.
    std::string received_bytes() const;
    // Waits until `ready` holds for the received messages.
    bool wait_received(const std::function<bool(const std::vector<Json>&)>& ready,
                       std::chrono::milliseconds limit = 30s) const;
    // Waits until a message with this method (or, for answers, this id) arrived.
    bool wait_method(const std::string& method, std::chrono::milliseconds limit = 30s) const;
    bool wait_answer_to(const Json& id, std::chrono::milliseconds limit = 30s) const;
    // What the fake saw at its start: {"argv", "cwd", "env"}.
    Json started_with() const;

    // A request for the fake agent under `ws`, carrying `rules`.
    agents::StartRequest request(const std::string& ws = "ws-test-0001") const;
    // Starts a session through the driver's start with this fixture's sink and `seams`.
    Result<agents::StartResult> start(agents::StartRequest request);
    Result<agents::StartResult> start() { return start(request()); }

    // The sink `start` gives every session: recorded in `log`, delivered to `host`.
    Sink sink() const { return SinkLog::sink(m_log, m_host); }

    Limits limits;  // short waits can be set before `start`
    Seams seams;    // the test's own installer answers and client calls, set before `start`
    agents::SessionRules rules;  // the Orchestrator's rules `request` hands each session

    // The rules the app's driven start gives an Orchestrator conversation.
    static agents::SessionRules orchestrator_rules();

private:
    std::shared_ptr<test::EventHost> m_host = std::make_shared<test::EventHost>();
    std::shared_ptr<SinkLog> m_log = std::make_shared<SinkLog>();

protected:
    test::EventHost& host = *m_host;
    SinkLog& log = *m_log;

private:
    std::unique_ptr<test::ScopedEnv> m_shell, m_scenario, m_log_env, m_start;
};

// The ids of an array of messages' "id" members, for matching.
Json answer_of(const std::vector<Json>& messages, const Json& id);

}  // namespace corvex::acp::testing
