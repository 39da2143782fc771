// The team's list from the companion's service: every answer the shared fake
// gives becomes one listing, in the order the outcomes are judged; and the
// start-up clean-up of the old record file.
#include "decisions/cloud_list.hpp"
#include "decisions/rules.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "companion/instance_channel.hpp"
#include "platform/off_main.hpp"

namespace corvex::decisions {
namespace {

namespace fs = std::filesystem;

Json list_route(const Json& answer, const std::string& path = "/v1/local/decisions") {
    Json route = {{"method", "GET"}, {"path", path}, {"kind", "decisions.list"}, {"params", {"project_root"}}};
    route.update(answer);
    return route;
}

class CloudList : public test::CompanionTest {
protected:
    void serve(const Json& answer, const std::string& path = "/v1/local/decisions") {
        fake->scenario({{"service", {{"routes", {list_route(answer, path)}}}}});
    }
};

TEST_F(CloudList, EveryAnswerByTable) {
    const Json empty_doc = {{"contract", "local-read/1"}, {"decisions", Json::array()}};
    const Json refusal_doc = {{"contract", "local-read/1"}, {"code", "not_member"}};
    const std::string long_word(150, 'w');
    struct Case {
        const char* what;
        Json answer;
        Json expected;
    };
    const std::vector<Case> cases{
        {"a document", {{"status", 200}, {"json", empty_doc}}, {{"offered", true}, {"ok", true}, {"doc", empty_doc}}},
        {"plain text", {{"status", 200}, {"body", "just  words\nhere"}},
         {{"offered", true}, {"ok", false},
          {"reason", "Corvex answered 200 without a list it could read: just words here"}}},
        {"no contract", {{"status", 200}, {"json", {{"decisions", Json::array()}}}},
         {{"offered", true}, {"ok", false},
          {"reason", R"(Corvex answered 200 without a list it could read: {"decisions": []})"}}},
        {"a refusal document", {{"status", 403}, {"json", refusal_doc}},
         {{"offered", true}, {"ok", false}, {"doc", refusal_doc}}},
        {"503 empty", {{"status", 503}, {"body", ""}},
         {{"offered", true}, {"ok", false},
          {"reason", "Corvex answered 503 and sent no list: it could not record handing it out."}}},
        {"404 empty", {{"status", 404}, {"body", ""}},
         {{"offered", true}, {"ok", false}, {"reason", "Corvex answered 404 without a list."}}},
        {"500 long", {{"status", 500}, {"body", long_word}},
         {{"offered", true}, {"ok", false},
          {"reason", "Corvex answered 500 without a list it could read: " + long_word.substr(0, 100) + "…"}}},
    };
    fake->start_service();
    for (const auto& c : cases) {
        serve(c.answer);
        EXPECT_EQ(read_cloud_within(std::string("/work/p q"), 5), c.expected) << c.what;
    }
    const auto requests = fake->requests_to("/v1/local/decisions");
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0]["target"], "/v1/local/decisions?project_root=%2Fwork%2Fp%20q");

    serve({{"status", 200}, {"json", empty_doc}});
    EXPECT_EQ(read_cloud_within(std::nullopt, 5)["ok"], true);
    EXPECT_EQ(fake->requests_to("/v1/local/decisions").back()["target"], "/v1/local/decisions")
        << "no root, no parameter";
}

TEST_F(CloudList, BrokenExchanges) {
    fake->start_service();
    serve({{"close_unanswered", true}});
    const std::string broken = read_cloud_within(std::nullopt, 5)["reason"];
    EXPECT_TRUE(broken.starts_with("Corvex broke off its answer (") && broken.ends_with(").")) << broken;

    serve({{"silence", true}});
    EXPECT_EQ(read_cloud_within(std::nullopt, 1).dump(),
              R"({"offered":true,"ok":false,"reason":"Corvex did not send the list within 1 seconds."})");
}

// Finding the route may start the service, which can take many seconds: the
// deadline covers that too. Here the start waits on a gate that opens only
// after the answer came, so only a bounded look-up can answer at all.
TEST_F(CloudList, TheDeadlineCoversStartingTheService) {
    const fs::path gate = root() / "gate";
    fake->scenario({{"cli", {{{"args", {"serve", "--daemon"}}, {"builtin", true}, {"await_file", gate.string()}}}},
                    {"service", {{"routes", {list_route({{"status", 200}, {"json", {{"contract", "local-read/1"}}}})}}}}});
    EXPECT_EQ(read_cloud_within(std::string("/p"), 1).dump(),
              R"({"offered":true,"ok":false,"reason":"Corvex did not send the list within 1 seconds."})");
    EXPECT_EQ(team_decisions_for("/p"), std::nullopt);
    // The start may not have been logged yet on a loaded machine: wait for it.
    for (int i = 0; i < 1200 && fake->count({"serve", "--daemon"}) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake->count({"serve", "--daemon"}), 1) << "one start, still waiting";
    // Let the start finish; the look-up it belongs to then serves the next ask.
    test::write_file(gate, "");
    ASSERT_TRUE(instance::channel_with(instance::Wait::Yes));
    EXPECT_EQ(read_cloud_within(std::string("/p"), 30)["ok"], true);
}

// The look-up cut off at its deadline leaves the companion's help run going
// in the look-up's own thread; the exit ends it all the same.
TEST_F(CloudList, AHelpRunCutOffByTheDeadlineEndsAtExit) {
    struct Reopen {
        ~Reopen() { off_main::testing::reopen(); }
    } reopen;
    fake->scenario({{"cli", {{{"args", {"serve", "--help"}}, {"hang", true}}}}});
    EXPECT_EQ(read_cloud_within(std::string("/p"), 1)["reason"], "Corvex did not send the list within 1 seconds.");
    std::optional<pid_t> help;
    for (int i = 0; i < 1200 && !help; ++i) {
        for (const auto& run : fake->run_entries())
            if (run["argv"] == Json({"serve", "--help"})) help = run["pid"].get<pid_t>();
        if (!help) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(help) << "the help run was not logged";
    EXPECT_EQ(::kill(*help, 0), 0) << "still running after the look-up gave up";

    EXPECT_EQ(off_main::end_all(std::chrono::milliseconds(500)), 1u);
    bool gone = false;
    for (int i = 0; i < 1200 && !gone; ++i) {
        gone = ::kill(*help, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
    // The look-up's thread finishes (it starts nothing more) before the next test may start programs.
    EXPECT_FALSE(instance::channel_with(instance::Wait::Yes));
    EXPECT_EQ(fake->count({"serve", "--daemon"}), 0);
}

TEST_F(CloudList, NotOfferedOrNotAsked) {
    // No service at all.
    EXPECT_EQ(read_cloud(std::string("/p")).dump(), R"({"offered":false})");

    // A service without the route.
    instance::testing::reset();
    fake->scenario({{"service", {{"routes", {{{"method", "GET"}, {"path", "/v1/local/x"}, {"kind", "x.list"}}}}}}});
    fake->start_service();
    EXPECT_EQ(read_cloud(std::string("/p")).dump(), R"({"offered":false})");
    EXPECT_TRUE(fake->requests_to("/v1/local/x").empty());

    // Offered, but its path cannot be filled: not asked.
    instance::testing::reset();
    serve({{"status", 200}}, "/v1/local/decisions/{team}");
    EXPECT_EQ(read_cloud(std::string("/p"))["reason"],
              "Corvex was not asked: its service or its list of the team's decisions is not there now.");
}

TEST_F(CloudList, TheRulesBlockAsksOnlyForAFolder) {
    fake->start_service();
    serve({{"status", 200},
           {"json", {{"contract", "local-read/1"},
                     {"decisions", {{{"id", "dec-a"}, {"title", "A"}, {"statement", "Do a."}}}}}}});
    EXPECT_EQ(team_decisions_for("  \t "), std::nullopt);
    EXPECT_TRUE(fake->requests_to("/v1/local/decisions").empty());
    const auto block = team_decisions_for("/p");
    ASSERT_TRUE(block);
    EXPECT_NE(block->find("\n- dec-a: A: Do a.\n"), std::string::npos) << *block;
    EXPECT_EQ(fake->requests_to("/v1/local/decisions").size(), 1u);
}

TEST(CloudListText, ReasonPart) {
    EXPECT_EQ(reason_part("short"), "short");
    EXPECT_EQ(reason_part(std::string(100, 'a')), std::string(100, 'a'));
    EXPECT_EQ(reason_part(std::string(99, 'a') + "  tail"), std::string(99, 'a') + "…");
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 101; ++i) wide += "é";
    std::string kept;
    for (int i = 0; i < 100; ++i) kept += "é";
    EXPECT_EQ(reason_part(wide), kept + "…");
}

TEST_F(CloudList, TheOldRecordFileGoesAFolderOrLinkStays) {
    const fs::path data = root() / "data";
    fs::create_directories(data);
    test::write_file(data / "decisions-sent.json", "{}");
    forget_sent_record(data);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "decisions-sent.json")));

    test::write_file(root() / "target.json", "{}");
    fs::create_symlink(root() / "target.json", data / "decisions-sent.json");
    forget_sent_record(data);
    EXPECT_TRUE(fs::is_symlink(data / "decisions-sent.json"));
    EXPECT_TRUE(fs::exists(root() / "target.json"));
    fs::remove(data / "decisions-sent.json");

    fs::create_directories(data / "decisions-sent.json");
    forget_sent_record(data);
    EXPECT_TRUE(fs::is_directory(data / "decisions-sent.json"));
    forget_sent_record(root() / "missing");  // nothing there: no error
}

}  // namespace
}  // namespace corvex::decisions
