// The reader of the companion's replies.
#include "team_chat/document.hpp"

#include <gtest/gtest.h>


namespace corvex::team_chat {
namespace {

// document() wraps a JSON body as "doc", or turns an error into a code and a text. A body that is
// not JSON gives "unknown" even when the reply was ok; a failed reply without an error object
// gives "refused" with an empty text.
TEST(TeamChatDocument, Replies) {
    const struct Row {
        const char* body;
        bool ok;
        const char* want;
    } rows[] = {
        {" {\"kind\":\"chat.post\",\"id\":1} ", true, R"({"ok":true,"doc":{"kind":"chat.post","id":1}})"},
        {"not json", true, R"({"ok":false,"code":"unknown","error":"Corvex answered without a document."})"},
        {R"({"kind":"error","error":{"code":"app_only","message":"No."}})", true,
         R"({"ok":false,"code":"app_only","error":"No."})"},
        {R"({"kind":"chat.post"})", false, R"({"ok":false,"code":"refused","error":""})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        // The wanted text is parsed and dumped again, so its spacing does not matter.
        EXPECT_EQ(document(instance::Reply{row.body, row.ok}).dump(), Json::parse(row.want).dump());
    }
}

}  // namespace
}  // namespace corvex::team_chat
