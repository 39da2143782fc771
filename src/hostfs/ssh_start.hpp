// How anything of the app starts the OpenSSH client: where the client is, the
// app's fixed options, the rule for a host alias, and the sentence of a start
// that failed. A host's file-service connection is the client with those
// options, "-T", the alias, "--" and the remote command. The remote runner
// (remote/runner) names these too; they sit here because the file service
// below it starts the same client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace corvex::hostfs {

// 1 to 128 bytes of ASCII letters, digits, ".", "_", "-" and "@", not
// beginning with "-", and neither "." nor "..".
bool alias_ok(std::string_view alias);

// The fixed OpenSSH client options in front of every ssh command of the app.
const std::vector<std::string>& ssh_options();

// Where the OpenSSH tool `name` ("ssh", "ssh-keygen", "ssh-keyscan",
// "ssh-add") is: the first absolute PATH folder holding a regular file of
// that name, else "/usr/bin/<name>". Never fails; a missing file makes the
// later start fail (worded by `explain_spawn`).
std::string openssh_path(std::string_view name);

// The ssh client's path, found once per process by `openssh_path("ssh")`.
std::string ssh_path();

// A prepared command: the ssh client with `ssh_options`; callers add their
// own arguments (always "--" before the destination).
process::Command ssh();

// The sentence for a failed start of `program` ("ssh", "ssh-keygen", ...).
std::string explain_spawn(std::string_view program, const Error& error);

// The command that runs `remote` on the host named by `alias`.
Result<process::Command> ssh_command(const std::string& alias, const std::string& remote);

// The sentence for a client that could not be started.
std::string ssh_spawn_error(const Error& error);

namespace testing {
// Finds the ssh client again on its next use (tests change PATH).
void forget_ssh_path();
}  // namespace testing

}  // namespace corvex::hostfs
