// The executable's entry: picks a sub-program from the first argument or starts the desktop app.
#include "lib/entry.hpp"

int main(int argc, char** argv) {
    return corvex::lib::main_entry(argc, argv);
}
