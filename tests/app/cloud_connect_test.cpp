/*
 * Checks how a device label is made: clean_label trims, filters and shortens a text, and
 * device_label applies such rules to COMPUTERNAME first and to the output of the `hostname`
 * program when that gives nothing usable. The fixture puts a fake `hostname` script in place, so
 * the results do not depend on the machine's own name.
 */
#include "app/cloud_connect.hpp"

#include <gtest/gtest.h>

#include "platform/computer_name.hpp"
#include "support/fixtures.hpp"

namespace corvex::cloud_connect {
namespace {

TEST(CloudConnectLabel, CleaningRules) {
    const std::string long_name(70, 'x');
    // The limit is 64 characters. In the fifth case 63 y's, a space and a z make 65, so the cut
    // leaves a trailing space and the second trim brings the label to 63. A leading dash is
    // refused even behind a space, so it is looked for after trimming.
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
    // The text stands between single quotes in the script, so it must not contain one itself.
    // printf '%s' adds no newline; a case that needs one supplies it.
    void hostname_prints(const std::string& text, int code = 0) {
        fake_program("hostname", "#!/bin/sh\nprintf '%s' '" + text + "'\nexit " + std::to_string(code) + "\n");
    }
};

TEST_F(DeviceLabel, ComputerNameFirstThenTheHostnameProgram) {
    // Only the part of the first line before its first dot should survive, here build-box.
    hostname_prints("build-box.example.com\r\nsecond line\n");
    struct Case {
        std::optional<std::string> computer_name;
        std::optional<std::string> label;
    };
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

TEST_F(DeviceLabel, WhatTheHostnameProgramGives) {
    test::ScopedEnv env("COMPUTERNAME", std::nullopt);
    // The domain is dropped before the length limit applies: 70 h's and .lan give 64 h's. Nothing
    // stands before the dot in .hidden, so no label is left.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  plain  \n", "plain"},
        {std::string(70, 'h') + ".lan\n", std::string(64, 'h')},
        {".hidden\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, label] : cases) {
        hostname_prints(output);
        EXPECT_EQ(device_label(), label) << output;
    }
    // The output alone would make a sound label, so only the exit code can cause the refusal.
    hostname_prints("box\n", 1);
    EXPECT_EQ(device_label(), std::nullopt) << "a failing program gives no label";
}

TEST_F(DeviceLabel, IsTheComputersName) {
    test::ScopedEnv env("COMPUTERNAME", "  Desk-01\t");
    EXPECT_EQ(computer_name::read().name, "Desk-01");
    // With the variable unset as well, neither source can give a name.
    hostname_prints("", 1);
    test::ScopedEnv none("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(computer_name::read().name, std::nullopt);
}

}  // namespace
}  // namespace corvex::cloud_connect
