// Host sync's three commands through the dispatcher: argument conversion,
// the refusals made before any host is contacted, and an empty tick.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "host_moves/host_sync.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::host_sync::commands_test {
namespace {

using namespace std::chrono_literals;

class HostSyncCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &recording);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        dispatcher.reset();
        TempHomeTest::TearDown();
    }
    test::Answer call(const std::string& name, const std::string& args) {
        return test::invoke(*dispatcher, name, test::json_payload(args), 30s);
    }

    test::RecordingHost recording;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(HostSyncCommands, TickWithoutValidTargetsAnswersFourEmptyLists) {
    auto a = call("host_sync_tick",
                  R"({"targets":[{"alias":"-x","label":"Box","root":"/w","remote_root":"~/src/w"},
                                 ["h","Box","relative","~/src/w"]],"fetch":false})");
    ASSERT_TRUE(a.answered);
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ(a.value->dump(), R"({"drift":[],"fast_forwarded":[],"pushed":[],"mirrors":[]})");
    auto lock = shared().lock();
    EXPECT_TRUE((*lock)->targets.empty());
    EXPECT_FALSE((*lock)->running);
}

TEST_F(HostSyncCommands, ArgumentsThatDoNotConvertAreRejectedByName) {
    for (const char* args : {R"({"targets":[["h","Box","/w"]],"fetch":false})",
                             R"({"targets":[{"alias":"h","root":"/w","remote_root":"~/src/w"}],"fetch":false})",
                             R"({"targets":{},"fetch":false})"}) {
        auto a = call("host_sync_tick", args);
        ASSERT_TRUE(a.answered);
        ASSERT_FALSE(a.value) << args;
        EXPECT_NE(a.rejection.find("targets"), std::string::npos) << a.rejection;
    }
    auto a = call("host_sync_tick", R"({"targets":[],"fetch":"yes"})");
    ASSERT_FALSE(a.value);
    EXPECT_NE(a.rejection.find("fetch"), std::string::npos) << a.rejection;
}

TEST_F(HostSyncCommands, InvalidFoldersAreRefusedBeforeAnyHostIsAsked) {
    for (const char* args : {R"({"alias":"h","rcwd":"~/elsewhere"})", R"({"alias":"-oX","rcwd":"~/src/a"})",
                             R"({"alias":"h","rcwd":"~/src/../a"})"}) {
        auto a = call("host_sync_freshen", args);
        ASSERT_TRUE(a.answered);
        ASSERT_FALSE(a.value) << args;
        EXPECT_EQ(a.rejection, "invalid folder") << args;
    }
    for (const char* args : {R"({"alias":"h","label":"Box","path":"/w","hostPath":"~/elsewhere"})",
                             R"({"alias":"h","label":"Box","path":"w","hostPath":"~/src/w"})"}) {
        auto a = call("host_sync_bring", args);
        ASSERT_TRUE(a.answered);
        ASSERT_FALSE(a.value) << args;
        EXPECT_EQ(a.rejection, "invalid folder") << args;
    }
}

}  // namespace
}  // namespace corvex::host_sync::commands_test
