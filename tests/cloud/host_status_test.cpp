// The cloud status of a project on a host, read through a real ssh
// connection with the shared fake companion on the host's PATH.
#include <gtest/gtest.h>

#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/build_paths.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::cloud {
namespace {

namespace fs = std::filesystem;

// Reads the cloud card of a folder over ssh with status_at, and counts the companion runs in the
// fake's log to show which forms of the status command were needed. answers() scripts three forms:
// the local-read contract, plain JSON and text. The later ones are fallbacks, so the number of
// runs tells how far the reading went. Kept cards and seen accounts outlive a test, so SetUp
// clears them before anything is read.
class HostStatus : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        forget_all();
        account_scope::testing::reset_seen();
        // The host file service runs the companion with its own environment:
        // a wrapper names the fake's scenario and log.
        folder = (fs::canonical(sshd->host_home()) / "src/app").string();
        fs::create_directories(folder);
    }
    void TearDown() override {
        forget_all();
        CompanionHostTest::TearDown();
    }
    void answers(const Json& local_read, const Json& json, const Json& text) const {
        auto entry = [](std::vector<std::string> args, Json a) {
            a["args"] = std::move(args);
            return a;
        };
        test::write_file(host("cor-vex.json"),
                         Json{{"cli",
                               {entry({"cloud", "status", "--json", "--contract", "local-read/1"}, local_read),
                                entry({"cloud", "status", "--json"}, json), entry({"cloud", "status"}, text)}}}
                             .dump());
    }
    // Counts by searching the log's text, so it depends on the exact spacing of the entry. The
    // step of one moves past the match just found; without it the loop would not end.
    int runs() const {
        const std::string log = test::read_file(host("cor-vex.log"));
        int n = 0;
        for (std::size_t at = 0; (at = log.find("\"type\": \"cli\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    std::string folder;
};

TEST_F(HostStatus, ALocalReadAnswerIsOneRunAndIsKept) {
    // The two fallback forms exit with 9, so a card can come only from the first answer.
    answers(Json{{"json",
                  {{"contract", "local-read/1"}, {"connected", true}, {"available", true}, {"user", {{"id", "u"}}},
                   {"workspace", {{"name", "On host"}}}, {"project", {{"root", folder}, {"vault", "v"}}}}}},
            Json{{"exit", 9}}, Json{{"exit", 9}});
    const Json card = status_at(at(), folder, false);
    EXPECT_EQ(card["via"], "socket") << card;
    EXPECT_EQ(card["workspace"], "On host");
    // The companion named no project; "app" is the last part of the folder src/app.
    EXPECT_EQ(card["project"].dump(), R"({"name":"app","shared":true,"vault":"v"})");
    EXPECT_EQ(card["host"], sshd->alias());
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(status_at(at(), folder, false), card);
    EXPECT_EQ(runs(), 1) << "the kept card answered";
    (void)status_at(at(), folder, true);
    // A last argument of true passes over the kept card and asks the companion again, so the count
    // goes from 1 to 2.
    EXPECT_EQ(runs(), 2);
}

TEST_F(HostStatus, JsonWithoutContractThenTheTextForm) {
    answers(Json{{"json", {{"connected", true}, {"available", true}}}}, Json{{"exit", 9}},
            Json{{"stdout", "Workspace: From text\n"}});
    const Json card = status_at(at(), folder, true);
    EXPECT_EQ(card["ok"], true) << card;
    EXPECT_EQ(card["workspace"], "From text");
    EXPECT_FALSE(card.contains("via"));
    // The first answer is JSON without a contract, so the text form is asked next and the JSON
    // form is skipped: two runs, not three.
    EXPECT_EQ(runs(), 2);
}

TEST_F(HostStatus, AnErrorLineIsTheCardsErrorAndNothingIsKept) {
    answers(Json{{"stderr", "\n  boom\there \n"}, {"exit", 1}}, Json{{"stderr", "\n  boom\there \n"}, {"exit", 1}},
            Json{{"stdout", ""}});
    const Json card = status_at(at(), folder, false);
    // The error is the first line with content, trimmed and with its tab dropped, so "  boom\there
    // " becomes "boomhere". Comparing the dumps also rules out extra members.
    const Json want = Json{{"ok", false}, {"error", "boomhere"}, {"host", sshd->alias()}};
    EXPECT_EQ(card.dump(), want.dump());
    EXPECT_EQ(runs(), 3);
    // A failure is not kept, so a later call asks the host again and does not repeat an old error.
    EXPECT_EQ(testing::cached_entries(), 0u);
    EXPECT_EQ(status_at(at(), folder + "/missing", false)["error"], "folder not found on the host");
}

}  // namespace
}  // namespace corvex::cloud
