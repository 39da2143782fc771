/*
 * Both functions come down to one off_main run; line_within merely turns its text into a shell
 * command first.
 */
#include "access/runner.hpp"

#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::access {

std::optional<std::string> output_within(process::Command command, std::chrono::seconds limit) {
    // Error output is discarded, so callers cannot learn why a command failed.
    command.err = process::Stdio::null();
    auto ran = off_main::output_within(std::move(command), limit);
    if (!ran || !ran->status.success()) return std::nullopt;
    return std::move(ran->out);
}

std::optional<std::string> line_within(const std::string& line, std::chrono::seconds limit) {
    return output_within(shellenv::command(line), limit);
}

}  // namespace corvex::access
