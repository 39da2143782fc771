// How a host's file-service connection starts: the OpenSSH client with the
// app's fixed options, "-T", the alias, "--" and the remote command.
#pragma once

#include <string>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace corvex::hostfs {

// The command that runs `remote` on the host named by `alias`.
Result<process::Command> ssh_command(const std::string& alias, const std::string& remote);

// The sentence for a client that could not be started.
std::string ssh_spawn_error(const Error& error);

}  // namespace corvex::hostfs
