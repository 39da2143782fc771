#pragma once
// What the window and its web process module agree on: a batch travels as a
// user message named BATCH_NAME with parameters "(say)", the records and the
// terminal bytes they count; the module calls window[PAGE_OBJECT][PAGE_FUNCTION]
// (records, Uint8Array) and replies REPLY_NAME with "" or why it could not.
#include <string_view>

namespace corvex::shell::page_bytes {

inline constexpr std::string_view BATCH_NAME = "corvex-batch";
inline constexpr std::string_view REPLY_NAME = "corvex-batch-run";
inline constexpr std::string_view PAGE_OBJECT = "__corvexIpc";
inline constexpr std::string_view PAGE_FUNCTION = "deliver";
// The module's file, found in the web process module folder beside the program.
inline constexpr std::string_view MODULE_FILE = "libcorvex-page-bytes.so";
inline constexpr std::string_view MODULE_FOLDER = "web-process";

}  // namespace corvex::shell::page_bytes
