#include "cloud/cloud_connect.hpp"

#include <gtest/gtest.h>

#include <future>
#include <variant>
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
    void TearDown() override {
        testing::set_host_name({});
        TempHomeTest::TearDown();
    }
    void host_name_is(std::optional<std::string> name) {
        testing::set_host_name([name] { return name; });
    }
};

TEST_F(DeviceLabel, ComputerNameFirstThenTheKernelsHostName) {
    host_name_is("build-box.example.com");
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

TEST_F(DeviceLabel, WhatTheHostNameGives) {
    test::ScopedEnv env("COMPUTERNAME", std::nullopt);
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
    EXPECT_EQ(computer_name::read().name, "Desk-01");
    host_name_is(std::nullopt);
    test::ScopedEnv none("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(computer_name::read().name, std::nullopt);
}

TEST(SignInAddress, TheAddressRule) {
    const std::string bad(kBadAddress);
    const std::pair<std::optional<std::string>, std::variant<std::nullopt_t, std::string, bool>> cases[] = {
        {std::nullopt, std::nullopt},
        {"  \t ", std::nullopt},
        {" https://Cloud.Example.COM/ ", std::string("https://cloud.example.com")},
        {"https://cloud.example.com:8443", std::string("https://cloud.example.com:8443")},
        {"https://cloud.example.com.", std::string("https://cloud.example.com.")},
        {"http://localhost", std::string("http://localhost")},
        {"http://LOCALHOST:3000", std::string("http://localhost:3000")},
        {"http://127.0.0.1:80", std::string("http://127.0.0.1:80")},
        {"https://cloud.example.com//", false},
        {"http://cloud.example.com", false},
        {"HTTPS://cloud.example.com", false},
        {"https://cloud.example.com/path", false},
        {"https://cloud.example.com?q=1", false},
        {"https://user@cloud.example.com", false},
        {"https://cloud.example.com:", false},
        {"https://cloud.example.com:0", false},
        {"https://cloud.example.com:65536", false},
        {"https://cloud.example.com:123456", false},
        {"https://.cloud.example.com", false},
        {"https://-cloud.example.com", false},
        {"https://cloud-.example-", false},
        {"https://cloud..example.com", false},
        {"https://", false},
        {"cloud.example.com", false},
        {"https://" + std::string(245, 'a') + ".com", false},  // 257 bytes
        {"https://" + std::string(244, 'a') + ".com/", std::string("https://" + std::string(244, 'a') + ".com")},
    };
    for (const auto& [url, want] : cases) {
        auto got = sign_in_url(url);
        const std::string shown = url.value_or("(none)");
        if (std::holds_alternative<std::nullopt_t>(want)) {
            ASSERT_TRUE(got) << shown;
            EXPECT_EQ(*got, std::nullopt) << shown;
        } else if (std::holds_alternative<std::string>(want)) {
            ASSERT_TRUE(got) << shown << ": " << got.error();
            EXPECT_EQ(*got, std::get<std::string>(want)) << shown;
        } else {
            ASSERT_FALSE(got) << shown;
            EXPECT_EQ(got.error(), bad);
        }
    }
}

TEST(SignInArgs, UrlThenCleanedLabel) {
    using V = std::vector<std::string>;
    const V base = {"cloud", "connect", "--json", "--no-browser"};
    EXPECT_EQ(sign_in_args(std::nullopt, std::nullopt), base);
    V full = base;
    for (const char* a : {"--url", "https://c.example", "--label", "Desk"}) full.emplace_back(a);
    EXPECT_EQ(sign_in_args(" Desk\x01 ", "https://c.example"), full);
    EXPECT_EQ(sign_in_args("-x", std::nullopt), base) << "a label that cleans to nothing is left out";
}

TEST(EventLine, WhatCountsAsAJsonLine) {
    const std::string object = R"({"event":"waiting","url":"https://c.example/d"})";
    std::string padded = "{\"pad\":\"" + std::string(16370, 'p') + "\"}";
    ASSERT_LT(padded.size(), 16384u);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {object, object},
        {" \t" + object + " \r", object},
        {"Waiting for the browser " + object, std::nullopt},
        {"[1,2]", std::nullopt},
        {"{not json}", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {padded, padded},
        {"{\"pad\":\"" + std::string(20000, 'p') + "\"}", std::nullopt},  // cut at 16384 bytes
        {"{\"bad\":\"\xff\"}", "{\"bad\":\"\xef\xbf\xbd\"}"},
    };
    for (const auto& [line, text] : cases) EXPECT_EQ(event_line(line), text) << line.substr(0, 60);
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
