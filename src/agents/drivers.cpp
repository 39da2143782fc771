/*
 * Resolves a session to its driver in two steps: the running map gives a driver id, the driver map
 * gives the shared object. The locks are taken one after the other, so a session may be recorded
 * under an id that has no driver, which shows up as an error at lookup.
 */
#include "agents/drivers.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace corvex::agents {

Poisonable<DriverMap>& driver_registry() {
    static Poisonable<DriverMap> registry;
    return registry;
}

Poisonable<RunningMap>& running() {
    static Poisonable<RunningMap> registry;
    return registry;
}

void register_driver(DriverRef driver) {
    if (!driver) return;
    // The id is asked before locking: no driver code runs under a registry lock.
    std::string id(driver->id());
    DriverRef replaced;
    {
        auto held = driver_registry().lock();
        if (!held) return;
        // A new id gets an empty slot here, so `replaced` stays null; a known id hands its old
        // driver over.
        DriverRef& slot = (**held)[id];
        replaced = std::move(slot);
        slot = std::move(driver);
    }
    // `replaced` is released here, outside the lock: its destructor may do work.
}

Result<DriverRef> driver(std::string_view id) {
    auto held = driver_registry().lock();
    if (!held) return fail(std::string(kPoisonedText));
    auto it = (*held)->find(id);
    if (it == (*held)->end()) return fail(fmt::format("The {} driver is not available in this build.", utf8::shortened(id)));
    return it->second;
}

void note_running(const std::string& session, const std::string& driver_id) {
    auto held = running().lock();
    if (!held) return;
    (**held)[session] = driver_id;
}

void forget_running(const std::string& session) {
    auto held = running().lock();
    if (!held) return;
    (*held)->erase(session);
}

Result<DriverRef> session_driver(const std::string& session) {
    std::string driver_id;
    {
        auto held = running().lock();
        if (!held) return fail(std::string(kPoisonedText));
        auto it = (*held)->find(session);
        if (it == (*held)->end()) return fail(std::string(kNotRunningText));
        // Copied, since another thread may erase or change the entry once the lock is released.
        driver_id = it->second;
    }
    return driver(driver_id);
}

}  // namespace corvex::agents
