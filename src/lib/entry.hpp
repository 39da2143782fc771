#pragma once

namespace corvex::lib {

// Chooses the sub-program from argv[1]; returns the process exit code.
int main_entry(int argc, char** argv);

}  // namespace corvex::lib
