// The token commands through the dispatcher: their arguments and answers,
// and the ledger they write in the data folder.
#include "token_account/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "token_account/ledger.hpp"

namespace corvex::token_account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Here the state is handed to the dispatcher and not kept by the fixture. The tests see it through
// the commands' answers and through the ledger file in the temporary data folder.
class TokenCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // The dispatcher is released while the data folder still exists.
        dispatcher.reset();
        TempHomeTest::TearDown();
    }
    // The arguments are given as JSON text, so a test can leave a member out or give it a wrong
    // type. The answer is waited for up to 60 seconds.
    test::Answer call(const std::string& name, const std::string& args) {
        return test::invoke(*dispatcher, name, test::json_payload(args), 60s);
    }

    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(TokenCommands, Rejections) {
    // The table covers a whole argument left out, a field missing inside an argument and a value
    // of the wrong type, such as -1 for a task number or 5 for a role. Each sentence names the
    // argument and the command concerned.
    const struct {
        const char* name;
        const char* args;
        const char* rejection;
    } rows[] = {
        {"token_account", R"({"list":[]})",
         "invalid args `merges` for command `token_account`: command token_account missing required key merges"},
        {"token_account", R"({"list":[{"key":"k","name":"n","cwd":"/"}],"merges":[]})",
         "invalid args `list` for command `token_account`: missing field `id`"},
        {"token_account", R"({"list":[],"merges":[{"task":-1}]})", "invalid args `merges` for command `token_account`: "},
        {"token_ledger_close", R"({"session":{"key":"k","name":"n","cwd":"/","id":""}})",
         "invalid args `project` for command `token_ledger_close`: command token_ledger_close missing required key project"},
        {"token_ledger_close", R"({"session":{"key":"k","name":"n","cwd":"/","id":"","role":5},"project":"/p"})",
         "invalid args `session` for command `token_ledger_close`: invalid type: "},
    };
    for (const auto& r : rows) {
        auto answer = call(r.name, r.args);
        ASSERT_TRUE(answer.answered) << r.args;
        EXPECT_FALSE(answer.value) << r.args;
        // Only the beginning is compared, since some of the expected texts stop where the detail
        // of the type error starts.
        EXPECT_EQ(answer.rejection.rfind(r.rejection, 0), 0u) << r.args << ": " << answer.rejection;
    }
    // Decoding fails before the ledger is touched, so the refused closes must not even create the
    // file.
    EXPECT_FALSE(fs::exists(app_data() / "token-ledger.json"));
}

TEST_F(TokenCommands, CloseTwiceListTasksAndAccount) {
    auto tasks = call("token_ledger_tasks", "{}");
    ASSERT_TRUE(tasks.value) << tasks.rejection;
    EXPECT_EQ(*tasks.value, Json::array()) << "no ledger";
    // Both closes use the key "k1" and differ in the project alone, which makes the surviving row
    // tell which of them was kept. The empty id means there is no transcript to count.
    for (const char* project : {"/first", "/second"}) {
        auto closed = call("token_ledger_close", std::string(R"({"session":{"key":"k1","name":"#17 fix","cwd":"/w",)"
                                                             R"("id":"","role":null,"host":null},"project":")") +
                                                     project + "\"}");
        ASSERT_TRUE(closed.value) << closed.rejection;
        // A close that worked answers null.
        EXPECT_EQ(*closed.value, nullptr);
    }
    const auto rows = ledger_read(app_data() / "token-ledger.json");
    ASSERT_EQ(rows.size(), 1u) << "one row per key, the later one";
    // The row's folder is the project given with the close; the session's own "/w" is not stored.
    EXPECT_EQ(rows[0].cwd, "/second");
    tasks = call("token_ledger_tasks", "{}");
    ASSERT_TRUE(tasks.value);
    // Each task is a pair of its number and its folder. 17 is read from the name "#17 fix".
    EXPECT_EQ(tasks.value->dump(), R"([[17,"/second"]])");

    // The merge carries members the account does not report, "cwd" and "extra", and they must not
    // make the call fail. Nothing was recorded about a proxy for the key "live", hence the
    // attribution "unknown".
    auto account = call("token_account", R"({"list":[{"key":"live","name":"#17 more","cwd":"/w","id":""}],)"
                                         R"("merges":[{"task":17,"sha":"abcdef0","cwd":"/second","extra":1}]})");
    ASSERT_TRUE(account.value) << account.rejection;
    const Json& a = *account.value;
    EXPECT_EQ(a["sessions"].size(), 1u);
    EXPECT_EQ(a["sessions"][0]["attribution"], "unknown");
    ASSERT_EQ(a["merges"].size(), 1u);
    EXPECT_EQ(a["merges"][0]["sha"], "abcdef0");
    // The live session comes first and the closed one from the ledger after it; the number 17 in
    // both names brings them together.
    EXPECT_EQ(a["merges"][0]["sessions"], (Json{"#17 more", "#17 fix"}));
    EXPECT_EQ(a["merges"][0]["closed"], 1);
    // Neither session has a conversation id, so neither has tokens, and the live one counts as
    // missing just like the closed one.
    EXPECT_EQ(a["merges"][0]["missing"], 2);
}

// Each stored text of a row has a bound, so closes alone can never grow the
// ledger to the size where it refuses every later row.
TEST_F(TokenCommands, ACloseWhoseTextsExceedTheirBoundsStoresNothing) {
    const auto session = [](const std::string& key, const std::string& name, const std::string& id) {
        return Json{{"key", key}, {"name", name}, {"cwd", "/w"}, {"id", id}};
    };
    // Each row breaks one bound and keeps the others, so the sentence must name the right text.
    // Three are over by a single byte, such as the project with its slash and 4096 letters, 4097
    // in all. The conversation id is 10 MiB long, to show that a very large value gets the same
    // short sentence.
    const struct {
        Json session;
        std::string project;
        std::string rejection;
    } rows[] = {
        {session("k", "n", ""), "/" + std::string(4096, 'p'),
         "The session's project folder is longer than 4096 bytes, so its row was not added to the token ledger."},
        {session(std::string(257, 'k'), "n", ""), "/p",
         "The session's key is longer than 256 bytes, so its row was not added to the token ledger."},
        {session("k", "n", std::string(10u << 20, 'i')), "/p",
         "The session's conversation id is longer than 256 bytes, so its row was not added to the token ledger."},
        {session("k", std::string(1025, 'n'), ""), "/p",
         "The session's name is longer than 1024 bytes, so its row was not added to the token ledger."},
    };
    for (const auto& r : rows) {
        auto answer = call("token_ledger_close", Json{{"session", r.session}, {"project", r.project}}.dump());
        ASSERT_TRUE(answer.answered);
        EXPECT_FALSE(answer.value);
        // The whole sentence is compared here. It gives the bound but does not repeat the text
        // that was too long.
        EXPECT_EQ(answer.rejection, r.rejection);
    }
    EXPECT_FALSE(fs::exists(app_data() / "token-ledger.json"));
    // At the bounds a row is kept.
    auto kept = call("token_ledger_close",
                     Json{{"session", session(std::string(256, 'k'), std::string(1024, 'n'), std::string(256, 'i'))},
                          {"project", "/" + std::string(4095, 'p')}}
                         .dump());
    // All four texts are exactly as long as allowed, the project being a slash and 4095 letters,
    // so the bounds themselves are still permitted.
    ASSERT_TRUE(kept.value) << kept.rejection;
    EXPECT_EQ(ledger_read(app_data() / "token-ledger.json").size(), 1u);
}

TEST_F(TokenCommands, AFailedCloseRejectsWithTheSystemsText) {
    // The data folder is a file: the ledger's folder cannot be made.
    fs::remove_all(app_data());
    test::write_file(app_data(), "not a folder");
    auto closed = call("token_ledger_close", R"({"session":{"key":"k","name":"n","cwd":"/","id":""},"project":"/p"})");
    ASSERT_TRUE(closed.answered);
    EXPECT_FALSE(closed.value);
    // Error 20 is ENOTDIR: a part of the path is a file. The failure reaches the caller as a
    // rejection with the system's number and text, not as a silent success.
    EXPECT_EQ(closed.rejection, "Could not save token-ledger.json (errno 20: Not a directory).");
}

}  // namespace
}  // namespace corvex::token_account
