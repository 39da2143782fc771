/*
 * Exercises crash reporting and the support mail address: consent, the choice of endpoint, the
 * shape of the report, sending through curl, and the record left by a process that dies. The
 * fixture tests steer the code through two JSON files in the data folder and through environment
 * variables, and those that send compare what a local HTTP server received. Fatal errors are
 * raised in a child process, and the parent then reads the pending report from disk. The code
 * under test keeps state such as the data folder and the attempt count, so the fixture resets it
 * before and after each test.
 */
#include "gateway/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "base/json_parse.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/script_server.hpp"

namespace corvex::support {
namespace {

namespace fs = std::filesystem;

class CrashReports : public test::TempHomeTest {
protected:
    // The order matters. A reset also forgets the data folder, so init has to come after it, and
    // the folder exists before init is given its path. Setting the plain curl name again undoes a
    // test that pointed it at a program that does not exist.
    void SetUp() override {
        TempHomeTest::SetUp();
        reset_for_tests();
        set_curl_for_tests("curl");
        fs::create_directories(app_data());
        init(app_data());
    }
    void TearDown() override {
        reset_for_tests();
        TempHomeTest::TearDown();
    }
    fs::path config() const { return app_data() / "crash-reports.json"; }
    fs::path pending() const { return app_data() / "crash-pending.json"; }
    // Writes the choice file directly instead of going through set_enabled, so a test can lay down
    // a consent version that set_enabled would not write. The doubled braces are literal braces to
    // fmt.
    void consent(bool enabled, int version) {
        test::write_file(config(), fmt::format(R"({{"enabled":{},"consent":{}}})", enabled, version));
    }
    // Calls a command the way a caller would, by name through a registry built for this one call.
    // The name must be one that register_commands adds, because the result of find is dereferenced
    // unchecked.
    Result<Json> run(const std::string& name, Json payload) {
        command::Registry registry;
        register_commands(registry);
        command::Call call(name, std::move(payload), nullptr, nullptr);
        return (*registry.find(name))(call);
    }
};

// The stored version 1 is older than the 2 that set_enabled writes. So "enabled": true in the file
// does not count: status reads as off with reconfirm set, and report answers "off" until a new
// decision is stored.
TEST_F(CrashReports, AnOldConsentDoesNotCountUntilThePersonDecidesAgain) {
    consent(true, 1);
    CrashStatus s = status();
    EXPECT_FALSE(s.enabled);
    EXPECT_TRUE(s.reconfirm);
    EXPECT_EQ(report({.kind = "error", .message = "m", .stack = ""}, "1.0"), Outcome::of("off"));

    auto after = set_enabled(true);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(after->enabled);
    EXPECT_FALSE(after->reconfirm);
    const std::string text = test::read_file(config());
    // The file is compared as text, which pins the key order, the two-space indent and the missing
    // final newline. The time has whole seconds followed by six zeros, so just its prefix and
    // suffix are checked.
    EXPECT_TRUE(text.starts_with("{\n  \"enabled\": true,\n  \"decided_at\": \"")) << text;
    EXPECT_TRUE(text.ends_with(".000000Z\",\n  \"consent\": 2\n}")) << text;
    EXPECT_EQ(test::mode_of(config()) & 0777, 0600);
}

// The content of the waiting file plays no part here; what counts is whether it still exists after
// each decision.
TEST_F(CrashReports, TurningReportsOffDropsAWaitingReportTurningThemOnKeepsIt) {
    test::write_file(pending(), "{}");
    ASSERT_TRUE(set_enabled(true));
    EXPECT_TRUE(fs::exists(pending()));
    ASSERT_TRUE(set_enabled(false));
    EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(CrashReports, WithoutTheDataFolderNothingIsStoredOrSent) {
    // Undoes the init done in SetUp, which leaves the code without a data folder. Storing a choice
    // then fails with a message, while report and status quietly behave as if reports were off.
    reset_for_tests();
    EXPECT_EQ(set_enabled(true).error().message, "The app's data folder is not ready yet.");
    EXPECT_EQ(report({.kind = "panic", .message = "", .stack = ""}, "1"), Outcome::of("off"));
    EXPECT_FALSE(status().enabled);
}

TEST(CrashEndpoint, ChoiceAndAdmission) {
    using O = std::optional<std::string>;
    struct Case {
        O stored, env, want;
    };
    // The built-in address is checked for its shape and then serves as the expected value of the
    // last row, where a blank stored address counts as none.
    const O def = endpoint(std::nullopt, std::nullopt);
    ASSERT_TRUE(def && def->starts_with("https://") && def->ends_with("/api/v1/crash-reports"));
    const Case cases[] = {
        {"https://a.example/x", std::nullopt, "https://a.example/x"},
        {"https://a.example/x", "  ", "https://a.example/x"},
        {"https://a.example/x", " https://b.example/y ", "https://b.example/y"},
        {"https://a.example/x", "http://evil.example/", std::nullopt},
        {"https://a.example/x", "https://b.example/a b", std::nullopt},
        {std::nullopt, "http://localhost", std::nullopt},
        {std::nullopt, "http://localhost:8080/in", "http://localhost:8080/in"},
        {std::nullopt, "http://127.0.0.1/", "http://127.0.0.1/"},
        {std::nullopt, "http://127.0.0.1:80@elsewhere/", std::nullopt},
        {std::nullopt, "http://localhost.evil/", std::nullopt},
        {std::nullopt, "https://", std::nullopt},
        {"  ", std::nullopt, def},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpoint(c.stored, c.env), c.want) << c.stored.value_or("-") << " / " << c.env.value_or("-");
}

TEST(CrashReport, DocumentShape) {
    std::string stack;
    for (int i = 0; i < 30; ++i) stack += i % 3 == 0 ? "  \r\n" : fmt::format("  frame {} \r\n", i);
    struct Case {
        const char* kind;
        const char* sent;
    };
    // "panic" and "rejection" pass through. Other kinds, including the wrongly capitalised "Error"
    // and an empty one, are sent as "error".
    for (auto c : {Case{"rejection", "rejection"}, Case{"panic", "panic"}, Case{"Error", "error"},
                   Case{"oops", "error"}, Case{"", "error"}}) {
        Json doc = build_report({.kind = c.kind, .message = "token=abc", .stack = stack}, "1.2.3", "AT", "ID");
        EXPECT_EQ(doc["kind"], c.sent);
        std::vector<std::string> keys;
        for (auto& [k, v] : doc.items()) keys.push_back(k);
        // The vectors compare in order, so moving a field in the document fails this as surely as
        // adding or dropping one.
        EXPECT_EQ(keys, (std::vector<std::string>{"contract", "id", "at", "app", "version", "os", "arch", "kind",
                                                  "message", "frames"}));
        EXPECT_EQ(doc["os"], "linux");
        EXPECT_EQ(doc["message"], "token=[redacted]");
        ASSERT_EQ(doc["frames"].size(), 20u);
        EXPECT_EQ(doc["frames"][0], "frame 1");
    }
    EXPECT_EQ(new_id().size(), 32u);
    EXPECT_NE(new_id(), new_id());
}

TEST_F(CrashReports, CurlPostsTheReportAndTheStatusDecides) {
    // The server's handler holds this by reference, so assigning it later changes the answer to
    // the next request without a new server.
    int status_code = 204;
    test::ScriptServer server([&](const test::HttpRequest&) { return test::ScriptServer::response(status_code, ""); });
    test::ScopedEnv ep("CORVEX_CRASH_REPORT_ENDPOINT",
                       fmt::format("http://127.0.0.1:{}/api/v1/crash-reports", server.port()));
    consent(true, 2);

    const CrashIn in{.kind = "error", .message = "boom at /tmp/x.rs:3", .stack = "a\nb"};
    EXPECT_EQ(report(in, "1.2.3"), Outcome::of("sent"));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto requests = server.requests();
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/v1/crash-reports");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    auto body = parse_json(req.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(req.body, body->dump());  // compact
    // The path is replaced but the line number after it stays, so "/tmp/x.rs:3" arrives as
    // "[path]:3".
    EXPECT_EQ((*body)["message"], "boom at [path]:3");
    EXPECT_EQ((*body)["contract"], "cloud-crash-report/1");

    status_code = 500;
    EXPECT_EQ(report(in, "1.2.3"), Outcome::failure("the ingest answered 500"));

    // A closed port: curl prints 000 and fails.
    test::ScopedEnv closed("CORVEX_CRASH_REPORT_ENDPOINT", "http://127.0.0.1:1/x");
    EXPECT_EQ(report(in, "1.2.3"), Outcome::failure("the ingest answered 000"));

    // With no program to start, there is no status code to report. The failure then carries the
    // "curl: " prefix instead of "the ingest answered".
    set_curl_for_tests((root() / "no-curl").string());
    Outcome missing = report(in, "1.2.3");
    ASSERT_TRUE(missing.failed);
    EXPECT_TRUE(missing.failed->starts_with("curl: ")) << *missing.failed;

    // Four attempts so far; the fifth runs, the sixth is refused and still counted.
    set_curl_for_tests("curl");
    (void)report(in, "1.2.3");
    // A refused call still raises the count, so sent reads 6 although five attempts ran. Failed
    // attempts use up the limit just as the delivered one did.
    EXPECT_EQ(report(in, "1.2.3"), Outcome::of("limit"));
    EXPECT_EQ(status().sent, 6u);
}

// Plain http to a host that is not local is no endpoint. Seven calls are more than the five
// attempts allowed, so a "limit" among the answers would show that these calls had been counted.
TEST_F(CrashReports, NoEndpointIsNotCountedAsAnAttempt) {
    consent(true, 2);
    test::ScopedEnv ep("CORVEX_CRASH_REPORT_ENDPOINT", "http://elsewhere.example/");
    for (int i = 0; i < 7; ++i) EXPECT_EQ(report({.kind = "error", .message = "", .stack = ""}, "1"), Outcome::of("no_endpoint"));
    EXPECT_EQ(status().sent, 0u);
    EXPECT_EQ(status().endpoint, std::nullopt);
}

TEST_F(CrashReports, APendingReportIsSentOnceAndAnUnparsableOneIsKept) {
    test::ScriptServer server([](const test::HttpRequest&) { return test::ScriptServer::response(200, ""); });
    test::ScopedEnv ep("CORVEX_CRASH_REPORT_ENDPOINT", fmt::format("http://localhost:{}/in", server.port()));
    consent(true, 2);
    // Redaction is applied again to a report read from disk, in the message and in each text
    // frame. The number among the frames must come through unchanged rather than break the
    // sending.
    test::write_file(pending(), R"({"contract":"cloud-crash-report/1","message":"password=x","frames":["token=y",3]})");
    send_pending();
    EXPECT_FALSE(fs::exists(pending()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"contract":"cloud-crash-report/1","message":"password=[redacted]","frames":["token=[redacted]",3]})");
    // The file is gone after the first sending, so the second call finds nothing and the server's
    // count stays at one.
    send_pending();
    EXPECT_EQ(server.requests().size(), 1u);

    test::write_file(pending(), "{not json");
    send_pending();
    EXPECT_TRUE(fs::exists(pending()));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CrashReports, CommandsAnswerStatusAndOutcomes) {
    auto st = run("crash_reports_set", Json{{"enabled", true}});
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ((*st)["enabled"], true);
    EXPECT_EQ((*st)["release_build"], true);
    // Without a kind the command fails with an error that names the field, and no outcome is
    // returned.
    auto missing_kind = run("crash_report_send", Json{{"report", Json{{"message", "m"}}}});
    ASSERT_FALSE(missing_kind);
    EXPECT_NE(missing_kind.error().message.find("missing field `kind`"), std::string::npos)
        << missing_kind.error().message;
    // Reports were turned on by the first command of this test; otherwise the answer would be
    // "off". A report with nothing but a kind gets as far as the endpoint check, so message and
    // stack may be left out.
    test::ScopedEnv ep("CORVEX_CRASH_REPORT_ENDPOINT", "http://elsewhere.example/");
    EXPECT_EQ(run("crash_report_send", Json{{"report", Json{{"kind", "error"}}}}), Json("no_endpoint"));
}

TEST(SupportAddress, EnvironmentAndMailLink) {
    struct Case {
        std::optional<std::string> env;
        bool taken;
    };
    for (const auto& c : {Case{"help@example.org", true}, Case{"no-at-sign", false}, Case{"a b@example.org", false},
                          Case{"  ", false}, Case{std::nullopt, false}}) {
        test::ScopedEnv e("CORVEX_SUPPORT_ADDRESS", c.env);
        // taken means the variable's value comes back unchanged. A value without an at sign, with
        // a space inside, or blank is passed over for another address.
        EXPECT_EQ(support_address() == c.env.value_or(""), c.taken) << c.env.value_or("-");
    }
    EXPECT_EQ(mail_link("a@b.c", "1.2.3"), "mailto:a@b.c?subject=Corvex%201.2.3");
}

// A fatal error in a child process: the pending report appears only with
// consent, and the process still ends the way it would have.
class FatalErrors : public CrashReports {
protected:
    // The consent file is written before the child starts, and the child installs the hook, so the
    // test process keeps its own handlers. The predicate picks the expected signal by comparing
    // the function pointer: SIGSEGV for raise_segv, SIGABRT otherwise.
    void die_with(bool with_consent, void (*fatal)()) {
        consent(with_consent, 2);
        EXPECT_EXIT(
            {
                install_panic_hook("9.9.9");
                fatal();
            },
            [&](int status) { return fatal == raise_segv ? WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV
                                                         : WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; },
            "");
    }
    static void raise_segv() { std::raise(SIGSEGV); }
    // An exception that leaves a thread's function ends in std::terminate. Thrown directly in the
    // statement, it could be caught by the test framework before it counted as uncaught.
    static void throw_uncaught() {
        std::thread([] { throw std::runtime_error("lost token=abc"); }).join();
    }
};

TEST_F(FatalErrors, UncaughtExceptionWritesAReportOnlyWithConsent) {
    // The run without consent has to come first, since the second run leaves a file that would
    // hide a wrongly written one.
    die_with(false, throw_uncaught);
    EXPECT_FALSE(fs::exists(pending()));
    die_with(true, throw_uncaught);
    auto doc = parse_json(test::read_file(pending()));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["kind"], "panic");
    EXPECT_EQ((*doc)["message"], "lost token=[redacted]");
    EXPECT_EQ((*doc)["version"], "9.9.9");
    EXPECT_EQ(test::mode_of(pending()) & 0777, 0600);
}

TEST_F(FatalErrors, AFatalSignalStillEndsTheProcessAndLeavesTheRecord) {
    die_with(true, raise_segv);
    auto doc = parse_json(test::read_file(pending()));
    ASSERT_TRUE(doc) << test::read_file(pending());
    EXPECT_EQ((*doc)["message"], "fatal signal SIGSEGV");
    EXPECT_EQ((*doc)["id"].get<std::string>().size(), 32u);
    EXPECT_TRUE((*doc)["at"].get<std::string>().ends_with(".000000Z"));
}

// The handler's exception must not escape dispatch. It is recorded through record_panic and the
// caller gets an error. The child reads refused right after dispatch returns, so exit code 0 also
// shows that the reply came before that.
TEST_F(FatalErrors, AnExceptionEscapingACommandIsRecordedAndAnswered) {
    consent(true, 2);
    EXPECT_EXIT(
        {
            install_panic_hook("1.0");
            auto registry = std::make_shared<command::Registry>();
            registry->add("session_name", [](command::Call&) -> Result<Json> { throw std::logic_error("bad secret=xyz"); });
            command::Dispatcher d(registry, nullptr, &record_panic);
            bool refused = false;
            d.dispatch("session_name", Json::object(), [&](Result<Json> r) { refused = !r; });
            std::exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    auto doc = parse_json(test::read_file(pending()));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["message"], "bad secret=[redacted]");
    // There is no stack text for such an exception, so the single frame names the command that
    // threw.
    EXPECT_EQ((*doc)["frames"], Json::array({"command session_name"}));
}

}  // namespace
}  // namespace corvex::support
