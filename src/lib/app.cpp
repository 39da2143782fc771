// Replaced by the window shell when it lands; until then the executable says
// plainly that there is no window to open.
#include "lib/app.hpp"

#include <cstdio>

namespace corvex::lib {

int run() {
    std::fputs("corvex_workspace: the desktop window is not part of this build yet.\n", stderr);
    return 1;
}

}  // namespace corvex::lib
