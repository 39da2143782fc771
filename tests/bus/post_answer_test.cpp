// The one reading of a bus post answer.
#include "bus/post_answer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::bus {
namespace {

// Ids that are not text are dropped, and a missing list becomes an empty one. The cloud state must
// match exactly: "Queued" makes the whole cloud part null, while a reason that is not text nulls
// the reason alone. The sender is passed on whatever its type.
TEST(BusPostAnswer, Documents) {
    const struct Row {
        std::optional<Json> doc;
        const char* want;
    } rows[] = {
        {std::nullopt, R"({"ok":false,"error":"Corvex gave no answer."})"},
        {Json{{"kind", "error"}, {"error", {{"code", "nope"}, {"message", "No."}}}},
         R"({"ok":false,"code":"nope","error":"No."})"},
        {Json{{"kind", "agent.list"}}, R"({"ok":false,"error":"Corvex gave no bus.post answer."})"},
        {Json::parse(R"({"kind":"bus.post","ids":["a",2,"b"],"cloud":{"state":"withheld","reason":"r"},"sender":5})"),
         R"({"ok":true,"ids":["a","b"],"cloud":{"state":"withheld","reason":"r"},"sender":5})"},
        {Json::parse(R"({"kind":"agent.post","cloud":{"state":"Queued"}})"),
         R"({"ok":true,"ids":[],"cloud":null,"sender":null})"},
        {Json::parse(R"({"kind":"agent.post","cloud":{"state":"queued","reason":7}})"),
         R"({"ok":true,"ids":[],"cloud":{"state":"queued","reason":null},"sender":null})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.want);
        // The wanted text is parsed and dumped again, so spacing in the table cannot matter,
        // though the values must.
        EXPECT_EQ(post_answer(row.doc).dump(), Json::parse(row.want).dump());
    }
}

}  // namespace
}  // namespace corvex::bus
