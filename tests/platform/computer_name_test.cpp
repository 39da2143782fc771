#include "platform/computer_name.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvex::computer_name {
namespace {

TEST(ComputerName, HostCandidatesAreCleanedAndDeduplicated) {
    EXPECT_EQ(clean_hosts({"Desk-01.local."}), (std::vector<std::string>{"Desk-01"}));
    EXPECT_EQ(clean_hosts({" box \t"}), (std::vector<std::string>{"box"}));
    EXPECT_EQ(clean_hosts({"HOST.LOCAL"}), (std::vector<std::string>{"HOST"}));
    EXPECT_EQ(clean_hosts({".local", "", "   ", "..."}), (std::vector<std::string>{}));
    EXPECT_EQ(clean_hosts({"Alpha", "alpha.local", "Beta"}), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(clean_hosts({"name.local.local"}), (std::vector<std::string>{"name.local"}));
}

TEST(ComputerName, TheAnswerHasANameOrNullAndAList) {
    ComputerName none;
    EXPECT_EQ(none.to_json().dump(), R"({"name":null,"hosts":[]})");
    ComputerName some{.name = "vm", .hosts = {"vm"}};
    EXPECT_EQ(some.to_json().dump(), R"({"name":"vm","hosts":["vm"]})");
    auto first = get();
    EXPECT_EQ(get().to_json(), first.to_json());  // read once, then copies
}

}  // namespace
}  // namespace corvex::computer_name
