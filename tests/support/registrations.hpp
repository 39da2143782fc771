// The Orchestrator sessions' registrations with the companion, as a test of a
// part that ends sessions watches them. No companion answers here: every send
// fails, so an entry stays where the entry points put it (a removal stays on
// its way out) and the test reads the process-wide registry directly.
#pragma once

#include <optional>
#include <string>

#include "queen_reg/queen_reg.hpp"

namespace corvex::test {

class Registrations {
public:
    Registrations() {
        queen_reg::testing::set_send([](const queen_reg::Instance&, bool, const std::string&, const std::string&) {
            return queen_reg::Sent::failed("no companion in this test");
        });
    }
    ~Registrations() { queen_reg::testing::set_send({}); }
    Registrations(const Registrations&) = delete;
    Registrations& operator=(const Registrations&) = delete;

    // Holds a registration of `session` at `host` (none: this computer), as
    // an Orchestrator's start makes one.
    static void hold(const std::string& session, const std::optional<std::string>& host = std::nullopt) {
        queen_reg::global().started(session, queen_reg::Instance{host}, "Derar");
    }

    // "held", "removing", or "none" when the registry has no entry there.
    static std::string state(const std::string& session, const std::optional<std::string>& host = std::nullopt) {
        const auto entries = queen_reg::global().entries();
        const auto it = entries.find({session, queen_reg::Instance{host}});
        if (it == entries.end()) return "none";
        return it->second.state == queen_reg::State::Removing ? "removing" : "held";
    }
};

}  // namespace corvex::test
