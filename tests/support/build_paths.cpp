#include "support/build_paths.hpp"

#include <cstdlib>

namespace corvex::test {
const char* source_dir() { return CORVEX_SOURCE_DIR_PATH; }
const char* web_dir() { return CORVEX_WEB_DIR_PATH; }
// CORVEX_TEST_APP_BINARY puts another copy of the program in the built one's
// place: the installed program's check runs the window test against it.
const char* app_binary() {
    const char* other = std::getenv("CORVEX_TEST_APP_BINARY");
    return other && *other == '/' ? other : CORVEX_BINARY_PATH;
}
const char* fake_front_binary() { return CORVEX_FAKE_FRONT_PATH; }
const char* answer_shapes_file() { return CORVEX_ANSWER_SHAPES_PATH; }
}  // namespace corvex::test
