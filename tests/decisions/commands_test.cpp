// The decision commands through the real dispatcher: places, the four values
// of a reading in their order, drafts and their refusals.
#include "decisions/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance_testing.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"

namespace corvex::decisions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the commands by name through a full registry and dispatcher, with a fake companion for the
// team service and a local sshd as the host. Tests use ok or rejected, depending on the outcome
// they expect.
class DecisionCommands : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        // The link to hosts and the knowledge about the companion outlive a single test, so both
        // are cleared before anything is set up and again at the end.
        hostfs::testing::reset();
        instance::testing::reset();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        host.set_data_dir(app_data());
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        // The managed state and the recording host are given the same data folder.
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
        project = root() / "work/project";
        fs::create_directories(project);
    }
    void TearDown() override {
        // The dispatcher goes first, while the host and the fake it may reach are still there. The
        // connection is closed before the base class takes down its own part, because the alias is
        // read from sshd.
        dispatcher.reset();
        fake.reset();
        remote::disconnect(sshd->alias());
        instance::testing::reset();
        hostfs::testing::reset();
        SshdTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) { return test::invoke(*dispatcher, name, args, 60s); }
    // Returns the command's value. A rejection is recorded as a failure and gives a null document,
    // so the caller's comparison fails too and no empty value is read. A fatal assertion cannot be
    // used in a function that returns a value.
    Json ok(const std::string& name, const Json& args) {
        auto a = call(name, args);
        EXPECT_TRUE(a.value) << name << ": " << a.rejection;
        return a.value.value_or(Json());
    }
    // The counterpart of ok: returns the rejection text, and when the command went through it
    // prints the value that came back instead.
    std::string rejected(const std::string& name, const Json& args) {
        auto a = call(name, args);
        EXPECT_FALSE(a.value) << name << ": " << (a.value ? a.value->dump() : "");
        return a.rejection;
    }

    std::unique_ptr<test::FakeCorvex> fake;
    std::shared_ptr<command::Registry> registry;
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
    fs::path project;
};

// No host, an empty host and "local" with spaces around it must give the same answer. At this
// point there is no service, no review file and no repository, hence the offered false, the null
// review and the shared false.
TEST_F(DecisionCommands, ReadingHereInEveryFormOfThisComputer) {
    const std::string expected =
        R"({"repo":{"ok":true,"files":[],"skipped":[]},"cloud":{"offered":false},"review":null,"shared":false})";
    EXPECT_EQ(ok("decisions_read", {{"cwd", project.string()}}).dump(), expected);
    EXPECT_EQ(ok("decisions_read", {{"cwd", project.string()}, {"host", ""}}).dump(), expected);
    EXPECT_EQ(ok("decisions_read", {{"cwd", project.string()}, {"host", " local "}}).dump(), expected);

    // A repository with an origin is shareable; the team's list and a review
    // file come with it.
    test::GitRepo repo(project);
    repo.git({"remote", "add", "origin", "https://example.invalid/team/project.git"});
    test::write_file(project / ".corvex/decisions-review/suggested.json", "[]");
    const Json doc = {{"contract", "local-read/1"}, {"decisions", Json::array()}};
    fake->scenario({{"service",
                     {{"routes",
                       {{{"method", "GET"}, {"path", "/v1/local/decisions"}, {"kind", "decisions.list"},
                         {"params", {"project_root"}}, {"status", 200}, {"json", doc}}}}}}});
    fake->start_service();
    instance::testing::reset();  // forget the service found missing above
    // The service's document is passed on unchanged. The review arrives as the raw text of its
    // file, the string "[]", and not as a parsed array.
    EXPECT_EQ(ok("decisions_read", {{"cwd", project.string()}}).dump(),
              R"({"repo":{"ok":true,"files":[],"skipped":[]},"cloud":{"offered":true,"ok":true,"doc":)" + doc.dump() +
                  R"(},"review":{"text":"[]"},"shared":true})");
}

// The fake service does offer the list here, so the empty request log at the end shows that it was
// left alone. For a host the cloud part is null, which differs from the offered false of a
// computer without a service.
TEST_F(DecisionCommands, AHostIsReadThereAndNotAskedOfTheTeamService) {
    // The sshd's home is a folder on this machine, so the test can place and read the host's files
    // directly.
    const fs::path there = fs::canonical(sshd->host_home()) / "src/app";
    test::write_file(there / ".corvex/decisions/dec-a.toml", "id = \"dec-a\"\n");
    fake->scenario({{"service",
                     {{"routes",
                       {{{"method", "GET"}, {"path", "/v1/local/decisions"}, {"kind", "decisions.list"},
                         {"params", {"project_root"}}, {"status", 200},
                         {"json", {{"contract", "local-read/1"}, {"decisions", Json::array()}}}}}}}}});
    fake->start_service();
    EXPECT_EQ(ok("decisions_read", {{"cwd", there.string()}, {"host", sshd->alias()}}).dump(),
              R"({"repo":{"ok":true,"files":[{"name":"dec-a.toml","text":"id = \"dec-a\"\n"}],"skipped":[]},)"
              R"("cloud":null,"review":null,"shared":true})");
    EXPECT_TRUE(fake->requests_to("/v1/local/decisions").empty());

    const Json saved = ok("decision_draft_save", {{"cwd", there.string()},
                                                  {"id", "dec-b"},
                                                  {"text", "id = \"dec-b\"\n"},
                                                  {"host", sshd->alias()}});
    // The answer gives the path relative to the project folder, while the file itself is written
    // below the host's folder.
    EXPECT_EQ(saved.dump(), R"({"ok":true,"path":".corvex/decisions/drafts/dec-b.toml"})");
    EXPECT_EQ(test::read_file(there / ".corvex/decisions/drafts/dec-b.toml"), "id = \"dec-b\"\n");
}

TEST_F(DecisionCommands, Refusals) {
    // A host name beginning with a hyphen could be taken by ssh as an option, so both commands
    // must turn it down.
    EXPECT_EQ(rejected("decisions_read", {{"cwd", project.string()}, {"host", "-oProxyCommand=x"}}), "invalid host");
    EXPECT_EQ(rejected("decision_draft_save",
                       {{"cwd", project.string()}, {"id", "dec-a"}, {"text", "id = \"dec-a\""}, {"host", "-x"}}),
              "invalid host");
    EXPECT_EQ(rejected("decision_draft_save", {{"cwd", project.string()}, {"id", "dec-Bad"}, {"text", "id = \"dec-Bad\""}}),
              "The id must start with dec- and use lowercase words joined by hyphens.");
    // None of the refused saves above may have created even the outer folder.
    EXPECT_FALSE(fs::exists(project / ".corvex"));
    EXPECT_NE(rejected("decision_draft_save", {{"cwd", project.string()}, {"id", "dec-a"}}).find("text"),
              std::string::npos);
    // A number in place of a path is rejected in the same way as the absent text above: the
    // message names the argument.
    EXPECT_NE(rejected("decisions_read", {{"cwd", 5}}).find("cwd"), std::string::npos);

    // The same save is sent twice. The first creates the file and the second is refused because of
    // it; text without a final newline is accepted.
    EXPECT_EQ(ok("decision_draft_save", {{"cwd", project.string()}, {"id", "dec-a"}, {"text", "id = \"dec-a\""}}).dump(),
              R"({"ok":true,"path":".corvex/decisions/drafts/dec-a.toml"})");
    EXPECT_EQ(rejected("decision_draft_save", {{"cwd", project.string()}, {"id", "dec-a"}, {"text", "id = \"dec-a\""}}),
              ".corvex/decisions/drafts/dec-a.toml is already there. Pick another id.");
}

}  // namespace
}  // namespace corvex::decisions
