// The answer sweep's cases: each command called through the real dispatcher,
// on a small place of its own, with a payload that makes it answer (not
// refuse), so that its answer is held to its declared type. Every declared
// command needs a case; ctest AnswerCoverage.EveryDeclaredCommandHasACase
// lists those without one. A folder's cases live in its answers_test.cpp:
//
//   const test::AnswerCases g_git_cases{{   (a name of its own: files build together)
//       {.command = "project_info", .payload = R"({"root": "$REPO"})"},
//       {.command = "code_read", .payload = R"({"cwd": "$REPO", "path": "src/main.ts"})"},
//   }};
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/fixtures.hpp"

namespace corvex::command {
class Host;
}

namespace corvex::test {

class FakeClaude;
class Sshd;
class FakeCorvex;
class FakeLandingHost;

// Where a case runs. `repo()` is a git repository on "main" with one commit
// (README.md, package.json, src/main.ts, docs/notes.md, docs/dot.png) and one
// uncommitted change to src/main.ts; `data()` is the app's data folder; the
// private HOME and `bin()` are the test's (support/fixtures.hpp). The login
// shell is bash, whose ~/.profile puts `bin()` first on its PATH, so programs
// run through the login shell find the fakes there too.
class AnswerPlace {
public:
    virtual ~AnswerPlace() = default;
    virtual fs::path repo() const = 0;
    virtual fs::path data() const = 0;
    virtual fs::path home() const = 0;
    virtual fs::path bin() const = 0;
    virtual fs::path root() const = 0;
    // The shared fake companion (tests/fakes/cor-vex), made on first use.
    virtual FakeCorvex& companion() = 0;
    // The shared fake Claude Code (tests/fakes/claude) as `claude` in `bin()`,
    // made on first use.
    virtual FakeClaude& claude() = 0;
    // A real OpenSSH server on loopback (support/sshd.hpp), made on first
    // use: "$HOST" in payloads is its alias, "$HOSTHOME" the host's home. The
    // host's `cor-vex` is the shared fake, reading host_home()/cor-vex.json.
    virtual Sshd& host() = 0;
    // The fake Landing host (tests/fakes/corvex-host), made on first use;
    // every server it started ends with the case.
    virtual FakeLandingHost& landing() = 0;
    // The app's host the dispatcher answers through: what the app asks the
    // front end (an event with a question id) is sent there.
    virtual command::Host& app() = 0;
    // Sets an environment variable until the case ends.
    virtual void env(const std::string& name, std::optional<std::string> value) = 0;

    // "$NAME" in later payloads stands for `value` (a case's `during` sets it).
    virtual void set(const std::string& name, std::string value) = 0;
    // The payload of the first event `name` the app sends from now on, or of
    // one it sent already; fails the test when none comes within 30 s.
    virtual Json event(const std::string& name) = 0;
    // The same for the first event `name` whose payload `which` takes.
    virtual Json event_where(const std::string& name, std::function<bool(const Json&)> which) = 0;
    // Runs `work` on a thread of its own, joined when the case ends.
    virtual void background(std::function<void()> work) = 0;
    // Runs `undo` when the case ends, after its threads are joined: what a
    // `prepare` put in place for the whole process is taken back.
    virtual void at_end(std::function<void()> undo) = 0;
};

// One call of a command. In `payload` (JSON text) "$REPO", "$DATA", "$HOME"
// and "$ROOT" stand for the place's folders, "$NAME" for what a case `set`, and "$N/POINTER" (N the index
// of an earlier step, POINTER a JSON pointer into its answer, "" for all of
// it) for what that step answered: written in quotes, "$0/" is the value
// itself; within a string, its text, escaped.
struct AnswerStep {
    std::string command;
    std::string payload = "{}";
    // Run once the step has answered: what happens between two calls (an
    // agent's edit during a turn).
    std::function<void(AnswerPlace&)> after = {};
};

struct AnswerCase {
    std::string command;
    std::string payload = "{}";
    // Told apart from the command's other cases in the test's name.
    std::string name = {};
    // Run first, in order, each of which must answer too (and is checked).
    std::vector<AnswerStep> before = {};
    // What the place needs before the first call: files, a fake's scenario.
    std::function<void(AnswerPlace&)> prepare = {};
    // Run once the app's state is made, before the first call: work in the
    // background the command answers to, values for the payload (`set`).
    std::function<void(AnswerPlace&)> during = {};
    // Run after the command, each of which must answer too: what ends what
    // the steps started (a terminal on the host).
    std::vector<AnswerStep> then = {};
    // For a command whose declared answer is `never`: it refuses by design,
    // and the case holds the sentence it refuses with. A case of any other
    // command with this set fails.
    std::optional<std::string> refuses = std::nullopt;
};

// A Claude Code transcript of session `id` in the place's project, as Claude
// Code keeps it (~/.claude/projects/<slug>/<id>.jsonl): a question, a Bash
// tool use "b1" ("cat log") and its result, and an answer.
void claude_transcript(AnswerPlace& place, const std::string& id);

// The shared fake companion answers every tool call (`cor-vex call TOOL ...`)
// with `text` on its standard output.
void answer_calls(AnswerPlace& place, const std::string& text);

// The shared fake companion's command line offers the read `kind` (its
// "capabilities --json" lists it) and answers the runs whose words begin
// with `words` with `doc`, printed as one line.
void cli_read(AnswerPlace& place, const std::string& kind, const std::vector<std::string>& words, const Json& doc);
// A "local-read/1" document of `kind` with `more` members, and one that
// refuses with `message`.
Json read_doc(const std::string& kind, Json more = Json::object());
Json read_refusal(const std::string& message);

// A `prepare` for a case on the host: the server is started.
void on_host(AnswerPlace& place);

// A `during` for a command that answers a document of its own when its work
// cannot run: the next work the frame starts is refused, as when the system
// gives the app no thread, and the refusal is taken back when the case ends.
void no_thread_for_the_work(AnswerPlace& place);

// The person's team on the shared fake companion, for the signed actions:
// this computer's keys (made on a keyring of the case's own) are the ones
// the team holds, the companion is connected as this computer's instance and
// this launch has its app key. The service offers `routes` (a route naming
// "team" gets the fake's signing answer).
void signing_team(AnswerPlace& place, const Json& routes);

// A case reads as its command in test output.
void PrintTo(const AnswerCase& c, std::ostream* out);

// Links the shared fake `name` of tests/fakes into the place's `bin()`, first
// on PATH, as `as` (its own name when empty).
void link_fake(AnswerPlace& place, const std::string& name, const std::string& as = {});

// Adds a folder's cases to the sweep (at static initialisation).
class AnswerCases {
public:
    explicit AnswerCases(std::vector<AnswerCase> cases);
};

const std::vector<AnswerCase>& all_answer_cases();

}  // namespace corvex::test
