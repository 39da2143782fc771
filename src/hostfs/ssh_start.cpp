#include "hostfs/ssh_start.hpp"

#include <fmt/format.h>

namespace corvex::hostfs {

Result<process::Command> ssh_command(const std::string& alias, const std::string& remote) {
    return process::Command("ssh", {"-T", "-o", "BatchMode=yes", alias, "--", remote});
}

std::string ssh_spawn_error(const Error& error) {
    return fmt::format("ssh could not be started on this computer ({}).", error.message);
}

}  // namespace corvex::hostfs
