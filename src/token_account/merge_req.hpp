// One merge the front end reports: a task with its merge request, commit and
// working folder. Read from JSON only, as an object by key or as an array by
// position; the reader's error texts name what was wrong. A command reads it
// with `Call::arg_as_written`, so that a key given twice reaches the strict
// reader instead of being dropped by the parse of the payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::token_account {

struct MergeReq {
    std::uint64_t task = 0;
    std::optional<std::string> mr;
    std::optional<std::string> sha;
    std::optional<std::string> cwd;

    // An object ("task" required, "mr", "sha", "cwd" optional, others skipped)
    // or an array of 1 to 4 elements in that order.
    static std::expected<MergeReq, std::string> from_json(const Json& value);

    bool operator==(const MergeReq&) const = default;
};

// A list of records: the first refused element refuses the whole list. Room
// is reserved for at most 13,107 records up front, whatever the array's length.
std::expected<std::vector<MergeReq>, std::string> merge_reqs_from_json(const Json& value);


}  // namespace corvex::token_account
