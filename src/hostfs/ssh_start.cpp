#include "hostfs/ssh_start.hpp"

#include "remote/runner.hpp"

namespace corvex::hostfs {

Result<process::Command> ssh_command(const std::string& alias, const std::string& remote) {
    process::Command command = remote::ssh();
    command.args.insert(command.args.end(), {"-T", alias, "--", remote});
    return command;
}

std::string ssh_spawn_error(const Error& error) { return remote::explain_spawn("ssh", error); }

}  // namespace corvex::hostfs
