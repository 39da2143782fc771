/*
 * Checks the agents' command line by its exit code, standard output and standard error, first
 * inside the test process and then as the built executable. A run finds the app through an
 * endpoint file in app_data(), so a test that needs an answer writes that file before it runs
 * anything. FakeAgentApp plays a working app and records its requests, while ScriptServer sends
 * whatever broken or hostile answer a case sets. Through all tests of tools and call, exit code 2
 * means that the command line or its arguments were refused, 1 that the app was absent, refused or
 * failed, and 0 success.
 */
#include "endpoint/agent_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_agent_app.hpp"
#include "support/fixtures.hpp"
#include "support/hostile.hpp"
#include "support/script_server.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kNotRunning = "Corvex Code is not running. Open it, then try again.";

// The code stays at -1 when the child could not be started or did not end, so it cannot pass for a
// real exit code.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// The stream was last written, so its position is at the end and has to go back first. Appending
// by count keeps zero bytes, which a C string would cut off.
std::string slurp(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

// The sub-program in this process, on temporary files for its streams.
Ran run_cli(const std::vector<std::string>& args, const std::string& input = {},
            agent_help::Authorize authorize = {}) {
    // Temporary files take output of any size. With pipes, a large answer would block in this
    // single thread, as nobody reads until the run is over.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // Needed twice over: it puts the input back at its start, and C requires a repositioning
    // between writing a stream and reading it.
    std::rewind(in);
    Ran r;
    r.code = agent_cli::run(args, {.in = in, .out = out, .err = err, .authorize = std::move(authorize)});
    r.out = slurp(out);
    r.err = slurp(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return r;
}

// The built executable as a child process, with this test's HOME and XDG folders.
Ran run_binary(const std::vector<std::string>& args, const std::string& input, const fs::path& scratch) {
    test::write_file(scratch / "stdin", input);
    // Close-on-exec keeps these descriptors from leaking under their own numbers into any program
    // the test starts.
    const int in = ::open((scratch / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((scratch / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((scratch / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    process::Command cmd(CORVEX_BINARY, args);
    cmd.in = process::Stdio::from_fd(in);
    cmd.out = process::Stdio::from_fd(out);
    cmd.err = process::Stdio::from_fd(err);
    Ran r;
    auto child = process::Child::start(std::move(cmd));
    ::close(in);
    ::close(out);
    ::close(err);
    if (!child) {
        // The ASSERT macros work only in functions that return void, so the failure is recorded by
        // hand and the unfinished result is returned.
        ADD_FAILURE() << child.error().message;
        return r;
    }
    // A child that hangs fails the test after a minute instead of stalling the whole run.
    auto status = child->wait_for(std::chrono::seconds(60));
    if (!status || !*status) {
        ADD_FAILURE() << "the sub-program did not end";
        return r;
    }
    r.code = (*status)->shell_code();
    r.out = test::read_file(scratch / "stdout");
    r.err = test::read_file(scratch / "stderr");
    return r;
}

class AgentCliTest : public test::TempHomeTest {};

// --- the command line, before any connection -----------------------------------

TEST_F(AgentCliTest, UsageErrorsExitTwoWithTheUsageText) {
    const std::string usage =
        "usage: <binary> tools [--json]\n"
        "       <binary> call <tool> [<arguments as a JSON object> | -] [--json]\n"
        "  - reads the arguments from stdin (at most 1 MiB).\n";
    using V = std::vector<std::string>;
    // The --json flag counts only as the last word: "call echo --json {}" and "--json tools" are
    // refused. In "call --json" the flag is taken away and no tool name is left. Each refusal
    // prints the full usage to standard error and nothing to standard output.
    for (const V& args : {V{}, V{"call", "--json"}, V{"tools", "all"}, V{"call"}, V{"call", "echo", "--json", "{}"},
                          V{"call", "a", "b", "c"}, V{"help"}, V{"--json", "tools"}}) {
        auto r = run_cli(args);
        EXPECT_EQ(r.code, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(AgentCliTest, InvalidToolNamesAreRefusedBeforeAnyConnection) {
    // The app is running on purpose: only then does its empty list of requests prove that the name
    // was refused before a connection was made.
    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    struct Case {
        std::string name;
        std::string message;
    };
    // A name of 65 characters is one too long. The last case shows the quoting: escape, quote,
    // backslash and newline come back as visible escapes, so the message stays on one line and
    // cannot steer the terminal.
    for (const Case& c : {Case{std::string(65, 'a'), "not a tool name: \"" + std::string(65, 'a') + "\""},
                          Case{"a.b", R"(not a tool name: "a.b")"}, Case{"a b", R"(not a tool name: "a b")"},
                          Case{"", R"(not a tool name: "")"},
                          Case{"x\x1b\"\\\n", R"(not a tool name: "x\u{1b}\"\\\n")"}}) {
        auto r = run_cli({"call", c.name});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.message + "\n");
    }
    EXPECT_TRUE(app.requests().empty());
    // Code 1 instead of 2 shows that the name passed the check and that the refusal came later.
    EXPECT_EQ(run_cli({"call", std::string(64, 'a')}).code, 1) << "64 characters is a name (the tool is refused)";
}

TEST_F(AgentCliTest, InvalidArgumentsExitTwoEvenWithTheAppClosed) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message_start;
    };
    // The limit of 1,048,576 bytes holds for an inline argument as well as for standard input.
    // Spaces alone would count as an empty object, so in the last two cases nothing but the size
    // can be the reason.
    const Case cases[] = {
        {{"call", "echo", "[1,2]"}, "", "the arguments must be a JSON object"},
        {{"call", "echo", "\"text\""}, "", "the arguments must be a JSON object"},
        {{"call", "echo", "{oops"}, "", "the arguments are no JSON: "},
        {{"call", "echo", "-"}, "{\"a\":\"\xff\"}", "the arguments are not UTF-8 text"},
        {{"call", "echo", "-"}, std::string(1'048'577, ' '), "the arguments are larger than 1 MiB"},
        {{"call", "echo", std::string(1'048'577, ' ')}, "", "the arguments are larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args, c.input);
        // No app runs here, so code 2 instead of 1 shows that the arguments are checked before the
        // app is looked for.
        EXPECT_EQ(r.code, 2) << c.message_start;
        EXPECT_TRUE(r.err.starts_with(c.message_start)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n"));
    }
}

TEST_F(AgentCliTest, WithTheAppClosedTheSentenceAndExitOne) {
    for (const auto& args : {std::vector<std::string>{"tools"}, std::vector<std::string>{"call", "echo", "{}"}}) {
        auto r = run_cli(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, std::string(kNotRunning) + "\n");
        EXPECT_EQ(r.out, "");
    }
    // An endpoint file left by an app that has gone.
    { test::FakeAgentApp(/*token=*/"ab").write_endpoint(app_data()); }
    // The fake app above was a temporary that ended with its statement, so the file names a port
    // where it no longer listens. That has to read the same as no file at all.
    auto r = run_cli({"tools"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(kNotRunning) + "\n");
}

// --- against a running app --------------------------------------------------------

TEST_F(AgentCliTest, OneShortSessionWithIdsZeroAndOne) {
    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    auto r = run_cli({"tools"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto reqs = app.requests();
    // Each run is a full session: initialize, the notification, then one request. The notification
    // carries no id, so the ids are 0 and 1.
    ASSERT_EQ(reqs.size(), 3u);
    // The bodies are compared as text, so the order of keys and the client version are part of the
    // check.
    EXPECT_EQ(reqs[0].body,
              R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"corvex-cli","version":"0.5.2"}}})");
    EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    // The session id given by the app has to be sent back on later requests. The lead header must
    // be absent while its environment variable is unset, which is why the variable is set only
    // after this run.
    EXPECT_TRUE(reqs[2].header("Mcp-Session-Id"));
    EXPECT_FALSE(reqs[0].header("X-Cloud-Lead"));

    test::ScopedEnv lead("CORVEX_CLOUD_LEAD", "lead-secret");
    ASSERT_EQ(run_cli({"call", "echo", R"({"q":[1,2]})"}).code, 0);
    reqs = app.requests();
    EXPECT_EQ(reqs.back().body,
              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"q":[1,2]}}})");
    EXPECT_EQ(reqs.back().header("X-Cloud-Lead"), "lead-secret");
}

TEST_F(AgentCliTest, ToolsListingPlainAndJson) {
    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    // An empty optional allows the call, and a string is the reason for a refusal. Here echo is
    // allowed to every kind of caller and the other tools to the Queen alone, which the listing
    // prints as "every agent" and "Orchestrator only".
    const agent_help::Authorize rights = [](agents::CallerKind k, std::string_view tool) -> std::optional<std::string> {
        if (tool == "echo" || k == agents::CallerKind::Queen) return std::nullopt;
        return std::string("no");
    };
    auto r = run_cli({"tools"}, {}, rights);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "echo\tevery agent\nboom\tOrchestrator only\npicture\tOrchestrator only\n");
    EXPECT_EQ(r.err, "");

    r = run_cli({"tools", "--json"}, {}, rights);
    EXPECT_EQ(r.code, 0);
    auto doc = nlohmann::ordered_json::parse(r.out);
    // The JSON form gives four tools, while the plain form above prints three.
    EXPECT_EQ(doc["tools"].size(), 4u);
    EXPECT_TRUE(r.out.starts_with("{\n  \"tools\": [\n    {\n      \"name\": \"echo\",")) << r.out;
    EXPECT_TRUE(r.out.ends_with("}\n") && !r.out.ends_with("\n\n"));
}

TEST_F(AgentCliTest, CallResultsArePrintedByTheirKind) {
    test::FakeAgentApp app;
    app.write_endpoint(app_data());

    // The outer spaces go and the JSON is written again in compact form, so the echo shows what
    // was sent and not what was typed.
    auto r = run_cli({"call", "echo", "  {\"x\": 1}  "});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"x\":1}\n");

    r = run_cli({"call", "echo", "   "});  // white space only: an empty object
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{}\n");

    r = run_cli({"call", "echo"});
    EXPECT_EQ(r.out, "{}\n");

    // Each content item gets its own line: text as it is, anything else as JSON with the image
    // data replaced by its length. The 12 counts the Base64 characters shown by the next call,
    // which stand for 8 bytes.
    r = run_cli({"call", "picture"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "here it is\n{\"type\":\"image\",\"data\":\"(12 bytes; --json shows them)\",\"mimeType\":\"image/png\"}\n");

    r = run_cli({"call", "picture", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\"data\": \"iVBORw0KGgo=\""), std::string::npos) << r.out;

    // A tool that reports an error prints its text to standard error and leaves standard output
    // empty, so a script cannot take the error for a result.
    r = run_cli({"call", "boom"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "it broke\n");

    r = run_cli({"call", "boom", R"({"silent":true})"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "\n") << "an error result without content is still a line on stderr";

    // With --json the whole result goes to standard output even for an error, and only the exit
    // code and isError tell the two apart.
    r = run_cli({"call", "boom", "--json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("\"isError\": true"), std::string::npos);

    r = run_cli({"call", "secret"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Outside agents may not call secret.\n");
}

TEST_F(AgentCliTest, ArgumentsFromStandardInputUpToOneMebibyte) {
    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    const std::string prefix = R"({"k":")";
    const std::string suffix = "\"}";
    // The prefix has 6 characters and the suffix 2, so 1,048,568 letters fill the text to exactly
    // 1 MiB.
    const std::string exact = prefix + std::string(1'048'576 - prefix.size() - suffix.size(), 'a') + suffix;
    ASSERT_EQ(exact.size(), 1'048'576u);
    auto r = run_cli({"call", "echo", "-"}, exact);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, exact + "\n");
    // One trailing space changes nothing in the JSON but makes the input a byte too long, so the
    // size is measured before any trimming.
    EXPECT_EQ(run_cli({"call", "echo", "-"}, exact + " ").code, 2);
}

TEST_F(AgentCliTest, TransportAndAnswerFailuresExitOne) {
    std::string answer;
    // The handler reads answer by reference, so each case sets it before its run and the same
    // server and port serve them all.
    test::ScriptServer server([&](const test::HttpRequest&) { return answer; });
    // The endpoint file is written by hand to lead the program to this server; the doubled braces
    // are how fmt prints a single one.
    test::write_file(app_data() / "agent-endpoint.json",
                     fmt::format(R"({{"port":{},"path":"/agent/t"}})", server.port()));
    struct Case {
        std::string answer;
        std::string err;
    };
    // The same answer meets every request, so each run already fails at initialize. A bad HTTP
    // status is reported before the body is looked at. A body that is empty or no JSON counts as
    // no answer, an error without a message gets a general sentence, and text that is not HTTP is
    // a bad response.
    for (const Case& c : {Case{test::ScriptServer::response(500, "no"), "the app answered HTTP 500\n"},
                          Case{test::ScriptServer::response(200, "not json"), "the app gave no answer to initialize\n"},
                          Case{test::ScriptServer::response(200, ""), "the app gave no answer to initialize\n"},
                          Case{test::ScriptServer::response(200, R"({"error":{"code":1}})"), "the app refused it\n"},
                          Case{"garbage", "bad response\n"}}) {
        answer = c.answer;
        auto r = run_cli({"tools"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(AgentCliTest, TheServersControlCharactersNeverReachTheTerminal) {
    // Answers with escape sequences, C1 controls and carriage returns in every
    // place the sub-program prints: tool names, content, errors, status words.
    std::string tools_answer;
    std::string call_answer;
    std::string status = "200";
    // The first two requests get normal answers, so the session always reaches the third, where
    // the hostile text or status is sent.
    test::ScriptServer server([&](const test::HttpRequest& req) {
        if (req.body.find("\"initialize\"") != std::string::npos) {
            return test::ScriptServer::response(200, R"({"jsonrpc":"2.0","id":0,"result":{}})");
        }
        if (req.body.find("notifications/") != std::string::npos) return test::ScriptServer::response(202, "");
        // This answer is put together by hand because the status has to carry an escape character,
        // which a numeric status could not.
        if (status != "200") return "HTTP/1.1 " + status + " X\r\nContent-Length: 0\r\n\r\n";
        return test::ScriptServer::response(
            200, req.body.find("tools/list") != std::string::npos ? tools_answer : call_answer);
    });
    test::write_file(app_data() / "agent-endpoint.json",
                     fmt::format(R"({{"port":{},"path":"/agent/t"}})", server.port()));
    struct Case {
        std::vector<std::string> args;
        std::string tools, call, status;
        std::string out, err;
    };
    // Only the control characters go and the rest stays as harmless text: an escape followed by
    // "[2J" prints as "[2J". Tab and newline are kept, while a carriage return is dropped, so
    // "c\r\nd" becomes two plain lines. The --json form is cleaned in the same way.
    const std::vector<Case> cases = {
        {{"tools"}, R"({"result":{"tools":[{"name":"ev\u001b[2Jil"}]}})", "", "200",
         "ev[2Jil\tOrchestrator only\n", ""},
        {{"call", "echo"}, "", R"({"result":{"content":[{"type":"text","text":"a\u001b]0;t\u0007b\u009b2J\tc\r\nd"}]}})",
         "200", "a]0;tb2J\tc\nd\n", ""},
        {{"call", "echo"}, "", R"({"result":{"isError":true,"content":[{"type":"text","text":"no\u001b[5m"}]}})",
         "200", "", "no[5m\n"},
        {{"call", "echo"}, "", R"({"error":{"code":1,"message":"refused\u001b[1m\u0085"}})", "200", "",
         "refused[1m\n"},
        {{"call", "echo", "--json"}, "", R"({"result":{"x":"\u009b31m"}})", "200", "{\n  \"x\": \"31m\"\n}\n", ""},
        // A status quoted back in the sentence comes escaped, as all quoted outside text.
        {{"tools"}, "", "", "5\x1b[2J0", "", "the app answered HTTP 5\\x1b[2J0\n"},
    };
    for (const auto& c : cases) {
        tools_answer = c.tools;
        call_answer = c.call;
        status = c.status;
        auto r = run_cli(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST_F(AgentCliTest, ADeeplyNestedAnswerIsNoAnswer) {
    test::ScriptServer server([](const test::HttpRequest& req) {
        if (req.body.find("\"initialize\"") != std::string::npos) {
            return test::ScriptServer::response(200, R"({"jsonrpc":"2.0","id":0,"result":{}})");
        }
        if (req.body.find("notifications/") != std::string::npos) return test::ScriptServer::response(202, "");
        // A parser that calls itself for each level could run out of stack on 60,000 nested
        // arrays. The answer has to be turned down as missing, and the sentence names the method,
        // which shows that initialize had passed.
        return test::ScriptServer::response(200, R"({"jsonrpc":"2.0","id":1,"result":)" + test::nested_arrays(60'000) + "}");
    });
    test::write_file(app_data() / "agent-endpoint.json",
                     fmt::format(R"({{"port":{},"path":"/agent/t"}})", server.port()));
    for (const auto& args : {std::vector<std::string>{"tools"}, std::vector<std::string>{"call", "echo"}}) {
        auto r = run_cli(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, args[0] == "tools" ? "the app gave no answer to tools/list\n"
                                            : "the app gave no answer to tools/call\n");
    }
}

// --- the built executable ----------------------------------------------------------

TEST_F(AgentCliTest, BinaryToolsAndCallAgainstNoAppAndARunningOne) {
    // The runs without an app have to come first, because the endpoint file written below stays
    // for the rest of the test.
    auto r = run_binary({"tools"}, "", root());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(kNotRunning) + "\n");
    r = run_binary({"call", "echo", "[]"}, "", root());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "the arguments must be a JSON object\n");

    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    r = run_binary({"tools"}, "", root());
    EXPECT_EQ(r.code, 0) << r.err;
    // The child gets no authorize function from the test, so its own rights apply and echo is
    // listed as Orchestrator only, unlike in the in-process listing.
    EXPECT_EQ(r.out, "echo\tOrchestrator only\nboom\tOrchestrator only\npicture\tOrchestrator only\n");
    r = run_binary({"call", "echo", "-"}, R"({"from":"stdin"})", root());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"from\":\"stdin\"}\n");
    r = run_binary({"call", "boom"}, "", root());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "it broke\n");
}

TEST_F(AgentCliTest, BinaryMcpBridge) {
    // The bridge reads one JSON message per line, so each message ends with its own newline.
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    // With no app the bridge still ends with code 0 and reports the trouble as a JSON-RPC error
    // under the id of the request. The notification has no id and gets no line.
    auto r = run_binary({"mcp"}, input, root());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Corvex Code is not running. Open it, then try again."}})" "\n");

    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    r = run_binary({"mcp"}, input + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n", root());
    EXPECT_EQ(r.code, 0);
    auto first_break = r.out.find('\n');
    ASSERT_NE(first_break, std::string::npos);
    EXPECT_NE(r.out.substr(0, first_break).find("serverInfo"), std::string::npos);
    EXPECT_NE(r.out.substr(first_break + 1).find(R"("tools")"), std::string::npos);
    // Three messages went in and two lines came out, again because the notification is not
    // answered.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    auto reqs = app.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The bridge has to keep one session for the whole run, so both later requests carry the same
    // id.
    EXPECT_EQ(reqs[2].header("Mcp-Session-Id"), reqs[1].header("Mcp-Session-Id"));

    // --config names another endpoint; the endpoint file is then not used.
    test::write_file(root() / "c.json", R"({"mcpServers":{"cloud":{"url":"http://127.0.0.1:1"}}})");
    // The fake app is still running and its endpoint file still exists, so "not running" can only
    // come from the address in the config file.
    r = run_binary({"mcp", "--config", (root() / "c.json").string()}, input, root());
    EXPECT_NE(r.out.find("Corvex Code is not running."), std::string::npos) << r.out;
}

TEST_F(AgentCliTest, BinaryAgentHelpPrintsTheGuideWithTheAppClosed) {
    // Unlike tools and call, the guide needs no app and so ends with code 0 here.
    auto r = run_binary({"agent-help"}, "", root());
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("# Corvex 0.5.2: help for agents\n\n")) << r.out.substr(0, 80);
    EXPECT_NE(r.out.find("In `" + app_data().string() + "`:"), std::string::npos);
    // The guide names the executable by its resolved path, so the expected one has to be resolved
    // too, in case the build path goes through a link.
    const std::string exe = fs::canonical(CORVEX_BINARY).string();
    EXPECT_NE(r.out.find("`\"" + exe + "\" agent-help`"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("| Settings › Help & privacy › Help for agents | Shows this guide and copies it. |\n"));
}

}  // namespace
}  // namespace corvex
