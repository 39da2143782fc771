/*
 * Turns JSON into merge records and stops at the first value that does not fit, with a text saying
 * why. The list reader hands each item to `MergeReq::from_json`, which picks the object or the
 * array reader by the item's type. Both read the task through `read_task` and the texts through
 * `read_text`, so the two forms accept the same values.
 */
#include "token_account/merge_req.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "command/call.hpp"

namespace corvex::token_account {
namespace {

// Bounds only the first reservation; a longer list is still read whole, and the vector grows as
// needed.
constexpr std::size_t RESERVE_CAP = 13107;

// The unsigned test must come first, because the library counts unsigned numbers as integers too.
// 7 is accepted, -7 gets the "invalid value" text, and 7.0 is a float and refused by type.
std::expected<std::uint64_t, std::string> read_task(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        // Only negative numbers are stored signed.
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u64", command::describe_json_value(v)));
}

// Null gives an empty optional, the same result as leaving the member out.
std::expected<std::optional<std::string>, std::string> read_text(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(v)));
}

std::expected<MergeReq, std::string> from_object(const Json& obj) {
    MergeReq out;
    bool have_task = false;
    for (const auto& [key, value] : obj.items()) {
        if (key == "task") {
            auto t = read_task(value);
            if (!t) return std::unexpected(t.error());
            out.task = *t;
            have_task = true;
        } else if (key == "mr" || key == "sha" || key == "cwd") {
            auto t = read_text(value);
            if (!t) return std::unexpected(t.error());
            (key == "mr" ? out.mr : key == "sha" ? out.sha : out.cwd) = std::move(*t);
        }
    }
    // A flag is needed because 0 is both the default and a task number the reader accepts.
    if (!have_task) return std::unexpected(std::string("missing field `task`"));
    return out;
}

std::expected<MergeReq, std::string> from_array(const Json& arr) {
    if (arr.empty()) return std::unexpected(std::string("invalid length 0, expected struct MergeReq with 4 elements"));
    if (arr.size() > 4) {
        return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", arr.size()));
    }
    MergeReq out;
    auto t = read_task(arr[0]);
    if (!t) return std::unexpected(t.error());
    out.task = *t;
    // The order of the slots is the order of the elements after the task: [7, "!3", null, "/p"]
    // gives `mr` "!3", no `sha` and `cwd` "/p". The length check above keeps `i - 1` within the
    // three slots.
    std::optional<std::string>* slots[] = {&out.mr, &out.sha, &out.cwd};
    for (std::size_t i = 1; i < arr.size(); ++i) {
        auto s = read_text(arr[i]);
        if (!s) return std::unexpected(s.error());
        *slots[i - 1] = std::move(*s);
    }
    return out;
}

}  // namespace

std::expected<MergeReq, std::string> MergeReq::from_json(const Json& value) {
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return std::unexpected(fmt::format("invalid type: {}, expected struct MergeReq", command::describe_json_value(value)));
}

std::expected<std::vector<MergeReq>, std::string> merge_reqs_from_json(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", command::describe_json_value(value)));
    }
    std::vector<MergeReq> out;
    // A hostile length must not make us reserve a huge block before reading.
    out.reserve(std::min(value.size(), RESERVE_CAP));
    for (const auto& item : value) {
        auto r = MergeReq::from_json(item);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}


}  // namespace corvex::token_account
