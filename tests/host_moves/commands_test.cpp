// The ten commands through the dispatcher, against the loopback host.
#include "host_moves/commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "host_moves/move_fixture.hpp"
#include "remote/remote.hpp"
#include "session_data/reader.hpp"
#include "support/recording_host.hpp"

namespace corvex::host_moves {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::invoke;
using test::json_payload;
using test::sh;
using test::write_file;

const std::string kId = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

class MoveCommands : public test::MoveTest {
public:
    void SetUp() override {
        MoveTest::SetUp();
        fs::create_directories(app_data());
        remote::init(app_data());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &recording);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        dispatcher.reset();
        remote::testing::forget_data_dir();
        MoveTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        return invoke(*dispatcher, name, json_payload(args.dump()), 180s);
    }
    Json group(const std::string& rcwd) {
        return Json{{"alias", sshd->alias()}, {"cwd", here.string()}, {"rcwd", rcwd}, {"queen", false},
                    {"transcripts", Json::array({Json::array({here.string(), rcwd, kId})})}};
    }

    test::RecordingHost recording;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(MoveCommands, ToTheHostAndBack) {
    fs::create_directories(sshd->host_home() / "elsewhere");
    auto outside = call("remote_move_preflight", group("~/elsewhere"));
    ASSERT_FALSE(outside.value);
    EXPECT_EQ(outside.rejection, fmt::format("~/elsewhere is outside ~/src and ~/corvex-orchestrator on {}; the app only "
                                             "works there.",
                                             sshd->alias()));

    fs::create_directories(scratch() / "plain");
    EXPECT_EQ(call("remote_move_tops", Json{{"cwds", std::vector<std::string>(501, here.string())}}).rejection,
              "Too many folders at once (at most 500).");
    auto tops = call("remote_move_tops", Json{{"cwds", Json::array({here.string(), (scratch() / "plain").string()})}});
    ASSERT_TRUE(tops.value) << tops.rejection;
    EXPECT_EQ(tops.value->dump(), Json::array({fs::canonical(here).string(), nullptr}).dump());

    write_file(home() / ".claude/projects" / session_data::slug(here.string()) / (kId + ".jsonl"), "{}\n");
    write_file(here / "wip.txt", "w\n");
    auto pf = call("remote_move_preflight", group("~/src/repo"));
    ASSERT_TRUE(pf.value) << pf.rejection;
    EXPECT_TRUE((*pf.value)["blocked"].is_null());
    auto moved = call("remote_move_group", group("~/src/repo"));
    ASSERT_TRUE(moved.value) << moved.rejection;
    EXPECT_EQ(moved.value->dump(),
              fmt::format(R"({{"home":"{0}","rcwd":"{1}","pushed":false,"fast_forward":false,"applied":true,)"
                          R"("transcript_bytes":3,"fingerprint":"{2}"}})",
                          home_text(), host.string(), (*moved.value)["fingerprint"].get<std::string>()));

    // The session works on the host, then comes back.
    sh("echo '{\"turn\":2}' >> '" + (sshd->host_home() / ".claude/projects" / session_data::slug(host.string()) /
                                     (kId + ".jsonl"))
                                        .string() +
       "'");
    write_file(host / "more.txt", "m\n");
    // This computer's copy is let go while the session works there.
    sh("git clean -qfd", here);
    const Json back_args{{"alias", sshd->alias()}, {"rcwd", "~/src/repo"}, {"cwd", here.string()}, {"claudeId", kId}};
    auto plan = call("remote_move_back_preflight", back_args);
    ASSERT_TRUE(plan.value) << plan.rejection;
    EXPECT_EQ((*plan.value)["transcript"].dump(), R"({"plan":"append","from":3,"bytes":11})");
    auto back = call("remote_move_back", back_args);
    ASSERT_TRUE(back.value) << back.rejection;
    EXPECT_EQ((*back.value)["transcript_bytes"], 11);
    EXPECT_TRUE(same_work());

    auto size = call("remote_back_tx", Json{{"cwd", here.string()}, {"claudeId", kId}, {"cut", 3}});
    ASSERT_TRUE(size.value) << size.rejection;
    EXPECT_EQ(*size.value, 3);
    auto none = call("remote_back_tx", Json{{"cwd", here.string()}, {"claudeId", "abc"}});
    ASSERT_TRUE(none.value) << none.rejection;
    EXPECT_TRUE(none.value->is_null());
}

TEST_F(MoveCommands, PendingMovesBack) {
    auto at = call("remote_back_mark", Json{{"host", "box"}, {"id", "s-1"}});
    ASSERT_TRUE(at.value) << at.rejection;
    auto list = call("remote_back_pending", Json::object());
    ASSERT_TRUE(list.value) << list.rejection;
    EXPECT_EQ(list.value->dump(), Json::array({Json{{"host", "box"}, {"id", "s-1"}, {"at", *at.value}}}).dump());
    for (const auto& [name, args] : std::initializer_list<std::pair<std::string, Json>>{
             {"remote_end_moved", Json{{"host", "local"}, {"id", "s-1"}}},
             {"remote_end_moved", Json{{"host", "box"}, {"id", "s_1"}}},
             {"remote_back_mark", Json{{"host", "-x"}, {"id", "s-1"}}},
             {"remote_back_unmark", Json{{"id", "s 1"}}}}) {
        auto refused = call(name, args);
        ASSERT_FALSE(refused.value) << name;
        EXPECT_EQ(refused.rejection, "invalid session") << name;
    }
    auto ended = call("remote_end_moved", Json{{"host", "box"}, {"id", "s-1"}, {"at", *at.value}});
    ASSERT_TRUE(ended.value) << ended.rejection;
    EXPECT_TRUE(ended.value->is_null());
    EXPECT_FALSE(fs::exists(app_data() / "cloud-moved-back.json"));
    auto unmarked = call("remote_back_unmark", Json{{"id", "s-1"}, {"forget", nullptr}});
    ASSERT_TRUE(unmarked.value) << unmarked.rejection;
}

}  // namespace
}  // namespace corvex::host_moves
