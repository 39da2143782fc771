/*
 * Checks how JSON becomes a MergeReq, alone, in a list and as a command argument, and the exact
 * words of each refusal. Tables of JSON text go through `read`, and the results are compared with
 * values built by `rec` or with whole messages. A key given twice is lost once the text has been
 * parsed into a value, so the duplicate tests work on the text itself, through parse_json_strict
 * or arg_as_written. The tests share no state.
 */
#include "token_account/merge_req.hpp"

#include <gtest/gtest.h>

#include "base/json_parse.hpp"
#include "command/call.hpp"

namespace corvex::token_account {
namespace {

MergeReq rec(std::uint64_t task, std::optional<std::string> mr = {}, std::optional<std::string> sha = {},
             std::optional<std::string> cwd = {}) {
    // The fields are filled by position: task, mr, sha, cwd. The array form of the JSON uses the
    // same order.
    return MergeReq{task, std::move(mr), std::move(sha), std::move(cwd)};
}

// The text must be well-formed JSON; what from_json judges is its shape, and a refusal comes back
// as the error string.
std::expected<MergeReq, std::string> read(const char* json) { return MergeReq::from_json(Json::parse(json)); }

TEST(MergeReq, AcceptedForms) {
    struct Case {
        const char* json;
        MergeReq want;
    };
    // Both forms are covered. In an object the order of keys is free, an unknown key is ignored
    // and null means absent. An array goes by position and may stop early, with null skipping a
    // place: [7,null,"abc"] sets the sha and leaves mr empty. 18446744073709551615 is the largest
    // 64-bit unsigned value.
    const Case cases[] = {
        {R"({"task":7})", rec(7)},
        {R"({"task":7,"label":"ignored","mr":null})", rec(7)},
        {R"({"cwd":"/w","sha":"abc","mr":"!12","task":18446744073709551615})",
         rec(18446744073709551615u, "!12", "abc", "/w")},
        {"[7]", rec(7)},
        {R"([7,null,"abc"])", rec(7, std::nullopt, "abc")},
        {R"([7,"!1","abc","/w"])", rec(7, "!1", "abc", "/w")},
    };
    for (const auto& c : cases) {
        auto r = read(c.json);
        // Stops the test on a refusal, since the next line dereferences the result. The error is
        // read only when the check fails, as it exists only then.
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.json;
    }
}

TEST(MergeReq, RefusalsNameWhatWasWrong) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A task must be written as a non-negative integer: 7e0 equals 7 but is refused as floating
    // point, and "7" is refused as a string. An array may hold from one to four elements, so both
    // none and five are refused.
    const Case cases[] = {
        {R"({"task":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"task":7.5})", "invalid type: floating point `7.5`, expected u64"},
        {R"({"task":"7"})", "invalid type: string \"7\", expected u64"},
        {R"({"task":7e0})", "invalid type: floating point `7.0`, expected u64"},
        {R"({"mr":"!1"})", "missing field `task`"},
        {R"({"task":1,"sha":5})", "invalid type: integer `5`, expected a string"},
        {"[]", "invalid length 0, expected struct MergeReq with 4 elements"},
        {R"([1,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
        {R"(["1"])", "invalid type: string \"1\", expected u64"},
        {"null", "invalid type: null, expected struct MergeReq"},
        {"true", "invalid type: boolean `true`, expected struct MergeReq"},
        {"7", "invalid type: integer `7`, expected struct MergeReq"},
        {R"("7")", "invalid type: string \"7\", expected struct MergeReq"},
    };
    for (const auto& c : cases) {
        auto r = read(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
    // One more than the largest 64-bit unsigned value. The parser turns it into a floating point
    // number, so it is refused for its type and not its range.
    auto huge = MergeReq::from_json(Json::parse(R"({"task":18446744073709551616})"));
    ASSERT_FALSE(huge);
    // rfind with position 0 tests for a prefix; how the rounded number is printed is left open.
    EXPECT_EQ(huge.error().rfind("invalid type: floating point", 0), 0u) << huge.error();
}

TEST(MergeReq, DuplicateKeysAreRefusedWhenReadFromText) {
    // `task` appears twice here, but in separate objects, so only the second `mr` is a duplicate.
    auto doc = corvex::parse_json_strict(R"([{"task":1},{"task":2,"mr":"a","mr":"b"}])");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "duplicate field `mr`");
    // The same key at three places is accepted because each belongs to a different object.
    auto nested_ok = corvex::parse_json_strict(R"({"a":{"mr":1},"b":{"mr":2},"mr":3})");
    ASSERT_TRUE(nested_ok) << nested_ok.error();
}

TEST(MergeReqList, TheFirstRefusedElementRefusesTheList) {
    // Object and array forms may be mixed in one list.
    auto ok = merge_reqs_from_json(Json::parse(R"([{"task":1},[2],{"task":3,"sha":"s"}])"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (std::vector<MergeReq>{rec(1), rec(2), rec(3, std::nullopt, "s")}));
    // The second and third elements are both wrong; the message must be about -2, the first of
    // them.
    auto bad = merge_reqs_from_json(Json::parse(R"([{"task":1},{"task":-2},{"task":"x"}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid value: integer `-2`, expected u64");
    // A single request outside an array is not taken as a list of one.
    EXPECT_FALSE(merge_reqs_from_json(Json::parse(R"({"task":1})")));
}

TEST(MergeReqList, ReadsAsACommandArgument) {
    command::Call call("token_account", command::Payload(Json::parse(R"({"merges":[{"task":1},{"task":-1}]})")), nullptr, nullptr);
    auto r = call.arg<std::vector<MergeReq>>("merges");
    ASSERT_FALSE(r);
    // The reader's own message is kept whole at the end, after the names of the argument and the
    // command.
    EXPECT_EQ(r.error().message,
              "invalid args `merges` for command `token_account`: invalid value: integer `-1`, expected u64");
}

TEST(MergeReqList, ACommandReadsItAsWrittenSoAKeyGivenTwiceIsRefused) {
    // Builds a call that carries both the parsed value and the text it came from, which
    // arg_as_written needs in order to see repeated keys.
    auto call_with = [](const std::string& text) {
        return command::Call("token_account", command::Payload(command::JsonText{.value = Json::parse(text), .text = text}), nullptr, nullptr);
    };
    const std::string twice = R"({"merges": [{"task": 1, "mr": "a", "mr": "b"}]})";
    // The parsed value has lost the first "mr"; only the text still shows it.
    EXPECT_TRUE(call_with(twice).arg<std::vector<MergeReq>>("merges"));
    auto refused = call_with(twice).arg_as_written<std::vector<MergeReq>>("merges");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid args `merges` for command `token_account`: duplicate field `mr`");

    // A key given twice elsewhere in the call is not this argument's fault.
    auto read = call_with(R"({"merges":[[7,null,"s"]],"note":{"x":1,"x":2}})")
                    .arg_as_written<std::vector<MergeReq>>("merges");
    // `x` is given twice under `note`, yet `merges` is still read: the duplicate check covers the
    // argument asked for, not the whole call.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (std::vector<MergeReq>{rec(7, std::nullopt, "s")}));

    // A call made from a value (which cannot hold a key twice) reads it as usual.
    command::Call from_value("token_account", command::Payload(Json::parse(R"({"merges":[{"task":2}]})")), nullptr, nullptr);
    EXPECT_EQ(from_value.arg_as_written<std::vector<MergeReq>>("merges").value(), std::vector<MergeReq>{rec(2)});
    // An absent argument is reported as a missing key, not as an empty list.
    EXPECT_EQ(call_with("{}").arg_as_written<std::vector<MergeReq>>("merges").error().message,
              "invalid args `merges` for command `token_account`: command token_account missing required key merges");
}

}  // namespace
}  // namespace corvex::token_account
