// The bearer tokens the Orchestrator gives out and the digest it keeps of
// them: the callers' MCP tokens and the Lead token share both.
#pragma once

#include <string>
#include <string_view>

namespace corvex::caller {

// 64 lowercase hexadecimal digits of kernel randomness.
std::string fresh_token();
// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvex::caller
