#include "agents/blocking.hpp"

#include <cstdio>

namespace corvex::agents::blocking {

void detach(std::function<void()> job) {
    auto body = [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "background task failed: %s\n", e.what());
        } catch (...) {
            std::fputs("background task failed\n", stderr);
        }
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::exception&) {
        // No thread to be had: do the work here rather than not at all.
        body();
    }
}

}  // namespace corvex::agents::blocking
