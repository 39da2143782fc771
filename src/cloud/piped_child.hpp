// A companion run whose outputs are watched as they come: both outputs read
// on threads of their own into one channel that the run's own thread takes
// pieces from with a wait of its choosing, and the input written at start.
// The sign-in, the enrolment and the instance-key run share it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace corvex::cloud {

// Reads `fd` until its end or until `stop` is set, looking at `stop` every
// `step_ms`; each piece read goes to `take`. The readers of watched children
// share it so that a stop never waits on a silent pipe.
void read_until_stopped(int fd, const std::atomic<bool>& stop, int step_ms,
                        const std::function<void(std::string_view)>& take);

class PipedChild {
public:
    // One piece of output, or the end of a stream.
    struct Piece {
        enum class Stream { Out, Err };
        Stream stream = Stream::Out;
        std::string bytes;  // empty for an end
        bool end = false;
    };

    // Starts `command` with both outputs piped (and standard input piped when
    // `input` is given: it is written whole at once, then closed; a write
    // error is ignored). The input must fit the pipe (64 KiB), which every
    // secret and key document does. A stream not piped counts as ended.
    // The error is the start failure's system text.
    [[nodiscard]] static Result<PipedChild> start(process::Command command,
                                                  const std::optional<std::string_view>& input);

    PipedChild(PipedChild&&) noexcept;
    PipedChild& operator=(PipedChild&&) noexcept;
    // Tells the readers to stop, joins them (within about 50 ms) and, when
    // the child still runs, ends its group.
    ~PipedChild();

    // The next piece, waiting at most `wait`; none when nothing came.
    std::optional<Piece> next(std::chrono::nanoseconds wait);
    // How many streams have not sent their end yet.
    int open_streams() const;

    process::Child& child();

private:
    struct State;
    PipedChild() = default;
    std::unique_ptr<State> m_state;
};

}  // namespace corvex::cloud
