#include "agents/control.hpp"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "agents/blocking.hpp"
#include "agents/drivers.hpp"
#include "agents/neighbours.hpp"
#include "agents/orchestrator_link.hpp"
#include "callers/registry.hpp"

namespace corvex::agents {

namespace {

// Stops handed to worker threads, by session id.
struct PendingStop {
    std::uint64_t serial;
    std::shared_future<void> done;
};

struct PendingStops {
    std::mutex mutex;
    std::uint64_t next_serial = 0;
    std::map<std::string, PendingStop> by_session;
};

PendingStops& pending_stops() {
    // Never destroyed: a stop still running on its worker when the process
    // exits must not meet a table that static destruction has freed.
    static PendingStops& stops = *new PendingStops;
    return stops;
}

// Removes the session's pending stop when the worker is done with it (also
// when the driver's stop threw), unless a newer stop replaced it.
class PendingStopRelease {
public:
    PendingStopRelease(std::string session, std::uint64_t serial)
        : m_session(std::move(session)), m_serial(serial) {}
    PendingStopRelease(const PendingStopRelease&) = delete;
    PendingStopRelease& operator=(const PendingStopRelease&) = delete;
    ~PendingStopRelease() {
        PendingStops& stops = pending_stops();
        std::lock_guard lock(stops.mutex);
        auto it = stops.by_session.find(m_session);
        if (it != stops.by_session.end() && it->second.serial == m_serial) stops.by_session.erase(it);
    }

private:
    std::string m_session;
    std::uint64_t m_serial;
};

}  // namespace

Status prompt_session(const std::string& session, std::string text, std::vector<std::string> files,
                      const Brief& brief) {
    TRY(DriverRef d, session_driver(session));
    if (brief) text = brief(session, std::move(text));
    return blocking::run<void>([d, session, text = std::move(text), files = std::move(files)] {
        return d->prompt(session, text, files);
    });
}

Status respond_session(const std::string& session, const std::string& request_id, const std::string& option_id) {
    TRY(DriverRef d, session_driver(session));
    return blocking::run<void>([d, session, request_id, option_id] {
        return d->respond(session, request_id, option_id);
    });
}

Status cancel_session(const std::string& session) {
    TRY(DriverRef d, session_driver(session));
    return blocking::run<void>([d, session] { return d->cancel(session); });
}

Status set_session_mode(const std::string& session, const std::string& mode) {
    TRY(DriverRef d, session_driver(session));
    return blocking::run<void>([d, session, mode] { return d->set_mode(session, mode); });
}

void stop_session(const std::string& session, AttachLink& attach, OrchestratorLink& orchestrator) {
    attach.cancel_start(session);
    orchestrator.forget_conversation(session);
    orchestrator.forget_worker(session);
    caller::forget(session);

    std::optional<std::string> driver_id;
    {
        auto held = running().lock();
        if (!held) return;
        auto it = (*held)->find(session);
        if (it != (*held)->end()) {
            driver_id = it->second;
            (*held)->erase(it);
        }
    }
    if (!driver_id) return;
    orchestrator.registration(session, OrchestratorLink::SessionEvent::Ended, false);
    auto d = driver(*driver_id);
    if (!d) return;

    // Ending a process tree can take seconds; the caller (the window's
    // dispatcher) answers now and the stop finishes on a worker thread.
    auto finished = std::make_shared<std::promise<void>>();
    std::uint64_t serial;
    {
        PendingStops& stops = pending_stops();
        std::lock_guard lock(stops.mutex);
        serial = ++stops.next_serial;
        stops.by_session[session] = PendingStop{serial, finished->get_future().share()};
    }
    blocking::detach([d = *d, session, serial, finished] {
        PendingStopRelease release(session, serial);
        d->stop(session);
        finished->set_value();
    });
}

void await_stop(const std::string& session) {
    std::shared_future<void> done;
    {
        PendingStops& stops = pending_stops();
        std::lock_guard lock(stops.mutex);
        auto it = stops.by_session.find(session);
        if (it == stops.by_session.end()) return;
        done = it->second.done;
    }
    done.wait();
}

}  // namespace corvex::agents
