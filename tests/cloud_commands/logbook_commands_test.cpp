// The logbook's commands through the dispatcher: the writing ones answered
// at once, the two reads on the frame, all in the logbook beside the
// workspace file.
#include "cloud_commands/logbook_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::cloud_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the commands inside the test process, with the complete registry and an application state
// whose data folder lies in the temporary home.
class LogbookCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        // The dispatcher keeps the address of `host`, so `host` has to outlive it.
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        // The commands find their state through the dispatcher, so it must be handed over before
        // the first call.
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // Drops the dispatcher while the temporary home still stands, ahead of the base class's
        // own clean-up.
        dispatcher.reset();
        TempHomeTest::TearDown();
    }
    test::Answer call(const std::string& name, const std::string& args) {
        // Waits up to 60 seconds for the reply, since some of the commands do not answer on the
        // spot.
        return test::invoke(*dispatcher, name, test::json_payload(args), 60s);
    }
    fs::path logbook() const { return app_data() / "logbook"; }

    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(LogbookCommands, Rejections) {
    // In the row with both `limit` and `since` wrong, the rejection names `since`, so that one is
    // read first. 9223372036854775808 is one more than the largest signed 64-bit number.
    const struct {
        const char* name;
        const char* args;
        const char* rejection;
    } rows[] = {
        {"logbook_query", R"({"limit":-1})",
         "invalid args `limit` for command `logbook_query`: invalid value: integer `-1`, expected u64"},
        {"logbook_query", R"({"limit":-1,"since":1.5})", "invalid args `since` for command `logbook_query`: "},
        {"logbook_query", R"({"until":9223372036854775808})",
         "invalid args `until` for command `logbook_query`: invalid value: integer `9223372036854775808`, expected i64"},
        {"logbook_query", R"({"notConv":5})", "invalid args `notConv` for command `logbook_query`: "},
        {"logbook_query", R"({"kind":["a"]})", "invalid args `kind` for command `logbook_query`: "},
        {"logbook_memory", R"({"force":"yes"})", "invalid args `force` for command `logbook_memory`: "},
        {"logbook_append", R"({"event":{"kind":"Bad"}})", "An event needs a kind (a-z, dot, underscore)."},
        {"logbook_append", R"({})", "invalid args `event` for command `logbook_append`: "},
        {"logbook_state_save", R"({"value":[1]})", "state must be an object"},
    };
    for (const auto& r : rows) {
        auto answer = call(r.name, r.args);
        // Without a reply there would be no value either, and the next check would pass for the
        // wrong reason.
        ASSERT_TRUE(answer.answered) << r.name << " " << r.args;
        EXPECT_FALSE(answer.value) << r.name << " " << r.args;
        // rfind with position 0 tests for a beginning. Rows that end in ": " therefore fix the
        // argument and the command but leave the wording of the reason open.
        EXPECT_EQ(answer.rejection.rfind(r.rejection, 0), 0u) << r.args << ": " << answer.rejection;
    }
    EXPECT_FALSE(fs::exists(logbook())) << "nothing was written or read into being";
}

TEST_F(LogbookCommands, AppendThenQueryAndState) {
    // Three events one millisecond apart. The times are fixed so that the bounds further down can
    // be exact.
    for (const char* event : {R"({"kind":"session.start","t":1735689600000,"conv":"c1","note":"dropped"})",
                              R"({"kind":"session.stop","t":1735689600001,"conv":"c2"})",
                              R"({"kind":"other","t":1735689600002})"}) {
        auto appended = call("logbook_append", std::string(R"({"event":)") + event + "}");
        ASSERT_TRUE(appended.value) << appended.rejection;
        // The first event carries a `note`, which is not kept; the answer shows the event as it
        // was stored.
        EXPECT_FALSE(appended.value->contains("note"));
    }
    auto all = call("logbook_query", "{}");
    ASSERT_TRUE(all.value) << all.rejection;
    EXPECT_EQ((*all.value)["total"], 3);
    EXPECT_EQ((*all.value)["events"][0].dump(), R"({"t":1735689600000,"kind":"session.start","conv":"c1"})");

    // "C1" leaves out conversation `c1`, so case does not matter. The kind "session" covers both
    // session.start and session.stop, but not `other`, which leaves one event.
    auto not_conv = call("logbook_query", R"({"notConv":"C1","kind":"session"})");
    ASSERT_TRUE(not_conv.value) << not_conv.rejection;
    EXPECT_EQ((*not_conv.value)["total"], 1);
    EXPECT_EQ((*not_conv.value)["events"][0]["kind"], "session.stop");
    // The unknown key is ignored, not rejected, so both session events come back.
    auto snake = call("logbook_query", R"({"not_conv":"c1","kind":"session"})");
    ASSERT_TRUE(snake.value) << snake.rejection;
    EXPECT_EQ((*snake.value)["total"], 2) << "not_conv is not an argument";
    // The upper bound is exclusive: the event at exactly 1735689600002 is not counted, so the
    // total is 2. A limit of 0 still shows one event, the newest of those two, and a null `since`
    // is no bound at all.
    auto limited = call("logbook_query", R"({"limit":0,"since":null,"until":1735689600002})");
    ASSERT_TRUE(limited.value) << limited.rejection;
    EXPECT_EQ(limited.value->dump(),
              R"({"events":[{"t":1735689600001,"kind":"session.stop","conv":"c2"}],"total":2,"shown":1})");

    // Before anything is saved the state is an empty object, not null and not a rejection.
    auto empty = call("logbook_state_load", "{}");
    ASSERT_TRUE(empty.value);
    EXPECT_EQ(*empty.value, Json::object());
    auto saved = call("logbook_state_save", R"({"value":{"filter":"x"}})");
    ASSERT_TRUE(saved.value) << saved.rejection;
    // Saving answers with JSON null. The check above is for having an answer at all, which a null
    // answer passes.
    EXPECT_EQ(*saved.value, nullptr);
    auto loaded = call("logbook_state_load", "{}");
    ASSERT_TRUE(loaded.value);
    EXPECT_EQ(loaded.value->dump(), R"({"filter":"x"})");
    EXPECT_TRUE(fs::exists(logbook() / "state.json"));
}

TEST_F(LogbookCommands, MemoryAnswersTheKnowledgeDocumentSplit) {
    // A missing, a true and a null `force` are all accepted and give the same form.
    for (const char* args : {"{}", R"({"force":true})", R"({"force":null})"}) {
        auto answer = call("logbook_memory", args);
        ASSERT_TRUE(answer.value) << answer.rejection;
        EXPECT_EQ((*answer.value)["ok"], false);
        EXPECT_TRUE((*answer.value)["reason"].is_string());
        // Even when `ok` is false the three lists are present as empty arrays, so a reader need
        // not check for them.
        EXPECT_EQ((*answer.value)["episodes"], Json::array());
        EXPECT_EQ((*answer.value)["procedures"], Json::array());
        EXPECT_EQ((*answer.value)["gotchas"], Json::array());
    }
}

}  // namespace
}  // namespace corvex::cloud_commands
