// The editor's count of unsaved files, which holds back a plain exit request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::code {

// Unsaved editor files as the front end last reported them; 0 at launch.
// Relaxed atomic reads and writes suffice: nothing else is ordered by it.
extern std::atomic<std::uint32_t> UNSAVED;

// Whether an exit request must be held: true only for a request without an
// exit code while UNSAVED is above 0. Then the main window is shown and
// focused (`show_main`, when given; its failure is the caller's to ignore)
// before "code-quit-asked" is emitted with the count, so the person sees
// the editor's question. A request with a code is never held.
bool exit_guard(command::Host& host, std::optional<int> exit_code, const std::function<void()>& show_main = {});

}  // namespace corvex::code
