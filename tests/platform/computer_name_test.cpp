/*
 * Checks how raw machine names become a list of hosts and one display label. `clean_hosts` and
 * `clean_label` are tested on plain text; `device_label` then picks between the COMPUTERNAME
 * variable and the host name, and `read` gives that label as the computer's name. The host name
 * comes from a replaceable source shared by the whole process, so the fixture puts the real one
 * back after each test.
 */
#include "platform/computer_name.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::computer_name {
namespace {

// Blanks, trailing dots and a single `.local` in any case are removed, so `name.local.local` keeps
// one. Names left empty are dropped. Duplicates are compared after cleaning and without case, and
// the first spelling stays: `Alpha` wins over `alpha.local`.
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

TEST(DeviceLabelText, CleaningRules) {
    const std::string long_name(70, 'x');
    // The limit is 64 characters. For 63 y's, a blank and a z, the cut leaves the blank at the end
    // and the second trim takes it, giving 63. A leading `-` refuses the whole label, even behind
    // a blank.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Desk-01", "Desk-01"},
        {"  Desk 01\t", "Desk 01"},
        {"De\x01sk\x7f-\xc2\x85" "01", "Desk-01"},  // control characters, U+0085 among them
        {long_name, std::string(64, 'x')},
        {std::string(63, 'y') + " z", std::string(63, 'y')},  // trimmed again after the cut
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},         // characters, not bytes
        {"", std::nullopt},
        {" \t\x01 ", std::nullopt},
        {"-desk", std::nullopt},
        {" -desk", std::nullopt},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(clean_label(text), label) << text;
}

class DeviceLabel : public test::TempHomeTest {
protected:
    void TearDown() override {
        // An empty function brings back the real source; a fake left in place would leak into
        // later tests.
        testing::set_host_name({});
        TempHomeTest::TearDown();
    }
    void host_name_is(std::optional<std::string> name) {
        // Captured by copy, since the function is called after this parameter is gone.
        testing::set_host_name([name] { return name; });
    }
};

TEST_F(DeviceLabel, ComputerNameFirstThenTheKernelsHostName) {
    host_name_is("build-box.example.com");
    struct Case {
        std::optional<std::string> computer_name;
        std::optional<std::string> label;
    };
    // A variable that is unset or gives no usable label falls back to the host name, of which only
    // the part before the first dot is used.
    const Case cases[] = {
        {" Desk-01 ", "Desk-01"},
        {std::nullopt, "build-box"},
        {"\x01\x02", "build-box"},  // cleans to nothing
        {"-x", "build-box"},
        {"\xff\xfe", "build-box"},  // not UTF-8
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("COMPUTERNAME", c.computer_name);
        EXPECT_EQ(device_label(), c.label) << c.computer_name.value_or("(unset)");
    }
}

TEST_F(DeviceLabel, WhatTheHostNameGives) {
    test::ScopedEnv env("COMPUTERNAME", std::nullopt);
    // The cut at the first dot comes before cleaning: 70 h's and `.lan` become 64 h's, and
    // `.hidden` leaves nothing.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"  plain  ", "plain"},
        {std::string(70, 'h') + ".lan", std::string(64, 'h')},
        {".hidden", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [name, label] : cases) {
        host_name_is(name);
        EXPECT_EQ(device_label(), label) << name.value_or("(none)");
    }
    testing::set_host_name({});
    EXPECT_TRUE(device_label()) << "the real kernel's host name gives a label";
}

TEST_F(DeviceLabel, IsTheComputersName) {
    test::ScopedEnv env("COMPUTERNAME", "  Desk-01\t");
    EXPECT_EQ(read().name, "Desk-01");
    host_name_is(std::nullopt);
    // Unsets the variable over the value set above; the two guards undo their changes in reverse
    // order.
    test::ScopedEnv none("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(read().name, std::nullopt);
}

}  // namespace
}  // namespace corvex::computer_name
