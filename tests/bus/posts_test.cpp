// Bus posts on this computer and vault posts, through the dispatcher and the
// shared fake companion, with the rules they share as tables.
#include "bus/posts.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "../companion/companion_fixture.hpp"
#include "../team_sign/signer_fixture.hpp"
#include "access/vault.hpp"
#include "app/state_setup.hpp"
#include "base/base64.hpp"
#include "bus/commands.hpp"
#include "chat_key/keys.hpp"
#include "chat_key/seed_vault.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance_channel.hpp"
#include "support/memory_vault.hpp"
#include "support/recording_host.hpp"
#include "team_sign/commands.hpp"

namespace corvex::bus {
namespace {

namespace fs = std::filesystem;

TEST(BusMessageRule, Table) {
    // The limit itself is allowed and one more byte is not. The last row has 65,535 letters and
    // two spaces, 65,537 in all, so it fails although its trimmed text would fit.
    const std::string limit(65'536, 'a');
    const struct {
        std::string text;
        bool ok;
    } rows[] = {
        {"hi", true},
        {"  hi  ", true},
        {"", false},
        {" \t\n", false},
        {"\u3000\u00a0\u2028", false},
        {"\u200b", true},  // a zero-width space is not white space
        {limit, true},
        {limit + "b", false},
        {std::string(65'535, 'a') + "  ", false},  // counted before trimming
    };
    for (const auto& r : rows) EXPECT_EQ(message_ok(r.text), r.ok) << r.text.size();
}

// An address is "#", a workspace name, one slash and a vault name. Dots, underscores and hyphens
// may stand inside a name, but a name may not be empty, start with a hyphen or hold a space.
TEST(BusVault, Addresses) {
    const struct {
        const char* address;
        bool ok;
    } rows[] = {
        {"#team/vault", true}, {"#t.e_a-m/v1", true}, {"#team", false},   {"#/vault", false},
        {"#team/vault/x", false}, {"#team/-vault", false}, {"team/vault", false}, {"#te am/v", false},
        {"#team/", false},
    };
    for (const auto& r : rows) EXPECT_EQ(vault_address_ok(r.address), r.ok) << r.address;
    // A name may have up to 64 characters; the second check adds one more to the same name.
    const std::string name64(64, 'n');
    EXPECT_TRUE(vault_address_ok("#" + name64 + "/v"));
    EXPECT_FALSE(vault_address_ok("#" + name64 + "n/v"));
}

// The sources are tried in order: a document in the output, even after log lines, then the first
// line with text on the error stream, then the first one in the output. The chosen line is trimmed
// and loses control characters, so the "\x07" does not reach the person. An unknown subcommand is
// told apart from other errors because it means the installed Corvex is too old.
TEST(BusVault, CliAnswers) {
    const struct {
        const char* out;
        const char* err;
        const char* want;
    } rows[] = {
        {"log\n{\"kind\":\"bus.post\",\"ids\":[\"m1\"]}\n", "", R"({"ok":true,"ids":["m1"],"cloud":null,"sender":null})"},
        {"", "error: unrecognized subcommand 'post'",
         R"({"ok":false,"code":"unsupported","error":"Messages to your team's Corvex need a newer Corvex (agent-bus/1 bus post)."})"},
        {"\n  first out\n", "\n \x07 first err \n second", R"({"ok":false,"error":"first err"})"},
        {"  \nonly out\n", "", R"({"ok":false,"error":"only out"})"},
        {"", "", R"({"ok":false,"error":"Corvex gave no answer."})"},
    };
    for (const auto& r : rows) EXPECT_EQ(cli_answer(r.out, r.err).dump(), Json::parse(r.want).dump()) << r.out;
}

// Companion runs answered from a script and recorded.
struct ScriptedCv {
    // One answer is used up per run, in order. Nothing checks for an empty queue, so a test must
    // queue at least as many answers as the code under test makes runs. An unexpected value stands
    // for a run that could not be made at all.
    std::deque<std::expected<CliRun, std::string>> answers;
    std::vector<std::vector<std::string>> runs;
    // The returned function points back to this object, which must therefore outlive it and stay
    // in place.
    RunCv fn() {
        return [this](const std::vector<std::string>& args) {
            runs.push_back(args);
            auto next = answers.front();
            answers.pop_front();
            return next;
        };
    }
};

// Posting takes two runs: the first lists the agents, and the second posts as the first active
// agent whose app_session_id is the given session. Status is compared without regard to case. An
// id such as "-rm" is refused because it would otherwise stand among the arguments like an option.
TEST(BusVault, TheOrchestratorsAgent) {
    const std::string posted = R"({"kind":"bus.post","ids":["m1"]})";
    const struct {
        const char* what;
        std::string agents;
        std::optional<std::string> as;  // none: not connected
    } rows[] = {
        {"a bare array", R"([{"agent_id":"ag-1","app_session_id":"s-1","status":"active"}])", "ag-1"},
        {"under agents", R"({"agents":[{"agent_id":"ag-1","app_session_id":"s-1","status":"active"}]})", "ag-1"},
        {"the first of two, in capitals",
         R"([{"agent_id":"ag-1","app_session_id":"s-1","status":"ACTIVE"},{"agent_id":"ag-2","app_session_id":"s-1","status":"active"}])",
         "ag-1"},
        {"its id when agent_id is a number", R"([{"agent_id":5,"id":"ag-5","app_session_id":"s-1","status":"active"}])",
         "ag-5"},
        {"no id is passed over",
         R"([{"app_session_id":"s-1","status":"active"},{"agent_id":"ag-2","app_session_id":"s-1","status":"active"}])",
         "ag-2"},
        {"inactive", R"([{"agent_id":"ag-1","app_session_id":"s-1","status":"idle"}])", std::nullopt},
        {"another session", R"([{"agent_id":"ag-1","app_session_id":"s-2","status":"active"}])", std::nullopt},
        {"an id that is no one word", R"([{"agent_id":"-rm","app_session_id":"s-1","status":"active"}])", std::nullopt},
        {"no agents", R"({"kind":"agent.list"})", std::nullopt},
    };
    for (const auto& r : rows) {
        ScriptedCv cv;
        // The post's answer is queued in every row, including those where no agent fits. There the
        // run count of 1 shows that the search ended the matter and nothing was posted.
        cv.answers = {CliRun{r.agents, true, ""}, CliRun{posted, true, ""}};
        // The thread is an empty string here, and the expected arguments below have no --thread,
        // so an empty thread is treated like none.
        const Json out = post_as_orchestrator(cv.fn(), "s-1", "#t/v", "hi", "question", std::string(""), "/p");
        if (!r.as) {
            EXPECT_EQ(out, not_connected()) << r.what;
            EXPECT_EQ(cv.runs.size(), 1u) << r.what;
            continue;
        }
        EXPECT_EQ(out["ok"], true) << r.what << out.dump();
        // This has to stop the test, since the next check indexes the second run.
        ASSERT_EQ(cv.runs.size(), 2u);
        EXPECT_EQ(cv.runs[1], (std::vector<std::string>{"bus", "post", "--json", "--as", *r.as, "--to", "#t/v",
                                                        "--message", "hi", "--category", "question", "--project-root",
                                                        "/p"}))
            << r.what;
    }
    ScriptedCv failing;
    // When the first run cannot be made, its own error is handed on. It is not turned into the
    // not-connected answer, which is for a list that was read but held no fitting agent.
    failing.answers = {std::unexpected(std::string("cor-vex was not found on this computer"))};
    EXPECT_EQ(post_as_orchestrator(failing.fn(), "s-1", "#t/v", "hi", "question", std::nullopt, "/p"),
              Json::parse(R"({"ok":false,"error":"cor-vex was not found on this computer"})"));
}

// Commands are called by name through a real dispatcher, so payload decoding and the split between
// a value and a rejection are tested along with the posting itself.
class BusPosts : public test::CompanionTest {
protected:
    // The base class must come first, because it provides the home and bin directories used here.
    // The signing function is handed to the bus commands when they are registered, and the app
    // state is given to the dispatcher before any command is called.
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry, team_sign::sign_for_bus);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state(app::AppStateOptions{.data_dir = app_data()}));
    }
    // The dispatcher goes first, while what its commands use still exists. The keychain, the seed
    // vault and the remembered cloud state are not members of the fixture, so they are cleared by
    // hand to keep them out of the next test.
    void TearDown() override {
        dispatcher.reset();
        access::testing::set_keychain(nullptr);
        chat_key::set_seed_vault_for_tests(nullptr);
        cloud::forget_all();
        CompanionTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& payload) {
        return test::invoke(*dispatcher, name, test::json_payload(payload.dump()));
    }
    // Picks the fake's log entries of one type, in order. An entry without a type counts as having
    // an empty one and is passed over.
    std::vector<Json> logged(const std::string& type) const {
        std::vector<Json> out;
        for (const auto& e : fake->log())
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(BusPosts, HereThroughTheService) {
    fake->scenario({{"bus", Json::object()}});
    fake->start_service();
    // An empty list of recipients means a broadcast: the body sent has "broadcast" set to true and
    // no list at all.
    auto broadcast = call("bus_post", {{"to", Json::array()}, {"message", " hi "}, {"thread", ""}, {"projectRoot", "/p"}});
    ASSERT_TRUE(broadcast.value) << broadcast.rejection;
    EXPECT_EQ(*broadcast.value, Json::array({"m-1"}));
    auto posts = logged("bus_post");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"].dump(), R"({"message":" hi ","broadcast":true,"project_root":"/p"})")
        << "sent untrimmed; an empty thread is left out";

    // A post counts as confirmed when the ids are all text and their number fits the recipients.
    // Two recipients need two ids, while a broadcast is confirmed by one, so two ids for an empty
    // list are refused.
    const struct {
        Json to;
        Json ids;
        bool ok;
    } rows[] = {
        {Json::array(), Json::array({"a", "b"}), false},
        {Json::array({"x", "y", "z"}), Json::array({"a", "b"}), false},
        {Json::array({"x", "y"}), Json::array({"a", 2}), false},
        {Json::array({"x", "y"}), Json::array({"a", "b"}), true},
    };
    for (const auto& r : rows) {
        fake->scenario({{"bus", {{"ids", r.ids}}}});
        auto a = call("bus_post", {{"to", r.to}, {"message", "m"}});
        if (r.ok) {
            EXPECT_EQ(a.value, std::optional<Json>(r.ids));
        } else {
            // The service did answer in these rows, but the ids do not prove delivery, so the
            // caller is told it is unconfirmed instead of being given a partial list.
            EXPECT_EQ(a.rejection, kUnconfirmed) << r.ids.dump();
        }
    }

    // Taken but not confirmed: never sent again.
    fake->scenario({{"bus", Json::object()},
                    {"service", {{"routes", {{{"method", "POST"}, {"path", "/v1/local/agent/post"}, {"kind", "agent.post"},
                                              {"close_unanswered", true}}}}}}});
    // The fake takes the request and closes without answering. The count may rise by exactly one:
    // a second attempt could deliver the message twice, since the first may have gone through.
    const auto before = fake->requests_to("/v1/local/agent/post").size();
    auto lost = call("bus_post", {{"to", {"x"}}, {"message", "m"}});
    // The detail in the brackets depends on how the connection ended, so only the text on either
    // side of it is compared.
    EXPECT_TRUE(lost.rejection.starts_with("Corvex did not confirm the message (")) << lost.rejection;
    EXPECT_TRUE(lost.rejection.ends_with(
        "). It may have been sent; look in Messages before sending it again."));
    EXPECT_EQ(fake->requests_to("/v1/local/agent/post").size(), before + 1);

    // A "bus.post" answer is not this route's.
    fake->scenario({{"bus", Json::object()},
                    {"service", {{"routes", {{{"method", "POST"}, {"path", "/v1/local/agent/post"}, {"kind", "agent.post"},
                                              {"json", {{"contract", "local-read/1"}, {"kind", "bus.post"},
                                                        {"ids", {"a"}}}}}}}}}});
    EXPECT_EQ(call("bus_post", {{"to", {"x"}}, {"message", "m"}}).rejection, kUnconfirmed);

    // A service without the route.
    fake->scenario({{"bus", {{"routes", {"presence.list"}}}}});
    instance::testing::reset();
    EXPECT_EQ(call("bus_post", {{"to", {"x"}}, {"message", "m"}}).rejection, kNoAgentPost);
}

TEST_F(BusPosts, NothingIsSentWhenTheServiceIsNotRunning) {
    // Both rows end in the same rejection but differ in the attempts to start the service: one
    // when it is merely down, none when the person has stopped it.
    const struct {
        const char* why;
        bool held;  // the person holds the service stopped
        int starts;  // tries to start it
    } rows[] = {
        {"the service does not start", false, 1},
        {"the service is held stopped", true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        instance::testing::reset();
        fake->scenario({{"bus", Json::object()},
                        {"cli", {{{"args", {"serve", "--daemon"}}, {"builtin", true}, {"fail", true}}}}});
        instance::set_held(r.held);
        // The fake's count runs on from row to row, so each row compares against the count taken
        // just before its call.
        const int before = fake->count({"serve", "--daemon"});
        auto a = call("bus_post", {{"to", {"x"}}, {"message", "m"}});
        // Lifted before the checks, so the hold cannot reach the next row or a later test.
        instance::set_held(false);
        EXPECT_EQ(a.rejection, kNotRunning);
        EXPECT_EQ(fake->count({"serve", "--daemon"}) - before, r.starts);
        EXPECT_TRUE(logged("bus_post").empty()) << "nothing sent";
    }
}

TEST_F(BusPosts, TheMessageRuleComesBeforeThePlace) {
    // The first row breaks two rules at once, an empty message and a bad host, and the message is
    // the one reported. The second has the bad host alone. The cloud commands report the same
    // faults in a document with ok:false, where bus_post rejects the call.
    const struct {
        const char* name;
        Json payload;
        const char* rejection;  // empty: a document
        Json document;
    } rows[] = {
        {"bus_post", {{"to", Json::array()}, {"message", "  "}, {"host", "-bad"}}, "The message is empty or too long.", {}},
        {"bus_post", {{"to", Json::array()}, {"message", "hi"}, {"host", "-bad"}}, "invalid host", {}},
        {"bus_cloud_post",
         {{"address", "#t/v"}, {"message", ""}, {"category", "question"}, {"projectRoot", "/p"}, {"session", "s"},
          {"host", "-bad"}},
         "",
         {{"ok", false}, {"error", "The message is empty or too long."}}},
        {"bus_cloud_send_signed",
         {{"address", "#t/v"}, {"message", "hi"}, {"category", "question"}, {"projectRoot", "/p"}, {"host", "a b"}},
         "",
         {{"ok", false}, {"error", "invalid host"}}},
        {"bus_cloud_post",
         {{"address", "#t"}, {"message", "hi"}, {"category", "question"}, {"projectRoot", "/p"}, {"session", "s"}},
         "",
         {{"ok", false}, {"error", "Not a vault bus address (#workspace/vault)."}}},
        {"bus_cloud_post",
         {{"address", "#t/v"}, {"message", "hi"}, {"category", "Question"}, {"projectRoot", "/p"}, {"session", "s"}},
         "",
         {{"ok", false}, {"error", "A message to your team's Corvex is a question or a progress note."}}},
        {"bus_cloud_send_signed",
         {{"address", "#t/v"}, {"message", "hi"}, {"category", "progress"}, {"projectRoot", ""}},
         "",
         {{"ok", false}, {"error", "A message to your team's Corvex needs its project."}}},
        {"bus_cloud_post",
         {{"address", "#t/v"}, {"message", "hi"}, {"category", "progress"}, {"projectRoot", "/p"}, {"session", "a b"}},
         "",
         not_connected()},
        {"bus_host_snapshot", {{"host", "local"}}, "", {{"ok", false}, {"error", "not a host"}}},
        {"bus_host_snapshot", {{"host", "-x"}}, "", {{"ok", false}, {"error", "invalid host"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.payload.dump());
        auto a = call(r.name, r.payload);
        ASSERT_TRUE(a.answered);
        // An empty rejection text in a row means that a document is expected, so the command must
        // succeed and describe the fault in its value.
        if (*r.rejection) {
            EXPECT_EQ(a.rejection, r.rejection);
        } else {
            ASSERT_TRUE(a.value) << a.rejection;
            EXPECT_EQ(a.value->dump(), r.document.dump());
        }
    }
    // Every row is turned down by checks made here, before a single run of the command line.
    EXPECT_TRUE(fake->runs().empty()) << "nothing reached the companion";
}

// The whole path on this computer: the agent of session s-1 is looked up, then the message is
// posted under its id. As the answer says nothing about the cloud, a note is added so that silence
// is not taken for a promise that the message stayed on the machine.
TEST_F(BusPosts, CloudPostAsTheOrchestratorHere) {
    fake->scenario({{"bus", {{"agents", {{{"agent_id", "orch-1"}, {"app_session_id", "s-1"}, {"status", "active"}}}}}}});
    fs::create_directories(root() / "proj");
    auto a = call("bus_cloud_post", {{"address", "#team/vault"}, {"message", "Is it done?"}, {"category", "question"},
                                     {"projectRoot", (root() / "proj").string()}, {"session", "s-1"}, {"thread", "th"}});
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ(a.value->dump(),
              R"({"ok":true,"ids":["m-1"],"cloud":null,"sender":null,"note":"This Corvex does not say whether the message leaves the machine."})");
    auto posts = logged("bus_post");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["as"], "orch-1");
    EXPECT_EQ(posts[0]["session"], "s-1") << "COR_VEX_SESSION_ID on that run";
    // The session is given to both the agent look-up and the post, through the environment of
    // those runs alone.
    for (const auto& run : fake->run_entries()) EXPECT_EQ(run["env"]["COR_VEX_SESSION_ID"], "s-1") << run["argv"];
    // The exact arguments in order: --thread appears because the thread has text, and the message
    // is one argument although it contains spaces.
    EXPECT_EQ(posts[0]["argv"], Json({"bus", "post", "--json", "--as", "orch-1", "--to", "#team/vault", "--message",
                                      "Is it done?", "--thread", "th", "--category", "question", "--project-root",
                                      (root() / "proj").string()}));
    EXPECT_FALSE(getenv("COR_VEX_SESSION_ID")) << "never set on this process";
}

TEST_F(BusPosts, ASignedCloudPostForAHostIsRefusedBeforeAnythingIsSigned) {
    // The prepare route is on offer, so the empty request list at the end comes from the refusal
    // and not from a missing route. The host "box" is a valid name, which rules out the "invalid
    // host" answer too.
    Json prepare = {{"method", "POST"}, {"path", "/v1/local/chat/prepare"}, {"kind", "chat.prepare"},
                    {"team", "chat.prepare"}, {"kinds", {"post", "dm", "bus"}}};
    fake->scenario({{"service", {{"routes", {prepare}}}}});
    fake->start_service();
    auto refused = call("bus_cloud_send_signed", {{"address", "#team/vault"}, {"message", "half done"},
                                                  {"category", "progress"}, {"projectRoot", "/p"}, {"host", "box"}});
    ASSERT_TRUE(refused.value) << refused.rejection;
    EXPECT_EQ((*refused.value)["code"], "signature_required");
    EXPECT_EQ((*refused.value)["error"],
              "Team messages are signed on this computer, so a message for a project on another computer cannot be "
              "sent from here yet. Nothing was sent.");
    EXPECT_TRUE(fake->requests_to("/v1/local/chat/prepare").empty()) << "nothing prepared or signed";
}

TEST_F(BusPosts, ASignedCloudPostIsSignedWithThisComputersChatKey) {
    // Must come before the key is asked for, so that the seed is kept in memory and not in the
    // system's key store. The two calls after it clear what earlier tests left behind about the
    // account.
    chat_key::set_seed_vault_for_tests(std::make_shared<test::MemoryVault>());
    cloud::forget_all();
    account_scope::testing::reset_seen();
    auto key = chat_key::this_computer();
    ASSERT_TRUE(key) << key.error().message;
    // Sets the public key that the fake holds for the team and checks signatures against. The same
    // instance id appears in the team and in the cloud status, so of the two plays below only the
    // key differs.
    const auto play_bus_signed = [&](const std::string& team_key) {
        Json prepare = {{"method", "POST"}, {"path", "/v1/local/chat/prepare"}, {"kind", "chat.prepare"},
                        {"team", "chat.prepare"}, {"kinds", {"post", "dm", "bus"}}};
        Json publish = {{"method", "POST"}, {"path", "/v1/local/bus/post"}, {"kind", "bus.post"}, {"team", "bus.post"}};
        fake->scenario(
            {{"team", {{"instance_id", test::kInstance}, {"chat_public_key", team_key}}},
             {"cli", {{{"args", {"cloud", "status", "--json"}},
                       {"json", {{"connected", true}, {"available", true}, {"instance", {{"id", test::kInstance}}}}}}}},
             {"service", {{"routes", {prepare, publish}}}}});
    };
    // The team holds this computer's own public key, so a signature made with the matching private
    // key is accepted.
    play_bus_signed(key->public_key_b64());
    fake->start_service();
    fs::create_directories(root() / "proj");
    const std::string project = (root() / "proj").string();
    const Json payload = {{"address", "#team/vault"}, {"message", " half done "}, {"category", "progress"},
                          {"projectRoot", project}};

    auto sent = call("bus_cloud_send_signed", payload);
    ASSERT_TRUE(sent.value) << sent.rejection;
    EXPECT_EQ((*sent.value)["ok"], true) << sent.value->dump();
    EXPECT_EQ((*sent.value)["ids"], Json::array({"msg_0123456789abcdef"})) << "the fake verified the signature";
    auto published = fake->requests_to("/v1/local/bus/post");
    // One request must exist before its body is read, and more than one would mean that the signed
    // message was published twice.
    ASSERT_EQ(published.size(), 1u);
    const Json body = Json::parse(published[0]["body"].get<std::string>());
    EXPECT_EQ(body["key_id"], key->key_id());
    EXPECT_EQ(body["project_root"], project);
    // The signed frame travels as URL-safe base64 text inside the body. It is decoded here to see
    // what was really signed, not just what was sent around it.
    auto frame_text = base64::decode_url(body["frame_b64"].get<std::string>());
    ASSERT_TRUE(frame_text);
    const Json frame = Json::parse(*frame_text);
    // A progress note puts its text under "step", with the spaces kept: the trimmed form serves to
    // judge whether a message is empty and is not what gets signed.
    EXPECT_EQ(frame["body"], Json({{"step", " half done "}})) << "signed untrimmed, as typed";
    EXPECT_EQ(frame["to"], "#team/vault");
    EXPECT_EQ(frame["type"], "progress");
    EXPECT_EQ(frame["instance_id"], test::kInstance);

    // The team holds another computer's key: the fake refuses the signature.
    play_bus_signed(test::seeded_key(9).public_key_b64());
    auto refused = call("bus_cloud_send_signed", payload);
    ASSERT_TRUE(refused.value) << refused.rejection;
    EXPECT_EQ((*refused.value)["ok"], false);
    EXPECT_EQ((*refused.value)["code"], "signature_invalid") << refused.value->dump();
}

TEST_F(BusPosts, AttachCheckKeepsBothSameNamedImages) {
    // The two files differ in both letter and length, so a copy that overwrote or mixed up the
    // other would show in the comparison below.
    const std::string a(3000, 'A');
    const std::string b(2000, 'B');
    test::write_file(root() / "one dir/shot 1.png", a);
    test::write_file(root() / "two dir/shot 1.png", b);
    // The folder names and the file name contain spaces, which must survive, and the third path
    // points to nothing.
    auto answer = call("attach_check", {{"paths", {(root() / "one dir/shot 1.png").string(),
                                                   (root() / "two dir/shot 1.png").string(),
                                                   (root() / "gone.txt").string()}},
                                        {"remote", false}});
    ASSERT_TRUE(answer.value) << answer.rejection;
    const Json& items = *answer.value;
    ASSERT_EQ(items.size(), 3u);
    // Results come in the order of the paths. Both sources are called "shot 1.png", so their
    // copies in the attachments folder need different paths, or the second would replace the
    // first.
    const std::string first = items[0]["file"]["path"];
    const std::string second = items[1]["file"]["path"];
    EXPECT_NE(first, second);
    EXPECT_EQ(test::read_file(first), a);
    EXPECT_EQ(test::read_file(second), b);
    EXPECT_TRUE(first.starts_with((app_data() / "attachments").string())) << first;
    EXPECT_EQ(items[0]["error"], nullptr);
    // One missing file does not fail the whole call: its entry has a null file and a sentence
    // naming it, while the entries before it keep their copies and a null error.
    EXPECT_EQ(items[2]["file"], nullptr);
    EXPECT_EQ(items[2]["error"], "gone.txt: the file is not there (moved or deleted?).");
}

}  // namespace
}  // namespace corvex::bus
