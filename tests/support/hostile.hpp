// Inputs of a careless or hostile outside world, shared by the tests that
// check that no payload, state file or answer can crash, hang or exhaust us.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace corvex::test {

// `depth` arrays inside each other around the number 1.
std::string nested_arrays(std::size_t depth);
// `depth` objects inside each other ({"a":{"a":...1}}).
std::string nested_objects(std::size_t depth);
// An object whose first member is 60,000 nested arrays and whose second
// member follows them: the shape that once overflowed the stack (about 120 KB).
std::string deep_then_key();

// A named pipe at `path` that nobody writes to: opening it for reading
// without O_NONBLOCK waits for ever.
void make_fifo(const std::filesystem::path& path);
// A link at `path` to /dev/zero, an endless source of bytes.
void link_to_dev_zero(const std::filesystem::path& path);

// Runs `work` on a thread of its own and reports whether it finished within
// `limit`. When it did not and `fifo` names a pipe, the pipe is opened for
// writing so that a reader stuck in open() is set free and the thread can end;
// a thread that still does not end is left running (the test has failed).
bool finishes_within(const std::function<void()>& work, std::chrono::milliseconds limit,
                     const std::filesystem::path& fifo = {});

}  // namespace corvex::test
