/*
 * Checks the configuration file written for each conversation: how it is derived from the shared
 * one, when it is refused, and how it is removed again. Writing a file also registers the session
 * id as a Queen caller, and forgetting the conversation undoes both, so the tests look at the
 * folder and at the caller registry together. The last test goes through the registered commands
 * instead of the functions. The registry is shared by the whole process and has to be reset around
 * each test.
 */
#include "workspace/conversations.hpp"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session_ids.hpp"
#include "app/state_setup.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "callers/registry.hpp"
#include "support/registrations.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;

class Conversations : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        // The tests write the shared file straight into this folder, so it has to exist first.
        fs::create_directories(app_data());
        caller::reset_registry_for_tests();
    }
    void TearDown() override {
        // One test leaves the registry poisoned and others leave sessions registered; without this
        // the next test would start with them.
        caller::reset_registry_for_tests();
        test::TempHomeTest::TearDown();
    }
    fs::path shared() { return app_data() / "queen-mcp.json"; }
    // Names only and as a set, because a directory is listed in no particular order.
    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(app_data())) out.insert(e.path().filename().string());
        return out;
    }

    test::Registrations registrations;
};

// The cloud server stands between two others and already has headers, and a member follows the
// server list. This lets the tests see that order and neighbours survive while the old headers do
// not.
const std::string kShared = R"({"mcpServers":{"first":{"command":"x"},"cloud":{"type":"http","url":"http://127.0.0.1:47731/mcp/t","headers":{"Old":"1","Other":"2"}},"last":{"command":"y"}},"trailing":true})";

// An id is 1 to 64 characters, each a hex digit of either case or a dash; a lone dash passes. That
// leaves out the slash, which matters because the id becomes part of a file name.
TEST_F(Conversations, SessionIdsFollowTheOneRule) {
    EXPECT_TRUE(agents::valid_session_id(std::string(64, 'a')));
    EXPECT_TRUE(agents::valid_session_id("123e4567-E89B-12d3-a456-426614174000"));
    EXPECT_TRUE(agents::valid_session_id("-"));
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("ab_c"), std::string("a/b"),
                                  std::string("g")}) {
        EXPECT_FALSE(agents::valid_session_id(bad)) << bad;
        // A good shared file is in place, so the id is the only thing that can fail.
        test::write_file(shared(), kShared);
        auto r = conversations::session_mcp_config(shared(), bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "invalid session id");
        EXPECT_EQ(caller::expected_kind(bad), std::nullopt) << "nothing is registered for a malformed id";
    }
}

TEST_F(Conversations, TheConversationFileCarriesItsSessionHeaderOnly) {
    test::write_file(shared(), kShared);
    const std::string id = "0a1b-2c3d";
    auto path = conversations::session_mcp_config(shared(), id);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, app_data() / "queen-mcp-0a1b-2c3d.json");
    // The headers are replaced as a whole: Old and Other are gone and only the session header
    // remains. The order of the members is kept, the indent is two spaces, and no line break ends
    // the file.
    EXPECT_EQ(test::read_file(*path),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"first\": {\n"
              "      \"command\": \"x\"\n"
              "    },\n"
              "    \"cloud\": {\n"
              "      \"type\": \"http\",\n"
              "      \"url\": \"http://127.0.0.1:47731/mcp/t\",\n"
              "      \"headers\": {\n"
              "        \"X-WS-Session\": \"0a1b-2c3d\"\n"
              "      }\n"
              "    },\n"
              "    \"last\": {\n"
              "      \"command\": \"y\"\n"
              "    }\n"
              "  },\n"
              "  \"trailing\": true\n"
              "}");
    struct stat st{};
    ::stat(path->c_str(), &st);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_file(shared()), kShared) << "the shared file is never changed";
    EXPECT_EQ(caller::expected_kind(id), caller::Kind::Queen);
    // Exactly these two names: no temporary file stays behind after the write.
    EXPECT_EQ(names(), (std::set<std::string>{"queen-mcp.json", "queen-mcp-0a1b-2c3d.json"}));
}

// Faults are tried one after another with the same id, so a failure that registered it would show
// in the check further down.
TEST_F(Conversations, SharedConfigurationFaults) {
    auto r = conversations::session_mcp_config(shared(), "ab");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");

    test::write_file(shared(), "{oops");
    r = conversations::session_mcp_config(shared(), "ab");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("parse error"), std::string::npos);

    // The cloud entry is text, is absent, has no server list around it, or the document is no
    // object at all: one message covers the four.
    for (std::string_view doc : {R"({"mcpServers":{"cloud":"http://x"}})", R"({"mcpServers":{}})", R"({"x":1})",
                                  R"([1])"}) {
        test::write_file(shared(), std::string(doc));
        r = conversations::session_mcp_config(shared(), "ab");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "the Orchestrator's MCP config has no cloud server") << doc;
    }
    EXPECT_EQ(caller::expected_kind("ab"), std::nullopt);

    test::write_file(shared(), kShared);
    // With the registry unusable the call must fail without leaving a file, since a file whose
    // session is not registered would name a caller that is not expected.
    caller::poison_for_tests();
    r = conversations::session_mcp_config(shared(), "ab");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "busy");
    EXPECT_FALSE(fs::exists(app_data() / "queen-mcp-ab.json"));
}

TEST_F(Conversations, SweepRemovesEveryConversationNotKept) {
    // Names in three groups: conversation files, temporary files of interrupted writes, and names
    // that only look alike because the id or the ending does not fit.
    for (const char* n : {"queen-mcp.json", "queen-mcp-aa.json", "queen-mcp-bb.json", ".queen-mcp-cc.json.tmp",
                          "queen-mcp-dd.json.tmp", ".queen-mcp-ee.json.tmp-123-0", "queen-mcp-AB.json",
                          "queen-mcp-ab_c.json", "queen-mcp-.json", "queen-mcp-ff.txt", "queen-mcp-gg.json.bak",
                          "other.json"}) {
        test::write_file(app_data() / n, "{}");
    }
    fs::create_directory(app_data() / "queen-mcp-99.json");  // not removable as a file: skipped, not counted

    // The five are aa, AB and the temporary files of cc, dd and ee. bb is on the keep list; ab_c
    // and the empty id are no valid ids, so those files are not touched.
    EXPECT_EQ(conversations::sweep(shared(), {"bb", "ab"}), 5u);
    EXPECT_EQ(names(), (std::set<std::string>{"queen-mcp.json", "queen-mcp-bb.json", "queen-mcp-ab_c.json",
                                              "queen-mcp-.json", "queen-mcp-ff.txt", "queen-mcp-gg.json.bak",
                                              "other.json", "queen-mcp-99.json"}))
        << "ids match exactly: \"ab\" does not keep \"AB\"";

    // With nothing to keep, only bb is left to remove. The folder named like a conversation file
    // is still there and again not counted.
    EXPECT_EQ(conversations::sweep(shared(), {}), 1u);
    EXPECT_FALSE(fs::exists(app_data() / "queen-mcp-bb.json"));
    EXPECT_TRUE(fs::exists(shared()));
    // A folder that does not exist is an empty sweep, not an error.
    EXPECT_EQ(conversations::sweep(root() / "missing" / "queen-mcp.json", {}), 0u);
}

TEST_F(Conversations, ForgettingRemovesTheFileAndTellsTheRegistries) {
    test::write_file(shared(), kShared);
    ASSERT_TRUE(conversations::session_mcp_config(shared(), "abc"));
    command::Registry registry;
    conversations::register_commands(registry);
    auto state = app::make_app_state({.data_dir = app_data()});
    // Runs the handler that the registry holds under this name, so the reading of the argument is
    // tested along with the removal.
    auto forget = [&](const std::string& session) {
        command::Call c("queen_forget_conversation", Json{{"session", session}}, state, nullptr);
        return (*registry.find("queen_forget_conversation"))(c);
    };
    ASSERT_EQ(caller::expected_kind("abc"), caller::Kind::Queen);
    EXPECT_EQ(forget("abc").value(), Json(nullptr));
    EXPECT_FALSE(fs::exists(app_data() / "queen-mcp-abc.json"));
    EXPECT_EQ(caller::expected_kind("abc"), std::nullopt) << "the caller registry forgets it";
    EXPECT_EQ(forget("abc").value(), Json(nullptr)) << "already gone is fine";

    // The command answers null here as well, so only the file still being there shows that nothing
    // was done.
    test::write_file(app_data() / "queen-mcp-x_y.json", "{}");
    EXPECT_EQ(forget("x_y").value(), Json(nullptr));
    EXPECT_TRUE(fs::exists(app_data() / "queen-mcp-x_y.json")) << "a malformed id touches no file";
    // Its registration with the companion is on its way out too.
    const std::string registered = "0a1b-2c3d-4e5f";
    registrations.hold(registered);
    EXPECT_EQ(forget(registered).value(), Json(nullptr));
    // The removal is only under way when the command answers; the command does not wait for its
    // end.
    EXPECT_EQ(registrations.state(registered), "removing");

    ASSERT_TRUE(conversations::session_mcp_config(shared(), "beef"));
    test::write_file(app_data() / "queen-mcp-dead.json", "{}");
    command::Call sweep("queen_sweep_conversation_configs", Json{{"keep", Json::array({"beef"})}}, state, nullptr);
    // The command answers with the number removed: dead goes, beef is kept, and x_y from above
    // does not count because its id is malformed.
    EXPECT_EQ((*registry.find("queen_sweep_conversation_configs"))(sweep).value(), Json(1));
    EXPECT_TRUE(fs::exists(app_data() / "queen-mcp-beef.json"));
}

}  // namespace
}  // namespace corvex
