#include "terminals/pty_hooks.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "agents/session_ids.hpp"
#include "pty/pty.hpp"
#include "remote/host_sessions.hpp"
#include "terminals/osc_status.hpp"

namespace corvex::terminals {

pty::ReaderHooks reader_hooks() {
    return pty::ReaderHooks{
        .watch_output =
            [](command::Host* host, const std::string& id) -> pty::ReaderHooks::Watch {
                // Shared so that the watch can be copied; the pump goes with the watch.
                auto pump = std::make_shared<osc_status::Pump>(host, id);
                return [pump](std::string_view chunk) { pump->feed(chunk); };
            },
        .exited = [](const std::string& id) { agents::share_run_ended(id); },
        .start_failure = [](std::string_view tail) { return remote::start_failure(tail); },
    };
}

}  // namespace corvex::terminals
