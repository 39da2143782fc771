// The cloud commands through the dispatcher: their arguments, places and
// answers for the cases that never reach the companion, and one real read.
#include "cloud_commands/commands.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/sync_state.hpp"
#include "command/dispatch.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "support/recording_host.hpp"

namespace corvex::cloud_commands {
namespace {

using test::invoke;
using test::json_payload;

// Sends the cloud commands by name through a real dispatcher and checks the answer or the
// rejection text that comes back. Setup forgets cached status and seen accounts, registers the
// commands and gives the fake companion a connected account, so a test can count how often the
// companion was really asked. The cases run from arguments refused early, through cached and
// forced reads, to commands that change settings and work that cannot be started.
class CloudCommands : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        cloud::forget_all();
        account_scope::testing::reset_seen();
        // The dispatcher is given the registry after the commands are in it, and also the address
        // of the recording host, which therefore has to outlive it.
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        fake->scenario({{"cli",
                         {{{"args", {"cloud", "status", "--json"}},
                           {"json", {{"connected", true}, {"available", true}, {"user", {{"id", "u"}}}}}},
                          {{"args", {"cloud", "status"}}, {"stdout", "Workspace: W\n"}}}}});
    }
    void TearDown() override {
        // The dispatcher goes before the base fixture is taken down, so that no command can be
        // sent into a half-removed environment.
        dispatcher.reset();
        cloud::forget_all();
        CompanionTest::TearDown();
    }
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(CloudCommands, AnswersAndRejections) {
    // A row with a null value expects a rejection; otherwise the answer must match. A bad host is
    // answered in each command's own form: an error document, a plain false, or a document with a
    // reason. A missing or mistyped argument is rejected with its name. Blanks around "box" are
    // trimmed before the host is echoed, and a force of null passes as not given.
    const struct {
        const char* name;
        const char* payload;
        const char* value;      // the JSON answered, or null for a rejection
        const char* rejection;  // the rejection text
    } rows[] = {
        {"cloud_status", R"({"host":"-bad"})", R"({"ok":false,"error":"invalid host"})", ""},
        {"cloud_status", R"({"host":"a:b","cwd":"/x"})", R"({"ok":false,"error":"invalid host"})", ""},
        {"cloud_status", R"({"host":" box ","force":null})",
         R"({"ok":false,"error":"folder not found on the host","host":"box"})", ""},
        {"cloud_status", R"({"force":"true"})", nullptr,
         "invalid args `force` for command `cloud_status`: invalid type: string \"true\", expected a boolean"},
        {"cloud_vault_proof", R"({"host":"local"})", nullptr,
         "invalid args `cwd` for command `cloud_vault_proof`: command cloud_vault_proof missing required key cwd"},
        {"cloud_vault_proof", R"({"cwd":"/x","host":"bad host"})", "false", ""},
        {"cloud_metrics_upload", "{}", nullptr,
         "invalid args `on` for command `cloud_metrics_upload`: command cloud_metrics_upload missing required key on"},
        {"cloud_metrics_upload", R"({"on":"yes"})", nullptr,
         "invalid args `on` for command `cloud_metrics_upload`: invalid type: string \"yes\", expected a boolean"},
        {"pipelines_poll", R"({"cwd":"/x","host":" -box","auto":false})", R"({"ok":false,"reason":"invalid host"})", ""},
        {"pipelines_poll", R"({"cwd":"/x","host":"a b","auto":true})", R"({"ok":false,"reason":"invalid host"})", ""},
        {"pipelines_poll", R"({"cwd":"/x","host":"local"})", nullptr,
         "invalid args `auto` for command `pipelines_poll`: command pipelines_poll missing required key auto"},
        {"pipelines_poll", R"({"cwd":"/x","auto":"yes"})", nullptr,
         "invalid args `auto` for command `pipelines_poll`: invalid type: string \"yes\", expected a boolean"},
        {"pipelines_poll", R"({"auto":true})", nullptr,
         "invalid args `cwd` for command `pipelines_poll`: command pipelines_poll missing required key cwd"},
        {"cloud_sync_state", "{}", nullptr,
         "invalid args `force` for command `cloud_sync_state`: command cloud_sync_state missing required key force"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.payload);
        auto answer = invoke(*dispatcher, r.name, json_payload(r.payload));
        // This separates a command that never replied from one that replied with a rejection,
        // which the checks below could not tell apart.
        ASSERT_TRUE(answer.answered);
        if (r.value) {
            ASSERT_TRUE(answer.value) << answer.rejection;
            // The expected text is parsed and dumped again, so its spacing does not matter, but
            // the values must agree.
            EXPECT_EQ(answer.value->dump(), Json::parse(r.value).dump());
        } else {
            EXPECT_FALSE(answer.value);
            EXPECT_EQ(answer.rejection, r.rejection);
        }
    }
    EXPECT_TRUE(fake->runs().empty()) << "nothing asked the companion";
}

TEST_F(CloudCommands, StatusHereIsKeptUnlessForced) {
    // Null, an empty string, blanks and "local" all mean this computer and must share one cache
    // entry. The first call asks the companion and the other three are served from the cache,
    // hence a count of 1.
    for (const char* where : {R"(null)", R"("")", R"("  ")", R"("local")"}) {
        auto answer = invoke(*dispatcher, "cloud_status", json_payload(std::string(R"({"host":)") + where + "}"));
        ASSERT_TRUE(answer.value) << answer.rejection;
        EXPECT_EQ((*answer.value)["ok"], true);
        EXPECT_EQ((*answer.value)["workspace"], "W");
    }
    EXPECT_EQ(fake->count({"cloud", "status", "--json"}), 1);
    // No host is given here at all, which again means this computer. Force skips the kept answer,
    // so the count rises to 2.
    auto forced = invoke(*dispatcher, "cloud_status", json_payload(R"({"force":true})"));
    ASSERT_TRUE(forced.value);
    EXPECT_EQ(fake->count({"cloud", "status", "--json"}), 2);
}

TEST_F(CloudCommands, SignOutMetricsAndSyncAnswerThroughTheFrame) {
    // The UTF-8 bytes of an em dash, which the companion's "unchanged" line carries between its
    // two halves.
    const std::string dash = "\xe2\x80\x94";
    fake->scenario(
        {{"cli",
          {{{"args", {"cloud", "disconnect"}}, {"stdout", "Not connected.\nNothing was removed.\n"}},
           {{"args", {"config", "set", "cloud.metrics_upload", "false"}},
            {"stdout", "cloud.metrics_upload is already set to false " + dash + " unchanged.\n"}},
           {{"args", {"config", "set", "cloud.metrics_upload", "true"}}, {"stdout", "Saved.\n"}},
           {{"args", {"cloud", "sync", "status", "--json"}},
            {"json", {{"contract", "local-read/1"}, {"kind", "cloud.sync"}, {"running", false}}}}}}});
    // Drops a sync answer kept for the current account, so the read below has to come from this
    // scenario. The same call at the end keeps this answer from reaching a later test.
    sync_state::forget(account_scope::epoch());

    auto out = invoke(*dispatcher, "cloud_sign_out", json_payload("{}"));
    ASSERT_TRUE(out.value) << out.rejection;
    // A companion that reports it is not connected and removed nothing gives "pending", not a
    // rejection.
    EXPECT_EQ(*out.value, "pending");
    auto off = invoke(*dispatcher, "cloud_metrics_upload", json_payload(R"({"on":false})"));
    ASSERT_TRUE(off.value) << off.rejection;
    // A setting that already had the wanted value counts as success, and success is answered with
    // null.
    EXPECT_EQ(*off.value, nullptr);
    auto on = invoke(*dispatcher, "cloud_metrics_upload", json_payload(R"({"on":true})"));
    // The companion's "Saved." is not taken as confirmation of the change, so the command is
    // rejected even though the fake printed a friendly line.
    EXPECT_FALSE(on.value);
    EXPECT_EQ(on.rejection, "Corvex did not change host metrics on this computer.");
    auto sync = invoke(*dispatcher, "cloud_sync_state", json_payload(R"({"force":true})"));
    ASSERT_TRUE(sync.value) << sync.rejection;
    // The companion's document names only the running flag. The missing times come back as null
    // and the missing vaults as an empty list, so the caller finds the same keys each time.
    EXPECT_EQ(sync.value->dump(),
              R"({"ok":true,"available":true,"running":false,"interval_s":null,"last_pass_at":null,"vaults":[]})");
    EXPECT_FALSE(cloud_connect::RUNNING.load());
    sync_state::forget(account_scope::epoch());
}

TEST_F(CloudCommands, WorkThatCannotStartIsASyncFailureOrARejection) {
    const struct {
        const char* name;
        const char* payload;
        bool document;
    } rows[] = {
        {"cloud_sync_state", R"({"force":true})", true},
        {"cloud_sign_out", "{}", false},
        {"cloud_metrics_upload", R"({"on":true})", false},
    };
    for (const auto& r : rows) {
        // The expected text depends on the number the next task will take, so it is built before
        // the command is invoked. It is built anew for each row because the number can move on
        // between commands.
        const std::string text = command::frame::cancelled(command::frame::next_task_number());
        // Just one start is refused, so the refusal has to be set again for each row.
        command::frame::testing::refuse_starts(1);
        auto answer = invoke(*dispatcher, r.name, json_payload(r.payload));
        ASSERT_TRUE(answer.answered) << r.name;
        if (r.document) {
            ASSERT_TRUE(answer.value) << answer.rejection;
            // The sync command reports the refused start as a document with ok and available
            // false, while the other two reject with the same text.
            const Json expected = {{"ok", false}, {"available", false}, {"error", text}};
            EXPECT_EQ(answer.value->dump(), expected.dump());
        } else {
            EXPECT_FALSE(answer.value) << r.name;
            EXPECT_EQ(answer.rejection, text) << r.name;
        }
    }
    // The refusal comes before any work is done, so the companion must not have been run by any of
    // the three.
    EXPECT_TRUE(fake->runs().empty());
}

}  // namespace
}  // namespace corvex::cloud_commands
