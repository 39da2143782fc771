#include "lib/entry.hpp"

#include "lib/app.hpp"

namespace corvex::lib {

int main_entry(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return run();
}

}  // namespace corvex::lib
