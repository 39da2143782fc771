// Signing out and the host metrics setting: the outcome table, the timed
// runner of a prepared companion command, and both tasks end to end against
// the fake companion, with the one-run slot they share.
#include "cloud/cloud_sign_out.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/cloud_metrics.hpp"
#include "companion/instance.hpp"

namespace corvex::cloud_sign_out {
namespace {

using namespace std::chrono_literals;

// Drives sign_out and cloud_metrics::set_upload against the fake companion, and tests their parts
// separately: run() executes a prepared command under a time limit and returns both streams with
// the exit code, classify() and took() turn that into an outcome. Both tasks hold the slot
// cloud_connect::RUNNING while they work and share it with signing in, so the tests check that it
// is free again afterwards. Limits and slot are process-wide, and TearDown resets them.
const std::vector<std::string> kDisconnect = {"cloud", "disconnect"};

// The tests use this list both to script the fake and to check the arguments it received, so the
// two cannot drift apart.
std::vector<std::string> metrics_args(bool on) {
    return {"config", "set", "cloud.metrics_upload", on ? "true" : "false"};
}

class SignOut : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // Puts the fake's folder first on the PATH of a login shell, ahead of any installed
        // companion.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        cloud_connect::RUNNING.store(false);
    }
    void TearDown() override {
        testing::set_limit(0ns);
        testing::set_stream_wait(0ns);
        cloud_metrics::testing::set_limit(0ns);
        cloud_connect::testing::set_turn_wait(0ns);
        // The busy-slot test ends with the slot still taken, so it has to be freed here or the
        // next user would wait for it.
        cloud_connect::RUNNING.store(false);
        CompanionTest::TearDown();
    }
    // The scenario holds this reply alone, so args must be exactly what the call under test sends.
    void answer(const std::vector<std::string>& args, Json reply) {
        reply["args"] = args;
        fake->scenario({{"cli", Json::array({reply})}});
    }
};

// A run that did not exit is NoAnswer, whatever its code or output. With exit 0 only standard
// output counts: "Nothing was removed" anywhere wins over a leading "Not connected", and anything
// else is SignedOut. With another code only standard error counts, without regard to ASCII case,
// and an unknown command is looked for before a refusal, so the row that holds both phrases is
// Outdated.
TEST(SignOutClassify, TheTable) {
    const struct {
        bool exited;
        int code;
        const char* out;
        const char* err;
        SignOutEnd end;
    } rows[] = {
        {true, 0, "Signed out of Acme.", "", SignOutEnd::SignedOut},
        {true, 0, "", "", SignOutEnd::SignedOut},
        {true, 0, "Not connected to any cloud.", "", SignOutEnd::NotConnected},
        {true, 0, " \n\tNot connected", "", SignOutEnd::NotConnected},
        {true, 0, "not connected", "", SignOutEnd::SignedOut},  // with case
        {true, 0, "You are Not connected", "", SignOutEnd::SignedOut},
        {true, 0, "Not connected. Nothing was removed.", "", SignOutEnd::Pending},
        {true, 0, "Done; Nothing was removed", "", SignOutEnd::Pending},
        {true, 0, "nothing was removed", "", SignOutEnd::SignedOut},
        {true, 0, "", "Unknown subcommand", SignOutEnd::SignedOut},  // exit 0 reads only the output
        {true, 2, "", "error: Unknown subcommand 'disconnect'", SignOutEnd::Outdated},
        {true, 2, "", "UNKNOWN COMMAND", SignOutEnd::Outdated},
        {true, 1, "", "Unknown command; the server did not end this instance", SignOutEnd::Outdated},
        {true, 1, "", "The cloud Did Not End This Instance.", SignOutEnd::Refused},
        {true, 1, "did not end this instance", "", SignOutEnd::Failed},  // standard output is not read
        {true, 3, "", "boom", SignOutEnd::Failed},
        {true, -1, "", "", SignOutEnd::Failed},  // ended by a signal
        // Only ASCII letters are lowered: a Kelvin sign is no "k".
        {true, 2, "", "Un\xe2\x84\xaanown command", SignOutEnd::Failed},
        {false, 0, "Signed out", "", SignOutEnd::NoAnswer},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(classify(r.exited, r.code, r.out, r.err), r.end) << r.code << " " << r.out << " | " << r.err;
    }
    // These names are what the end-to-end rows below compare with.
    EXPECT_EQ(to_string(SignOutEnd::NotConnected), "not_connected");
    EXPECT_EQ(to_string(SignOutEnd::NotInstalled), "not_installed");
}

TEST_F(SignOut, EveryOutcomeOfTheCompanionEndToEnd) {
    const struct {
        Json reply;
        const char* end;
    } rows[] = {
        {{{"stdout", "Signed out.\n"}}, "signed_out"},
        {{{"stdout", "  Not connected\n"}}, "not_connected"},
        {{{"stdout", "Not connected\nNothing was removed\n"}}, "pending"},
        {{{"stderr", "error: Unknown subcommand: disconnect\n"}, {"exit", 2}}, "outdated"},
        {{{"stderr", "the cloud did not end this instance\n"}, {"exit", 1}}, "refused"},
        {{{"stdout", "did not end this instance\n"}, {"exit", 1}}, "failed"},
        {{{"exit", 7}}, "failed"},
    };
    for (const auto& r : rows) {
        answer(kDisconnect, r.reply);
        EXPECT_EQ(to_string(sign_out()), r.end) << r.reply;
        // Checked after each row, because a slot left taken would make the next sign_out give up
        // as Failed and hide the real cause.
        EXPECT_FALSE(cloud_connect::RUNNING.load());
    }
    // The log adds up over the scenarios: seven rows, seven runs, so no outcome leads to a second
    // try.
    EXPECT_EQ(fake->count(kDisconnect), static_cast<int>(std::size(rows)));
}

TEST_F(SignOut, TheCompanionGetsTheConnectionEnvironmentInTheHomeFolder) {
    test::ScopedEnv token("COR_VEX_CLOUD_ENROLLMENT_TOKEN", "enrol-secret");
    // A value the child must not inherit: "trace" has to arrive as "error".
    test::ScopedEnv log("COR_VEX_LOG", "trace");
    answer(kDisconnect, {{"stdout", "Signed out\n"}});
    ASSERT_EQ(sign_out(), SignOutEnd::SignedOut);
    Json entry = fake->run_entries().back();
    EXPECT_EQ(entry["argv"], Json(kDisconnect));
    EXPECT_EQ(entry["cwd"], home().string());
    // The child finds its input empty and at its end, so it cannot sit waiting for an answer.
    EXPECT_EQ(entry["stdin"], "");
    Json env = entry["env"];
    EXPECT_FALSE(env.contains("COR_VEX_CLOUD_ENROLLMENT_TOKEN")) << "the token never reaches the child";
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_EQ(env["COR_VEX_LOG"], "error");
    EXPECT_EQ(env[std::string(cloud_connect::kLogFilterVar)], "error");
    EXPECT_EQ(env["COR_VEX_NO_BROWSER"], "1");
}

TEST_F(SignOut, AHangIsStoppedAsNoAnswer) {
    // The run must reach the fake before the limit, and a loaded machine can
    // stretch the fake's start past any fixed limit: the limit doubles until
    // the fake has seen it.
    answer(kDisconnect, {{"stdout", "working\n"}, {"hang", true}});
    // The limits run 3, 6, 12, 24, 48 and 96 seconds, and the loop ends as soon as the fake has
    // logged a run. NoAnswer is expected in each round, whether the fake was stopped while hanging
    // or before it got going.
    for (std::chrono::seconds limit = 3s; fake->count(kDisconnect) == 0 && limit <= 96s; limit *= 2) {
        testing::set_limit(limit);
        EXPECT_EQ(sign_out(), SignOutEnd::NoAnswer);
    }
    EXPECT_EQ(fake->count(kDisconnect), 1);
    EXPECT_FALSE(cloud_connect::RUNNING.load());
}

TEST_F(SignOut, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
    // Bounds the wait for the streams once the program itself has ended; it is separate from the
    // 20s given to the run.
    testing::set_stream_wait(300ms);
    answer(kDisconnect, {{"stdout", "Signed out\n"}, {"stderr", "note\n"}, {"child_holds_stdout", 30}, {"exit", 0}});
    auto exe = instance::binary();
    ASSERT_TRUE(exe);
    const auto began = std::chrono::steady_clock::now();
    auto ran = run(cloud_connect::connect_command(*exe, home(), kDisconnect, {}), 20s);
    ASSERT_TRUE(ran) << ran.error();
    // The grandchild holds the stream for 30 seconds, so finishing within 20 shows that its end
    // was not awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "the held stream was not awaited to the end";
    EXPECT_TRUE(ran->exited);
    EXPECT_EQ(ran->code, 0);
    EXPECT_EQ(ran->out, "") << "a stream that did not end in time gives nothing";
    // Each stream is judged by itself: standard error closed with the program and is kept, though
    // standard output is given up.
    EXPECT_EQ(ran->err, "note") << "the other stream ended with the program";
}

TEST_F(SignOut, RunTrimsDecodesAndCapsBothStreams) {
    answer({"x"}, {{"stdout", "  out \n"}, {"stdout_hex", "ff0a"}, {"stderr", "\n err\n"}, {"exit", 4}});
    auto exe = instance::binary();
    ASSERT_TRUE(exe);
    auto ran = run(cloud_connect::connect_command(*exe, home(), {"x"}, {}), 20s);
    ASSERT_TRUE(ran) << ran.error();
    // Trimming affects the ends of the whole stream, so the blank after "out" stays because more
    // follows. The byte ff is not valid UTF-8 and becomes U+FFFD, the three bytes ef bf bd.
    EXPECT_EQ(ran->out, "out \n\xef\xbf\xbd");
    EXPECT_EQ(ran->err, "err");
    EXPECT_EQ(ran->code, 4);

    // 5000 bytes more than are kept. They must still be read and dropped, since a full pipe would
    // block the program until the time limit.
    answer({"big"}, {{"bytes", static_cast<int>(kStreamCap) + 5000}});
    ran = run(cloud_connect::connect_command(*exe, home(), {"big"}, {}), 20s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->exited) << "the overflow was read on, so the program was not blocked";
    EXPECT_EQ(ran->out.size(), kStreamCap);

    auto missing = run(cloud_connect::connect_command(root() / "no-such-program", home(), {}, {}), 20s);
    // A program that cannot start is an error and not a RunResult, so callers must test the result
    // before they read a code.
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST_F(SignOut, ABusySlotGivesUpWithoutStartingAnything) {
    // Both calls below wait for their turn, so the wait is cut short to keep the test quick.
    cloud_connect::testing::set_turn_wait(200ms);
    answer(kDisconnect, {{"stdout", "Signed out\n"}});
    cloud_connect::RUNNING.store(true);  // a sign-in holds it
    EXPECT_EQ(sign_out(), SignOutEnd::Failed);
    EXPECT_EQ(cloud_metrics::set_upload(true), std::unexpected(std::string(cloud_metrics::kBusy)));
    EXPECT_TRUE(fake->log().empty()) << "nothing was started";
    // Giving up must not clear a slot that this call never took, or a second run could start
    // beside the holder.
    EXPECT_TRUE(cloud_connect::RUNNING.load()) << "the holder keeps the slot";
}

TEST_F(SignOut, NoCompanionIsNotInstalledAndFreesTheSlot) {
    std::filesystem::remove(fake->program());
    EXPECT_EQ(sign_out(), SignOutEnd::NotInstalled);
    EXPECT_FALSE(cloud_connect::RUNNING.load());
    // This call would report kBusy and not kNotInstalled if the failed sign-out had kept the slot.
    EXPECT_EQ(cloud_metrics::set_upload(false), std::unexpected(std::string(cloud_metrics::kNotInstalled)));
    EXPECT_FALSE(cloud_connect::RUNNING.load());
}

// took() needs a normal exit with code 0 and one line that, once trimmed, equals a confirming
// sentence for the value asked for. The line may stand anywhere, as between "checking" and "bye",
// but "(restart needed)" at its end or a small first letter spoils it. Exit code 0 alone confirms
// nothing, as the empty output shows.
TEST(MetricsTook, TheConfirmingSentences) {
    // The UTF-8 bytes of an em dash, which the "already set" sentence must contain; a plain hyphen
    // is not accepted.
    const std::string dash = "\xe2\x80\x94";
    const struct {
        bool exited;
        int code;
        std::string out;
        bool on;
        bool took;
    } rows[] = {
        {true, 0, "Updated cloud.metrics_upload = true", true, true},
        {true, 0, "Updated cloud.metrics_upload = false", false, true},
        {true, 0, "Updated cloud.metrics_upload = false", true, false},  // the other value
        {true, 0, "cloud.metrics_upload is already set to true " + dash + " unchanged.", true, true},
        {true, 0, "cloud.metrics_upload is already set to true - unchanged.", true, false},  // no em dash
        {true, 0, "cloud.metrics_upload is already set to false " + dash + " unchanged.", true, false},
        {true, 0, "loading\r\nchecking\r\n   Updated cloud.metrics_upload = true  \r\nbye", true, true},
        {true, 0, "Updated cloud.metrics_upload = true (restart needed)", true, false},  // the whole line
        {true, 0, "updated cloud.metrics_upload = true", true, false},
        {true, 1, "Updated cloud.metrics_upload = true", true, false},
        {false, 0, "Updated cloud.metrics_upload = true", true, false},
        {true, 0, "", true, false},
    };
    for (const auto& r : rows) {
        const RunResult result{.out = r.out, .err = "", .exited = r.exited, .code = r.code};
        EXPECT_EQ(cloud_metrics::took(result, r.on), r.took) << r.out << " on=" << r.on << " code=" << r.code;
    }
}

TEST_F(SignOut, MetricsSettingEndToEnd) {
    const std::string dash = "\xe2\x80\x94";
    const struct {
        bool on;
        Json reply;
        bool ok;
    } rows[] = {
        {true, {{"stdout", "cloud.metrics_upload is already set to true " + dash + " unchanged.\n"}}, true},
        {false, {{"stdout", "Updated cloud.metrics_upload = false\n"}}, true},
        {true, {{"stdout", "Updated cloud.metrics_upload = false\n"}}, false},
        {true, {{"stdout", "one\ntwo\n  Updated cloud.metrics_upload = true \r\nfour\n"}}, true},
        {true, {{"stdout", "Updated cloud.metrics_upload = true\n"}, {"exit", 1}}, false},
    };
    for (const auto& r : rows) {
        answer(metrics_args(r.on), r.reply);
        auto done = cloud_metrics::set_upload(r.on);
        if (r.ok) {
            // error() may be read only when there is no value, so the message picks an empty
            // string on success.
            EXPECT_TRUE(done) << r.reply << " " << (done ? std::string() : done.error());
        } else {
            EXPECT_EQ(done, std::unexpected(std::string(cloud_metrics::kNotChanged))) << r.reply;
        }
        EXPECT_EQ(fake->run_entries().back()["argv"], Json(metrics_args(r.on)));
        EXPECT_FALSE(cloud_connect::RUNNING.load());
    }
}

TEST_F(SignOut, AMetricsChangeThatHangsIsStoppedAndFails) {
    // The limit must also leave the fake time to start, because the count below expects its run in
    // the log.
    cloud_metrics::testing::set_limit(3s);
    answer(metrics_args(true), {{"hang", true}});
    // A run stopped at the limit has confirmed nothing, so it is reported like a refused change
    // and has no error of its own.
    EXPECT_EQ(cloud_metrics::set_upload(true), std::unexpected(std::string(cloud_metrics::kNotChanged)));
    EXPECT_EQ(fake->count(metrics_args(true)), 1);
    EXPECT_FALSE(cloud_connect::RUNNING.load());
}

}  // namespace
}  // namespace corvex::cloud_sign_out
