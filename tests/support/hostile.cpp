#include "support/hostile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace corvex::test {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out += std::string(depth, '}');
    return out;
}

std::string deep_then_key() { return "{\"deep\":" + nested_arrays(60'000) + ",\"next\":1}"; }

void make_fifo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

void link_to_dev_zero(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink("/dev/zero", path);
}

bool finishes_within(const std::function<void()>& work, std::chrono::milliseconds limit,
                     const std::filesystem::path& fifo) {
    std::packaged_task<void()> task(work);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool in_time = done.wait_for(limit) == std::future_status::ready;
    if (!in_time && !fifo.empty()) {
        // A reader blocked in open() of the pipe returns once a writer comes;
        // the writer closes at once, so the reader then sees the end.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    if (in_time || done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
        runner.join();
    } else {
        // Still reading (an endless source): leave it, the test has failed
        // and its process ends soon.
        runner.detach();
    }
    return in_time;
}

}  // namespace corvex::test
