#include "lib/entry.hpp"

#include <cstdio>

namespace corvex::lib {

int main_entry(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fputs("Corvex Code: the desktop application is not part of this build yet.\n", stderr);
    return 1;
}

}  // namespace corvex::lib
