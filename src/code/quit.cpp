/*
 * Holds one counter that the editor's commands set and the exit check reads, turning an exit
 * without a code into a question while files are unsaved.
 */
#include "code/quit.hpp"

#include <nlohmann/json.hpp>

#include "command/call.hpp"

namespace corvex::code {

std::atomic<std::uint32_t> UNSAVED{0};

bool exit_guard(command::Host& host, std::optional<int> exit_code, const std::function<void()>& show_main) {
    if (exit_code) return false;
    std::uint32_t n = UNSAVED.load(std::memory_order_relaxed);
    if (n == 0) return false;
    if (show_main) show_main();
    host.emit("code-quit-asked", Json(n));
    return true;
}

}  // namespace corvex::code
