// The editor's file and search commands as the front end calls them: through
// the dispatcher, with their argument checks, their places and one real answer
// each from the shared fake companion and real git.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "code/commands.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/companion_fixture.hpp"
#include "companion/instance_channel.hpp"
#include "search/commands.hpp"
#include "search/search.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::code {
namespace {

using test::invoke;
namespace fs = std::filesystem;

// Editor and search commands share one registry and dispatcher here, so a test covers argument
// reading as well as the work behind it.
class EditorCommands : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The login shell that runs the companion's command line finds the fake first.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // Only a test that starts the service gets one: a tool call would start it otherwise.
        instance::set_held(true);
        fs::create_directories(root() / "proj");
        // The canonical path has no links in it, so it can be compared as text with the `root` a
        // search answers.
        proj = fs::canonical(root() / "proj");
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        search::register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    // The dispatcher goes first, so no command is left registered with it when the base fixture
    // takes the companion down.
    void TearDown() override {
        dispatcher.reset();
        CompanionTest::TearDown();
    }
    // The command's answer; a rejection fails the test with its sentence and
    // answers an empty object, so that the checks after it fail plainly.
    Json answer(const std::string& name, const Json& args) {
        // Three checks tell apart an unknown command name, a call that got no reply and a call
        // that was rejected.
        auto got = invoke(*dispatcher, name, command::Payload(args));
        EXPECT_TRUE(got.found) << name;
        EXPECT_TRUE(got.answered) << name;
        EXPECT_TRUE(got.value) << name << " " << args.dump() << ": " << got.rejection;
        return got.value.value_or(Json::object());
    }
    // The counterpart of answer(): here a value is the failure. Reading `got.value` in the message
    // is sound because a gtest message is evaluated only when its check fails, and then the value
    // exists.
    std::string rejection(const std::string& name, const Json& args) {
        auto got = invoke(*dispatcher, name, command::Payload(args));
        EXPECT_TRUE(got.answered) << name;
        EXPECT_FALSE(got.value) << name << " " << args.dump() << " answered " << got.value->dump();
        return got.rejection;
    }
    fs::path proj;
    // Must stay above the dispatcher, which holds its address and is destroyed before it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(EditorCommands, ArgumentsAndPlacesAreCheckedBeforeAnyWork) {
    // Dumped as JSON, the path comes with its quotes and escapes and can be spliced into the
    // payload texts below.
    const std::string p = Json(proj.string()).dump();
    // Payloads are kept as JSON text so that absent, null, `7` and `7.0` stay distinct up to the
    // parser. A row with two faults shows which check comes first. The long path has 4097 bytes,
    // one more than the 4096 allowed, and stands among the first 200 paths, where its length
    // counts.
    const struct {
        const char* name;
        std::string payload;
        const char* rejection;
    } rows[] = {
        {"code_read", R"({"path":"a"})",
         "invalid args `cwd` for command `code_read`: command code_read missing required key cwd"},
        {"code_read", R"({"cwd":)" + p + R"(,"path":7})",
         "invalid args `path` for command `code_read`: invalid type: integer `7`, expected a string"},
        {"code_read", R"({"cwd":)" + p + R"(,"path":"a","rev":false})",
         "invalid args `rev` for command `code_read`: invalid type: boolean `false`, expected a string"},
        {"code_read", R"({"cwd":)" + p + R"(,"path":"a","host":"-oProxyCommand=x"})", "invalid host"},
        // Arguments are read in their order: the missing text is named before the bad base.
        {"code_write", R"({"cwd":)" + p + R"(,"path":"a","base":1})",
         "invalid args `text` for command `code_write`: command code_write missing required key text"},
        {"code_write", R"({"cwd":)" + p + R"(,"path":"a","text":"x"})",
         "invalid args `base` for command `code_write`: command code_write missing required key base"},
        {"code_write", R"({"cwd":)" + p + R"(,"path":"a","text":"x","base":"absent","host":"a b"})", "invalid host"},
        {"code_stat", R"({"cwd":)" + p + R"(,"paths":"a.txt"})",
         "invalid args `paths` for command `code_stat`: invalid type: string \"a.txt\", expected a sequence"},
        {"code_stat", R"({"cwd":)" + p + R"(,"paths":["a",1]})",
         "invalid args `paths` for command `code_stat`: invalid type: integer `1`, expected a string"},
        {"code_stat", R"({"cwd":)" + p + R"(,"paths":[],"host":"a:b"})", "invalid host"},
        {"code_stat", R"({"cwd":)" + p + R"(,"paths":["a",")" + std::string(4097, 'x') + R"("]})",
         "invalid args `paths` for command `code_stat`: a path of 4097 bytes is longer than any path can be (4096 "
         "bytes)"},
        {"code_tree", "{}", "invalid args `cwd` for command `code_tree`: command code_tree missing required key cwd"},
        {"code_tree", R"({"cwd":)" + p + R"(,"host":" -x"})", "invalid host"},
        {"code_dir", R"({"cwd":)" + p + "}",
         "invalid args `dir` for command `code_dir`: command code_dir missing required key dir"},
        {"code_dir", R"({"cwd":)" + p + R"(,"dir":null})",
         "invalid args `dir` for command `code_dir`: invalid type: null, expected a string"},
        {"search_run", R"({"cwd":)" + p + R"(,"query":"x"})",
         "invalid args `mode` for command `search_run`: command search_run missing required key mode"},
        {"search_run", R"({"cwd":)" + p + R"(,"mode":"text","query":"x","seq":-1})",
         "invalid args `seq` for command `search_run`: invalid value: integer `-1`, expected u64"},
        {"search_run", R"({"cwd":)" + p + R"(,"mode":"text","query":"x","seq":7.0})",
         "invalid args `seq` for command `search_run`: invalid type: floating point `7.0`, expected u64"},
        // The operations' own refusals reach the front end word for word.
        {"code_read", R"({"cwd":)" + p + R"(,"path":"../x"})", "This file is outside the project."},
        {"code_read", R"({"cwd":)" + p + R"(,"path":"a","rev":"--output=/tmp/x"})", "Not a version."},
        {"code_tree", R"({"cwd":"  "})", "No project folder."},
        {"search_run", R"({"cwd":)" + p + R"(,"mode":"Text","query":"x"})", "Unknown search mode."},
        {"search_run", R"({"cwd":)" + p + R"(,"mode":"text","query":"a\nb"})", "Type what to search for (one line)."},
    };
    // LATEST is shared by the whole process and may already have been raised by another test, so
    // it is compared with its value before the rows and not with zero.
    const std::uint64_t mark = search::LATEST.load();
    for (const auto& r : rows) {
        // Names the command and payload in a failure, as the rows share one check.
        SCOPED_TRACE(std::string(r.name) + " " + r.payload);
        EXPECT_EQ(rejection(r.name, Json::parse(r.payload)), r.rejection);
    }
    EXPECT_TRUE(fake->runs().empty()) << "no refused call reached the companion";
    EXPECT_EQ(search::LATEST.load(), mark) << "a refused seq raised nothing";
}

TEST_F(EditorCommands, ReadsTheWorkingFileOrAVersion) {
    // The committed and the working text differ, so the answer shows which of the two was read.
    test::GitRepo repo(proj);
    repo.commit_file("a.txt", "committed\n");
    test::write_file(proj / "a.txt", "working\n");

    // Absent, null, empty or blank `rev`: the working file.
    for (const std::optional<Json>& rev : {std::optional<Json>(), std::optional<Json>(nullptr),
                                           std::optional<Json>(""), std::optional<Json>(" \t ")}) {
        Json args = {{"cwd", proj.string()}, {"path", "a.txt"}, {"host", "local"}};
        // An empty optional leaves the key out, while an optional that holds a null Json sends
        // `"rev":null`. Both forms have to mean the working file.
        if (rev) args["rev"] = *rev;
        SCOPED_TRACE(args.dump());
        Json got = answer("code_read", args);
        EXPECT_EQ(got["text"], "working\n");
        // This hash is what an editor sends back as `base` when it saves, so it has to be that of
        // the text it was given.
        EXPECT_EQ(got["hash"], hash("working\n"));
        EXPECT_EQ(got["via"], "cli");
        EXPECT_EQ(got["readonly"], false);
    }
    // A revision goes on as sent, blanks and all.
    Json old = answer("code_read", {{"cwd", proj.string()}, {"path", "a.txt"}, {"rev", " HEAD "}});
    // The answer names the revision without its blanks. It is read-only and carries no hash, so
    // there is nothing to base a save on.
    EXPECT_EQ(old.dump(), R"({"path":"a.txt","text":"committed\n","readonly":true,"rev":"HEAD","eol_unknown":true})");
}

TEST_F(EditorCommands, SavesNewFilesAndAnswersConflictsForStaleBases) {
    // The base "absent" states that no such file is expected yet. The answer's hash is that of the
    // saved text and can be the base of the next save.
    Json saved =
        answer("code_write", {{"cwd", proj.string()}, {"path", "new.txt"}, {"text", "hello\n"}, {"base", "absent"}});
    EXPECT_EQ(saved["ok"], true);
    EXPECT_EQ(saved["hash"], hash("hello\n"));
    EXPECT_EQ(saved["via"], "corvex");
    EXPECT_EQ(test::read_file(proj / "new.txt"), "hello\n");

    // The editor's base is the text it loaded; the file changed since.
    test::write_file(proj / "new.txt", "theirs\n");
    // The base belongs to "hello\n" while the disk holds "theirs\n", so the save must be turned
    // down. A null host means this computer, like a missing one.
    Json stale = answer("code_write", {{"cwd", proj.string()}, {"path", "new.txt"}, {"text", "mine\n"},
                                             {"base", hash("hello\n")}, {"host", nullptr}});
    // A conflict is an ordinary answer and not a rejection. It carries the hash of the text now on
    // disk, which tells the editor what it is up against.
    EXPECT_EQ(stale.dump(), Json({{"ok", false}, {"conflict", true}, {"path", "new.txt"},
                                  {"hash", hash("theirs\n")}}).dump());
    // The other writer's text is still there: the base is compared before anything is written.
    EXPECT_EQ(test::read_file(proj / "new.txt"), "theirs\n");
}

TEST_F(EditorCommands, StatsTheFirstTwoHundredPathsAsSent) {
    test::write_file(proj / "a.txt", "four");
    // Two paths here and 248 from the loop make 250, and each generated name carries its own
    // index, so entry 2 is "none-2".
    std::vector<std::string> paths = {"./a.txt", "../outside.txt"};
    for (int i = 2; i < 250; ++i) paths.push_back("none-" + std::to_string(i));
    paths[199] = "a.txt";
    paths[200] = "a.txt";  // past the first 200: not answered
    // At 10 MiB this path is far above the 4096 bytes that get a call rejected among the first
    // 200. At index 249 it must neither be answered nor fail the call.
    paths[249] = std::string(10u << 20, 'x');  // nor held: it is longer than any path
    // A blank host counts as this computer.
    Json got = answer("code_stat", {{"cwd", proj.string()}, {"paths", paths}, {"host", " "}});
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), 200u);
    // The path comes back in the spelling that was sent, so the caller can match answers to its
    // own list. "./a.txt" and "a.txt" stay two entries.
    EXPECT_EQ(got[0]["path"], "./a.txt");
    EXPECT_EQ(got[0]["exists"], true);
    EXPECT_EQ(got[0]["size"], 4);
    // An outside path does not fail the call as it does in `code_read`; it looks like a missing
    // file and gives no reason.
    EXPECT_EQ(got[1].dump(), R"({"path":"../outside.txt","exists":false})");
    EXPECT_EQ(got[2].dump(), R"({"path":"none-2","exists":false})");
    // Index 199 is the last one answered, which fixes the cut at exactly 200.
    EXPECT_EQ(got[199]["path"], "a.txt");
    EXPECT_EQ(got[199]["exists"], true);
}

TEST_F(EditorCommands, ListsTheTreeAndOneFolder) {
    test::GitRepo repo(proj);
    repo.commit_file("src/kept.rs", "");
    // This file is not committed, so the expected list shows that the git source covers untracked
    // files too, sorted together with the tracked ones.
    test::write_file(proj / "new.txt", "");
    EXPECT_EQ(answer("code_tree", {{"cwd", proj.string()}}).dump(),
              R"({"files":["new.txt","src/kept.rs"],"truncated":false,"source":"git"})");

    // A blank folder name stands for the top of the project.
    Json top = answer("code_dir", {{"cwd", proj.string()}, {"dir", " "}, {"host", "local"}});
    EXPECT_EQ(top["available"], true);
    EXPECT_EQ(top["via"], "cli");
    // The project is a repository here, yet `.git` is not among the entries.
    EXPECT_EQ(top["entries"], Json::parse(R"([{"name":"new.txt","dir":false},{"name":"src","dir":true}])"));
    EXPECT_EQ(answer("code_dir", {{"cwd", proj.string()}, {"dir", "src"}})["entries"],
              Json::parse(R"([{"name":"kept.rs","dir":false}])"));
}

TEST_F(EditorCommands, SearchesThisComputerWithOptionsOnlyFromAnObject) {
    test::write_file(proj / "src/a.rs", "one\nneedle here\n");
    test::write_file(proj / "notes.md", "Needle in notes\n");
    // Both files match by default, "Needle" in notes.md included, so the search ignores case. The
    // total falls from 2 to 1 only where `include` is really applied. The array row holds the same
    // two words as the object, but is not taken for options.
    const struct {
        Json opts;  // discarded: the key is left out
        int total;
    } rows[] = {
        {Json(Json::value_t::discarded), 2},
        {Json(nullptr), 2},
        {Json("*.rs"), 2},
        {Json::array({"include", "*.rs"}), 2},
        {Json{{"include", "*.rs"}}, 1},
    };
    for (const auto& r : rows) {
        // A host is not read: the search runs on this computer all the same.
        Json args = {{"cwd", proj.string()}, {"mode", "text"}, {"query", "needle"}, {"host", "no such host"}};
        // A discarded Json marks the row without options; it must not be put into the payload, as
        // the case is about the key being absent.
        if (!r.opts.is_discarded()) args["opts"] = r.opts;
        SCOPED_TRACE(args.dump());
        Json got = answer("search_run", args);
        EXPECT_EQ(got["ok"], true);
        EXPECT_EQ(got["root"], proj.string());
        EXPECT_EQ(got["via"], "cli");
        EXPECT_EQ(got["total"], r.total);
    }
}

TEST_F(EditorCommands, ANewerSearchNumberRaisesTheMarkBeforeTheWork) {
    test::write_file(proj / "a.rs", "needle\n");
    // Numbers are counted from the current mark, because earlier searches in this process may have
    // raised it.
    const std::uint64_t base = search::LATEST.load();
    // Returns the raw outcome, as some of the searches below are meant to be rejected.
    const auto search = [&](std::optional<Json> seq) {
        Json args = {{"cwd", proj.string()}, {"mode", "text"}, {"query", "needle"}};
        if (seq) args["seq"] = *seq;
        return invoke(*dispatcher, "search_run", command::Payload(args));
    };
    for (const std::optional<Json>& seq : {std::optional<Json>(), std::optional<Json>(nullptr),
                                           std::optional<Json>(0)}) {
        // Zero is treated like an absent or null number: the search runs and leaves the mark
        // alone.
        EXPECT_TRUE(search(seq).value) << "no number takes no part";
        EXPECT_EQ(search::LATEST.load(), base);
    }
    auto newer = search(Json(base + 7));
    ASSERT_TRUE(newer.value) << newer.rejection;
    EXPECT_EQ((*newer.value)["total"], 1);
    // The mark is now the number just sent, and later searches are measured against it.
    EXPECT_EQ(search::LATEST.load(), base + 7);
    // The older number raises nothing and gives up at its first check.
    auto older = search(Json(base + 5));
    // With the mark at base + 7, a search numbered base + 5 is already out of date, although
    // nothing else is running.
    EXPECT_FALSE(older.value);
    EXPECT_EQ(older.rejection, "superseded");
    EXPECT_EQ(search::LATEST.load(), base + 7);
    // Equal to the mark is not older, so a repeated number is answered; giving up on equality
    // would make the newest search cancel itself.
    EXPECT_TRUE(search(Json(base + 7)).value) << "the newest number still answers";
}

}  // namespace
}  // namespace corvex::code
