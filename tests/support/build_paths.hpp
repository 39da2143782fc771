// Where this clone's sources, the built app and the compiled fake front lie.
// Kept out of the compile lines of the test files so that their compiles are
// the same in every clone and the compiler cache serves them.
#pragma once

namespace corvex::test {
const char* source_dir();
const char* web_dir();  // the built front end
const char* app_binary();  // the built program, or CORVEX_TEST_APP_BINARY
const char* fake_front_binary();
const char* answer_shapes_file();  // every command's answer shape (tests/tools/answer_shapes.mjs)
}  // namespace corvex::test

#define CORVEX_SOURCE_DIR ::corvex::test::source_dir()
#define CORVEX_WEB_DIR ::corvex::test::web_dir()
#define CORVEX_BINARY ::corvex::test::app_binary()
#define CORVEX_FAKE_FRONT ::corvex::test::fake_front_binary()
