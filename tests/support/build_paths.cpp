#include "support/build_paths.hpp"

namespace corvex::test {
const char* source_dir() { return CORVEX_SOURCE_DIR_PATH; }
const char* web_dir() { return CORVEX_WEB_DIR_PATH; }
const char* app_binary() { return CORVEX_BINARY_PATH; }
const char* fake_front_binary() { return CORVEX_FAKE_FRONT_PATH; }
}  // namespace corvex::test
