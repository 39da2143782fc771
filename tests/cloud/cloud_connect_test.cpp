#include "cloud/cloud_connect.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "platform/computer_name.hpp"
#include "support/fixtures.hpp"

namespace corvex::cloud_connect {
namespace {

namespace fs = std::filesystem;

TEST(CloudConnectLabel, CleaningRules) {
    const std::string long_name(70, 'x');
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
    void hostname_prints(const std::string& text, int code = 0) {
        fake_program("hostname", "#!/bin/sh\nprintf '%s' '" + text + "'\nexit " + std::to_string(code) + "\n");
    }
};

TEST_F(DeviceLabel, ComputerNameFirstThenTheHostnameProgram) {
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
    hostname_prints("box\n", 1);
    EXPECT_EQ(device_label(), std::nullopt) << "a failing program gives no label";
}

TEST_F(DeviceLabel, IsTheComputersName) {
    test::ScopedEnv env("COMPUTERNAME", "  Desk-01\t");
    EXPECT_EQ(computer_name::read().name, "Desk-01");
    hostname_prints("", 1);
    test::ScopedEnv none("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(computer_name::read().name, std::nullopt);
}

class Slot : public ::testing::Test {
protected:
    void SetUp() override { RUNNING.store(false); }
    void TearDown() override {
        testing::set_turn_wait(std::chrono::nanoseconds(0));
        RUNNING.store(false);
    }
};

TEST_F(Slot, ASecondTakerGivesUpAndLeavesTheFlagToTheHolder) {
    using namespace std::chrono_literals;
    testing::set_turn_wait(200ms);
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        auto held = turn();
        ASSERT_TRUE(held);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(turn()) << "the slot is held";
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms) << "it retried until its wait was over";
    EXPECT_TRUE(RUNNING.load()) << "giving up leaves the flag set for its holder";
    release.set_value();
    holder.join();
    EXPECT_FALSE(RUNNING.load()) << "the holder's guard cleared it";
    EXPECT_TRUE(turn()) << "free again";
    EXPECT_FALSE(RUNNING.load()) << "a guard that is not kept releases at once";
}

TEST_F(Slot, AWaitingTakerGetsTheSlotWhenTheHolderEnds) {
    using namespace std::chrono_literals;
    std::atomic<bool> flag{true};
    auto waiting = std::async(std::launch::async, [&] { return take_turn(flag, 10s); });
    flag.store(false);  // the holder ends
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(flag.load()) << "now held by the taker";
}

TEST_F(Slot, ATaskThatThrowsFreesTheSlot) {
    EXPECT_THROW(
        [] {
            auto held = turn();
            ASSERT_TRUE(held);
            throw std::runtime_error("task failed");
        }(),
        std::runtime_error);
    EXPECT_FALSE(RUNNING.load());
}

class RunDir : public test::TempHomeTest {};

TEST_F(RunDir, TheHomeFolderOnlyWhenItIsAnExistingFolder) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    fs::create_directories(home());
    test::write_file(root() / "a-file", "x");
    const std::pair<fs::path, fs::path> cases[] = {
        {home(), home()},
        {root() / "missing", tmp},
        {root() / "a-file", tmp},
    };
    for (const auto& [given, expected] : cases) {
        test::ScopedEnv env("HOME", given.string());
        EXPECT_EQ(run_dir(), expected) << given;
    }
}

TEST(ConnectCommand, EnvironmentFolderAndStreams) {
    const auto command = connect_command("/opt/cv/cor-vex", "/work/here", {"cloud", "disconnect"},
                                         {{"PATH", "/login/bin"},
                                          {"COR_VEX_CLOUD_ENROLLMENT_TOKEN", "secret"},
                                          {"NO_COLOR", "0"},
                                          {"COR_VEX_LOG", "trace"}});
    EXPECT_EQ(command.program, "/opt/cv/cor-vex");
    EXPECT_EQ(command.args, (std::vector<std::string>{"cloud", "disconnect"}));
    EXPECT_EQ(command.cwd, fs::path("/work/here"));
    const std::map<std::string, std::optional<std::string>> env = {
        {"PATH", "/login/bin"},       {"COR_VEX_CLOUD_ENROLLMENT_TOKEN", std::nullopt},
        {"NO_COLOR", "1"},            {"COR_VEX_LOG", "error"},
        {std::string(kLogFilterVar), "error"}, {"COR_VEX_NO_BROWSER", "1"},
    };
    EXPECT_EQ(command.env, env) << "ours win over the login environment's, and the token is removed";
    EXPECT_FALSE(command.clear_env) << "set over the variables the workspace has";
    EXPECT_EQ(command.in.kind, process::Stdio::Kind::Null);
    EXPECT_EQ(command.out.kind, process::Stdio::Kind::Pipe);
    EXPECT_EQ(command.err.kind, process::Stdio::Kind::Pipe);
    EXPECT_EQ(command.group, process::Group::NewGroup);
}

}  // namespace
}  // namespace corvex::cloud_connect
