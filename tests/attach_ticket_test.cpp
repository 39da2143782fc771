#include "attach_ticket.hpp"

#include <gtest/gtest.h>

namespace corvex::attach {
namespace {

TEST(AttachTicket, NewestStartWins) {
    auto first = bump("ticket-a");
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(ticket_current("ticket-a", first));
    auto second = bump("ticket-a");
    EXPECT_EQ(second, 2u);
    EXPECT_FALSE(ticket_current("ticket-a", first));
    EXPECT_TRUE(ticket_current("ticket-a", second));
    // Ids are counted apart.
    EXPECT_EQ(bump("ticket-b"), 1u);
    EXPECT_TRUE(ticket_current("ticket-a", second));
    EXPECT_FALSE(ticket_current("never-bumped", 0));
}

}  // namespace
}  // namespace corvex::attach
