/*
 * Records delivered events under one mutex and wakes tests that wait on them through a condition
 * variable. The waits for output and exit are predicates handed to wait_until, while output_of and
 * count work on a copy taken by events().
 */
#include "support/event_host.hpp"


#include "base/base64.hpp"
#include "base/json_raw.hpp"
#include "agents/session_ids.hpp"

#include <stdexcept>

namespace corvex::test {

void EventHost::deliver(command::Event event, const Json& payload) {
    {
        std::lock_guard lock(m_mutex);
        // What the page receives: a payload written as text arrives as its value.
        m_events.push_back({event, json_raw::answer_value(payload), std::chrono::steady_clock::now()});
    }
    m_cv.notify_all();
}

std::vector<Event> EventHost::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// `ready` runs with m_mutex held, so it must look only at the vector it is given: calling
// events(), count() or output_of() from it would lock the same mutex again. It is tested before
// the first wait, so events already recorded count.
bool EventHost::wait_until(const std::function<bool(const std::vector<Event>&)>& ready,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return ready(m_events); });
}

namespace {

// Each chunk carries its own padding and is decoded by itself: "YQ==" and "Yg==" give "ab".
std::string output_in(const std::vector<Event>& events, const std::string& id) {
    std::string out;
    for (const auto& e : events)
        if (e.name == "pty-output" && e.payload.value("id", "") == id)
            out += base64_decode(e.payload.at("data").get<std::string>());
    return out;
}

}  // namespace

std::string EventHost::output_of(const std::string& id) const {
    return output_in(events(), id);
}

bool EventHost::wait_output(const std::string& id, const std::string& needle,
                                std::chrono::milliseconds timeout) const {
    // Searches the joined output, so a needle split across two events is still found.
    return wait_until([&](const auto& ev) { return output_in(ev, id).find(needle) != std::string::npos; },
                      timeout);
}

size_t EventHost::count(const std::string& name, const std::string& id) const {
    size_t n = 0;
    for (const auto& e : events()) {
        if (e.name != name) continue;
        // An "agent-event" carries its id under another key than the other events.
        const char* key = name == "agent-event" ? "ws_session" : "id";
        if (e.payload.value(key, "") == id) ++n;
    }
    return n;
}

bool EventHost::wait_exit(const std::string& id, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const auto& ev) {
            for (const auto& e : ev)
                if (e.name == "pty-exit" && e.payload.value("id", "") == id) return true;
            return false;
        },
        timeout);
}

std::vector<std::string> listed_share_runs() {
    std::vector<std::string> ids;
    agents::stop_share_runs([&](const std::string& id) { ids.push_back(id); });
    // Registered again only after stop_share_runs has returned, not from inside its callback.
    for (const auto& id : ids) agents::share_run_started(id);
    return ids;
}

std::string base64_decode(const std::string& text) {
    auto bytes = base64::decode(text);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return *bytes;
}

}  // namespace corvex::test
