// Stopping the sharing of a folder: the folder check that keeps a bad path
// from being sent, and every outcome of the one post against the fake
// companion's service, as the front end receives it.
#include "cloud/stop_sharing.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "app_state/app_key.hpp"
#include "base/utf8.hpp"
#include "command/dispatch.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "support/recording_host.hpp"

namespace corvex::stop_sharing {
namespace {

// The path that ties each scripted route to the requests the fake records. A test gives serve() a
// route built on it, stop() posts there, and requests_to() reads back what arrived. If it differed
// from the path stop() uses, the check that a bad folder sends nothing would pass without proving
// anything.
constexpr const char* kUnlinkPath = "/v1/local/cloud/unlink";

// Adds the matching part of the route to a copy of the answer, so a row states only what the
// service replies: a status with a body, or close_unanswered.
Json unlink_route(Json answer) {
    answer["method"] = "POST";
    answer["path"] = kUnlinkPath;
    answer["kind"] = "cloud.unlink";
    answer["params"] = {"project_root"};
    return answer;
}

// The members are written over the contract marker, so a member named contract would replace it.
// Rows that build their body without this helper test the missing marker: the same ok and removed
// under 200 then count as no answer at all.
Json contract_body(Json members) {
    Json body = {{"contract", "local-read/1"}};
    for (auto& [k, v] : members.items()) body[k] = v;
    return body;
}

// Only the recorded header name is lowered, so the name passed in must already be lower case. A
// header that was not sent gives nullopt, which fails a comparison with the expected text instead
// of throwing.
std::optional<std::string> unlink_header(const Json& request, const std::string& name) {
    for (const auto& pair : request["headers"])
        if (utf8::lower(pair[0].get<std::string>()) == name) return pair[1].get<std::string>();
    return std::nullopt;
}

class StopSharing : public test::CompanionTest {
protected:
    // Replaces the whole scenario at each call but starts the service only at the first, so a
    // table of rows can change the answer while one service keeps running.
    void serve(const Json& route) {
        fake->scenario({{"service", {{"routes", Json::array({route})}}}});
        if (!m_started) fake->start_service();
        m_started = true;
    }
    // The app key and the refused starts are set through free functions and outlive the fixture,
    // so a value left here would reach the next test in the same process. TearDown also runs after
    // a failed ASSERT.
    void TearDown() override {
        app_key::testing::set_key(std::nullopt);
        command::frame::testing::refuse_starts(0);
        CompanionTest::TearDown();
    }

private:
    bool m_started = false;
};

TEST(StopSharingRoot, TheFolderCheck) {
    // One slash and 4095 letters make 4096 bytes, the longest folder accepted. The row with 4096
    // letters after the slash is one byte over.
    const std::string at_limit = "/" + std::string(4095, 'a');
    // A folder must start with a slash, keep to the limit and hold no control character, neither
    // the ASCII ones with DEL nor the C1 range. The NUL row gives its length of 4, since a plain
    // literal would end at "/a" and be valid. The U+0085 and no-break space rows both start with
    // byte C2, yet only the first is refused.
    const struct {
        std::string cwd;
        bool valid;
    } rows[] = {
        {"", false},
        {"relative/dir", false},
        {"./here", false},
        {"/" + std::string(4096, 'a'), false},  // 4097 bytes
        {at_limit, true},
        {"/a\tb", false},
        {"/a\nb", false},
        {std::string("/a\0b", 4), false},
        {"/a\x7f", false},
        {"/a\xc2\x85", false},  // U+0085, a C1 control
        {"/a\xc2\xa0 b", true},  // a no-break space is no control
        {"/", true},
        {"/home/p/My Project", true},
        {"/home/p/\xc3\xa9t\xc3\xa9", true},
    };
    // The cut to 40 bytes keeps the long rows readable in a failure message, and the lossy
    // conversion copes with a character the cut splits.
    for (const auto& r : rows) EXPECT_EQ(valid_root(r.cwd), r.valid) << utf8::lossy(r.cwd.substr(0, 40));
}

TEST_F(StopSharing, AnInvalidFolderSendsNothingAndTheLimitFolderIsSentAsGiven) {
    // The route would answer a post with success, so a bad folder that slipped through would show
    // both in the result and in the recorded requests.
    serve(unlink_route({{"status", 200}, {"json", contract_body({{"ok", true}, {"removed", "none"}})}}));
    for (const std::string& bad : std::vector<std::string>{"", "rel", "/a\tb", "/" + std::string(4096, 'x')}) {
        EXPECT_EQ(stop(bad), Json::parse(R"({"ok":false,"code":"invalid_root"})"));
    }
    EXPECT_TRUE(fake->requests_to(kUnlinkPath).empty()) << "nothing sent for an invalid folder";

    // 1 + 4094 + 1 is 4096 bytes again, now ending in a space: trimming or shortening the folder
    // before the post would show in the body compared below.
    const std::string at_limit = "/" + std::string(4094, 'x') + " ";
    app_key::testing::set_key(std::string(64, 'k'));
    EXPECT_EQ(stop(at_limit)["ok"], true);
    const auto sent = fake->requests_to(kUnlinkPath);
    // An ASSERT, because the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), Json({{"project_root", at_limit}}));
    EXPECT_EQ(unlink_header(sent[0], "x-corvex-app-key"), std::string(64, 'k'));
}

TEST_F(StopSharing, NoServiceIsNotOffered) {
    // The scenario names no service and none is started. The result is the code alone, without the
    // unknown member, as for a 404 that carries no contract.
    fake->scenario(Json::object());
    EXPECT_EQ(stop("/p"), Json::parse(R"({"ok":false,"code":"not_offered"})"));
}

// The rows show an order of decision. Without the contract marker, 404 and 405 mean not_offered
// and other statuses leave the outcome unknown. With it, ok false and a non-empty code is a
// refusal, whatever the status. Next an error member, even null, makes an envelope and beats ok
// true. Success then needs a 2xx status and removed being exactly "link" or "none"; the rest is
// internal with unknown set.
TEST_F(StopSharing, TheOutcomesOfTheAnswer) {
    const std::string long_text(300, 'e');
    // Texts lose their control characters with nothing put in their place, then their outer
    // spaces: "  use\nthe main one  " becomes "usethe main one". In a success, a member of the
    // wrong type or with an unlisted value, such as a count of -1 or 2.5 or "Kept" in capitals,
    // becomes null and does not spoil the answer.
    const struct {
        const char* what;
        Json answer;
        // Compared as a whole document, so a member the service left out must still be there as
        // null.
        Json expected;
    } rows[] = {
        {"a refusal with nothing but a code, under 409",
         {{"status", 409}, {"json", contract_body({{"ok", false}, {"code", "x"}})}},
         Json::parse(R"({"ok":false,"code":"x","error":null,"main_root":null})")},
        {"a refusal cleans its texts",
         {{"status", 200},
          {"json", contract_body({{"ok", false}, {"code", "worktree"}, {"error", "  use\nthe main one  "},
                                  {"main_root", "/m\tain"}})}},
         Json::parse(R"({"ok":false,"code":"worktree","error":"usethe main one","main_root":"/main"})")},
        {"a refusal's error is cut to 240",
         {{"status", 409}, {"json", contract_body({{"ok", false}, {"code", "Busy"}, {"error", long_text}})}},
         Json({{"ok", false}, {"code", "Busy"}, {"error", long_text.substr(0, 240)}, {"main_root", nullptr}})},
        {"an empty code is no refusal and no envelope",
         {{"status", 200}, {"json", contract_body({{"ok", false}, {"code", ""}})}},
         Json::parse(R"({"ok":false,"code":"internal","unknown":true})")},
        {"an error envelope",
         {{"status", 500},
          {"json", contract_body({{"kind", "error"}, {"error", {{"code", "not_connected"}, {"message", " m\n "}}}})}},
         Json::parse(R"({"ok":false,"code":"not_connected","error":"m"})")},
        {"an envelope without a code",
         {{"status", 200}, {"json", contract_body({{"ok", true}, {"removed", "link"}, {"error", nullptr}})}},
         Json::parse(R"({"ok":false,"code":"internal","error":"Corvex could not answer."})")},
        {"nothing to remove",
         {{"status", 200}, {"json", contract_body({{"ok", true}, {"removed", "none"}})}},
         Json::parse(
             R"({"ok":true,"removed":"none","vault":null,"drafts_dropped":null,"link_file":null,"link_file_reason":null})")},
        {"unlinked with every member",
         {{"status", 201},
          {"json", contract_body({{"ok", true}, {"removed", "link"}, {"vault", {{"name", " team/app\n"}}},
                                  {"drafts_dropped", 3}, {"link_file", "kept"}, {"link_file_reason", "symlink"}})}},
         Json::parse(
             R"({"ok":true,"removed":"link","vault":"team/app","drafts_dropped":3,"link_file":"kept","link_file_reason":"symlink"})")},
        {"unknown values are never passed on",
         {{"status", 200},
          {"json", contract_body({{"ok", true}, {"removed", "link"}, {"vault", "team/app"}, {"drafts_dropped", -1},
                                  {"link_file", "Kept"}, {"link_file_reason", "other"}})}},
         Json::parse(
             R"({"ok":true,"removed":"link","vault":null,"drafts_dropped":null,"link_file":null,"link_file_reason":null})")},
        {"a fractional count",
         {{"status", 200}, {"json", contract_body({{"ok", true}, {"removed", "none"}, {"drafts_dropped", 2.5}})}},
         Json::parse(
             R"({"ok":true,"removed":"none","vault":null,"drafts_dropped":null,"link_file":null,"link_file_reason":null})")},
        {"removed in another case",
         {{"status", 200}, {"json", contract_body({{"ok", true}, {"removed", "Link"}})}},
         Json::parse(R"({"ok":false,"code":"internal","unknown":true})")},
        {"ok under a failing status",
         {{"status", 500}, {"json", contract_body({{"ok", true}, {"removed", "link"}})}},
         Json::parse(R"({"ok":false,"code":"internal","unknown":true})")},
        {"a body without ok",
         {{"status", 200}, {"json", contract_body({{"removed", "link"}})}},
         Json::parse(R"({"ok":false,"code":"internal","unknown":true})")},
        {"200 with a body that is not JSON",
         {{"status", 200}, {"body", "unlinked"}},
         Json::parse(R"({"ok":false,"unknown":true,"reason":"the Corvex service answered 200"})")},
        {"200 without the contract",
         {{"status", 200}, {"json", {{"ok", true}, {"removed", "link"}}}},
         Json::parse(R"({"ok":false,"unknown":true,"reason":"the Corvex service answered 200"})")},
        {"409 without the contract",
         {{"status", 409}, {"json", {{"ok", false}, {"code", "x"}}}},
         Json::parse(R"({"ok":false,"unknown":true,"reason":"the Corvex service answered 409"})")},
        {"404 that is no answer", {{"status", 404}, {"body", "no such route"}},
         Json::parse(R"({"ok":false,"code":"not_offered"})")},
        {"405 that is no answer", {{"status", 405}, {"json", {{"error", "method"}}}},
         Json::parse(R"({"ok":false,"code":"not_offered"})")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        serve(unlink_route(r.answer));
        EXPECT_EQ(stop("/home/p/proj"), r.expected);
    }
}

// The request reached the fake but no answer came back, so the result cannot say whether the
// unlink was done. It reports unknown with a reason and gives no code.
TEST_F(StopSharing, AConnectionClosedUnansweredLeavesTheUnlinkUnknown) {
    serve(unlink_route({{"close_unanswered", true}}));
    const Json out = stop("/home/p/proj");
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["unknown"], true);
    // Checked first, because get<std::string>() throws on any other type. The sentence comes from
    // the transport, so only its presence and its bound are tested, not its words.
    ASSERT_TRUE(out["reason"].is_string());
    EXPECT_FALSE(out["reason"].get<std::string>().empty());
    EXPECT_LE(utf8::count(out["reason"].get<std::string>()), 240u);
    EXPECT_FALSE(out.contains("code"));
    EXPECT_EQ(fake->requests_to(kUnlinkPath).size(), 1u) << "sent once, never again";
}

// Only a cwd that is no string rejects the command. A refused folder and a task that never starts
// both come back as a value with ok false.
TEST_F(StopSharing, TheCommandNeverRejectsOnceCwdConverts) {
    auto registry = std::make_shared<command::Registry>();
    register_commands(*registry);
    // Declared before the dispatcher, which gets a pointer to it, so that the host is destroyed
    // after it.
    test::RecordingHost host;
    command::Dispatcher dispatcher(registry, &host);

    auto bad = test::invoke(dispatcher, "cloud_unlink", test::json_payload(R"({"cwd":5})"));
    EXPECT_FALSE(bad.value);
    EXPECT_EQ(bad.rejection,
              "invalid args `cwd` for command `cloud_unlink`: invalid type: integer `5`, expected a string");

    auto invalid = test::invoke(dispatcher, "cloud_unlink", test::json_payload(R"({"cwd":"rel"})"));
    ASSERT_TRUE(invalid.value) << invalid.rejection;
    EXPECT_EQ(*invalid.value, Json::parse(R"({"ok":false,"code":"invalid_root"})"));

    // Read before the call, because the expected sentence is built from the number the lost task
    // gets.
    const auto n = command::frame::next_task_number();
    // Refuses one start, so the posting task never runs and no route is needed. The caller still
    // gets an unknown outcome, as after a closed connection.
    command::frame::testing::refuse_starts(1);
    auto lost = test::invoke(dispatcher, "cloud_unlink", test::json_payload(R"({"cwd":"/p"})"));
    ASSERT_TRUE(lost.value) << lost.rejection;
    EXPECT_EQ(*lost.value, Json({{"ok", false}, {"unknown", true}, {"reason", command::frame::cancelled(n)}}));
}

}  // namespace
}  // namespace corvex::stop_sharing
