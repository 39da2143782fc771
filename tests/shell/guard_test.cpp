// The answer pages' guard in the web view: where it may navigate.
#include "shell/guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace corvex::answer_page {
namespace {

TEST(AnswerPageNav, BlankFramesTheAppsOwnPagesAndSameOriginOnly) {
    struct Case {
        std::string url;
        std::optional<std::string> base;
        bool allowed;
    };
    const Case cases[] = {
        {"about:blank", {}, true},
        {"about:srcdoc#x", {}, true},
        {"about:config", {}, false},
        {"about:config", std::string("about:blank"), false},
        {"corvex://localhost/index.html", {}, true},
        {"corvex://localhost:8080/index.html", {}, false},
        {"corvex://elsewhere/", {}, false},
        // The app is not served over http here: a local web server is not it.
        {"http://localhost/", {}, false},
        {"https://example.com/a", {}, false},
        {"https://example.com/a", std::string("https://example.com/b"), true},
        {"https://example.com:444/a", std::string("https://example.com/b"), false},
        {"http://example.com/a", std::string("https://example.com/b"), false},
        {"file:///etc/passwd", std::string("file:///etc/hosts"), false},
        {"data:text/html,x", std::string("data:text/html,y"), false},
        {"blob:corvex://localhost/1", {}, false},
        {"javascript:alert(1)", {}, false},
        {"not a url", {}, false},
    };
    for (const auto& c : cases) {
        // The view borrows the table's string, which outlives the call. A row without a base must
        // arrive as nullopt, not as an empty string.
        const auto base = c.base ? std::optional<std::string_view>(*c.base) : std::nullopt;
        EXPECT_EQ(navigation_allowed(c.url, base), c.allowed) << c.url << " base " << c.base.value_or("-");
    }
}

}  // namespace
}  // namespace corvex::answer_page
