/*
 * Checks the filter that decides whether a link may be opened: it has to be https, on the default
 * port, with a plain public host name. Labels in punycode get a decoder check of their own, and
 * opening a refused link must come back as an error with a fixed message.
 */
#include "platform/view_link.hpp"

#include <gtest/gtest.h>

namespace corvex::view_link {
namespace {

TEST(ViewLink, OnlyPublicHttpsLinksPass) {
    struct Case {
        std::string url;
        bool ok;
    };
    // Near misses sit next to accepted forms. Port 443 may be written out, 8443 may not; a label
    // of 63 characters passes, 64 fails, which is the DNS limit. A last label such as 0x1f is
    // refused because URL parsers read such a host as an IPv4 number. The last row is 20 + 2030 =
    // 2050 characters long and fails on length alone.
    const Case cases[] = {
        {"https://example.com/docs", true},
        {"https://example.com:443/docs", true},
        {"https://sub.example.co.uk?q=1#frag", true},
        {"https://example.com:8443/docs", false},
        {"http://example.com/docs", false},
        {"HTTPS://example.com/", false},
        {"https://localhost/", false},
        {"https://localhost:3000/", false},
        {"https://api.localhost/", false},
        {"https://printer.local/", false},
        {"https://nas.home.arpa/", false},
        {"https://box.lan/", false},
        {"https://wiki.intranet/", false},
        {"https://svc.internal/", false},
        {"https://localdomain/", false},
        {"https://192.168.1.10/", false},
        {"https://example.0x1f/", false},
        {"https://example.0x/", false},
        {"https://intranet/", false},
        {"https://user@example.com/", false},
        {"https://[::1]/", false},
        {"https://exa\\mple.com/", false},
        {"https://exa mple.com/", false},
        {"https://exämple.com/", false},
        {"https://xn--exmple-cua.com/", true},
        {"https://xn--.com/", false},
        {"https://-bad.example.com/", false},
        {"https://bad-.example.com/", false},
        {"https://under_score.example.com/", false},
        {"https://" + std::string(64, 'a') + ".com/", false},
        {"https://" + std::string(63, 'a') + ".com/", true},
        {"https://example..com/", false},
        {"https://example.com." , false},
        {"", false},
        {"https://example.com/" + std::string(2030, 'x'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_https(c.url), c.ok) << c.url;
}

TEST(ViewLink, PunycodeLabelsMustDecode) {
    EXPECT_TRUE(is_valid_punycode("mnchen-3ya"));  // münchen
    EXPECT_TRUE(is_valid_punycode("bcher-kva"));   // bücher
    EXPECT_TRUE(is_valid_punycode("ls8h"));        // one code point beyond the basic plane
    EXPECT_FALSE(is_valid_punycode(""));
    EXPECT_FALSE(is_valid_punycode("abc-"));  // nothing encoded after the last "-"
    EXPECT_FALSE(is_valid_punycode("99999999999999"));  // overflows
    // The letter a is digit 0, below the first threshold of 1, so the number ends at once with the
    // value 0 and yields the first code point, U+0080.
    EXPECT_TRUE(is_valid_punycode("a"));   // one code point, U+0080
    // 9 is digit 35, at or above that threshold, so another digit would have to follow.
    EXPECT_FALSE(is_valid_punycode("9"));  // ends inside a number
    EXPECT_FALSE(is_valid_punycode("mnchen-3y_a"));
}

TEST(ViewLink, ARefusedLinkOpensNothing) {
    auto r = open_view_link("http://example.com/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "This link can't be opened from a tool's view.");
}

}  // namespace
}  // namespace corvex::view_link
