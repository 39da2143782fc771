// The agent's file and terminal requests, carried out by the companion: the
// shared fake agent sends them, the shared fake cor-vex answers (its
// built-in client calls, or a scenario entry for a fault) and logs what it
// was run with.
#include <gtest/gtest.h>

#include <thread>

#include "acp/acp_fixture.hpp"
#include "acp/client_calls.hpp"
#include "acp/queen_rules.hpp"
#include "acp/session.hpp"
#include "acp/terminals.hpp"
#include "companion/acp.hpp"
#include "orchestrator/queen_agent.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::acp {
namespace {

namespace fs = std::filesystem;

// The agent's requests, each sent once the one before it was answered.
Json requests(const std::vector<std::pair<std::string, Json>>& calls) {
    Json steps = Json::array();
    int id = 100;
    for (const auto& [method, params] : calls) {
        // The number goes up before the sleep check, so a sleep uses one up too. That keeps the
        // call at position i on id 101 + i, which is how run() finds each answer.
        ++id;
        if (method == "sleep") {
            steps.push_back({{"sleep", params}});
            continue;
        }
        steps.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}}});
        // Waiting for the reply before the next send fixes the order of the calls, so a later one
        // can rely on an earlier one, such as reading a terminal created just before.
        steps.push_back({{"await_reply", id}});
    }
    // This last step answers the test's own request, so that request returns only after the listed
    // calls have had their replies.
    steps.push_back({{"reply", Json::object()}});
    return steps;
}

// Adds the fake companion to the shared session fixture. A test sets its scenario, limits or rules
// first, because run() starts the session; then it compares the answers the agent received with
// the runs the companion logged.
class ClientCalls : public testing::AcpTest {
protected:
    void SetUp() override {
        AcpTest::SetUp();
        m_companion = std::make_unique<test::FakeCorvex>(bin(), root());
    }
    void TearDown() override {
        // The waiter starter is set through a free function and not held by the fixture, so a
        // test's replacement would carry over into later tests if it were not cleared here.
        testing_hooks_reset();
        AcpTest::TearDown();
        // The companion goes last, after the base class has torn down what it set up, so it is
        // still there while that happens.
        m_companion.reset();
    }
    static void testing_hooks_reset() { acp::testing::set_waiter_starter({}); }

    // Opens a session whose agent sends `calls` when asked, and answers
    // the client's replies to them, in order.
    std::vector<Json> run(const std::vector<std::pair<std::string, Json>>& calls) {
        // The agent's script has to be in place before start(), and "test/go" is what later sets
        // it off.
        scenario({{"on", {{"test/go", requests(calls)}}}});
        auto started = start();
        EXPECT_TRUE(started) << started.error().message;
        auto c = conn("ws-test-0001");
        EXPECT_TRUE(c);
        // EXPECT_TRUE does not leave the function, so this return keeps a missing connection from
        // being dereferenced below. The empty list then fails the size check in the tests that
        // make one.
        if (!c) return {};
        session = *c;
        EXPECT_TRUE(session->request("test/go", Json::object(), std::chrono::seconds(30)));
        std::vector<Json> answers;
        // The first call was sent as id 101, so calls[i] is answered under 101 + i. The result
        // keeps the positions of `calls`, with a slot for a sleep step as well, although nothing
        // answers that one.
        for (std::size_t i = 0; i < calls.size(); ++i) answers.push_back(testing::answer_of(received(), 101 + int(i)));
        return answers;
    }

    // The client calls the companion was run with ("client --help" left out).
    std::vector<Json> client_runs() const {
        std::vector<Json> out;
        for (const auto& e : companion_ref().run_entries()) {
            // The size is checked before argv[1] is read, as a run may have been given a single
            // word. Help calls are dropped so that counts such as "one run" speak only of real
            // requests.
            if (e["argv"].size() > 1 && e["argv"][0] == "client" && e["argv"][1] != "--help") out.push_back(e);
        }
        return out;
    }

    // Waits until the companion has logged at least `n` client calls (a
    // run logs itself as it starts, maybe after the request was answered).
    std::vector<Json> client_runs_at_least(std::size_t n) const {
        // Polls for up to 500 x 10 ms, about 5 seconds. Running out of time is no failure here:
        // the shorter list is returned, so callers check its size before they index it.
        for (int i = 0; i < 500 && client_runs().size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return client_runs();
    }

    // The nine words at indexes 0 to 8 that each client call is expected to start with; a call's
    // own options follow from index 9. Tests compare the whole argv, so the order matters.
    std::vector<std::string> head(const std::string& sub) const {
        return {"client", sub, "--json", "--session", "sess-1", "--agent", "fake", "--project-root",
                (root() / "work").string()};
    }

    std::unique_ptr<test::FakeCorvex> m_companion;
    // Being const does not make the pointed-to companion const, so the const helpers above can
    // read its log while tests set scenarios through the same reference.
    test::FakeCorvex& companion_ref() const { return *m_companion; }
    // Kept by the fixture so that a test can still question the connection after the session was
    // stopped, as the last test does with its thread count.
    std::shared_ptr<Conn> session;
};

TEST(ClientAnswer, TheLastJsonLineAnswersAndErrorKindsMapToCodes) {
    const process::ExitStatus ok{.code = 0, .signal = 0};
    const process::ExitStatus failed{.code = 3, .signal = 0};
    struct Case {
        std::string output;
        process::ExitStatus status;
        std::optional<Json> result;
        std::int64_t code = 0;
        std::string message;
    };
    // The first two rows put blank lines, a carriage return, other text and an older JSON line
    // around the answer: the last line that is a JSON object counts. The error rows cover each
    // kind with its code, and an error with no details is called "internal". In the last row a
    // proper write answer is followed by exit status 3, which turns it into an error, since the
    // write can no longer be relied on.
    const std::vector<Case> cases = {
        {"log line\n{\"kind\":\"client.fs_read\",\"content\":\"x\"}\n\n", ok,
         Json::parse(R"({"kind":"client.fs_read","content":"x"})"), 0, ""},
        {"{\"a\":1}\n{\"kind\":\"client.fs_read\"}\r\nnot json\n", ok, Json::parse(R"({"kind":"client.fs_read"})"),
         0, ""},
        {"", ok, std::nullopt, -32603, "Corvex gave no answer"},
        {"just words\n", ok, std::nullopt, -32603, "Corvex gave no answer"},
        {R"({"kind":"error","error":{"code":"not_found","message":"no such file"}})", ok, std::nullopt, -32002,
         "Corvex: no such file"},
        {R"({"kind":"error","error":{"code":"withheld","message":"m"}})", ok, std::nullopt, -32000, "Corvex: m"},
        {R"({"kind":"error","error":{"code":"forbidden","message":"m"}})", ok, std::nullopt, -32000, "Corvex: m"},
        {R"({"kind":"error","error":{"code":"no_project","message":"m"}})", ok, std::nullopt, -32000, "Corvex: m"},
        {R"({"kind":"error","error":{"code":"invalid_argument","message":"m"}})", ok, std::nullopt, -32602, "Corvex: m"},
        {R"({"kind":"error","error":{"code":"too_large","message":"m"}})", ok, std::nullopt, -32602, "Corvex: m"},
        {R"({"kind":"error","error":{"code":"internal","message":"m"}})", ok, std::nullopt, -32603, "Corvex: m"},
        {R"({"kind":"error","error":{}})", failed, std::nullopt, -32603, "Corvex: internal"},
        {R"({"kind":"client.fs_write","path":"a","bytes":1})", failed, std::nullopt, -32603,
         "Corvex ended with exit status: 3 after its answer, so the call is not confirmed"},
    };
    for (const auto& c : cases) {
        auto answer = read_client_answer(c.output, c.status);
        if (c.result) {
            // The assertion has to stop the test here, because the next line dereferences the
            // answer, which holds no value on failure.
            ASSERT_TRUE(answer) << c.output;
            EXPECT_EQ(*answer, *c.result) << c.output;
        } else {
            ASSERT_FALSE(answer) << c.output;
            EXPECT_EQ(answer.error().code, c.code) << c.output;
            EXPECT_EQ(answer.error().message, c.message) << c.output;
        }
    }
}

TEST(ClientAnswer, AWriteIsProvenOnlyByItsPathAndByteCount) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "x");
    fs::create_directory(dir / "sub");
    const std::string a = (dir / "a.txt").string();
    // Spelled differently from `a` but naming the same file, so a plain comparison of the two
    // texts would wrongly turn it down. The folder `sub` is created so that the path also resolves
    // on disk.
    const std::string via = (dir / "sub/../a.txt").string();
    struct Case {
        std::string answer;
        // Empty when the write is proven, otherwise the sentence that says why it is not.
        std::optional<std::string> why;
    };
    // Each row changes one thing about an answer for 12 bytes sent. A missing path counts as
    // another file. The count has to be a whole, non-negative JSON integer: -1 and even 12.0 are
    // reported as "no bytes", while 10 is quoted back as the number it is.
    for (const auto& c : std::vector<Case>{
             {R"({"kind":"client.fs_write","path":")" + a + R"(","bytes":12})", std::nullopt},
             {R"({"kind":"client.fs_write","path":")" + via + R"(","bytes":12})", std::nullopt},
             {R"({"kind":"client.fs_read","path":")" + a + R"(","bytes":12})", "Corvex gave no write answer."},
             {R"({"kind":"client.fs_write","path":"/elsewhere/a.txt","bytes":12})", "Corvex's answer names another file."},
             {R"({"kind":"client.fs_write","bytes":12})", "Corvex's answer names another file."},
             {R"({"kind":"client.fs_write","path":")" + a + R"(","bytes":10})", "Corvex reports 10 bytes written; 12 were sent."},
             {R"({"kind":"client.fs_write","path":")" + a + R"(","bytes":-1})", "Corvex reports no bytes written; 12 were sent."},
             {R"({"kind":"client.fs_write","path":")" + a + R"(","bytes":12.0})", "Corvex reports no bytes written; 12 were sent."},
         }) {
        EXPECT_EQ(write_proof(Json::parse(c.answer), a, 12), c.why) << c.answer;
    }
}

TEST_F(ClientCalls, ReadsAndWritesGoThroughTheCompanionWithTheNineWordHead) {
    test::write_file(root() / "work/notes.txt", "one\ntwo\nthree\n");
    // Holds a non-ASCII letter, quotes, line breaks and something that looks like an option, so
    // that quoting, re-encoding or parsing it as an argument on the way would show up in the file
    // or in the logged input.
    const std::string content = "caf\u00e9\n\"quoted\" --path /etc/passwd\n";
    auto answers = run({{"fs/read_text_file", {{"path", "notes.txt"}, {"line", 2}, {"limit", 1}}},
                        {"fs/read_text_file", {{"path", "notes.txt"}, {"line", -1}, {"limit", 2.5}}},
                        {"fs/write_text_file", {{"path", "out.txt"}, {"content", content}}},
                        {"fs/read_text_file", {{"path", "absent.txt"}}},
                        {"fs/read_text_file", {{"line", 1}}},
                        {"fs/write_text_file", {{"path", "x"}}}});
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0]["result"].dump(), R"({"content":"two\n"})");
    EXPECT_EQ(answers[1]["result"]["content"], "one\ntwo\nthree\n");
    EXPECT_EQ(answers[2]["result"], Json::object()) << answers[2].dump();
    EXPECT_EQ(test::read_file(root() / "work/out.txt"), content);
    EXPECT_EQ(answers[3]["error"]["code"], -32002);
    EXPECT_EQ(answers[4]["error"].dump(), R"({"code":-32602,"message":"path missing"})");
    EXPECT_EQ(answers[5]["error"].dump(), R"({"code":-32602,"message":"content missing"})");

    auto runs = client_runs();
    // Six requests but four runs: the two with a missing parameter are answered without starting
    // the companion. The read of the absent file does run, as it is the companion that finds
    // nothing there.
    ASSERT_EQ(runs.size(), 4u);
    // The parameter `head` hides the fixture's function of that name only inside the lambda; the
    // calls below pass in that function's result.
    auto argv_of = [](std::vector<std::string> head, std::vector<std::string> extra) {
        head.insert(head.end(), extra.begin(), extra.end());
        return Json(head);
    };
    EXPECT_EQ(runs[0]["argv"], argv_of(head("fs-read"), {"--path", "notes.txt", "--line", "2", "--limit", "1"}));
    EXPECT_EQ(runs[1]["argv"], argv_of(head("fs-read"), {"--path", "notes.txt"}));
    // The content travels on standard input only.
    EXPECT_EQ(runs[2]["argv"], argv_of(head("fs-write"), {"--path", "out.txt"}));
    EXPECT_EQ(runs[2]["stdin"], content);
    EXPECT_EQ(runs[2]["cwd"], (root() / "work").string());
}

TEST_F(ClientCalls, AWriteIsConfirmedOrSaidToBeUnknown) {
    const std::vector<std::string> write = {"client", "fs-write"};
    auto entry = [&](Json answer) {
        // A prefix match lets the entry answer whatever options follow the two words. The noise
        // before the answer and the blank line after it have to be skipped by the reader.
        return Json{{"args", write}, {"match", "prefix"}, {"stdout", "noise\n" + answer.dump() + "\n\n"}};
    };
    companion_ref().scenario({{"cli", Json::array({entry({{"kind", "client.fs_write"}, {"path", "a.txt"}, {"bytes", 10}}),
                                              entry({{"kind", "client.fs_write"}, {"path", "b.txt"}, {"bytes", 12}})})}});
    // "twelve bytes" is 12 bytes long and the first scenario entry claims 10, so the write may
    // have been cut short. The agent is told the state is unknown, neither a success nor a plain
    // failure.
    auto answers = run({{"fs/write_text_file", {{"path", "a.txt"}, {"content", "twelve bytes"}}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["error"].dump(),
              R"({"code":-32603,"message":"Not confirmed: Corvex reports 10 bytes written; 12 were sent. The file may or may not be written."})");
}

TEST_F(ClientCalls, SixteenMebibytesAreWrittenOneByteMoreIsRefusedBeforeTheCompanionRuns) {
    // Exactly at the limit, which is still allowed; adding "y" below makes the smallest content
    // that is too large.
    const std::string big(kMaxWriteBytes, 'x');
    auto answers = run({{"fs/write_text_file", {{"path", "big.txt"}, {"content", big}}},
                        {"fs/write_text_file", {{"path", "bigger.txt"}, {"content", big + "y"}}}});
    ASSERT_EQ(answers.size(), 2u);
    // Only the start of the answer is printed on failure, to keep a large payload out of the test
    // log.
    EXPECT_EQ(answers[0]["result"], Json::object()) << answers[0].dump().substr(0, 300);
    EXPECT_EQ(fs::file_size(root() / "work/big.txt"), kMaxWriteBytes);
    EXPECT_EQ(answers[1]["error"].dump(), R"({"code":-32602,"message":"The content is larger than 16 MB"})");
    // One run for two requests shows that the size is checked before a process is started for the
    // second.
    EXPECT_EQ(client_runs().size(), 1u);
}

TEST_F(ClientCalls, AHangingCompanionIsStoppedAndTheWriteIsNotConfirmed) {
    companion_ref().scenario({{"cli", Json::array({{{"args", {"client", "fs-write"}}, {"match", "prefix"}, {"hang", true}},
                                              {{"args", {"client", "fs-read"}}, {"match", "prefix"}, {"hang", true}}})}});
    // Has to be set before run() opens the session. Half a second is shown as "1 s" in the
    // messages below.
    limits.client_call = std::chrono::milliseconds(500);
    auto answers = run({{"fs/write_text_file", {{"path", "a.txt"}, {"content", "x"}}},
                        {"fs/read_text_file", {{"path", "a.txt"}}}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["error"].dump(),
              R"({"code":-32603,"message":"Not confirmed: Corvex did not answer within 1 s, so it was stopped. The file may or may not be written."})");
    // A read changes nothing on disk, so its message leaves out the warning that the write's
    // answer carries.
    EXPECT_EQ(answers[1]["error"].dump(),
              R"({"code":-32603,"message":"Corvex did not answer within 1 s, so it was stopped"})");
}

TEST_F(ClientCalls, ARoleThatWritesNoFilesRefusesTheWrite) {
    // The session needs a changed start request, which run() does not take, so this test does the
    // same steps by hand.
    auto r = request();
    r.guard.role = "Reviewer";
    // Edits are switched on, so the refusal can only come from the role, as its message says.
    r.guard.edits = true;
    scenario({{"on", {{"test/go", requests({{"fs/write_text_file", {{"path", "a.txt"}, {"content", "x"}}}})}}}});
    ASSERT_TRUE(start(r));
    ASSERT_TRUE((*conn("ws-test-0001"))->request("test/go", Json::object()));
    EXPECT_EQ(testing::answer_of(received(), 101)["error"].dump(),
              R"({"code":-32603,"message":"The Reviewer role does not write files."})");
    // The notice is waited for, not read once, so the test does not depend on it being logged
    // before the agent's answer.
    EXPECT_TRUE(log.wait([](const std::vector<Json>& events) {
        for (const auto& e : testing::events_of(events, "notice")) {
            if (e["message"] == "Refused a write to a.txt: The Reviewer role does not write files.") return true;
        }
        return false;
    }));
    EXPECT_TRUE(client_runs().empty());
}

// --- terminals -------------------------------------------------------------------------

TEST(TermOutput, KeepsTheNewestBytesAtCharacterBoundaries) {
    struct Case {
        std::size_t limit;
        std::vector<std::string> pieces;
        std::string kept;
        bool truncated;
    };
    // The oldest bytes go first, and a cut that lands inside a character moves on to its end. Row
    // three has 9 + 2 = 11 bytes and loses only the "a". Row four has 6 bytes for a limit of 4:
    // dropping 2 would land inside the first euro sign, so all 3 of its bytes go and 3 remain.
    // With limit 0 any byte counts as lost, but an empty piece loses nothing.
    for (const auto& c : std::vector<Case>{
             {10, {"abcdefghij"}, "abcdefghij", false},
             {10, {"abcdefghij", "k"}, "bcdefghijk", true},
             {10, {"abcdefghi", "\u00e9"}, "bcdefghi\u00e9", true},      // the cut would split é: it moves past
             {4, {"\u20ac\u20ac"}, "\u20ac", true},                     // 6 bytes, limit 4: one € (3 bytes) kept
             {0, {"x"}, "", true},
             {0, {""}, "", false},
         }) {
        ClientTerm t("term-1", c.limit, std::nullopt);
        for (const auto& p : c.pieces) t.append(p);
        EXPECT_EQ(t.snapshot().output, c.kept) << c.limit;
        EXPECT_EQ(t.snapshot().truncated, c.truncated) << c.limit;
    }
}

TEST(TermOutput, CompanionLinesAreShownRecordedOrIgnored) {
    ClientTerm t("term-1", 1024, std::nullopt);
    // The return value is the text to show, and an empty optional means the line has nothing to
    // show. Text that is not JSON is kept with its spaces and given a line end.
    EXPECT_EQ(t.client_line("  plain text "), "  plain text \n");
    EXPECT_EQ(t.client_line(R"({"kind":"client.exec.output","data":"out\n"})"), "out\n");
    // An output line without data still counts as output, only empty, which differs from the
    // ignored lines below that return no value.
    EXPECT_EQ(t.client_line(R"({"kind":"client.exec.output"})"), "");
    EXPECT_EQ(t.client_line(R"([1,2])"), std::nullopt);
    EXPECT_EQ(t.client_line(R"({"kind":"other"})"), std::nullopt);
    EXPECT_EQ(t.snapshot().output, "  plain text \nout\n");
    EXPECT_EQ(t.client_line(R"({"kind":"error","error":{}})"), "Corvex refused this command: refused\n");
    // A refusal is both shown as text and recorded as the exit, with code 126, so someone waiting
    // for the command gets an end.
    EXPECT_EQ(t.snapshot().reported, (ExitInfo{126, std::nullopt}));

    ClientTerm f("term-2", 4, std::nullopt);
    // Leaves "3456" with the truncated mark set, which gives the final answer below something to
    // replace and a mark to try to clear.
    f.append("123456");
    // The final output takes the place of what was collected and is not added to it: "final" cut
    // to 4 bytes is "inal". It returns no text to show, as this line records the end of the
    // command.
    EXPECT_EQ(f.client_line(R"({"kind":"client.exec","output":"final","truncated":false,"exit_code":-2,"signal":"TERM"})"),
              std::nullopt);
    const TermOut out = f.snapshot();
    EXPECT_EQ(out.output, "inal");  // the final output, kept to the limit too
    EXPECT_TRUE(out.truncated);     // once true it stays true
    EXPECT_EQ(out.reported, (ExitInfo{-2, "TERM"}));
    EXPECT_EQ(f.client_line(R"({"kind":"client.exec","exit_code":2.5})"), std::nullopt);
    // A code of 2.5 is not an integer, so it is dropped. The newer report still replaces the older
    // one, leaving neither a code nor a signal.
    EXPECT_EQ(f.snapshot().reported, (ExitInfo{}));
}

TEST(TermOutput, UnconfirmedExitsAndLimitsAndWords) {
    // Without a final answer, success must not be claimed: exit code 0 becomes 1, and so does
    // having no code and no signal. A code that already means failure, such as 7, and a signal are
    // passed on unchanged.
    EXPECT_EQ(unconfirmed_exit({0, std::nullopt}), (ExitInfo{1, std::nullopt}));
    EXPECT_EQ(unconfirmed_exit({7, std::nullopt}), (ExitInfo{7, std::nullopt}));
    EXPECT_EQ(unconfirmed_exit({std::nullopt, std::nullopt}), (ExitInfo{1, std::nullopt}));
    EXPECT_EQ(unconfirmed_exit({std::nullopt, "KILL"}), (ExitInfo{std::nullopt, "KILL"}));
    EXPECT_EQ(kUnconfirmedNotice, "\n[Corvex gave no final answer for this command: its exit is not confirmed.]\n");

    // 1048576 is both the default and the ceiling: 5000000 is lowered to it, and a negative,
    // missing or non-numeric limit falls back to it. Zero is a valid request and stays zero.
    for (const auto& [params, limit] : std::vector<std::pair<std::string, std::size_t>>{
             {R"({"outputByteLimit":5000000})", 1048576}, {R"({"outputByteLimit":0})", 0},
             {R"({"outputByteLimit":-1})", 1048576}, {R"({})", 1048576}, {R"({"outputByteLimit":"9"})", 1048576},
             {R"({"outputByteLimit":4096})", 4096}}) {
        EXPECT_EQ(output_limit(Json::parse(params)), limit) << params;
    }
    // With no separate arguments, a command that contains a space goes to the shell as one string,
    // even if the space leads or is a non-breaking one. With arguments given, the words are run as
    // they are, without a shell.
    EXPECT_EQ(command_argv("npm test", {}), (std::vector<std::string>{"/bin/sh", "-c", "npm test"}));
    EXPECT_EQ(command_argv(" ls", {}), (std::vector<std::string>{"/bin/sh", "-c", " ls"}));
    EXPECT_EQ(command_argv("ls\u00a0-l", {}), (std::vector<std::string>{"/bin/sh", "-c", "ls\u00a0-l"}));
    EXPECT_EQ(command_argv("git", {"status", "-s"}), (std::vector<std::string>{"git", "status", "-s"}));
    // A name starts with a letter or underscore and holds no "=", space or non-ASCII letter. The
    // session id variable is well formed but refused all the same, so the agent cannot set it.
    for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
             {"FOO", true}, {"_x1", true}, {"1X", false}, {"A=B", false}, {"A B", false}, {"", false},
             {"COR_VEX_SESSION_ID", false}, {"caf\u00e9", false}}) {
        EXPECT_EQ(env_name_ok(name), ok) << name;
    }
}

TEST_F(ClientCalls, ATerminalRunsShowsWaitsAndIsReleased) {
    // Of the four variables only FOO=1 is passed on: the first name is reserved, BAR has no value
    // and "A=B" is not a valid name. The unusable ones are dropped and do not fail the request.
    auto answers = run({{"terminal/create",
                         {{"command", "printf 'one\\ntwo\\n'; exit 3"},
                          {"env", Json::array({{{"name", "COR_VEX_SESSION_ID"}, {"value", "x"}},
                                               {{"name", "FOO"}, {"value", "1"}},
                                               {{"name", "BAR"}},
                                               {{"name", "A=B"}, {"value", "2"}}})},
                          {"cwd", (root() / "work").string()},
                          {"outputByteLimit", 4096}}},
                        {"terminal/wait_for_exit", {{"terminalId", "term-1"}}},
                        {"terminal/output", {{"terminalId", "term-1"}}},
                        {"terminal/wait_for_exit", {{"terminalId", "term-1"}}},
                        {"terminal/release", {{"terminalId", "term-1"}}},
                        {"terminal/output", {{"terminalId", "term-1"}}},
                        {"terminal/output", {}},
                        {"terminal/create", {{"command", "git"}, {"args", {"status", "-s"}}}}});
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0]["result"].dump(), R"({"terminalId":"term-1"})");
    EXPECT_EQ(answers[1]["result"].dump(), R"({"exitCode":3,"signal":null})");
    EXPECT_EQ(answers[2]["result"].dump(),
              R"({"output":"one\ntwo\n","truncated":false,"exitStatus":{"exitCode":3,"signal":null}})");
    // Waiting again after the end gives the same exit; the first wait does not use it up.
    EXPECT_EQ(answers[3]["result"], answers[1]["result"]);
    EXPECT_EQ(answers[4]["result"].dump(), "{}");
    EXPECT_EQ(answers[5]["error"].dump(), R"({"code":-32602,"message":"unknown terminal term-1"})");
    EXPECT_EQ(answers[6]["error"].dump(), R"({"code":-32602,"message":"terminalId missing"})");
    // The number moves on although term-1 was released, so an old id cannot come to mean a newer
    // terminal.
    EXPECT_EQ(answers[7]["result"].dump(), R"({"terminalId":"term-2"})");

    // Creating a terminal is answered without waiting for the command, so the second run may not
    // have logged itself yet.
    auto runs = client_runs_at_least(2);
    ASSERT_GE(runs.size(), 2u);
    std::vector<std::string> want = head("exec");
    for (const char* w : {"--cwd", "", "--env", "FOO=1", "--output-byte-limit", "4096", "--", "/bin/sh", "-c",
                          "printf 'one\\ntwo\\n'; exit 3"}) {
        want.emplace_back(w);
    }
    // Fills the empty slot left in the list above, which holds only literals: the head takes
    // indexes 0 to 8, "--cwd" is 9 and its value 10.
    want[10] = (root() / "work").string();
    EXPECT_EQ(runs[0]["argv"], Json(want));
    EXPECT_EQ(runs[0]["env"]["PATH"], *login_path());
    auto second = runs[1]["argv"].get<std::vector<std::string>>();
    // Only the last six words are compared. They show the default output limit, and that a command
    // with arguments reaches the companion without a shell.
    EXPECT_EQ(std::vector<std::string>(second.end() - 6, second.end()),
              (std::vector<std::string>{"--output-byte-limit", "1048576", "--", "git", "status", "-s"}));

    // Live output, then the end as the terminal's last event.
    std::vector<Json> shown;
    ASSERT_TRUE(host.wait_until([&](const std::vector<test::Event>& events) {
        // The predicate is called again with the full list of events, so what an earlier try
        // collected has to go first or it would be counted twice.
        shown.clear();
        for (const auto& e : events) {
            if (e.name == "acp-terminal" && e.payload["terminal_id"] == "term-1") shown.push_back(e.payload);
        }
        return !shown.empty() && shown.back()["exited"] == true;
    }));
    // The first event announces the terminal: it alone is checked for the command text and has no
    // output yet.
    EXPECT_EQ(shown.front().dump(),
              R"({"ws_session":"ws-test-0001","terminal_id":"term-1","command":"printf 'one\\ntwo\\n'; exit 3","data":"","exited":false})");
    EXPECT_EQ(shown[1]["data"], "one\n");
    EXPECT_EQ(shown.back().dump(),
              R"({"ws_session":"ws-test-0001","terminal_id":"term-1","data":"","exited":true,"exit_code":3,"signal":null})");
}

TEST_F(ClientCalls, AKilledCommandEndsUnconfirmedWithTheNoticeLast) {
    companion_ref().scenario({{"cli", Json::array({{{"args", {"client", "exec"}},
                                               {"match", "prefix"},
                                               {"stdout", R"({"kind":"client.exec.output","data":"started\n"})" "\n"},
                                               {"hang", true}}})}});
    // The pause gives the first output line time to arrive before it is read. It takes up
    // answers[1], so the output request is found at index 2.
    auto answers = run({{"terminal/create", {{"command", "sleep"}, {"args", {"600"}}}},
                        {"sleep", 1.5},
                        {"terminal/output", {{"terminalId", "term-1"}}},
                        {"terminal/kill", {{"terminalId", "term-1"}}},
                        {"terminal/wait_for_exit", {{"terminalId", "term-1"}}},
                        {"terminal/output", {{"terminalId", "term-1"}}}});
    ASSERT_EQ(answers.size(), 6u);
    // No exitStatus is present while the command still runs; that is how the agent tells a running
    // command from an ended one.
    EXPECT_EQ(answers[2]["result"].dump(), R"({"output":"started\n","truncated":false})");
    EXPECT_EQ(answers[3]["result"].dump(), "{}");
    // The companion was stopped before it sent its final line, so the exit is an unconfirmed one:
    // code 1 and no signal.
    EXPECT_EQ(answers[4]["result"].dump(), R"({"exitCode":1,"signal":null})");
    EXPECT_EQ(answers[5]["result"]["output"], "started\n" + std::string(kUnconfirmedNotice));

    std::vector<Json> shown;
    ASSERT_TRUE(host.wait_until([&](const std::vector<test::Event>& events) {
        shown.clear();
        for (const auto& e : events) {
            if (e.name == "acp-terminal") shown.push_back(e.payload);
        }
        return !shown.empty() && shown.back()["exited"] == true;
    }));
    ASSERT_GE(shown.size(), 2u);
    // The notice is the last text shown, and the event after it carries the end, so a viewer sees
    // the notice before the terminal closes.
    EXPECT_EQ(shown[shown.size() - 2]["data"], std::string(kUnconfirmedNotice));
}

TEST_F(ClientCalls, RefusalsComeBeforeAnythingRuns) {
    companion_ref().scenario({{"cli", Json::array({{{"args", {"client", "exec"}},
                                               {"match", "prefix"},
                                               {"json", {{"kind", "error"}, {"error", {{"message", "not here"}}}}}}})}});
    // A command of blanks is refused at once and uses up no terminal number, so "make" becomes
    // term-1. The companion then turns that one down itself, which appears as output and exit code
    // 126 and not as a request error.
    auto answers = run({{"terminal/create", {{"command", "   "}}},
                        {"terminal/create", {{"command", "make"}}},
                        {"terminal/wait_for_exit", {{"terminalId", "term-1"}}},
                        {"terminal/output", {{"terminalId", "term-1"}}}});
    EXPECT_EQ(answers[0]["error"].dump(), R"({"code":-32602,"message":"command missing"})");
    EXPECT_EQ(answers[2]["result"].dump(), R"({"exitCode":126,"signal":null})");
    EXPECT_EQ(answers[3]["result"]["output"], "Corvex refused this command: not here\n");
}

TEST_F(ClientCalls, TheOrchestratorsRulesJudgeTheCommandThatRuns) {
    rules.governed = true;
    // The first command joins two with "&&" and is refused as one that cannot be judged. In the
    // second, the option and its value have to be skipped to find "init". The third hides it
    // inside a nested shell string with two spaces. Plain "git status" passes.
    auto answers = run({{"terminal/create", {{"command", "npm test && git init"}}},
                        {"terminal/create", {{"command", "git"}, {"args", {"--git-dir", "x", "init"}}}},
                        {"terminal/create", {{"command", "sh -c 'git  init'"}}},
                        {"terminal/create", {{"command", "git status"}}}});
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0]["error"]["code"], -32000);
    EXPECT_EQ(answers[0]["error"]["message"], std::string(queen_agent::kOpaqueRefusal));
    EXPECT_EQ(answers[1]["error"]["message"], std::string(queen_agent::kGitRefusal));
    EXPECT_EQ(answers[2]["error"]["message"], std::string(queen_agent::kGitRefusal));
    // Refused requests take no number, so the fourth request gets the first terminal.
    EXPECT_EQ(answers[3]["result"].dump(), R"({"terminalId":"term-1"})");
    EXPECT_EQ(client_runs_at_least(1).size(), 1u);
}

TEST_F(ClientCalls, AnOrchestratorConversationKeepsItsFolderPrivate) {
    // The id has to be the one run() opens, and the registration has to exist before the session
    // starts asking the rules.
    queen_agent::register_session("ws-test-0001", "fake", false);
    rules = orchestrator_rules();
    auto answers = run({{"fs/write_text_file", {{"path", ".git/config"}, {"content", "x"}}},
                        {"terminal/create", {{"command", "git"}, {"args", {"init"}}}},
                        {"terminal/create", {{"command", "\"git\" init"}}}});
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
    // registration would stay behind for later tests.
    queen_agent::reset_for_tests();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["error"]["code"], -32000);
    EXPECT_EQ(answers[0]["error"]["message"],
              "Not in the Derar's folder: .git/config would give it a project identity (her memory stays private).");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(answers[i]["error"]["code"], -32000);
        // The second of these puts the command word in quotes, which the shell would strip, so it
        // is refused just like the plain form.
        EXPECT_EQ(answers[i]["error"]["message"], std::string(queen_agent::kGitRefusal));
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "work" / ".git"));
    EXPECT_TRUE(client_runs().empty());
}

// An Orchestrator conversation whose start brought no write rule is not let
// through: it writes nothing, while a session the rules do not govern writes.
TEST_F(ClientCalls, AGovernedSessionStartedWithoutAWriteRuleWritesNothing) {
    // The session is marked as governed but given no write rule. A missing rule has to mean
    // refusal, or an incomplete start would open the folder to writes.
    rules.governed = true;
    auto answers = run({{"fs/write_text_file", {{"path", "notes.md"}, {"content", "x"}}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["error"].dump(),
              Json({{"code", -32000}, {"message", std::string(queen_agent::kNoWriteRule)}}).dump());
    EXPECT_TRUE(client_runs().empty());
}

TEST_F(ClientCalls, ATerminalNobodyCouldFollowIsEndedAndRefused) {
    // Stands in for a system that cannot start another thread. With nothing to wait for the
    // command, its end would never be noticed, so the terminal must be ended and forgotten, not
    // left running.
    acp::testing::set_waiter_starter(
        [](const std::string&, std::function<void()>) -> Status { return fail("Resource temporarily unavailable"); });
    companion_ref().scenario({{"cli", Json::array({{{"args", {"client", "exec"}}, {"match", "prefix"}, {"hang", true}}})}});
    auto answers = run({{"terminal/create", {{"command", "sleep"}, {"args", {"600"}}}},
                        {"terminal/output", {{"terminalId", "term-1"}}}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["error"].dump(),
              R"({"code":-32603,"message":"The client could not follow this command, so it was stopped: Resource temporarily unavailable"})");
    EXPECT_EQ(answers[1]["error"]["message"], "unknown terminal term-1");
    // No companion of this test runs on (it may have been ended before it
    // could even log itself).
    const std::string program = (bin() / "cor-vex").string();
    // Looks through the process list for a companion still running an exec call. The words in
    // cmdline are separated by zero bytes, so the program path and "exec" are searched for one by
    // one.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline;
        try {
            cmdline = test::read_file(entry.path() / "cmdline");
        } catch (...) {
            // Many entries of /proc are not processes, and a process may end between the listing
            // and the read; neither says anything about a leftover companion.
            continue;
        }
        EXPECT_FALSE(cmdline.find(program) != std::string::npos && cmdline.find("exec") != std::string::npos)
            << entry.path();
    }
}

TEST_F(ClientCalls, TheSessionsStopEndsItsTerminals) {
    companion_ref().scenario({{"cli", Json::array({{{"args", {"client", "exec"}}, {"match", "prefix"}, {"hang", true}}})}});
    auto answers = run({{"terminal/create", {{"command", "sleep"}, {"args", {"600"}}}}});
    ASSERT_EQ(answers[0]["result"]["terminalId"], "term-1");
    // The process id comes from the companion's own log, so the test waits for that entry;
    // stopping sooner could end the process before it had written it.
    auto runs = client_runs_at_least(1);
    ASSERT_EQ(runs.size(), 1u);
    const pid_t pid = runs.back()["pid"].get<pid_t>();
    stop("ws-test-0001");
    // The stop returns once the session's threads are done: the terminal's
    // end and the agent's exit are already out, and nothing runs on.
    bool ended = false;
    // Read once without waiting, on purpose: the end has to be there already when stop() returns.
    for (const auto& e : host.events())
        if (e.name == "acp-terminal" && e.payload["terminal_id"] == "term-1" && e.payload["exited"] == true) ended = true;
    EXPECT_TRUE(ended);
    EXPECT_EQ(testing::events_of(log.agent_events(), "exit").size(), 1u);
    EXPECT_EQ(session->threads_running(), 0);
    // Signal 0 sends nothing and only asks whether the process exists. An ended process still
    // counts until it is reaped, so this allows about 30 seconds before the final check.
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace corvex::acp
