/*
 * Checks with tables which loads the web view may make. navigation_allowed compares the origin of
 * the target with the app's own and with an optional extra one, while start_allowed looks at how
 * the load began and which page is current. The rows are plain strings, so a new rule is covered
 * by adding a row.
 */
#include "shell/frame_guard.hpp"

#include <gtest/gtest.h>

namespace corvex::frame_guard {
namespace {

const Origin APP{"corvex", "localhost", -1};

TEST(FrameGuard, OnlyBlankFramesAndTheAppsOwnPagesPass) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    const Case cases[] = {
        {"about:blank", true},
        {"about:srcdoc", true},
        {"about:config", false},
        {"corvex://localhost/index.html", true},
        {"corvex://localhost/", true},
        {"corvex://localhost/deep/page.html?x=1#top", true},
        {"CORVEX://localhost/index.html", true},  // schemes are case-insensitive
        {"corvex://localhost:8080/index.html", false},
        {"corvex://other/index.html", false},
        {"corvex://LOCALHOST/index.html", false},  // the host must be exactly the app's
        {"https://example.com/", false},
        {"http://localhost/", false},
        {"cloudmedia://localhost/image.png", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>hi</b>", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"", false},
        {"corvex://local host/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri, APP), c.allowed) << c.uri;
}

TEST(FrameGuard, AnExtraOriginIsAllowedWithItsExactPort) {
    // The port is part of the match, so the same host without :8443 is refused. The last check
    // repeats the accepted address without the extra origin, to show that it is the extra that
    // lets it in.
    Origin extra{"https", "docs.example.com", 8443};
    EXPECT_TRUE(navigation_allowed("https://docs.example.com:8443/page", APP, extra));
    EXPECT_FALSE(navigation_allowed("https://docs.example.com/page", APP, extra));
    EXPECT_FALSE(navigation_allowed("https://docs.example.com:8443/page", APP));
}

TEST(FrameGuard, OriginOfReadsSchemeHostAndPort) {
    auto o = origin_of("corvex://localhost:99/x");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->scheme, "corvex");
    EXPECT_EQ(o->host, "localhost");
    EXPECT_EQ(o->port, 99);
    // Text with no readable origin gives an empty result, so a caller has to test it before
    // reading the fields.
    EXPECT_FALSE(origin_of("::"));
}

TEST(FrameGuard, AFollowedLinkOrSentFormNeverReplacesThePage) {
    const char* page = "corvex://localhost/index.html";
    struct Case {
        Started started;
        const char* uri;
        // The page on show when the load starts; empty while there is none.
        const char* current;
        bool allowed;
    };
    // A clicked link passes only when it has a fragment and the rest equals the current page
    // without its own fragment. From index.html#a, the link index.html#b leaves index.html on both
    // sides and passes; index.html?x#notes differs in its query and is refused. The page's own
    // address without a fragment is refused too, since following it would load the page again.
    const Case cases[] = {
        {Started::link_clicked, "corvex://localhost/index.html", page, false},  // the reload a link makes
        {Started::link_clicked, "corvex://localhost/", page, false},
        {Started::link_clicked, "about:blank", page, false},
        {Started::form_submitted, "corvex://localhost/index.html?q=1", page, false},
        {Started::form_resubmitted, "corvex://localhost/index.html", page, false},
        {Started::link_clicked, "corvex://localhost/index.html#notes", page, true},  // same document
        {Started::link_clicked, "corvex://localhost/index.html#b", "corvex://localhost/index.html#a", true},
        {Started::link_clicked, "corvex://localhost/other.html#notes", page, false},
        {Started::link_clicked, "corvex://localhost/index.html?x#notes", page, false},
        {Started::link_clicked, "corvex://localhost/index.html#notes", "", false},  // no page yet
        {Started::other, page, "", true},                                       // the first load
        {Started::other, "corvex://localhost/index.html?selftest", page, true},  // the automation's load
        {Started::reload, page, page, true},                                    // after the web process ended
        {Started::back_forward, page, page, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(start_allowed(c.started, c.uri, c.current), c.allowed)
            << c.uri << " from " << c.current << " started as " << static_cast<int>(c.started);
}

}  // namespace
}  // namespace corvex::frame_guard
