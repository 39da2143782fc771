/*
 * Covers the line-based JSON-RPC layer from raw reads up to typed messages. Chunks of bytes become
 * lines, a line becomes an answer, a notification, a request or nothing, and an answer becomes a
 * result or an error text. Outgoing messages are compared as dumped strings, so key order counts.
 * No state passes from one test to the next.
 */
#include "acp/wire.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "acp/conn.hpp"

namespace corvex::acp {
namespace {

// Feeds the chunks in order and then calls finish, which delivers a last line that has no line
// feed, such as the d of the first case. Each view is copied into a string, so the result does not
// depend on how long the splitter keeps its bytes.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t max = kMaxLineBytes) {
    LineSplitter splitter(max);
    std::vector<std::string> lines;
    auto on_line = [&](std::string_view l) { lines.emplace_back(l); };
    for (const auto& c : chunks) splitter.feed(c, on_line);
    splitter.finish(on_line);
    return lines;
}

TEST(LineSplitter, CutsAtLineFeedsAcrossReads) {
    using Split = std::vector<std::string>;
    EXPECT_EQ(split({"a\nb", "c\n\nd"}), (Split{"a", "bc", "d"}));  // empty lines vanish; the last needs no line feed
    EXPECT_EQ(split({"x\r\n", "y"}), (Split{"x\r", "y"}));         // the reader trims the carriage return later
    EXPECT_EQ(split({std::string(20000, 'q') + "\n"}), (Split{std::string(20000, 'q')}));
}

TEST(LineSplitter, DropsALineOverTheLimitWithoutHoldingIt) {
    using Split = std::vector<std::string>;
    // With a limit of 8, 123456 and 789 join into a line of 9 bytes and are dropped across two
    // reads. The line feed ends the dropping, so ok survives; the unfinished 9 bytes at the end do
    // not come out at finish either.
    EXPECT_EQ(split({"123456", "789\nok\n", "123456789"}, 8), (Split{"ok"}));
    EXPECT_EQ(split({"12345678\n"}, 8), (Split{"12345678"}));  // exactly the limit is kept
}

TEST(ReadMessage, SortsLinesByMethodAndId) {
    struct Case {
        std::string line;
        // Compared with the index of the variant that read_message returns, so reordering its
        // alternatives changes these numbers.
        int kind;  // 0 nothing, 1 answer, 2 notification, 3 request
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", 1},
        {"  {\"id\":0,\"error\":null}\r", 1},
        {R"({"id":"3","result":1})", 0},    // a string id answers nothing of ours
        {R"({"id":-1,"result":1})", 0},
        {R"({"id":1.5,"result":1})", 0},
        {R"({"id":null,"result":1})", 0},
        {R"({"result":1})", 0},
        {R"({"method":"session/update","params":{}})", 2},
        {R"({"method":"x","id":null})", 2},  // a null id counts as none
        {R"({"method":7,"id":1})", 1},        // a method that is no string does not count
        {R"({"method":"fs/read_text_file","id":"a","params":1})", 3},
        {R"({"method":"m","id":{"k":1}})", 3},
        {"[1,2]", 0},
        {"not json", 0},
        {"", 0},
        {"   ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<int>(read_message(c.line).index()), c.kind) << c.line;
}

TEST(ReadMessage, ReplacesInvalidUtf8AndKeepsTheRest) {
    // The literal is split after \xff because the hex escape would otherwise take the b as a
    // further digit. The lone byte 0xFF is not UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
    auto msg = read_message("{\"method\":\"session/update\",\"params\":{\"t\":\"a\xff" "b\"}}");
    auto* note = std::get_if<NotificationMsg>(&msg);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->params["t"], "a\xEF\xBF\xBD" "b");
    auto req = read_message(R"({"method":"m","id":"r1"})");
    ASSERT_TRUE(std::holds_alternative<RequestMsg>(req));
    EXPECT_EQ(std::get<RequestMsg>(req).params, nullptr);
    EXPECT_EQ(std::get<RequestMsg>(req).id, "r1");
}

TEST(AnswerOutcome, ErrorWinsAndAMissingResultIsNull) {
    Json both = Json::parse(R"({"id":1,"result":5,"error":{"message":"no"}})");
    EXPECT_EQ(answer_outcome(both), std::unexpected(std::string("no")));
    Json neither = Json::parse(R"({"id":1})");
    EXPECT_EQ(answer_outcome(neither), Json(nullptr));
    Json null_error = Json::parse(R"({"id":1,"error":null})");
    // The presence of the error key decides, even when it holds null, and the text falls back to
    // "error".
    EXPECT_EQ(answer_outcome(null_error), std::unexpected(std::string("error")));
}

// The text is the message plus a detail from data, with a prefix for a known cause unless the
// message already names it. Codes match as number or string, and type names whatever their letter
// case.
TEST(ErrorText, DetailsAndTheRewritingOfRefusals) {
    struct Case {
        const char* error;
        const char* text;
    } cases[] = {
        {R"(null)", "error"},
        {R"({"code":-32603})", "error"},
        {R"({"message":"boom","data":"more"})", "boom: more"},
        {R"({"message":"boom","data":{"details":"why"}})", "boom: why"},
        {R"({"message":"boom","data":{"details":""}})", "boom"},  // empty details: the message alone, data not tried
        {R"({"message":"boom","data":""})", "boom"},
        {R"({"message":"boom","data":{"details":7}})", "boom"},
        // sign-in and billing
        {R"({"message":"nope","data":{"status":401}})", "authentication_failed: nope"},
        {R"({"message":"nope","data":{"statusCode":"401"}})", "authentication_failed: nope"},
        {R"({"message":"nope","data":{"error":{"status":401}}})", "authentication_failed: nope"},
        {R"({"message":"nope","data":{"error":{"type":"Invalid_API_Key"}}})", "authentication_failed: nope"},
        {R"({"message":"nope","data":{"code":"insufficient_quota"}})", "billing_error: nope"},
        {R"({"message":"Invalid API key","data":{"status":401}})", "Invalid API key"},
        {R"({"message":"nope","data":{"status":402}})", "nope"},
        // rate limits
        {R"({"code":429,"message":"slow down"})", "Rate limit: slow down"},
        {R"({"message":"slow down","data":{"httpStatus":"429"}})", "Rate limit: slow down"},
        {R"({"message":"slow down","data":{"type":"Rate_Limit"}})", "Rate limit: slow down"},
        {R"({"message":"slow down","data":{"error":{"code":"RESOURCE_EXHAUSTED"}}})", "Rate limit: slow down"},
        {R"({"code":429,"message":"Rate limit reached"})", "Rate limit reached"},
        // a message that already names the sign-in cause goes on to the rate-limit test
        {R"({"code":429,"message":"not logged in","data":{"status":401}})", "Rate limit: not logged in"},
        {R"({"code":"429","message":"x"})", "Rate limit: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(Json::parse(c.error)), c.text) << c.error;
}

TEST(Wire, OutgoingMessagesKeepTheirKeyOrder) {
    // b stays before a, so Json has to keep insertion order; a sorting type would swap them.
    EXPECT_EQ(request_message(1, "initialize", Json{{"b", 1}, {"a", 2}}).dump(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"b":1,"a":2}})");
    EXPECT_EQ(reply_message(Json("x"), Json(nullptr)).dump(), R"({"jsonrpc":"2.0","id":"x","result":null})");
    EXPECT_EQ(reply_message(Json(7), std::unexpected(RpcError{-32601, "Method not found: a"})).dump(),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: a"}})");
}

TEST(Wire, PointersAndKeys) {
    Json v = Json::parse(R"({"a":[{"b/c":1,"t~":"x"}],"s":"y"})");
    // In a JSON pointer ~1 stands for a slash and ~0 for a tilde, so b~1c finds the key b/c.
    EXPECT_EQ(*find_pointer(v, "/a/0/b~1c"), 1);
    EXPECT_EQ(*find_text(v, "/a/0/t~0"), "x");
    // In turn: an index past the end, a leading zero, a word as index, a step into a string, an
    // unknown key, no leading slash, a step into a number.
    for (const char* missing : {"/a/1", "/a/00", "/a/x", "/s/0", "/z", "a", "/a/0/b~1c/d"})
        EXPECT_EQ(find_pointer(v, missing), nullptr) << missing;
    // The value is there but is the number 1, and find_text answers for strings only.
    EXPECT_EQ(find_text(v, "/a/0/b~1c"), nullptr);

    struct Case {
        const char* id;
        const char* key;
    } keys[] = {{"12", "12"}, {R"("12")", "12"}, {R"("a:b/c")", "a:b/c"}, {"null", "null"}, {R"({"x":1})", R"({"x":1})"}};
    // A string id gives its bare text and other values their JSON text, so the number 12 and the
    // string "12" share one key.
    for (const auto& k : keys) EXPECT_EQ(req_key(Json::parse(k.id)), k.key) << k.id;
}

}  // namespace
}  // namespace corvex::acp
