// The managed enrolment against the fake companion: the token travels on
// standard input only and never shows, the run's limits, and the text the
// terminal gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/binding.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/managed.hpp"
#include "companion/instance.hpp"
#include "support/recording_host.hpp"

namespace corvex::managed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs enroll_provisioned and run_enroll against a scripted fake companion, then checks what the
// child received, what text came back and what the terminal host was sent. The fixture puts a
// temporary policy folder in place of the real source; token() writes the token file there and
// answer() scripts the fake's reply, so both come before the call under test. Policy source,
// limits and STOPPED are shared by the whole process, which is why TearDown resets them.
const std::vector<std::string> kEnrollArgs = {"cloud", "connect", "--enrollment-token-stdin"};
// Printable ASCII with the two characters JSON escapes.
const std::string kToken = "tok-\"quoted\"-\\back\\-0123456789";

class Enrolment : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // A login shell that reads this profile finds the fake's folder before any installed
        // companion. The single quotes keep the folder literal, while the old PATH is expanded.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        policy_dir = root() / "policy";
        fs::create_directories(policy_dir);
        // The mode is set outright so that the umask cannot make the folder group-writable, which
        // would get the policy ignored.
        fs::permissions(policy_dir, fs::perms(0755));
        // The second argument is the owner the files must have. The test's own uid stands in for
        // root, because the files written here belong to whoever runs the test.
        testing::set_source(std::make_shared<FilePolicy>(policy_dir, ::getuid()));
        // The tests number their attempts 1 and 7, so 0 stops neither of them.
        cloud_connect::STOPPED.store(0);
    }
    void TearDown() override {
        testing::set_source(nullptr);
        testing::set_enroll_limits(0ns, 0ns);
        cloud_connect::STOPPED.store(0);
        CompanionTest::TearDown();
    }
    // dump() escapes the quotes and backslashes of kToken, so the reader has to decode the JSON to
    // get the same bytes back. The mode matters too: the policy reader turns down files that
    // others can write.
    void token(const std::string& value) {
        test::write_file(policy_dir / "enrollment.json", Json{{"token", value}}.dump());
        fs::permissions(policy_dir / "enrollment.json", fs::perms(0644));
    }
    // The list holds this one reply, so the version question that comes before an enrolment has no
    // scripted answer. The first test relies on that to get the plain arguments of an old
    // companion.
    void answer(Json reply) {
        reply["args"] = kEnrollArgs;
        fake->scenario({{"cli", Json::array({reply})}});
    }
    // A chat key origin file that records a binding.
    fs::path bound_origin() {
        const fs::path origin = app_data() / "chat-key-origin.json";
        fs::create_directories(app_data());
        test::write_file(origin, R"({"key_id":"0011223344556677","created_at":1,"bound_at":2})");
        return origin;
    }
    // Data that does not decode becomes a visible marker, so the caller's comparison fails with
    // readable text.
    std::vector<std::string> shown(const test::RecordingHost& host) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : host.events()) {
            EXPECT_EQ(event, "pty-output");
            EXPECT_EQ(payload["id"], "term-1");
            out.push_back(base64::decode(payload["data"].get<std::string>()).value_or("(not base64)"));
        }
        return out;
    }

    fs::path policy_dir;
};

TEST_F(Enrolment, TheTokenGoesOnStandardInputOnlyAndTheKeysAreUnbound) {
    token(kToken);
    // The same token is also placed in the parent's environment, so the checks below show that the
    // child does not inherit it.
    test::ScopedEnv inherited("COR_VEX_CLOUD_ENROLLMENT_TOKEN", kToken);
    answer({{"stdout", "Joined acme\r\n\n"}, {"stderr", "  \n"}, {"exit", 0}});
    const fs::path origin = bound_origin();
    test::RecordingHost host;
    auto text = enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1);
    ASSERT_TRUE(text);
    // The companion's output is trimmed before it is joined: "Joined acme\r\n\n" leaves one line,
    // and the blank standard error adds nothing.
    EXPECT_EQ(*text, "Enrolled this device in your organization's Corvex team.\r\nJoined acme\r\n\r\n");
    // The host gets just the progress line; the result is returned to the caller and not sent.
    EXPECT_EQ(shown(host), std::vector<std::string>{"Enrolling this device in your organization's Corvex team\u2026 "
                                                    "(up to 2 minutes)\r\n"});

    const auto runs = fake->run_entries();
    ASSERT_EQ(runs.size(), 2u) << "the version, then the enrolment";
    EXPECT_EQ(runs[0]["argv"], Json::array({"--version"}));
    const Json& run = runs[1];
    EXPECT_EQ(run["argv"], Json(kEnrollArgs)) << "no --accept-runtime for an old companion";
    EXPECT_EQ(run["stdin"], kToken + "\n");
    EXPECT_EQ(run["cwd"], home().string());
    EXPECT_EQ(run["env"]["NO_COLOR"], "1");
    // The fragment is the word back followed by one backslash. It occurs in the raw token and in
    // its JSON form, where the backslash is doubled, so one search covers both.
    for (const auto& [name, value] : run["env"].items()) {
        EXPECT_NE(name, "COR_VEX_CLOUD_ENROLLMENT_TOKEN");
        EXPECT_EQ(value.get<std::string>().find("back\\"), std::string::npos) << name;
    }
    auto doc = parse_json(test::read_file(origin));
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->contains("bound_at")) << "a new team: the keys are sent again";
}

TEST_F(Enrolment, AnEchoedTokenIsMaskedAsWrittenAndAsJson) {
    token(kToken);
    // The fake repeats its input raw on standard error and as a JSON string on standard output.
    // Masking must therefore know both spellings: the JSON one keeps its quotes and the two
    // characters \n around [token], the raw one becomes a bare [token].
    answer({{"echo_stdin", "stderr"}, {"echo_stdin_json", "stdout"}, {"exit", 3}});
    const fs::path origin = bound_origin();
    auto text = enroll_provisioned(home(), std::nullopt, 1);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "The enrollment token was not accepted; this device signs in through the browser instead.\r\n"
              "\"[token]\\n\"\r\n[token]\r\n\r\n");
    EXPECT_NE(test::read_file(origin).find("bound_at"), std::string::npos) << "a refused token changes no binding";
}

TEST_F(Enrolment, NothingWithoutATokenAndNoProgressWithoutACompanion) {
    test::RecordingHost host;
    EXPECT_EQ(enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1), std::nullopt);
    // Nine characters are below the accepted length, so this counts as no token at all, and the
    // empty log shows that not even the version was asked for.
    token("too-short");
    EXPECT_EQ(enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1), std::nullopt);
    EXPECT_TRUE(fake->log().empty());

    token(kToken);
    // With a good token but no program the answer is a text and not nullopt: nullopt means there
    // is nothing to enrol with, a text means an enrolment was due and could not run.
    fs::remove(fake->program());
    EXPECT_EQ(enroll_provisioned(home(), Terminal{.host = &host, .id = "term-1"}, 1),
              "Corvex is not installed yet, so this device signs in through the browser.\r\n\r\n");
    EXPECT_TRUE(host.events().empty()) << "no progress line";
}

TEST_F(Enrolment, ARecentCompanionGetsTheRuntimeConsent) {
    token(kToken);
    // The enrolment entry matches by prefix so that it still answers when a flag is appended. The
    // count below then pins the full argument list.
    fake->scenario({{"cli", Json::array({{{"args", {"--version"}}, {"stdout", "cor-vex 3.12.17\n"}},
                                         {{"args", kEnrollArgs}, {"match", "prefix"}, {"exit", 0}}})}});
    ASSERT_TRUE(enroll_provisioned(home(), std::nullopt, 1));
    auto args = kEnrollArgs;
    args.push_back("--accept-runtime");
    EXPECT_EQ(fake->count(args), 1);
}

TEST_F(Enrolment, AHangEndsAtTheLimitAndAStopEndsItAtOnce) {
    token(kToken);
    answer({{"stdout", "waiting\n"}, {"hang", true}});
    // The first limit bounds the whole run, the second the wait for output streams after the child
    // has ended.
    testing::set_enroll_limits(1500ms, 0ns);
    auto text = enroll_provisioned(home(), std::nullopt, 1);
    EXPECT_EQ(text, "The enrollment did not finish (it took too long); this device signs in through the browser "
                    "instead.\r\n\r\n");
    // Signal 0 delivers nothing and just asks whether the process exists. An ended child that
    // nobody has waited for would still exist, so this also shows that it was reaped.
    for (const auto& run : fake->run_entries()) EXPECT_NE(::kill(run["pid"].get<pid_t>(), 0), 0) << "ended";

    testing::set_enroll_limits(0ns, 0ns);
    // STOPPED holds the number of the stopped attempt, and the call below passes the same 7. It is
    // set beforehand, so the run has to notice a stop that is already there.
    cloud_connect::STOPPED.store(7);  // the attempt was cancelled, or the app exits
    text = enroll_provisioned(home(), std::nullopt, 7);
    EXPECT_EQ(text, "The enrollment did not finish (it was stopped); this device signs in through the browser "
                    "instead.\r\n\r\n");
}

TEST_F(Enrolment, TheRunnerKeepsBoundedOutputAndDoesNotWaitForAGrandchild) {
    auto exe = instance::binary();
    ASSERT_TRUE(exe);
    auto run_with = [&](Json reply) {
        reply["args"] = Json::array({"x"});
        fake->scenario({{"cli", Json::array({reply})}});
        return run_enroll(enroll_command(*exe, home(), {}), "secret", 20s);
    };
    auto big = run_with({{"bytes", 70000}, {"stderr", "note"}, {"exit", 0}});
    ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(big->success);
    // Of the 70000 bytes 65536 are kept and 4464 dropped. Standard error follows after a line feed
    // and is not crowded out by the full standard output.
    EXPECT_EQ(big->output, std::string(65536, 'x') + "\nnote");

    auto word = run_with({{"stderr", "denied\n\n"}, {"exit", 1}});
    ASSERT_TRUE(word);
    EXPECT_FALSE(word->success);
    EXPECT_EQ(word->output, "denied") << "no leading line feed for an empty standard output";

    // The grandchild keeps standard output open for far longer than these 200ms, so waiting for
    // the end of the stream would outlast the child.
    testing::set_enroll_limits(0ns, 200ms);
    auto held = run_with({{"stdout", "done\n"}, {"child_holds_stdout", 30}, {"exit", 0}});
    // The pid is read before the ASSERT below, which leaves the test on failure, so the grandchild
    // is killed either way. killpg takes a process group, so this relies on the fake leading its
    // own.
    const pid_t fake_pid = fake->run_entries().back()["pid"].get<pid_t>();
    ::killpg(fake_pid, SIGKILL);  // the grandchild the fake left behind
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(held->success) << "the run ended with the child, not with its grandchild";

    // A program that cannot be started is an error, unlike a program that ran and failed, which
    // gives a result with success false.
    auto missing = run_enroll(enroll_command(root() / "no-such", home(), {}), "secret", 20s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cor-vex did not start: No such file or directory")) << missing.error();
}

TEST(EnrolmentText, TerminalText) {
    // Line feeds become CR LF unless they already are, a missing final line end is added, and one
    // empty line follows. So "a\nb" gains its end and the empty line, while "a\n\n" gains just the
    // empty line. A lone carriage return stays.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\r\nb\r\n\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n\r\n"},
        {"a\n\n", "a\r\n\r\n\r\n"},
        {"", "\r\n\r\n"},
        {"lone\rcr", "lone\rcr\r\n\r\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(terminal_text(in), out) << in;
}

}  // namespace
}  // namespace corvex::managed
