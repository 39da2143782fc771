/*
 * Drives the secret commands through a real dispatcher with JSON text, as a caller of the
 * application would. The fixture puts a vault in memory in place of the system's keychain and
 * builds the application state on a temporary data folder. The tests prepare grants in files or in
 * session memory, call a command, and then look at its answer, at the file or at the memory it
 * changed.
 */
#include "secret_request/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/vault.hpp"
#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "secret_request/grants.hpp"
#include "secret_request/request.hpp"
#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"
#include "support/recording_host.hpp"

namespace corvex::secret_request {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SecretCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        // The keychain is shared by the whole process, so it is replaced before the application
        // state is built and any command can reach the real one.
        access::testing::set_keychain(std::make_shared<test::MemoryVault>());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // The dispatcher goes first, while the vault and the folder that its state works with
        // still exist.
        dispatcher.reset();
        access::testing::set_keychain(nullptr);
        TempHomeTest::TearDown();
    }
    // Takes the arguments as text, not as a parsed document, so that a repeated key reaches the
    // command as it was written.
    test::Answer call(const std::string& name, const std::string& args) {
        return test::invoke(*dispatcher, name, test::json_payload(args), 30s);
    }
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(SecretCommands, SourcesAndForget) {
    // A and B are the valid names. The second B, the number and the name that starts with a digit
    // are left out of the answer.
    test::write_file(items_file(app_data()), Json{{project_id("/p"), {"B", "A", "B", 7, "1x"}}}.dump());
    // T is valid once its spaces are trimmed. U lacks the field part of its reference and K names
    // an invalid item, so both are answered as no grant.
    test::write_file(grants_file(app_data()), R"({"/p": {"T": {"source": "op", "reference": "  op://v/i/f/g "},
        "U": {"source": "op", "reference": "op://v/i"}, "K": {"source": "keychain", "item": "1x"}}})");
    auto doc = call("secret_sources", R"({"project": "  /p ", "name": "T"})");
    ASSERT_TRUE(doc.value) << doc.rejection;
    EXPECT_EQ((*doc.value)["items"], Json::array({"A", "B"}));
    EXPECT_EQ((*doc.value)["grant"]["reference"], "op://v/i/f/g");
    EXPECT_EQ((*doc.value)["keychain"], true);
    EXPECT_EQ((*doc.value)["vault"], "system keyring");
    EXPECT_TRUE((*doc.value)["setup"].is_string());
    EXPECT_EQ((*call("secret_sources", R"({"project": "/p", "name": "U"})").value)["grant"], nullptr);
    EXPECT_EQ((*call("secret_sources", R"({"project": "/p", "name": "K"})").value)["grant"], nullptr);
    EXPECT_EQ((*call("secret_sources", R"({"project": "", "name": "T"})").value)["items"], Json::array());

    EXPECT_EQ(call("secret_forget", R"({"project": "/p", "name": "1ABC"})").rejection, "Not a secret name.");
    ASSERT_TRUE(call("secret_forget", R"({"project": " /p ", "name": "T"})").value);
    ASSERT_TRUE(call("secret_forget", R"({"project": "/p", "name": "U"})").value);
    // Forgetting works on the two invalid entries as well. When the last name goes, the project's
    // own entry goes with it, which leaves an empty object.
    ASSERT_TRUE(call("secret_forget", R"({"project": "/p", "name": "K"})").value);
    EXPECT_EQ(read_json(grants_file(app_data())), Json::object());
    // Forgetting in a project that has no entry succeeds too.
    ASSERT_TRUE(call("secret_forget", R"({"project": "/none", "name": "K"})").value);
    EXPECT_EQ(test::mode_of(grants_file(app_data())) & 0777, 0600u);
}

TEST_F(SecretCommands, SessionEndedAndLateAnswers) {
    put_session_grant("s-9", "T", Source::op("op://v/i/f"));
    ASSERT_TRUE(call("secret_session_ended", R"({"session": "s-9"})").value);
    EXPECT_FALSE(session_grant("s-9", "T"));
    EXPECT_EQ(call("secret_answer", R"({"id": 999999, "answer": {"allow": true}})").rejection, kAnswerTooLate);
    EXPECT_FALSE(call("secret_answer", R"({"id": 1, "answer": {"allow": "yes"}})").rejection.empty());
    // Each value alone would be a valid answer. The repeated key makes the whole answer invalid,
    // so neither true nor false wins.
    EXPECT_FALSE(call("secret_answer", R"({"id": 1, "answer": {"allow": true, "allow": false}})").rejection.empty());
}

}  // namespace
}  // namespace corvex::secret_request
