// The connection test: one key-only login under the app's rules (strict
// host keys, no prompt, a short connection limit) running `true`, with
// ssh's verbose error output turned into one diagnosis.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "remote_setup/files.hpp"
#include "remote_setup/target.hpp"

namespace corvex::remote_setup {

struct Diagnosis {
    std::string kind;
    std::string say;
    std::vector<std::string> offered;
    std::vector<std::string> methods;
    std::string detail;
    Json to_json() const;
};

struct Connect {
    std::optional<Target> target;
    Resolved resolved;
    Diagnosis diagnosis;
    std::vector<std::string> keys;
    std::uint32_t agent_keys = 0;
    std::uint64_t ms = 0;
    Json to_json() const;
};

// The diagnosis of ssh's error output for `host`: `finished` and `status`
// tell how the run ended.
Diagnosis diagnose(std::string_view host, std::string_view err, bool finished, int status);

// Tests the typed target within `limit` (20 s), `ssh -G` included.
Connect connect(std::string_view target, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace corvex::remote_setup
