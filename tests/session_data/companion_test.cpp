// The session data that comes from the companion: activity replay, session
// metrics, saved sessions and hand-off packages, and hand-over records, with
// the shared fake `cor-vex` on the command line and as a service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../gateway/gateway_fixture.hpp"
#include "session_data/cv_session.hpp"
#include "session_data/handover.hpp"
#include "session_data/replay.hpp"
#include "session_data/session_metrics.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;

using test::local;
using test::sentence;

// No host given, so the replay calls below work on this machine.
const hostfs::At here = *hostfs::At::of(std::nullopt);

// Builds a valid activity document, then lets the caller's keys replace or extend it. Truncated is
// true by default, so a reader that lost the flag and fell back to false would be noticed.
Json activity(Json more = Json::object()) {
    Json doc = {{"kind", "activity.list"}, {"events", {{{"type", "tool_call"}}}}, {"total", 1}, {"truncated", true}};
    for (auto& [k, v] : more.items()) doc[k] = v;
    return doc;
}

// ---------------------------------------------------------------------------

TEST(ReplayChecks, SessionsTimesAndKinds) {
    // An id may hold dots, colons, underscores and dashes but not start with a dash, which would
    // look like an option on the command line. One of 129 characters is too long.
    EXPECT_TRUE(replay::session_ok("s.1:x_y-z"));
    EXPECT_FALSE(replay::session_ok("-x"));
    EXPECT_FALSE(replay::session_ok(std::string(129, 'a')));
    // A time needs the T, two-digit seconds and the closing Z. The fraction is optional and may
    // have up to nine digits: nine pass, ten fail.
    EXPECT_TRUE(replay::since_ok("2025-06-01T08:00:00Z"));
    EXPECT_TRUE(replay::since_ok("2025-06-01T08:00:00.123456789Z"));
    EXPECT_FALSE(replay::since_ok("2025-06-01T08:00:00.1234567890Z"));
    EXPECT_FALSE(replay::since_ok("2025-06-01T08:00:00"));
    EXPECT_FALSE(replay::since_ok("2025-06-01 08:00:00.0Z"));
    EXPECT_FALSE(replay::since_ok("2025-06-01T08:00:0Z"));
    EXPECT_TRUE(replay::kind_ok("tool_call"));
    EXPECT_FALSE(replay::kind_ok("TOOL_CALL"));
    EXPECT_FALSE(replay::kind_ok(""));
}

TEST(ReplayParse, Answers) {
    struct Case {
        bool ok;
        std::string out;
        std::string err;
        std::string doc;
    };
    // Each row gives the exit result, both output streams and the expected answer. A log line
    // before the document is skipped. Events that aren't an array become an empty one, and a total
    // that isn't a whole number from zero up becomes null: -1 and 1.5 both do. On failure an error
    // document supplies message and code; without one, the first non-blank line of the error
    // stream is used, trimmed, and a fixed sentence if there is none.
    const Case cases[] = {
        {true, activity().dump(), "", R"({"ok":true,"events":[{"type":"tool_call"}],"total":1,"truncated":true})"},
        {true, "log line\n" + activity({{"total", -1}, {"events", "x"}}).dump(), "",
         R"({"ok":true,"events":[],"total":null,"truncated":true})"},
        {true, Json({{"kind", "activity.list"}, {"total", 1.5}}).dump(), "", R"({"ok":true,"events":[],"total":null,"truncated":false})"},
        {true, "", "", R"({"ok":false,"error":"Corvex gave no activity document."})"},
        {false, "", "  \n", R"({"ok":false,"error":"Corvex could not list this session's activity."})"},
        {false, "not json", "\n  boom: it broke \nsecond", R"({"ok":false,"error":"boom: it broke"})"},
        {false, R"({"kind":"error","error":{"code":"no_session","message":"No such session."}})", "",
         R"({"ok":false,"error":"No such session.","code":"no_session"})"},
        {true, R"({"kind":"other"})", "", R"({"ok":false,"error":"Corvex answered with another document."})"},
    };
    // Compared as text, so the order of the keys is checked as well as their values.
    for (const auto& c : cases) EXPECT_EQ(replay::parse(c.ok, c.out, c.err).dump(), c.doc) << c.out;
}

class Replay : public test::GatewayTest {};

TEST_F(Replay, RefusedInputsRunNothing) {
    EXPECT_EQ(replay::read(here, project.string(), "-x").dump(), R"({"ok":false,"error":"This session has no id Corvex knows."})");
    EXPECT_EQ(replay::read_window(here, project.string(), "s1", std::string("2025-06-01T08:00:00"), {}).dump(),
              R"({"ok":false,"error":"Not a time or kind Corvex takes."})");
    // One empty kind refuses the whole request, although the other kind is valid; it isn't dropped
    // silently.
    EXPECT_EQ(replay::read_window(here, project.string(), "s1", std::nullopt, {"tool_call", ""})["error"],
              "Not a time or kind Corvex takes.");
    // An empty log shows that the checks ran before the companion was asked anything.
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(Replay, TheCommandLineGetsAnArgumentVector) {
    service_down();
    // Each kind gets its own --kind flag, in the order given. The arguments are compared one by
    // one, so a value joined to its flag would not match.
    const std::vector<std::string> argv = {"activity", "list",  "--json", "--session", "s1",   "--limit", "1000",
                                           "--since",  "2025-06-01T08:00:00Z", "--kind", "tool_call", "--kind", "file_write"};
    fake->scenario({{"cli", {{{"args", argv}, {"json", activity()}}}}});
    const Json doc = replay::read_window(here, project.string(), "s1", std::string("2025-06-01T08:00:00Z"),
                                         {"tool_call", "file_write"});
    // The window adds two keys to the parsed answer: filtered, and the session it was asked for.
    EXPECT_EQ(doc.dump(),
              R"({"ok":true,"events":[{"type":"tool_call"}],"total":1,"truncated":true,"filtered":true,"session":"s1"})");
    // Only the activity run is held to the project folder; runs that start with another word are
    // passed over.
    for (const auto& run : fake->run_entries()) {
        if (run["argv"][0] == "activity") {
            EXPECT_EQ(run["cwd"], project.string());
        }
    }
    EXPECT_EQ(fake->count(argv), 1);
}

TEST_F(Replay, TheServiceTakesTheFilters) {
    // The fake service has to announce the route with its query parameters as well as answer it.
    // The reader can then send the filters in the address instead of running the command line.
    service_up({{"service",
                 {{"capabilities", caps({get_route("activity.list", "/v1/local/activity", {"session", "limit", "since", "kind"})})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/activity"}, {"json", local(activity())}}}}}}});
    const Json doc = replay::read_window(here, project.string(), "s1", std::string("2025-06-01T08:00:00Z"), {"shell"});
    EXPECT_EQ(doc["ok"], true);
    auto asked = fake->requests_to("/v1/local/activity");
    ASSERT_EQ(asked.size(), 1u);
    // The colons of the time must arrive percent-encoded as %3A. Only this part of the target is
    // searched for, so the test doesn't fix what surrounds it.
    EXPECT_NE(asked[0]["target"].get<std::string>().find("session=s1&limit=1000&since=2025-06-01T08%3A00%3A00Z&kind=shell"),
              std::string::npos)
        << asked[0]["target"];
}

// ---------------------------------------------------------------------------

class Metrics : public test::GatewayTest {};

TEST_F(Metrics, RefusedIdsAskNothingAndOthersAreRead) {
    // An empty id and one with a blank get the same answer, and the log stays empty until a valid
    // id is asked for.
    EXPECT_EQ(session_metrics::stats("")["why"], "This session has no Corvex session id.");
    EXPECT_EQ(session_metrics::stats("a b")["why"], "This session has no Corvex session id.");
    EXPECT_TRUE(fake->log().empty());
    service_down();
    const Json doc = local({{"kind", "session.stats"}, {"calls", 3}});
    // The command line must first list session.stats among its kinds; the second entry then
    // answers the request itself.
    fake->scenario({{"cli",
                     {{{"args", {"capabilities", "--json"}}, {"json", {{"kind", "capabilities"}, {"kinds", {"session.stats"}}}}},
                      {{"args", {"session", "stats", "--json", "--session", "s1"}}, {"json", doc}}}}});
    // The document is passed on unchanged, wrapped with the state and the way it was fetched.
    EXPECT_EQ(session_metrics::stats("s1"), Json({{"state", "ok"}, {"via", "cli"}, {"doc", doc}}));
}

// ---------------------------------------------------------------------------

TEST(CvRefusal, Reader) {
    // The tools report a refusal in their text, so it has to be recognised by wording. A first
    // line that opens with such words counts in any case and is returned trimmed. On a later line
    // the indented "refused:" counts and comes back with a capital, while "Refused: nope" at the
    // line start doesn't. Words in the middle of a line are ordinary text.
    EXPECT_EQ(cv_session::refusal("Error: bad thing\nsecond"), "Error: bad thing");
    EXPECT_EQ(cv_session::refusal("  IMPORT BLOCKED by policy"), "IMPORT BLOCKED by policy");
    EXPECT_EQ(cv_session::refusal("All fine\n  refused: not yours  \n"), "Refused: not yours");
    EXPECT_EQ(cv_session::refusal("All fine\nRefused: nope"), std::nullopt);
    EXPECT_EQ(cv_session::refusal("it said error: x"), std::nullopt);
    EXPECT_EQ(cv_session::refusal(""), std::nullopt);
    // The checked form turns a refusal into an error with that line as its message and hands other
    // text back unchanged.
    EXPECT_EQ(sentence(cv_session::checked(std::string("Save failed: disk"))), "Save failed: disk");
    EXPECT_EQ(*cv_session::checked(std::string("Saved.")), "Saved.");
}

TEST(CvLists, SavedSessionRows) {
    // Rows count only after the "Sessions (" line, so the abc row above it is ignored. The number
    // in that line isn't compared with the rows: it says 4 and three come out. Everything after
    // the third bar is the task, further bars included, and a missing task is empty. An unreadable
    // number, such as "1,000", becomes null and keeps the row. A version without its v, an id that
    // starts with a dot or holds a blank, or a missing token column drops it.
    const std::string text =
        "Header line\nabc v1 | 1 calls | 2 tok | before\nSessions (4):\n"
        "  s-1 v3 | 12 calls | 4500 tok | fix | the bug\n"
        "s2 v4 | 1 calls | 9 tok\n"
        "s3 v | x calls | 1,000 tok | t\n"
        "s4 x5 | 1 calls | 2 tok\n"
        ".s5 v1 | 1 calls | 2 tok\n"
        "two words v1 | 1 calls | 2 tok\n"
        "s6 v1 | 1 calls\n"
        "... +\n"
        "... +7 more\n";
    auto list = cv_session::read_list(text);
    EXPECT_EQ(list.rows.dump(),
              R"([{"id":"s-1","version":3,"calls":12,"tokens":4500,"task":"fix | the bug"},)"
              R"({"id":"s2","version":4,"calls":1,"tokens":9,"task":""},)"
              R"({"id":"s3","version":null,"calls":null,"tokens":null,"task":"t"}])");
    // The last line says how many rows were left out. "... +" without a number adds nothing, and
    // text in place of the number gives 0.
    EXPECT_EQ(list.more, 7u);
    EXPECT_EQ(cv_session::read_list("... +x more").more, 0u);
    EXPECT_EQ(cv_session::read_list("Sessions (1):\n... +many\n").more, 0u);
}

TEST(CvLists, PackagesAndFields) {
    // An entry is a number, a full stop, one blank and an absolute path; an indented plus sign
    // before the number is allowed. Two blanks, a drive letter or a word as number drop the line,
    // and so does 4294967296, which is one more than 32 bits can hold.
    EXPECT_EQ(cv_session::read_ledgers("Ledgers:\n1. /a/b.json\n  +2. /c.json\n3.  /two-blanks\n4. C:\\x\nx. /y\n"
                                       "4294967296. /big\nno stop /z\n"),
              (std::vector<std::string>{"/a/b.json", "/c.json"}));
    // The first line is a heading and is skipped even when it has a colon. The first of two equal
    // keys wins, and a value keeps its own colons, as in "a: b". Lines with a blank in the key, no
    // key or no colon are dropped.
    EXPECT_EQ(cv_session::fields("Heading: skipped\nid: one\nid: two\nsize: 3 KB\nnote: a: b\nbad key: x\nnocolon\n: empty")
                  .dump(),
              R"({"id":"one","size":"3 KB","note":"a: b"})");
    EXPECT_EQ(cv_session::fields("only line").dump(), "{}");
    // True when the second list is non-empty, has no repeats and each of its paths is in the
    // first; order doesn't matter. The repeat rule keeps a package from being merged with itself.
    EXPECT_TRUE(cv_session::listed({"/a", "/b"}, {"/b", "/a"}));
    EXPECT_FALSE(cv_session::listed({"/a", "/b"}, {"/a", "/a"}));
    EXPECT_FALSE(cv_session::listed({}, {"/a"}));
    EXPECT_FALSE(cv_session::listed({"/a"}, {}));
}

class CvImport : public test::TempHomeTest {};

// An importable file is named by an absolute path, lies inside the project, is a regular file and
// has a name before its .json ending, in either case. The link sits inside the project but leads
// out of it, so its own location isn't enough.
TEST_F(CvImport, OnlyJsonFilesInsideTheProject) {
    const fs::path proj = root() / "proj";
    test::write_file(proj / "b.json", "{}");
    test::write_file(proj / "B2.JSON", "{}");
    test::write_file(proj / ".json", "{}");
    test::write_file(proj / "c.json5", "{}");
    test::write_file(root() / "out.json", "{}");
    fs::create_directories(proj / "dir.json");
    fs::create_symlink(root() / "out.json", proj / "link.json");
    EXPECT_TRUE(cv_session::import_path_ok(proj, (proj / "b.json").string()));
    EXPECT_TRUE(cv_session::import_path_ok(proj, (proj / "B2.JSON").string()));
    for (const fs::path& bad : {fs::path("b.json"), proj / ".json", proj / "c.json5", root() / "out.json",
                                proj / "dir.json", proj / "link.json", proj / "missing.json"})
        EXPECT_FALSE(cv_session::import_path_ok(proj, bad.string())) << bad;
}

class CvSession : public test::GatewayTest {
protected:
    // Command-line answers of the two tools, by their first argument words.
    void tools(Json entries) { fake->scenario({{"cli", std::move(entries)}}); }
    // Matches on the first two words only, so this answer serves the tool whatever its action and
    // arguments are. Tests that need a different answer for one action put an entry with the full
    // argument list before it.
    static Json tool_answer(const std::string& tool, const std::string& stdout_text, int exit = 0) {
        return {{"args", {"call", tool}}, {"match", "prefix"}, {"stdout", stdout_text}, {"exit", exit}};
    }
    // The JSON arguments of every tool call that ran.
    std::vector<Json> sent() const {
        // The JSON arguments are the last word of a call. The size is tested first because the
        // first word can't be read from an empty run.
        std::vector<Json> out;
        for (const auto& run : fake->runs())
            if (run.size() > 1 && run[0] == "call") out.push_back(Json::parse(run.back()));
        return out;
    }
};

TEST_F(CvSession, ChecksComeFirst) {
    EXPECT_EQ(sentence(cv_session::session("", "list", std::nullopt, std::nullopt)), "No project folder for this session.");
    test::write_file(root() / "file", "x");
    EXPECT_EQ(sentence(cv_session::session((root() / "file").string(), "list", std::nullopt, std::nullopt)),
              "No project folder for this session.");
    // Actions are matched exactly: neither a capital nor a trailing blank is forgiven, and the
    // name is echoed as given.
    EXPECT_EQ(sentence(cv_session::session(project.string(), "List", std::nullopt, std::nullopt)), "unknown action List");
    EXPECT_EQ(sentence(cv_session::session(project.string(), "list ", std::nullopt, std::nullopt)), "unknown action list ");
    for (const std::optional<std::string>& app : {std::optional<std::string>{}, std::optional<std::string>(std::string(129, 'a')),
                                                   std::optional<std::string>("a b")})
        EXPECT_EQ(sentence(cv_session::session(project.string(), "restore", std::nullopt, app)),
                  "This session has no app session id.");
    // One package is too few and nine are too many. The nine are all the same path, yet the
    // message is about the number, so the count is checked before repeats and before the list is
    // fetched.
    EXPECT_EQ(sentence(cv_session::handoff(project.string(), "merge", "", {"/a"})), "Pick two to eight packages to merge.");
    EXPECT_EQ(sentence(cv_session::handoff(project.string(), "merge", "", std::vector<std::string>(9, "/a"))),
              "Pick two to eight packages to merge.");
    EXPECT_EQ(sentence(cv_session::handoff(project.string(), "import", "rel.json", {})),
              "Pick a .json bundle inside this project.");
    // All the refusals above, the bad folder, action, id and path alike, must happen without a
    // single call to the companion.
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(CvSession, ListShowSaveOnTheCommandLine) {
    service_down();
    tools({tool_answer("ctx_session", "Sessions (1):\n s1 v2 | 3 calls | 40 tok | task\n")});
    auto list = cv_session::session(project.string(), "list", std::nullopt, std::nullopt);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ((*list)["via"], "cli");
    EXPECT_EQ((*list)["rows"][0]["id"], "s1");

    // Showing a session first fetches the project's list and looks the id up in it. The last call
    // sent is still the list, so nothing was loaded for the unknown id.
    EXPECT_EQ(sentence(cv_session::session(project.string(), "show", std::string("s9"), std::nullopt)),
              "That session is not in this project's list.");
    EXPECT_EQ(sent().back(), Json({{"action", "list"}}));

    // The list call fits both entries and has to get the first one, or s1 would not be found. The
    // load call fits only the second.
    tools({{{"args", {"call", "ctx_session", "--project-root", project.string(), "--json", R"({"action":"list"})"}},
            {"stdout", "Sessions (1):\n s1 v2 | 3 calls | 40 tok | task\n"}},
           tool_answer("ctx_session", "Session loaded.\n    the saved context")});
    auto shown = cv_session::session(project.string(), "show", std::string("s1"), std::nullopt);
    ASSERT_TRUE(shown) << shown.error().message;
    // The tool's opening line is dropped and the indentation of the rest is trimmed.
    EXPECT_EQ(shown->dump(), R"({"via":"cli","text":"the saved context"})");
    // The app's action is "show" but the tool's is "load".
    EXPECT_EQ(sent().back(), Json({{"action", "load"}, {"session_id", "s1"}}));

    tools({tool_answer("ctx_session", "Saved session s2.\nmore detail")});
    auto saved = cv_session::session(project.string(), "save", std::nullopt, std::nullopt);
    ASSERT_TRUE(saved);
    // Saving keeps only the first line of the answer.
    EXPECT_EQ((*saved)["text"], "Saved session s2.");

    // The exit code is 0 here, so the failure shows in the text alone and must still become an
    // error.
    tools({tool_answer("ctx_session", "Save failed: disk full")});
    EXPECT_EQ(sentence(cv_session::session(project.string(), "save", std::nullopt, std::nullopt)), "Save failed: disk full");
}

// The service isn't taken down in this test, yet the answer has to come by the command line, since
// the app session id travels in the environment of the process that is run.
TEST_F(CvSession, RestoreCarriesTheAppSessionInItsEnvironment) {
    tools({tool_answer("ctx_session", "  Compaction cleared for this session\nx")});
    auto restored = cv_session::session(project.string(), "restore", std::nullopt, std::string("ws-1"));
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->dump(), R"({"via":"cli","text":"Compaction cleared for this session","cleared":true})");
    const auto runs = fake->run_entries();
    // Exactly one run: restoring fetches no list beforehand. The id appears in the environment and
    // not among the arguments.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], Json({"call", "ctx_session", "--project-root", project.string(), "--json", R"({"action":"restore"})"}));
    EXPECT_EQ(runs[0]["env"]["COR_VEX_SESSION_ID"], "ws-1");
}

TEST_F(CvSession, HandoffPackages) {
    service_down();
    const std::string listing = "Ledgers:\n1. /p/a.json\n2. /p/b.json\n";
    // The first entry answers the list call that comes before show, export, pull and merge. Other
    // actions get the second answer, whatever they ask, so for them the arguments sent are what
    // matters.
    tools({{{"args", {"call", "ctx_handoff", "--project-root", project.string(), "--json", R"({"action":"list"})"}},
            {"stdout", listing}},
           tool_answer("ctx_handoff", "Exported\nfile: /p/a.md\nsize: 2 KB")});
    auto listed = cv_session::handoff(project.string(), "list", "", {});
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["ledgers"], Json({"/p/a.json", "/p/b.json"}));

    EXPECT_EQ(sentence(cv_session::handoff(project.string(), "show", "/p/c.json", {})), "That package is not in Corvex's list.");
    // Both paths are in the list, but the same package twice is refused.
    EXPECT_EQ(sentence(cv_session::handoff(project.string(), "merge", "", {"/p/a.json", "/p/a.json"})),
              "A package is not in Corvex's list.");

    auto exported = cv_session::handoff(project.string(), "export", "/p/a.json", {});
    ASSERT_TRUE(exported) << exported.error().message;
    // The whole text is returned together with the fields read from it; "Exported" is the heading
    // line and gives no field.
    EXPECT_EQ(exported->dump(), R"({"via":"cli","text":"Exported\nfile: /p/a.md\nsize: 2 KB","fields":{"file":"/p/a.md","size":"2 KB"}})");
    // The path goes under a different key for each action: ledger for export, path for pull and
    // import, ledgers for merge.
    EXPECT_EQ(sent().back(), Json({{"action", "export"}, {"ledger", "/p/a.json"}, {"write", true}, {"format", "summary"}}));

    ASSERT_TRUE(cv_session::handoff(project.string(), "pull", "/p/b.json", {}));
    EXPECT_EQ(sent().back(), Json({{"action", "pull"}, {"path", "/p/b.json"}}));
    // The order the caller chose is kept: b before a, although the list has a first.
    ASSERT_TRUE(cv_session::handoff(project.string(), "merge", "", {"/p/b.json", "/p/a.json"}));
    EXPECT_EQ(sent().back(), Json({{"action", "merge"}, {"ledgers", {"/p/b.json", "/p/a.json"}}}));

    // The bundle isn't in the list of packages and needn't be. Import depends on the file check
    // instead, so the file must exist inside the project.
    test::write_file(project / "bundle.json", "{}");
    ASSERT_TRUE(cv_session::handoff(project.string(), "import", (project / "bundle.json").string(), {}));
    EXPECT_EQ(sent().back(), Json({{"action", "import"}, {"path", (project / "bundle.json").string()}}));
}

// ---------------------------------------------------------------------------

class HandoverSave : public test::GatewayTest {};

TEST_F(HandoverSave, StoresTheRecordAsProjectKnowledge) {
    // With the service down, the record has to go through the command-line tool, whose answer
    // names the key it stored.
    service_down();
    fake->scenario({{"cli", {{{"args", {"call", "ctx_knowledge"}}, {"match", "prefix"}, {"stdout", "Remembered [handover] handover-ab: x\n"}}}}});
    const std::string record = R"({"v":"cloud.handover/1","id":"ab","summary":"half done"})";
    auto saved = handover::save(project.string(), record);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ((*saved)["ok"], true);
    EXPECT_EQ((*saved)["confirmed"], true);
    EXPECT_EQ((*saved)["key"], "handover-ab");
    EXPECT_EQ((*saved)["project"], project.string());
    // The key is "handover-" plus the record's id, so "ab" gives "handover-ab". The value is the
    // record's text exactly as passed in, not a rewritten copy.
    const Json args = Json::parse(fake->runs().back().back());
    EXPECT_EQ(args, Json({{"action", "remember"}, {"category", "handover"}, {"key", "handover-ab"}, {"value", record}}));

    // Without a folder the record is stored under the home folder.
    auto at_home = handover::save("", record);
    ASSERT_TRUE(at_home);
    EXPECT_EQ((*at_home)["project"], home().string());

    // The number of runs is taken before the bad record and must be the same after it, which shows
    // that the version check comes before the tool is called.
    const auto runs = fake->runs().size();
    EXPECT_EQ(sentence(handover::save(project.string(), "{}")), "Not a cloud.handover/1 record.");
    EXPECT_EQ(fake->runs().size(), runs);
}

}  // namespace
}  // namespace corvex
