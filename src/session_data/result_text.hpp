// The plain text of a tool's result as a transcript holds it, read by the
// transcript parser and by the tool-result handles above it.
#pragma once

#include <string>

#include "base/json.hpp"

namespace corvex::tool_results {

// The plain text of a "tool_result" block: `content` as a string, or the
// `text` strings of its elements joined with LF, else empty.
std::string result_text(const Json& block);

}  // namespace corvex::tool_results
