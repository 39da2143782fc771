#include "hostfs/program.hpp"

#include <fmt/format.h>

namespace corvex::hostfs {

std::string loader() {
    return fmt::format(R"(import sys;exec(compile(sys.stdin.buffer.read({}),"hostfs_helper","exec")))",
                       program_text().size());
}

std::string remote_command() {
    std::string quoted;
    for (char c : loader()) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return "python3 -I -u -c '" + quoted + "'";
}

}  // namespace corvex::hostfs
