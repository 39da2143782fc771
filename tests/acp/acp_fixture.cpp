#include "acp/acp_fixture.hpp"
#include "acp/app_sink.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "acp/session.hpp"
#include "orchestrator/queen_agent.hpp"

namespace corvex::acp::testing {

namespace fs = std::filesystem;

Sink SinkLog::sink(std::shared_ptr<SinkLog> log, std::shared_ptr<command::Host> host) {
    Sink front = app_sink(host.get());
    return [log, host, front](command::Event name, const Json& payload) {
        if (name == "agent-event") {
            std::lock_guard lock(log->m_mutex);
            log->m_events.push_back(payload);
            log->m_cv.notify_all();
        }
        front(name, payload);
    };
}

std::vector<Json> SinkLog::agent_events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

bool SinkLog::wait(const std::function<bool(const std::vector<Json>&)>& ready, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return ready(m_events); });
}

bool SinkLog::wait_type(const std::string& type, int n, std::chrono::milliseconds limit) const {
    return wait([&](const std::vector<Json>& events) { return static_cast<int>(events_of(events, type).size()) >= n; },
                limit);
}

std::vector<std::string> types_of(const std::vector<Json>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p.at("event").at("type").get<std::string>());
    return out;
}

std::vector<Json> events_of(const std::vector<Json>& payloads, const std::string& type) {
    std::vector<Json> out;
    for (const auto& p : payloads) {
        if (p.at("event").at("type") == type) out.push_back(p.at("event"));
    }
    return out;
}

void AcpTest::SetUp() {
    test::TempHomeTest::SetUp();
    fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/acp-agent", bin() / "fake-acp");
    // The login shell reports this test's PATH: the fake leads it.
    const char* path = ::getenv("PATH");
    fake_program("login-shell", "#!/bin/sh\nprintf '\\n__CLOUD_PATH__%s\\n' '" + std::string(path ? path : "") + "'\n");
    m_shell = std::make_unique<test::ScopedEnv>("SHELL", (bin() / "login-shell").string());
    m_log_env = std::make_unique<test::ScopedEnv>("FAKE_ACP_LOG", (root() / "received.log").string());
    m_start = std::make_unique<test::ScopedEnv>("FAKE_ACP_START", (root() / "started.log").string());
    fs::create_directories(root() / "work");
}

void AcpTest::TearDown() {
    std::vector<std::string> open;
    if (auto held = conns().lock()) {
        for (const auto& [id, c] : **held) open.push_back(id);
    }
    for (const auto& id : open) stop(id);
    m_shell.reset();
    m_scenario.reset();
    m_log_env.reset();
    m_start.reset();
    test::TempHomeTest::TearDown();
}

void AcpTest::scenario(const Json& s) {
    const fs::path file = root() / "scenario.json";
    test::write_file(file, s.dump());
    m_scenario.reset();  // the old value must be restored before the new one is set
    m_scenario = std::make_unique<test::ScopedEnv>("FAKE_ACP_SCENARIO", file.string());
}

std::string AcpTest::received_bytes() const {
    const fs::path file = root() / "received.log";
    return fs::exists(file) ? test::read_file(file) : std::string();
}

std::vector<Json> AcpTest::received() const {
    std::vector<Json> out;
    std::istringstream lines(received_bytes());
    for (std::string line; std::getline(lines, line);) {
        Json v = Json::parse(line, nullptr, /*allow_exceptions=*/false);
        out.push_back(v.is_discarded() ? Json(line) : v);
    }
    return out;
}

bool AcpTest::wait_received(const std::function<bool(const std::vector<Json>&)>& ready,
                            std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready(received())) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ready(received());
}

bool AcpTest::wait_method(const std::string& method, std::chrono::milliseconds limit) const {
    return wait_received(
        [&](const std::vector<Json>& msgs) {
            for (const auto& m : msgs) {
                if (m.is_object() && m.value("method", "") == method) return true;
            }
            return false;
        },
        limit);
}

bool AcpTest::wait_answer_to(const Json& id, std::chrono::milliseconds limit) const {
    return wait_received([&](const std::vector<Json>& msgs) { return !answer_of(msgs, id).is_null(); }, limit);
}

Json AcpTest::started_with() const {
    std::istringstream lines(test::read_file(root() / "started.log"));
    std::string last;
    for (std::string line; std::getline(lines, line);) last = line;
    return Json::parse(last);
}

agents::StartRequest AcpTest::request(const std::string& ws) const {
    agents::StartRequest r;
    r.ws_session = ws;
    r.profile.id = "fake";
    r.profile.name = "Fake Agent";
    r.profile.driver = "acp";
    r.profile.launch.binary = "fake-acp";
    r.cwd = (root() / "work").string();
    r.env = {{"CORVEX_WS_SESSION", ws}};
    r.rules = rules;
    return r;
}

Result<agents::StartResult> AcpTest::start(agents::StartRequest r) {
    return start_session(std::move(r), sink(), limits, seams);
}

agents::SessionRules AcpTest::orchestrator_rules() {
    return agents::SessionRules{
        .governed = true, .judge_write = queen_agent::judge_write, .auto_allow = queen_agent::auto_allow};
}

Json answer_of(const std::vector<Json>& messages, const Json& id) {
    for (const auto& m : messages) {
        if (m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == id) return m;
    }
    return nullptr;
}

}  // namespace corvex::acp::testing
