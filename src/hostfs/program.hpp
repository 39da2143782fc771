// The host service program as the app carries it, and the command that makes
// a host's python3 read and run it from the connection's standard input.
#pragma once

#include <string>
#include <string_view>

namespace corvex::hostfs {

// The program's source text, embedded at build time from hostfs_helper.py.
std::string_view program_text();

// The loader: reads exactly the program's length from standard input,
// compiles it as "hostfs_helper" and runs it. The length is taken from the
// embedded bytes themselves, so the two always agree.
std::string loader();

// "python3 -I -u -c '<loader>'": the remote command of the connection.
std::string remote_command();

}  // namespace corvex::hostfs
