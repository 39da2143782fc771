#include "bus/directs.hpp"

#include <gtest/gtest.h>

namespace corvex::directs {
namespace {

TEST(PeerBody, CutsTheSenderFooter) {
    struct Case {
        const char* body;
        const char* out;
    };
    const Case cases[] = {
        {"  hello\n", "hello"},
        {"hello\n<sender-info/>\nThe session that sent this message is x", "hello"},
        {"hello\n  <sender-info/>  \n\n", "hello"},
        {"hello\n<sender-info/>\nmore words", "hello\n<sender-info/>\nmore words"},
        {"a\n<Sender/>\n", "a\n<Sender/>"},
        {"a\n</>\n", "a\n</>"},
        {"a\n<x-y/>\nrest\n<z/>\nThe session that sent this message", "a\n<x-y/>\nrest"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_body(c.body), c.out) << c.body;
}

TEST(Attr, PlainTextSearch) {
    EXPECT_EQ(attr(R"(<m from-name="ann" to="b")", "from-name"), "ann");
    EXPECT_EQ(attr(R"(<m from-name="ann")", "from"), std::nullopt);
    EXPECT_EQ(attr(R"(<m xfrom="q")", "from"), "q");
    EXPECT_EQ(attr(R"(<m from="open)", "from"), std::nullopt);
}

}  // namespace
}  // namespace corvex::directs
