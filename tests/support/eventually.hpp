// Waiting on a condition that no event announces (a file appearing, a
// process gone): it is looked at again every few milliseconds until it holds.
// The limit only catches a hang; a loaded machine may take long to get there.
#pragma once

#include <chrono>
#include <thread>

namespace corvex::test {

// Whether `ready()` came true before `limit` passed; it is asked once more at
// the end, so a condition that holds is never reported false.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return static_cast<bool>(ready());
}

}  // namespace corvex::test
