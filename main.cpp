// The executable's entry: picks a sub-program from the first argument or starts the desktop app.
#include "app/entry.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
    return corvex::app::main_entry(argc, argv, [](std::vector<std::string> args) {
        return corvex::shell::run(corvex::shell::run_options(args));
    });
}
