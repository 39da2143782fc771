#include "app/cloud_connect.hpp"

namespace corvex::cloud_connect {

std::atomic<std::uint64_t> STOPPED{0};

void raise_stop(std::uint64_t run) {
    std::uint64_t seen = STOPPED.load();
    // compare_exchange reloads `seen` on failure, so a concurrent higher value ends the loop.
    while (seen < run && !STOPPED.compare_exchange_weak(seen, run)) {
    }
}

}  // namespace corvex::cloud_connect
