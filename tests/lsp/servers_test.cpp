// Language servers as the editor drives them, through the commands: the
// shared fake companion admits, the shared fake server (tests/fakes/lsp-echo,
// under the build's names) runs as a real child, and every fault mode of the
// fake ends its server without leaving a process behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/companion_fixture.hpp"
#include "lsp/commands.hpp"
#include "lsp/conn.hpp"
#include "lsp/registry.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"
#include "support/npm_peers.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"

namespace corvex::lsp {
namespace {

using test::invoke;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `ready` holds, checking every 20 ms; false after `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
    // The deadline is fixed once on the steady clock, so a change of the wall clock cannot stretch
    // or cut the wait. `ready` is tested before the deadline, so it runs at least once even with a
    // limit of zero, and a condition that turned true during the last sleep still counts.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A process that is gone or only a zombie.
bool gone(int pid) {
    // Linux removes the /proc entry once the process has been reaped, so a file that cannot be
    // opened means the pid no longer exists.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The second field is the program's name in parentheses and may itself hold spaces or ')', so
    // the last ')' is the one to look for. In "12 (a) b) Z 1" the state letter stands two
    // characters after it. An empty line, as when the process ends between open and read, yields
    // false, and a polling caller simply asks again.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Fixture for the tests that go through the commands. The fake servers of a test all write to one
// log of JSON lines, and the helpers below read pids and messages back from that log, so counts
// and indexes run over the whole test, not over one server.
class LspServers : public test::CompanionTest {
protected:
    // The base class comes first because root() and bin() are used right after it. The registry of
    // servers is shared by the whole process, so it is reset here as well as in TearDown: a test
    // starts with no server left from the one before.
    void SetUp() override {
        CompanionTest::SetUp();
        testing::reset();
        // Both names lead to the same fake program. Which one was asked for shows in the
        // admission's arguments, not in the fake's behaviour.
        for (const char* name : {"rust-analyzer", "typescript-language-server"}) {
            fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "lsp-echo", bin() / name);
        }
        // bin() stands first, so the fake is found before an installed server of the same name.
        // The system folders stay on the path for whatever the fake itself needs to run.
        testing::set_path(bin().string() + ":/usr/bin:/bin");
        // The log and the replies file are handed over through the environment, which the servers
        // inherit as child processes. Both must therefore be set before the first open.
        m_env.push_back(std::make_unique<test::ScopedEnv>("LSP_ECHO_LOG", (root() / "lsp.log").string()));
        m_env.push_back(std::make_unique<test::ScopedEnv>("LSP_ECHO_REPLIES", (root() / "replies.json").string()));
        mode("serve,diagnose");
        fs::create_directories(root() / "proj/src");
        // The canonical form matters: tests compare this path as text with the `cwd` of events,
        // with the log line of an ended server and with file URIs, and a temporary folder reached
        // through a symlink would differ.
        proj = fs::canonical(root() / "proj");
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    // The order matters. The reset ends the servers, then the write limit that one test lowers
    // goes back to 10 s, and only then are the pids checked. The check reads the log under root(),
    // so it has to come before the base class cleans up.
    void TearDown() override {
        testing::reset();
        corvex::lsp::testing::set_write_limit(10s);
        dispatcher.reset();
        // This runs after every test of the fixture, so a server left behind fails the test that
        // started it, even if that test never looked at processes. With no server started the loop
        // has nothing to do.
        for (int pid : pids()) EXPECT_TRUE(eventually([pid] { return gone(pid); })) << "server " << pid << " left";
        m_env.clear();
        CompanionTest::TearDown();
    }
    // Sets the fake's behaviour as a comma-separated list. A running process keeps the environment
    // it started with, so a new mode reaches only servers started after this call.
    void mode(const std::string& m) {
        m_mode.reset();  // the old value comes back first, then the new one is set
        m_mode = std::make_unique<test::ScopedEnv>("LSP_ECHO_MODE", m);
    }
    // Gives the fake's results by method name. The file may be rewritten while a server runs: the
    // definition test changes it between two requests to the same server.
    void replies(const Json& doc) { test::write_file(root() / "replies.json", doc.dump()); }
    // Every message the fake servers received, in order, and their pids.
    std::vector<Json> received() const {
        std::vector<Json> out;
        // The log also holds entries that are not messages, such as the pid lines. A message has a
        // `method` (request or notification) or a `result` (a reply to the server's own request),
        // and the filter keeps just those.
        for (Json& j : logged())
            if (j.contains("method") || j.contains("result")) out.push_back(std::move(j));
        return out;
    }
    // Pids come in the order they were logged, so back() is the newest server. With the key
    // "helper" the same scan finds the child processes that the helper mode starts.
    std::vector<int> pids(const char* key = "pid") const {
        std::vector<int> out;
        for (const Json& j : logged())
            if (j.contains(key)) out.push_back(j[key].get<int>());
        return out;
    }
    // The log's whole lines: a server may be writing its next one meanwhile.
    std::vector<Json> logged() const {
        std::vector<Json> out;
        const std::string text = fs::exists(root() / "lsp.log") ? test::read_file(root() / "lsp.log") : "";
        // A line counts once its newline is there. For "{}\n{\"pi" the first round takes "{}" and
        // moves to 3, then no newline is found and the half-written rest is left for a later call.
        // Parsing it would throw.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(Json::parse(text.substr(at, end - at)));
        return out;
    }
    // Collects the `params` of each logged message with this method. A message without params adds
    // a null, so the size of the result still counts messages such as "exit".
    std::vector<Json> sent(const std::string& method) const {
        std::vector<Json> out;
        for (auto& m : received()) {
            if (m.value("method", "") == method) out.push_back(m["params"]);
        }
        return out;
    }
    test::Answer call(const std::string& name, Json args) { return invoke(*dispatcher, name, command::Payload(args)); }
    // For commands that must succeed. A rejection is reported with its arguments, and the string
    // "rejected" is returned, which equals none of the expected answers, null included. Tests that
    // expect a rejection use call() instead.
    Json answer(const std::string& name, Json args) {
        auto got = call(name, args);
        EXPECT_TRUE(got.value) << name << " " << args.dump() << ": " << got.rejection;
        return got.value.value_or(Json("rejected"));
    }
    // An empty `cwd` means the project folder. A caller passes its own to test another folder or
    // another spelling of the same one.
    Json open(const std::string& path, const std::string& text, std::string cwd = {}) {
        return answer("lsp_open", {{"cwd", cwd.empty() ? proj.string() : cwd}, {"path", path}, {"text", text}});
    }
    // Waits for the n-th diagnostics event of `path`.
    Json diagnostics(const std::string& path, std::size_t n) {
        // `n` counts from zero over the events of this path since the test began, whatever folder
        // they belong to: n = 1 waits until there are two and returns the second.
        auto of_path = [&](const std::vector<test::Event>& evs) {
            std::vector<Json> out;
            for (auto& e : evs) {
                if (e.name == "lsp-diagnostics" && e.payload["path"] == path) out.push_back(e.payload);
            }
            return out;
        };
        EXPECT_TRUE(host.wait_until([&](const auto& evs) { return of_path(evs).size() > n; }, 30s)) << path << " " << n;
        // The wait only tells whether the condition held, so the events are filtered again to
        // fetch the payload. After a timeout the result is a null Json, and the failure has
        // already been recorded.
        auto all = of_path(host.events());
        return all.size() > n ? all[n] : Json();
    }
    // Counts the companion runs that begin with "client exec", which is how a server is admitted.
    // Other runs, such as the "client --help" probe, do not count. The size test keeps the two
    // index reads in range.
    int admissions() const {
        int n = 0;
        for (auto& argv : fake->runs()) n += argv.size() > 1 && argv[0] == "client" && argv[1] == "exec";
        return n;
    }

    fs::path proj;
    test::EventHost host;
    // Holds the address of `host`, so it is declared after it and would be destroyed before it;
    // TearDown drops it earlier still.
    std::unique_ptr<command::Dispatcher> dispatcher;

private:
    // Each entry restores its variable when destroyed, so clearing the vector undoes the settings
    // of SetUp. The mode is kept apart because tests replace it while they run.
    std::vector<std::unique_ptr<test::ScopedEnv>> m_env;
    std::unique_ptr<test::ScopedEnv> m_mode;
};

// One file goes through open, two edits, a second open, two closes and a new open, and the
// server's log is then compared with the exact sequence expected. Answers are compared as dumped
// text where the order of the keys and the absence of further ones matter.
TEST_F(LspServers, OpenEditAndCloseKeepTheServersPictureInStep) {
    EXPECT_EQ(open("src/main.rs", "fn main() {}\n").dump(), R"({"state":"ready","lang":"Rust"})");
    // The admission is the companion's latest run at this point, after any probe, and its
    // arguments must be exactly those that admit_args builds for this folder and program.
    const auto run = fake->run_entries().back();
    EXPECT_EQ(run["argv"], Json(admit_args(proj.string(), "rust-analyzer")));
    EXPECT_EQ(diagnostics("src/main.rs", 0)["diagnostics"], Json::array());
    answer("lsp_change", {{"cwd", proj.string()}, {"path", "src/main.rs"}, {"text", "fn main() {}\n  ERROR\n"}});
    const Json with_error = diagnostics("src/main.rs", 1);
    EXPECT_EQ(with_error.dump(),
              Json({{"cwd", proj.string()}, {"host", ""}, {"path", "src/main.rs"},
                    {"diagnostics", Json::array({{{"line", 1}, {"character", 2}, {"end_line", 1}, {"end_character", 7},
                                                  {"severity", 1}, {"message", "an error here"}, {"source", "lsp-echo"}}})}})
                  .dump());
    answer("lsp_change", {{"cwd", proj.string()}, {"path", "src/main.rs"}, {"text", "fn main() {}\n"}});
    EXPECT_EQ(diagnostics("src/main.rs", 2)["diagnostics"], Json::array());
    // Opening it again counts as a change; a file never opened gets nothing.
    EXPECT_EQ(open("src/main.rs", "fn main() {}\n")["state"], "ready");
    // The null answer alone does not show that nothing was sent. That follows from the log below,
    // where this path would appear with another URI.
    EXPECT_EQ(answer("lsp_change", {{"cwd", proj.string()}, {"path", "src/other.rs"}, {"text", "x"}}), nullptr);
    EXPECT_EQ(answer("lsp_close", {{"cwd", proj.string()}, {"path", "src/main.rs"}}), nullptr);
    // The second close finds no open document. It still answers null, and the expected sequence
    // holds a single didClose.
    EXPECT_EQ(answer("lsp_close", {{"cwd", proj.string()}, {"path", "src/main.rs"}}), nullptr);
    EXPECT_EQ(open("src/main.rs", "again")["state"], "ready");
    // A path out of the project: "none" with the label, and nothing sent.
    EXPECT_EQ(open("../x.rs", "x").dump(), R"({"state":"none","lang":"Rust"})");
    EXPECT_EQ(open("notes.txt", "x").dump(), R"({"state":"none","lang":null})");
    // The file's text was sent five times, so index 4 is the event for the last one. Waiting for
    // it lets the final didOpen reach the server before its log is read.
    diagnostics("src/main.rs", 4);

    const std::string uri = uri_of((proj / "src/main.rs").string());
    std::vector<std::pair<std::string, Json>> seen;
    for (auto& m : received()) {
        const std::string method = m.value("method", "");
        if (!method.starts_with("textDocument/")) continue;
        const Json& doc = m["params"]["textDocument"];
        EXPECT_EQ(doc["uri"], uri);
        // didClose carries no version, and reading a missing key of a const Json is undefined,
        // hence the contains() test. The null stands for "no version" in the list below.
        seen.emplace_back(method, doc.contains("version") ? doc["version"] : Json(nullptr));
    }
    // Versions rise by one with each text: open 1, edits 2 and 3, second open 4 as a didChange.
    // After the close the document is new to the server, so it is opened again at version 1.
    const std::vector<std::pair<std::string, Json>> want = {
        {"textDocument/didOpen", 1},   {"textDocument/didChange", 2},       {"textDocument/didChange", 3},
        {"textDocument/didChange", 4}, {"textDocument/didClose", nullptr}, {"textDocument/didOpen", 1}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(sent("textDocument/didOpen")[0]["textDocument"]["languageId"], "rust");
    // The change holds `text` and no range: the whole new document is sent, not a difference.
    EXPECT_EQ(sent("textDocument/didChange")[0]["contentChanges"].dump(),
              Json::array({{{"text", "fn main() {}\n  ERROR\n"}}}).dump());
    // A single handshake for the whole test: closing the last document does not end the server,
    // and the open after it reuses the same one.
    EXPECT_EQ(sent("initialized").size(), 1u);
}

TEST_F(LspServers, OneServerPerPlaceFolderAndKindAndStopTakesAFoldersServers) {
    fs::create_directories(root() / "other");
    const std::string other = fs::canonical(root() / "other").string();
    EXPECT_EQ(open("a.ts", "")["lang"], "TypeScript");
    // The extension is matched whatever its case. The label is JavaScript while the language id
    // sent to the server is "javascriptreact", so one server kind covers several file types.
    EXPECT_EQ(open("b.JSX", "")["lang"], "JavaScript");
    EXPECT_EQ(pids().size(), 1u) << "TypeScript and JavaScript share a server";
    EXPECT_EQ(open("c.rs", "")["state"], "ready");
    // The folder is compared as it is spelled: the same project with a trailing slash gets a
    // server of its own. That makes four in all: TypeScript, Rust, Rust for the slash spelling,
    // and Rust for the other folder.
    EXPECT_EQ(open("c.rs", "", proj.string() + "/")["state"], "ready");
    EXPECT_EQ(open("c.rs", "", other)["state"], "ready");
    EXPECT_EQ(pids().size(), 4u);
    EXPECT_EQ(sent("textDocument/didOpen")[1]["textDocument"]["languageId"], "javascriptreact");
    EXPECT_EQ(testing::registered(), 4u);

    const auto before = pids();
    // The servers were opened without a host, and the stop names " local " with spaces around it.
    // Both must come to the same place, or nothing would be stopped here.
    EXPECT_EQ(answer("lsp_stop", {{"cwd", proj.string()}, {"host", " local "}}), nullptr);
    EXPECT_EQ(testing::registered(), 2u) << "the other folder and the other spelling keep theirs";
    EXPECT_TRUE(eventually([&] { return gone(before[0]) && gone(before[1]); }));
    EXPECT_FALSE(gone(before[2]));
    // Each of the two stopped servers gets the protocol's orderly ending, a shutdown request
    // followed by an exit notification.
    EXPECT_EQ(sent("shutdown").size(), 2u);
    EXPECT_EQ(sent("exit").size(), 2u);
    // After the stop, hover and definition find nothing and start nothing.
    EXPECT_EQ(answer("lsp_hover", {{"cwd", proj.string()}, {"path", "c.rs"}, {"line", 0}, {"character", 0}}), nullptr);
    EXPECT_EQ(answer("lsp_stop", {{"cwd", proj.string()}}), nullptr);
    EXPECT_EQ(pids().size(), 4u);
    for (const char* name : {"lsp_open", "lsp_change", "lsp_close", "lsp_hover", "lsp_definition", "lsp_stop"}) {
        // One set of arguments holds every field that any of the six commands needs, so the host
        // is the only thing left to reject. The check applies even to commands that would
        // otherwise find no server and answer null.
        Json args = {{"cwd", proj.string()}, {"path", "a.rs"}, {"text", ""}, {"line", 0}, {"character", 0}, {"host", "-x"}};
        EXPECT_EQ(call(name, args).rejection, "invalid host") << name;
    }
    // The exit's step: everything left, in parallel.
    stop_all();
    EXPECT_EQ(testing::registered(), 0u);
    // Two exits came from the stop of the folder and two more from stop_all(); the log adds them
    // up.
    EXPECT_EQ(sent("exit").size(), 4u);
}

TEST_F(LspServers, AdmissionOutcomesAreShownAndRememberedForAMinute) {
    using Clock = std::chrono::steady_clock;
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    // The clock is replaced by the real one plus an offset, so a minute passes without waiting.
    // The function may be called after this body has ended, until the reset in TearDown, which is
    // why it shares ownership of the offset instead of referring to a local.
    testing::set_clock([offset] { return Clock::now() + std::chrono::seconds(offset->load()); });
    struct Case {
        Json entry;
        Json answer;
    };
    // Builds a scripted answer for the companion. With "prefix" it matches every call that begins
    // with "client exec", whatever folder and program follow.
    auto exec = [](const char* key, Json value) {
        Json e = Json::object();
        e["args"] = Json::array({"client", "exec"});
        e["match"] = "prefix";
        e[key] = std::move(value);
        return e;
    };
    auto forbidden = [](const char* message) {
        Json err = Json::object();
        err["code"] = "forbidden";
        err["message"] = message;
        Json doc = Json::object();
        doc["kind"] = "error";
        doc["error"] = err;
        return doc;
    };
    auto shown = [](const char* state, const char* note) {
        Json a = Json::object();
        a["state"] = state;
        a["lang"] = "Rust";
        a["note"] = note;
        return a;
    };
    Json hang = exec("hang", true);
    // Only the first line of a refusal reaches the note, cut before the "\r\n", and an empty
    // message gets a general phrase instead. Output that is not JSON and a companion that does not
    // return in time are "none", not "refused".
    const std::vector<Case> cases = {
        {exec("json", forbidden("Not in this project.\r\nAsk the owner.")),
         shown("refused", "No language server for Rust: Not in this project.")},
        {exec("json", forbidden("")), shown("refused", "No language server for Rust: Corvex refused it")},
        {exec("stdout", "no JSON here\n"), shown("none", "No language server for Rust")},
        {hang, shown("none", "No language server for Rust")},
    };
    for (const auto& c : cases) {
        // Only the hanging companion waits out the limit; the others answer
        // well within the product's own, however loaded the machine is.
        testing::set_admit_limit(c.entry.contains("hang") ? std::chrono::milliseconds(2s) : kAdmitLimit);
        fake->scenario({{"cli", Json::array({c.entry})}});
        // Two opens follow but the count may rise by just one, which shows that the second answer
        // came from memory. This holds for "none" as well as for "refused".
        const int before = admissions();
        EXPECT_EQ(open("a.rs", "x"), c.answer) << c.entry.dump();
        EXPECT_EQ(open("a.rs", "x"), c.answer) << "from memory";
        EXPECT_EQ(admissions(), before + 1) << c.entry.dump();
        EXPECT_EQ(answer("lsp_stop", {{"cwd", proj.string()}}), nullptr);  // forgets the outcome
    }
    EXPECT_TRUE(pids().empty()) << "no server was started";

    testing::set_admit_limit(kAdmitLimit);
    // A refusal is answered from memory for 60 s, then asked again.
    fake->scenario({{"cli", Json::array({cases[0].entry})}});
    open("a.rs", "x");
    offset->store(59);
    open("a.rs", "x");
    // Four admissions came from the cases above and one from the open at offset 0. The open at 59
    // s added none.
    EXPECT_EQ(admissions(), 5);
    // At exactly 60 s the memory has expired. The empty scenario lets the companion admit again,
    // so the same open now asks a sixth time and gets its server.
    offset->store(60);
    fake->scenario(Json::object());
    EXPECT_EQ(open("a.rs", "x")["state"], "ready");
    EXPECT_EQ(admissions(), 6);

    // A missing project folder is not remembered.
    const std::string later = (root() / "later").string();
    // The clock does not move between this open and the next one of the same folder, so a
    // remembered outcome would keep the second from becoming ready.
    EXPECT_EQ(open("a.rs", "x", later).dump(), R"({"state":"none","lang":"Rust","note":"No language server for Rust"})");
    fs::create_directories(later);
    EXPECT_EQ(open("a.rs", "x", later)["state"], "ready");
}

TEST_F(LspServers, HoverAndDefinitionAnswerWhatTheEditorNeeds) {
    test::write_file(proj / "src/lib.rs", "pub fn helper() {}\n");
    test::write_file(root() / "elsewhere.rs", "fn far() {}\n");
    // The link lies inside the project but its target does not, so a check of the path's text
    // alone would take it for a project file.
    fs::create_symlink(root() / "elsewhere.rs", proj / "src/link.rs");
    EXPECT_EQ(open("src/main.rs", "fn main() { helper(); }")["state"], "ready");
    // In "fn main() { helper(); }" the name begins at 12, so 13 points inside it.
    const Json at = {{"cwd", proj.string()}, {"path", "src/main.rs"}, {"line", 0}, {"character", 13}};
    auto location = [](const std::string& path) {
        return Json{{"uri", uri_of(path)}, {"range", {{"start", {{"line", 12}, {"character", 4}}}, {"end", {{"line", 12}, {"character", 9}}}}}};
    };
    struct Case {
        Json definition;
        Json want;
    };
    // A definition gets a path only if the file exists and its resolved location lies in the
    // project. A system header, the link out and a missing file all become "outside", while an
    // empty result is null: no definition at all.
    const Case cases[] = {
        {location((proj / "src/lib.rs").string()), {{"path", "src/lib.rs"}, {"line", 12}, {"character", 4}}},
        {location("/usr/include/stdio.h"), {{"outside", true}}},
        {location((proj / "src/link.rs").string()), {{"outside", true}}},
        {location((proj / "src/gone.rs").string()), {{"outside", true}}},
        {Json::array(), nullptr},
    };
    for (const auto& c : cases) {
        replies({{"textDocument/hover", {{"contents", {{"kind", "markdown"}, {"value", "fn helper()"}}}}},
                 {"textDocument/definition", c.definition}});
        EXPECT_EQ(answer("lsp_definition", at), c.want) << c.definition.dump();
    }
    // The server's markup object is reduced to its plain text, which is what the editor receives.
    EXPECT_EQ(answer("lsp_hover", at), "fn helper()");
    const Json hover = sent("textDocument/hover").back();
    EXPECT_EQ(hover.dump(), Json({{"textDocument", {{"uri", uri_of((proj / "src/main.rs").string())}}},
                                  {"position", {{"line", 0}, {"character", 13}}}}).dump());
    // No server for the kind, or a path out of the project: null.
    Json ts = at;
    // The Rust server is running, but this path belongs to another kind. Hover looks for a server
    // and does not start one, so the answer is null.
    ts["path"] = "src/a.ts";
    EXPECT_EQ(answer("lsp_hover", ts), nullptr);
    Json out = at;
    out["path"] = "../main.rs";
    EXPECT_EQ(answer("lsp_definition", out), nullptr);
}

TEST_F(LspServers, RequestsOfTheServerGetTheirRepliesOnTheWire) {
    mode("serve,asks");
    open("a.rs", "");
    EXPECT_TRUE(eventually([&] {
        int n = 0;
        // A message with a `result` and no `method` is a reply to something the server asked.
        // Three are awaited before the log is read again for the comparison.
        for (auto& m : received()) n += m.contains("result") && !m.contains("method");
        return n == 3;
    }));
    std::vector<std::string> got;
    for (auto& m : received()) {
        if (m.contains("result") && !m.contains("method")) got.push_back(m.dump());
    }
    // JSON-RPC ties a reply to its request by the id, so the id must come back with its type kept:
    // "cfg" as a string, 41 and 42 as numbers.
    EXPECT_EQ(got, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"cfg","result":[null,null,null]})",
                                             R"({"jsonrpc":"2.0","id":41,"result":null})",
                                             R"({"jsonrpc":"2.0","id":42,"result":null})"}));
}

TEST_F(LspServers, TenThousandDiagnosticsArriveAsTheFirst2000) {
    mode("serve,flood");
    open("a.rs", "");
    EXPECT_EQ(diagnostics("a.rs", 0)["diagnostics"].size(), 2000u);
}

TEST_F(LspServers, EveryFaultOfAServerEndsItAndLeavesNoProcess) {
    struct Case {
        const char* mode;
        const char* why;
    };
    // `why` is a part of the line logged when the server ends. The case with a helper has the
    // server start a child of its own, which must not outlive it either.
    const Case cases[] = {
        {"serve,crash", "exited with status 3"},
        {"serve,no-newline", "header line over 8 KiB"},
        {"serve,headers", "header block over 64 KiB"},
        {"serve,oversize", "frame over 64 MiB"},
        {"serve,helper,crash", "exited with status 3"},
    };
    for (const auto& c : cases) {
        mode(c.mode);
        // The log keeps the pids of earlier cases, so the new server shows as one more entry. Each
        // case waits for the registry to empty, and the next open of the same folder therefore
        // starts a fresh server in the new mode.
        const std::size_t before = pids().size();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(open("a.rs", "")["state"], "ready") << c.mode;
        ASSERT_EQ(pids().size(), before + 1) << c.mode;
        const int pid = pids().back();
        EXPECT_TRUE(eventually([] { return testing::registered() == 0; })) << c.mode;
        // One line names the kind, the folder and why; it is written before
        // the server leaves the registry.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[lsp] the rust server for " + proj.string() + " ended: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << c.mode << ": " << log;
        EXPECT_TRUE(eventually([pid] { return gone(pid); })) << c.mode;
        // The list covers the helpers of all cases so far, and is empty until the helper mode has
        // run.
        for (int helper : pids("helper")) EXPECT_TRUE(eventually([helper] { return gone(helper); })) << c.mode;
        // Requests on it fail at once; its documents are gone with it.
        EXPECT_EQ(answer("lsp_hover", {{"cwd", proj.string()}, {"path", "a.rs"}, {"line", 0}, {"character", 0}}), nullptr);
    }
}

TEST_F(LspServers, AServerThatStopsReadingIsEndedInsteadOfPinningWriters) {
    mode("serve,deaf");
    // Shortens the wait of a blocked write; TearDown puts the 10 s back for the tests that follow.
    corvex::lsp::testing::set_write_limit(1s);
    open("a.rs", "");
    const int pid = pids().back();
    ::testing::internal::CaptureStderr();
    // Far more than a pipe holds.
    const std::string big(4 << 20, 'x');
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        // The change is still answered with a value when its text cannot be delivered, since
        // answer() would record a rejection. The lambda refers to locals, which is sound because
        // all threads are joined below.
        writers.emplace_back([&] { answer("lsp_change", {{"cwd", proj.string()}, {"path", "a.rs"}, {"text", big}}); });
    }
    // join() has no limit of its own. It returns once the writers have been released, both the one
    // blocked on the pipe and those waiting behind it.
    for (auto& t : writers) t.join();
    EXPECT_TRUE(eventually([pid] { return gone(pid); }));
    EXPECT_TRUE(eventually([] { return testing::registered() == 0; }));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("it did not read its input"), std::string::npos) << log;
}

TEST_F(LspServers, AServerKilledDuringAHoverFailsItAtOnce) {
    mode("serve,die-hover");
    open("a.rs", "");
    const auto start = std::chrono::steady_clock::now();
    auto got = call("lsp_hover", {{"cwd", proj.string()}, {"path", "a.rs"}, {"line", 0}, {"character", 0}});
    // A server that dies while a request is pending gives a rejection, unlike a hover that finds
    // no server, which answers null.
    EXPECT_FALSE(got.value);
    EXPECT_EQ(got.rejection, "The language server did not answer.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not at the end of the 15 s limit";
    EXPECT_TRUE(eventually([] { return testing::registered() == 0; }));
    // The next open starts a new server, with a new admission.
    mode("serve");
    EXPECT_EQ(open("a.rs", "")["state"], "ready");
    EXPECT_EQ(pids().size(), 2u);
}


TEST_F(LspServers, OpensOfOneKeyAtOnceShareOneAdmissionAndOneStart) {
    std::vector<Json> got(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The four opens name two different files, yet share one key: the key is made of place,
        // folder and kind, not of the path. Each thread writes its own element of a vector already
        // at full size, so no lock is needed.
        threads.emplace_back([&, i] { got[i] = open(i % 2 ? "a.rs" : "b.rs", "x"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g["state"], "ready");
    EXPECT_EQ(admissions(), 1);
    EXPECT_EQ(pids().size(), 1u);
    EXPECT_EQ(sent("initialize").size(), 1u);
    EXPECT_EQ(sent("initialize")[0]["rootUri"], uri_of(proj.string()));
}

TEST_F(LspServers, TheBuildsTypeScriptRowRunsTheRealServerFromNpm) {
    auto peers = test::npm_peers("typescript-language-server");
    // A missing package fails the test with its reason instead of skipping it.
    ASSERT_TRUE(peers) << peers.error();
    ASSERT_TRUE(test::npm_peers("typescript")) << test::npm_peers("typescript").error();
    // The fake's link has to go first, as create_symlink fails when the name is taken. The real
    // script then answers under the same program name.
    fs::remove(bin() / "typescript-language-server");
    fs::create_symlink(peers->folder / "node_modules/typescript-language-server/lib/cli.mjs",
                       bin() / "typescript-language-server");
    // Node's folder joins the path because the server is a script that needs it as interpreter.
    testing::set_path(bin().string() + ":" + peers->node.parent_path().string() + ":/usr/bin:/bin");
    const fs::path dir = root() / "ts";
    const std::string text = "import { helper } from \"./util\";\nhelper(1);\nMath.max(1, 2);\n";
    test::write_file(dir / "tsconfig.json", R"({"compilerOptions": {"strict": true, "target": "es2020"}})");
    test::write_file(dir / "main.ts", text);
    test::write_file(dir / "util.ts", "export function helper(n: number): number {\n  return n * 2;\n}\n");
    const std::string cwd = fs::canonical(dir).string();
    EXPECT_EQ(answer("lsp_open", {{"cwd", cwd}, {"path", "main.ts"}, {"text", text}}).dump(),
              R"({"state":"ready","lang":"TypeScript"})");
    answer("lsp_change", {{"cwd", cwd}, {"path", "main.ts"}, {"text", text + "const x: number = \"s\";\n"}});
    // The server may publish an empty list before it has checked the types, so the wait is for a
    // list with something in it and not just for the next event.
    EXPECT_TRUE(host.wait_until([&](const std::vector<test::Event>& evs) {
        for (const auto& e : evs) {
            if (e.name == "lsp-diagnostics" && e.payload["path"] == "main.ts" && !e.payload["diagnostics"].empty()) return true;
        }
        return false;
    }, 60s)) << "no diagnostics for the type error";
    // The server reads the project's own types: it starts no installer that
    // would fetch type packages from the npm registry behind the person's back.
    for (pid_t pid : test::descendants_of(::getpid())) {
        // The arguments in cmdline are separated by NUL bytes, so the file is read whole and
        // searched as one string. A process that has ended meanwhile reads as empty and passes.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(command.find("typingsInstaller"), std::string::npos) << command;
    }
    answer("lsp_change", {{"cwd", cwd}, {"path", "main.ts"}, {"text", text}});
    const Json call_at = {{"cwd", cwd}, {"path", "main.ts"}, {"line", 1}, {"character", 2}};
    const Json hover = answer("lsp_hover", call_at);
    ASSERT_TRUE(hover.is_string()) << hover.dump();
    EXPECT_NE(hover.get<std::string>().find("helper(n: number): number"), std::string::npos) << hover.dump();
    EXPECT_EQ(answer("lsp_definition", call_at).value("path", ""), "util.ts");
    EXPECT_EQ(answer("lsp_definition", {{"cwd", cwd}, {"path", "main.ts"}, {"line", 2}, {"character", 6}}),
              Json({{"outside", true}}));
    EXPECT_EQ(answer("lsp_close", {{"cwd", cwd}, {"path", "main.ts"}}), nullptr);
    EXPECT_EQ(answer("lsp_stop", {{"cwd", cwd}}), nullptr);
    EXPECT_EQ(testing::registered(), 0u);
}

TEST_F(LspServers, AFailedHandshakeIsARefusalRememberedLikeOthers) {
    mode("serve,refuse-init");
    const Json refused = open("a.rs", "x");
    // The admission passed and the program ran, but its initialize request was answered with an
    // error. That counts as "refused", and the server's own message ends the note.
    EXPECT_EQ(refused.dump(), Json({{"state", "refused"}, {"lang", "Rust"},
                                    {"note", "No language server for Rust: The language server did not start: no workspace here"}})
                                  .dump());
    ASSERT_EQ(pids().size(), 1u);
    const int pid = pids()[0];
    EXPECT_TRUE(eventually([pid] { return gone(pid); })) << "the server that did not start is ended";
    EXPECT_EQ(open("a.rs", "x"), refused) << "remembered";
    // Still one pid: the second open was answered from memory and started no other process.
    EXPECT_EQ(pids().size(), 1u);
}

// The probe is remembered per companion file, so this one stands alone.
TEST_F(LspServers, ACompanionWithoutClientCallsIsOff) {
    // The probe "client --help" exits with 1, which tells that this companion lacks the client
    // calls. The outcome is then "off", before any admission is tried.
    fake->scenario({{"cli", Json::array({{{"args", {"client", "--help"}}, {"exit", 1}}})}});
    fs::create_directories(root() / "second");
    const int before = admissions();
    EXPECT_EQ(open("a.rs", "x", fs::canonical(root() / "second").string()).dump(),
              R"({"state":"off","lang":"Rust","note":"No language server for Rust: Corvex on this host has no client calls"})");
    EXPECT_EQ(admissions(), before);
}

// Real servers that Debian packages, added to the kinds table as data: each
// in a small project, through open, edits, hover, definition, close and stop.
struct RealServer {
    const char* program;
    FileType type;
    std::map<std::string, std::string> files;  // the project
    std::string main;                          // the file opened
    std::string broken;                        // its text with an error in it
    std::pair<int, int> call;                  // a call of a project function in `main`
    std::string signature;                     // what its hover shows
    std::string defined_in;                    // the project file that defines it
    std::pair<int, int> system;                // a use of a system library's name
};

std::vector<RealServer> real_servers() {
    const std::string c_main = "#include <stdio.h>\n#include \"util.h\"\nint main(void) {\n  printf(\"%d\", helper(1));\n  return 0;\n}\n";
    const std::string py_main = "import os\nfrom util import helper\nhelper(1)\nos.path.join('a')\n";
    return {
        {"clangd", {"c", "clangd", "c", "C"},
         {{"compile_flags.txt", "-xc\n-std=c11\n"}, {"main.c", c_main}, {"util.h", "int helper(int n);\n"},
          {"util.c", "#include \"util.h\"\nint helper(int n) { return n * 2; }\n"}},
         "main.c", "#include <stdio.h>\n#include \"util.h\"\nint main(void) {\n  int x = ;\n  return 0;\n}\n",
         {3, 16}, "int helper(int n)", "util.h", {3, 3}},
        {"pylsp", {"py", "pylsp", "python", "Python"},
         {{"main.py", py_main}, {"util.py", "def helper(n):\n    \"\"\"Doubles.\"\"\"\n    return n * 2\n"}},
         "main.py", "import os\nfrom util import helper\nhelper(1)\nos.path.join('a')\nprint(undefined_name)\n",
         {2, 1}, "helper(n)", "util.py", {3, 9}},
    };
}

// One test per server: a real server's start on a loaded machine takes a
// good part of a test's time bound.
class LspRealServer : public LspServers, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LspRealServer, AnswersThroughTheSameRegistry) {
    testing::set_path(bin().string() + ":/usr/local/bin:/usr/bin:/bin");
    {
        // Taken as a copy: the list is a temporary that dies at the end of this statement, and a
        // reference into it would dangle.
        const RealServer rs = real_servers().at(GetParam());
        ASSERT_TRUE(process::find_program(rs.program, "/usr/local/bin:/usr/bin:/bin"))
            << rs.program << " is not installed (scripts/bootstrap installs it)";
        // The kind and the file type are added before the first open, which looks up both: the
        // type leads from the extension to the kind, and the kind to the program.
        testing::add_kind({rs.type.kind, rs.program, {}});
        testing::add_type(rs.type);
        const fs::path dir = root() / rs.program;
        for (const auto& [name, text] : rs.files) test::write_file(dir / name, text);
        const std::string cwd = fs::canonical(dir).string();
        const std::string text = rs.files.at(rs.main);
        // Finds the next event of this file, after the first `from`, that has errors or has none,
        // and returns how many events were seen up to it. With empty, error, empty: (0, true)
        // returns 2, and (2, false) skips two and matches the third. Without the skip, the empty
        // event from the open would pass as "cleared".
        auto diag_since = [&](std::size_t from, bool with_errors) {
            std::size_t found = 0;
            const bool ok = host.wait_until([&](const std::vector<test::Event>& evs) {
                std::size_t n = 0;
                for (const auto& e : evs) {
                    if (e.name != "lsp-diagnostics" || e.payload["path"] != rs.main || e.payload["cwd"] != cwd) continue;
                    if (n++ < from) continue;
                    if (!e.payload["diagnostics"].empty() == with_errors) {
                        found = n;
                        return true;
                    }
                }
                return false;
            }, 60s);
            EXPECT_TRUE(ok) << (with_errors ? "no diagnostics for the error" : "the error was not cleared");
            return found;
        };
        EXPECT_EQ(answer("lsp_open", {{"cwd", cwd}, {"path", rs.main}, {"text", text}})["state"], "ready");
        answer("lsp_change", {{"cwd", cwd}, {"path", rs.main}, {"text", rs.broken}});
        const std::size_t at = diag_since(0, true);
        answer("lsp_change", {{"cwd", cwd}, {"path", rs.main}, {"text", text}});
        diag_since(at, false);

        // The positions fit the original text, so the broken one had to be replaced before these
        // requests.
        const Json call_at = {{"cwd", cwd}, {"path", rs.main}, {"line", rs.call.first}, {"character", rs.call.second}};
        const Json hover = answer("lsp_hover", call_at);
        ASSERT_TRUE(hover.is_string()) << hover.dump();
        EXPECT_NE(hover.get<std::string>().find(rs.signature), std::string::npos) << hover.dump();
        const Json def = answer("lsp_definition", call_at);
        EXPECT_EQ(def.value("path", ""), rs.defined_in) << def.dump();
        Json sys_at = call_at;
        sys_at["line"] = rs.system.first;
        sys_at["character"] = rs.system.second;
        EXPECT_EQ(answer("lsp_definition", sys_at), Json({{"outside", true}}));

        EXPECT_EQ(answer("lsp_close", {{"cwd", cwd}, {"path", rs.main}}), nullptr);
        EXPECT_EQ(answer("lsp_stop", {{"cwd", cwd}}), nullptr);
        EXPECT_EQ(answer("lsp_hover", call_at), nullptr) << "stopped";
    }
    EXPECT_EQ(testing::registered(), 0u);
}

// The range excludes its end, so the indexes run over exactly the rows of real_servers(), and a
// new row gets its own test.
INSTANTIATE_TEST_SUITE_P(Debian, LspRealServer, ::testing::Range<std::size_t>(0, real_servers().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             std::string name = real_servers().at(param.param).program;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so a program such as "a-b" would become "ab". The cast is
                             // needed because isalnum is undefined for negative values.
                             std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                             return name;
                         });

// Frames larger than the pipe go out whole and in order: the header and the
// body are written together, each write resuming where the last one stopped.
TEST(LspLocalPipe, LargeFramesArriveByteForByteAfterPartialWrites) {
    test::TempDir dir;
    const fs::path out = dir.path() / "got";
    // The output path is passed as an argument and read as $0, so it needs no quoting in the
    // script. `exec` replaces the shell with cat, so the pid is that of the process that reads the
    // pipe.
    process::Command c("/bin/sh", {"-c", "exec cat > \"$0\"", out.string()});
    c.in = process::Stdio::pipe();
    auto child = process::Child::start(std::move(c));
    ASSERT_TRUE(child.has_value());
    const int pid = child->pid();
    std::string big(3u << 20, 'x');
    // Marks the x's every 4093 bytes with a changing letter: a, l, w, h and so on. A lost,
    // repeated or swapped part of the body then shows in the comparison, which a uniform text
    // would hide.
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    // The empty body is a frame of a header alone, and the small frames around the big one show
    // that order is kept.
    const std::vector<std::string> bodies = {"{}", big, "", "[1]"};
    std::string want;
    {
        // The pipe takes over the child, which is why the pid was read before the move.
        LocalPipe pipe(std::move(*child));
        for (const auto& b : bodies) {
            ASSERT_TRUE(pipe.send(b).has_value());
            want += frame(b);
        }
        // The server reads at its own pace; it is stopped once it has it all.
        EXPECT_TRUE(eventually([&] {
            std::error_code ec;
            // The form with an error code does not throw while cat has yet to create the file. It
            // returns the largest value instead, which does not equal the wanted size, so the wait
            // goes on.
            return fs::file_size(out, ec) == want.size();
        }));
        pipe.stop();
    }
    // Checked once without waiting: when stop() returns, the process must have ended already.
    EXPECT_TRUE(gone(pid));
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), want.size());
    // Compared as a bool, so that a failure does not print megabytes of text; the check of the
    // sizes above gives the readable hint.
    EXPECT_TRUE(got == want);
}

// A server that has ended while a frame goes out is a failed send, never a
// SIGPIPE that would end the whole program.
TEST(LspLocalPipe, ASendToAServerThatEndedFailsWithoutEndingTheProgram) {
    process::Command c("/bin/sh", {"-c", "exec 0<&-; echo ready"});
    c.in = process::Stdio::pipe();
    c.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(c));
    ASSERT_TRUE(child.has_value());
    const int pid = child->pid();
    // The server closed its input before saying so: every write meets EPIPE.
    char line[8] = {};
    // Blocks until "ready" arrives, which the shell writes after closing its input. Without this
    // wait the send could start while the pipe still has a reader, and its first bytes would be
    // accepted.
    ASSERT_GT(::read(child->stdout_fd().get(), line, sizeof line), 0);
    LocalPipe pipe(std::move(*child));
    // The failure has to come back as a value. By default SIGPIPE ends the process, so if it got
    // through, the whole test program would stop here and not just this test.
    EXPECT_FALSE(pipe.send(std::string(1u << 20, 'x')).has_value());
    pipe.stop();
    EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace corvex::lsp
