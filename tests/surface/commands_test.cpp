// The transcript, replay, artifact, usage and place commands through the
// real dispatcher: each on the command frame (arguments, place, outcome
// shape), then what each answers for real on this computer.
#include "surface/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "../gateway/gateway_fixture.hpp"
#include "../session_data/transcript_fixture.hpp"
#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "session_data/reader.hpp"
#include "support/recording_host.hpp"
#include "surface/project_root.hpp"

namespace corvex::surface {
namespace {

namespace fs = std::filesystem;

using test::invoke;
using test::json_payload;

// Runs commands by name through a dispatcher that holds the full registry, with the transcripts'
// folder and the app's data folder inside the test's own root. Tests write a conversation with
// transcript() and then ask for it with call(), passing the same cwd to both.
class Surface : public test::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        service_down();
        // Points the transcript lookup at the folder that transcript() writes below. The object
        // holds the variable for the length of the test and puts the old value back when TearDown
        // resets it.
        config = std::make_unique<test::ScopedEnv>("CLAUDE_CONFIG_DIR", (root() / "claude").string());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        m_host.set_data_dir(app_data());
        m_dispatcher = std::make_unique<command::Dispatcher>(registry, &m_host);
        m_dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
        // The transcript's folder name is derived from this text, so it is resolved once here and
        // the same spelling goes into the file's path and into the commands' arguments.
        cwd = fs::canonical(project).string();
    }
    void TearDown() override {
        // The dispatcher goes first, while the environment and the base fixture's folders that its
        // commands use are still in place.
        m_dispatcher.reset();
        config.reset();
        GatewayTest::TearDown();
    }

    // The answer as compact JSON, or "!" and the rejection.
    std::string call(const std::string& name, const Json& args) {
        // No JSON text begins with "!", so a rejection cannot be mistaken for a value: a command
        // that answers null gives "null", one that rejects gives "!" and its message. A second
        // reply to the same call fails the test even when the first was right.
        auto a = invoke(*m_dispatcher, name, json_payload(args.dump()));
        if (!a.answered) return "(no answer)";
        EXPECT_EQ(a.replies, 1) << name;
        return a.value ? a.value->dump() : "!" + a.rejection;
    }

    // Writes the session's transcript where Claude Code files it.
    fs::path transcript(const std::string& id, const std::string& text) {
        // For the id "abc" this is claude/projects/<slug of cwd>/abc.jsonl below the root.
        const fs::path file = root() / "claude/projects" / session_data::slug(cwd) / (id + ".jsonl");
        test::write_file(file, text);
        return file;
    }

    std::unique_ptr<test::ScopedEnv> config;
    std::string cwd;

private:
    test::RecordingHost m_host;
    // Declared after m_host, whose address it holds, so that it would be destroyed before the host
    // even without TearDown.
    std::unique_ptr<command::Dispatcher> m_dispatcher;
};

// The two sides of the length limit for a host alias: 128 characters pass the host check, 129 are
// refused.
const std::string kAlias128(128, 'h');
const std::string kAlias129(129, 'h');

// The expected rejection for an argument that was left out. For "transcript" and "id" it reads:
// !invalid args `id` for command `transcript`: command transcript missing required key id.
std::string missing(const std::string& command, const std::string& key) {
    return fmt::format("!invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                       key);
}

// One table per command: what the frame does with its arguments and place,
// and what each shape answers when the work cannot even start.
TEST_F(Surface, EachCommandOnTheFrame) {
    transcript("abc", test::line("user", "u1", "hello"));
    // Read once up front to serve as the expected answer of the "*" row, which adds null for host
    // and known and a key the command does not know. None of these may change the result.
    const Json t = Json::parse(call("transcript", {{"cwd", cwd}, {"id", "abc"}}));
    ASSERT_TRUE(t.is_object()) << t;
    const std::string whole = t.dump();
    struct Row {
        const char* command;
        Json args;
        std::string answer;  // compact JSON, "!" and a rejection, or "*" for "the transcript"
    };
    // The rows that expect this pair the id "-s" with a host that is accepted. Getting the
    // complaint about the id, and not "invalid host", shows that the 128-character alias and
    // "LOCAL" got through the host check.
    const std::string bad_session = R"({"ok":false,"error":"This session has no id Corvex knows."})";
    // A refused host looks different from command to command: false, null, an empty list, a
    // document with ok false, or a rejection. The row with a numeric since and no cwd also fixes
    // an order: the missing key is reported, not the wrong type. For project_root, "-" is an
    // answer about a folder that does not exist, not a failure.
    const Row rows[] = {
        // Mirror commands: " local " is an alias (refused by the mirror),
        // only the exact word and the empty text mean this computer.
        {"transcript_exists", {{"cwd", cwd}, {"id", "abc"}}, "true"},
        {"transcript_exists", {{"cwd", cwd}, {"id", "abc"}, {"host", nullptr}}, "true"},
        {"transcript_exists", {{"cwd", cwd}, {"id", "abc"}, {"host", "local"}}, "true"},
        {"transcript_exists", {{"cwd", cwd}, {"id", "abc"}, {"host", ""}}, "true"},
        {"transcript_exists", {{"cwd", cwd}, {"id", "abc"}, {"host", " local "}}, "false"},
        {"transcript_exists", {{"cwd", cwd}, {"id", "abc"}, {"host", "-x"}}, "false"},
        {"transcript_exists", {{"cwd", cwd}, {"id", std::string(65, 'a')}}, "false"},
        {"transcript_exists", {{"cwd", cwd}, {"id", "abg"}}, "false"},
        {"transcript_exists", {{"id", "abc"}}, missing("transcript_exists", "cwd")},
        {"transcript_exists", Json::object(), missing("transcript_exists", "cwd")},
        {"transcript", {{"cwd", cwd}, {"id", "abc"}, {"host", nullptr}, {"known", nullptr}, {"other", 1}}, "*"},
        {"transcript", {{"cwd", cwd}, {"id", "abc"}, {"host", " local"}}, "null"},
        {"transcript", {{"cwd", cwd}, {"id", "abc"}, {"host", kAlias129}}, "null"},
        {"transcript", {{"cwd", cwd}}, missing("transcript", "id")},
        {"transcript", {{"cwd", cwd}, {"id", 7}},
         "!invalid args `id` for command `transcript`: invalid type: integer `7`, expected a string"},
        {"queen_usage", {{"cwd", cwd}, {"id", "abc"}, {"host", " local "}, {"since", "2025"}}, "null"},
        {"queen_usage", {{"cwd", cwd}, {"id", "abc"}}, missing("queen_usage", "since")},
        {"touched_files", {{"list", Json::array({Json::array({"k", cwd, "abc"})})}, {"hosts", {{"k", " local "}}}},
         R"([["k",[]]])"},
        {"touched_files", {{"list", Json::array({Json::array({"k", cwd})})}},
         "!invalid args `list` for command `touched_files`: invalid length 2, expected a tuple of size 3"},
        {"touched_files", {{"hosts", Json::object()}}, missing("touched_files", "list")},
        // Place commands: the frame trims, "LOCAL" is an alias, and a refused
        // host answers the command's own shape.
        {"reveal_transcript", {{"cwd", cwd}, {"id", "fff"}, {"host", " local "}},
         "!This conversation has no file yet"},
        {"reveal_transcript", {{"cwd", cwd}, {"id", "abc"}, {"host", "-x"}}, "!invalid host"},
        {"reveal_transcript", {{"cwd", cwd}, {"id", "abc"}, {"host", kAlias129}}, "!invalid host"},
        {"subagents", {{"cwd", cwd}, {"id", "abc"}, {"host", "-x"}}, "[]"},
        {"subagents", {{"cwd", cwd}, {"id", "abc"}, {"host", kAlias129}}, "[]"},
        {"subagents", {{"cwd", cwd}}, missing("subagents", "id")},
        {"sub_transcript", {{"cwd", cwd}, {"id", "abc"}, {"agentId", "a1"}, {"host", "-x"}}, "null"},
        {"sub_transcript", {{"cwd", cwd}, {"id", "abc"}, {"agentId", "a-1"}}, "null"},
        {"sub_transcript", {{"cwd", cwd}, {"id", "abc"}}, missing("sub_transcript", "agentId")},
        {"session_replay", {{"cwd", cwd}, {"id", "s1"}, {"host", "-x"}}, R"({"ok":false,"error":"invalid host"})"},
        {"session_replay", {{"cwd", cwd}, {"id", "s1"}, {"host", kAlias129}}, R"({"ok":false,"error":"invalid host"})"},
        {"session_replay", {{"cwd", cwd}, {"id", "-s"}, {"host", kAlias128}}, bad_session},
        {"session_replay", {{"cwd", cwd}, {"id", "-s"}, {"host", "LOCAL"}}, bad_session},
        {"session_activity", {{"cwd", cwd}, {"id", "s1"}, {"host", "a/b"}}, R"({"ok":false,"error":"invalid host"})"},
        {"session_activity", {{"cwd", cwd}, {"id", "s1"}, {"since", ""}},
         R"({"ok":false,"error":"Not a time or kind Corvex takes."})"},
        {"session_activity", {{"cwd", cwd}, {"id", "s1"}, {"kinds", Json::array({"TOOL_CALL"})}},
         R"({"ok":false,"error":"Not a time or kind Corvex takes."})"},
        {"session_activity", {{"cwd", cwd}, {"id", "s1"}, {"since", "2025-06-01T08:00:00.1234567890Z"}},
         R"({"ok":false,"error":"Not a time or kind Corvex takes."})"},
        {"session_activity", {{"id", "s1"}, {"since", 5}}, missing("session_activity", "cwd")},
        {"read_artifact", {{"path", cwd + "/a.txt"}, {"host", " local "}}, "!not an artifact of a listed conversation"},
        {"read_artifact", {{"path", cwd + "/a.txt"}, {"host", kAlias128}}, "!not an artifact of a listed conversation"},
        {"read_artifact", {{"path", cwd + "/a.txt"}, {"host", kAlias129}}, "!invalid host"},
        {"read_artifact", {{"path", cwd + "/a.txt"}, {"host", "é"}}, "!invalid host"},
        {"artifact_diff", {{"path", cwd + "/a.txt"}, {"host", "-x"}}, "!invalid host"},
        {"artifact_diff", {{"path", cwd + "/a.txt"}, {"since", nullptr}}, "!not an artifact of a listed conversation"},
        {"open_artifact", {{"path", cwd + "/a.txt"}}, missing("open_artifact", "reveal")},
        {"open_artifact", {{"path", cwd + "/a.txt"}, {"reveal", false}, {"host", "a b"}}, "!invalid host"},
        {"open_artifact", {{"reveal", false}}, missing("open_artifact", "path")},
        {"worktree_top", Json::object(), missing("worktree_top", "cwd")},
        {"worktree_top", {{"cwd", cwd}}, "null"},
        {"project_root", {{"cwd", cwd}, {"vouched", "yes"}},
         "!invalid args `vouched` for command `project_root`: invalid type: string \"yes\", expected a boolean"},
        {"project_root", {{"cwd", (root() / "gone").string()}, {"vouched", nullptr}}, R"("-")"},
    };
    for (const auto& row : rows) {
        // Names the command and its arguments when a row fails, since all rows share the one
        // expectation below.
        SCOPED_TRACE(fmt::format("{} {}", row.command, row.args.dump()));
        EXPECT_EQ(call(row.command, row.args), row.answer == "*" ? whole : row.answer);
    }
}

// A work that cannot start answers each command's fallback, failure
// document or rejection, with the frame's join-failure text where it shows.
TEST_F(Surface, AWorkThatCannotStartAnswersTheShapeOfItsCommand) {
    transcript("abc", test::line("user", "u1", "hello"));
    struct Row {
        const char* command;
        Json args;
        std::string answer;  // "{N}" stands for the task number
    };
    // These are fallbacks for the whole command, which can differ from an answer about nothing:
    // touched_files gives a bare [] here, while a conversation without files still gives its key,
    // as in [["k",[]]]. Two of the rows name a remote host, and they must fall back in the same
    // way.
    const Row rows[] = {
        {"transcript", {{"cwd", cwd}, {"id", "abc"}}, "null"},
        {"transcript_exists", {{"cwd", cwd}, {"id", "abc"}, {"host", "box"}}, "false"},
        {"subagents", {{"cwd", cwd}, {"id", "abc"}}, "[]"},
        {"sub_transcript", {{"cwd", cwd}, {"id", "abc"}, {"agentId", "a1"}}, "null"},
        {"touched_files", {{"list", Json::array({Json::array({"k", cwd, "abc"})})}}, "[]"},
        {"queen_usage", {{"cwd", cwd}, {"id", "abc"}, {"since", "2025"}}, "null"},
        {"worktree_top", {{"cwd", cwd}}, "null"},
        {"project_root", {{"cwd", cwd}}, "null"},
        {"session_replay", {{"cwd", cwd}, {"id", "s1"}}, R"({"ok":false,"error":"task {N} was cancelled"})"},
        {"session_activity", {{"cwd", cwd}, {"id", "s1"}}, R"({"ok":false,"error":"task {N} was cancelled"})"},
        {"model_credit", Json::object(), R"({"ok":false,"code":"unknown","error":"task {N} was cancelled"})"},
        {"read_artifact", {{"path", cwd + "/a.txt"}}, "!task {N} was cancelled"},
        {"artifact_diff", {{"path", cwd + "/a.txt"}}, "!task {N} was cancelled"},
        {"open_artifact", {{"path", cwd + "/a.txt"}, {"reveal", true}}, "!task {N} was cancelled"},
        {"reveal_transcript", {{"cwd", cwd}, {"id", "abc"}, {"host", "box"}}, "!task {N} was cancelled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // Taken before the call, because the message carries the number of the task that this call
        // tries to start. If the next number is 12, the row for read_artifact expects "!task 12
        // was cancelled".
        const std::uint64_t n = command::frame::next_task_number();
        command::frame::testing::refuse_starts(1);
        const std::string got = call(row.command, row.args);
        // Set back in each round, so a refusal that this command did not use up cannot reach the
        // next row or a later test.
        command::frame::testing::refuse_starts(0);
        std::string want = row.answer;
        // Replaces the three characters of "{N}"; rows without the mark are compared as they
        // stand.
        if (auto at = want.find("{N}"); at != std::string::npos) want.replace(at, 3, std::to_string(n));
        EXPECT_EQ(got, want);
    }
}

// The view polls with the stamp it holds: unchanged, only {"same": true};
// one more line, the whole window with a new stamp.
TEST_F(Surface, TranscriptAnswersSameUntilTheFileChanges) {
    const fs::path file = transcript("abc", test::line("user", "u1", "hello"));
    const Json first = Json::parse(call("transcript", {{"cwd", cwd}, {"id", "abc"}}));
    ASSERT_TRUE(first.is_object()) << first;
    const std::string stamp = first["stamp"];
    // Pins the part before the first colon to the file's size and takes the rest from the stamp
    // itself, so that part may hold anything. For a file of 120 bytes the stamp has to begin with
    // "120:".
    EXPECT_EQ(stamp, fmt::format("{}:", fs::file_size(file)) + stamp.substr(stamp.find(':') + 1));
    EXPECT_EQ(call("transcript", {{"cwd", cwd}, {"id", "abc"}, {"known", stamp}}), R"({"same":true})");
    // An empty stamp, or the right one with a space after it, is not the current stamp: both get
    // the whole window again and not {"same":true}.
    EXPECT_EQ(call("transcript", {{"cwd", cwd}, {"id", "abc"}, {"known", ""}}), first.dump());
    EXPECT_EQ(call("transcript", {{"cwd", cwd}, {"id", "abc"}, {"known", stamp + " "}}), first.dump());

    // The stream is a temporary that closes at the end of this statement, so the new line is in
    // the file before the next call reads it.
    std::ofstream(file, std::ios::app) << test::line("assistant", "a1", Json::array({{{"type", "text"}, {"text", "hi back"}}}));
    const Json second = Json::parse(call("transcript", {{"cwd", cwd}, {"id", "abc"}, {"known", stamp}}));
    ASSERT_TRUE(second.is_object()) << second;
    EXPECT_NE(second["stamp"], stamp);
    ASSERT_EQ(second["items"].size(), 2u) << second;
    EXPECT_EQ(second["items"][1]["text"], "hi back");
    // The new stamp has to work as the old one did, or a view that polls would fetch the whole
    // window each time.
    EXPECT_EQ(call("transcript", {{"cwd", cwd}, {"id", "abc"}, {"known", second["stamp"]}}), R"({"same":true})");
}

// The window holds the newest 400 items.
TEST_F(Surface, TranscriptKeepsTheNewest400Items) {
    std::string text;
    for (int i = 0; i < 450; ++i) text += test::line("user", fmt::format("u{}", i), fmt::format("message {}", i));
    transcript("abc", text);
    const Json t = Json::parse(call("transcript", {{"cwd", cwd}, {"id", "abc"}}));
    ASSERT_EQ(t["items"].size(), 400u);
    // The messages run from 0 to 449, so dropping the oldest 450 - 400 = 50 leaves "message 50" in
    // front. An answer that kept the oldest 400 would begin with "message 0".
    EXPECT_EQ(t["items"][0]["text"], "message 50");
    EXPECT_EQ(t["truncated"], true);
}

// Artifacts pass the gate only once a transcript read listed them, and a
// secret file a transcript names is still not shown or opened.
TEST_F(Surface, ArtifactsPassTheGateThenTheWithheldCheck) {
    const std::string notes = cwd + "/notes.md";
    const std::string env = cwd + "/.env";
    test::write_file(notes, "# Notes\n");
    test::write_file(env, "TOKEN=secret\n");
    // Gives the content of an assistant message that holds a single Write call for the path. The
    // files themselves are created separately, as a transcript merely names them.
    auto write_call = [](const std::string& id, const std::string& path) {
        return Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Write"}, {"input", {{"file_path", path}, {"content", "x"}}}}});
    };
    // Refused before the conversation that wrote them is read.
    for (const auto& path : {notes, env}) {
        // Both files exist by now, and the secret one gets the same refusal as the other: the gate
        // answers before the check for secret files does.
        EXPECT_EQ(call("read_artifact", {{"path", path}}), "!not an artifact of a listed conversation");
        EXPECT_EQ(call("open_artifact", {{"path", path}, {"reveal", false}}), "!not an artifact of a listed conversation");
    }
    transcript("abc", test::line("assistant", "a1", write_call("w1", notes), "2025-06-01T08:00:00Z") +
                          test::line("assistant", "a2", write_call("w2", env), "2025-06-01T08:00:01Z"));
    // This call is needed for what it leaves behind, not just for its answer: reading the
    // transcript is what lists the two paths. Without it the calls below would still be turned
    // away at the gate.
    ASSERT_NE(call("transcript", {{"cwd", cwd}, {"id", "abc"}}), "null");

    // The size counts bytes, 7 for "# Notes" and 1 for the newline.
    EXPECT_EQ(call("read_artifact", {{"path", notes}}),
              R"({"kind":"text","mime":"md","content":"# Notes\n","size":8})");
    // The path has to match the listed one as text: a trailing slash or another case is refused at
    // the gate, even where it might lead to the same file.
    EXPECT_EQ(call("read_artifact", {{"path", notes + "/"}}), "!not an artifact of a listed conversation");
    EXPECT_EQ(call("read_artifact", {{"path", cwd + "/NOTES.md"}}), "!not an artifact of a listed conversation");
    // The message has changed from the gate's to that of the secret check, so the path was listed
    // and is held back for what it is.
    EXPECT_EQ(call("read_artifact", {{"path", env}}), "!Secret files stay out of view.");
    EXPECT_EQ(call("open_artifact", {{"path", env}, {"reveal", false}}), "!Secret files stay out of view.");
    EXPECT_EQ(call("artifact_diff", {{"path", env}}), "!Secret files stay out of view.");
    // A harmless name that leads to the secret file is judged by where it leads.
    const std::string link = cwd + "/harmless.txt";
    fs::create_symlink(env, link);
    transcript("def", test::line("assistant", "a3", write_call("w3", link), "2025-06-01T08:00:02Z"));
    // The link must be listed as well, or the gate would refuse it and the check of where it leads
    // would not be reached.
    ASSERT_NE(call("transcript", {{"cwd", cwd}, {"id", "def"}}), "null");
    EXPECT_EQ(call("read_artifact", {{"path", link}}), "!Secret files stay out of view.");

    // The listed file opens through the desktop's opener, one argument.
    fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/xdg-open", bin() / "xdg-open");
    const fs::path log = root() / "opened.log";
    test::ScopedEnv opener("FAKE_XDG_OPEN_LOG", log.string());
    EXPECT_EQ(call("open_artifact", {{"path", notes}, {"reveal", false}}), "null");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The opener may still be running when the command answers. Waiting for the final newline, and
    // not just for the file, avoids reading a line that is half written; the 30 seconds merely
    // keep a failure from hanging.
    while (!(fs::exists(log) && test::read_file(log).ends_with("\n")) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // The log holds this one line and nothing else, so the opener ran once, for the file that was
    // let through, and not for the refused calls above.
    EXPECT_EQ(test::read_file(log), notes + "\n");

    // Outside any git work tree there is nothing to compare.
    EXPECT_EQ(call("artifact_diff", {{"path", notes}}), "null");
}

// Touched files per conversation, in list order; a conversation without a
// transcript answers its key with an empty list.
TEST_F(Surface, TouchedFilesPairEachKeyWithItsFiles) {
    const std::string edit = test::line(
        "assistant", "a1",
        Json::array({{{"type", "tool_use"}, {"id", "e1"}, {"name", "Edit"}, {"input", {{"file_path", cwd + "/x.cpp"}}}}}),
        "2025-06-01T08:00:00Z");
    transcript("abc", edit);
    // "one" and "three" name the same conversation and each gets its files, so keys are not merged
    // by id. The hosts cover three ways to mean this computer: no entry for "one", the word
    // "local" for "two" and empty text for "three".
    const std::string got = call("touched_files", {{"list", Json::array({Json::array({"one", cwd, "abc"}),
                                                                         Json::array({"two", cwd, "fff"}),
                                                                         Json::array({"three", cwd, "abc"})})},
                                                   {"hosts", {{"three", ""}, {"two", "local"}}}});
    const std::string files = Json::array({{{"path", cwd + "/x.cpp"}, {"ts", "2025-06-01T08:00:00Z"}}}).dump();
    EXPECT_EQ(got, fmt::format(R"([["one",{}],["two",[]],["three",{}]])", files, files));
    EXPECT_EQ(call("touched_files", {{"list", Json::array()}}), "[]");
}

// Replay on this computer goes to the companion's command line with the
// filters; the checks come first and cost nothing.
TEST_F(Surface, ReplayAndActivityOnThisComputer) {
    const Json doc = {{"kind", "activity.list"}, {"events", {{{"type", "shell"}}}}, {"total", 1}, {"truncated", false}};
    const std::vector<std::string> plain = {"activity", "list", "--json", "--session", "s1", "--limit", "1000"};
    // The filters follow the plain arguments, the time first and then one --kind for each kind, in
    // the order in which the call lists them.
    std::vector<std::string> filtered = plain;
    for (const char* w : {"--since", "2025-06-01T08:00:00.123456789Z", "--kind", "tool_call", "--kind", "file_write"})
        filtered.emplace_back(w);
    // Both command lines give the same document, so the answers alone cannot tell which one was
    // used; the run counts further down do that.
    fake->scenario({{"cli", {{{"args", plain}, {"json", doc}}, {{"args", filtered}, {"json", doc}}}}});
    // The companion's own "kind" field is gone, while ok, filtered and session have been added to
    // what it sent.
    const std::string answer = R"({"ok":true,"events":[{"type":"shell"}],"total":1,"truncated":false,"filtered":true,"session":"s1"})";
    EXPECT_EQ(call("session_replay", {{"cwd", cwd}, {"id", "s1"}}), answer);
    EXPECT_EQ(call("session_activity", {{"cwd", cwd}, {"id", "s1"}, {"kinds", Json::array()}}), answer);
    EXPECT_EQ(call("session_activity", {{"cwd", cwd},
                                        {"id", "s1"},
                                        {"since", "2025-06-01T08:00:00.123456789Z"},
                                        {"kinds", {"tool_call", "file_write"}}}),
              answer);
    // One plain run is from session_replay, the other from session_activity with an empty list of
    // kinds, which has to add no filter at all.
    EXPECT_EQ(runs_of(plain), 2);
    EXPECT_EQ(runs_of(filtered), 1);
    const int before = static_cast<int>(fake->runs().size());
    // Ten digits after the point are one too many; the nine in the call above were accepted and
    // passed on unchanged.
    EXPECT_EQ(call("session_activity", {{"cwd", cwd}, {"id", "s1"}, {"since", "2025-06-01T08:00:00.1234567890Z"}}),
              R"({"ok":false,"error":"Not a time or kind Corvex takes."})");
    EXPECT_EQ(static_cast<int>(fake->runs().size()), before) << "a refused filter asked the companion";
}

// The model credit's document as the service read gives it.
TEST_F(Surface, ModelCreditAnswersADocumentWithoutTheService) {
    const Json doc = Json::parse(call("model_credit", Json::object()));
    // SetUp has taken the service down, so the call has to answer with a failure document and not
    // a rejection, which Json::parse would throw on. The value of the code is left open.
    EXPECT_EQ(doc["ok"], false) << doc;
    EXPECT_TRUE(doc.contains("code")) << doc;
}

// The Orchestrator's usage from its transcript on this computer.
TEST_F(Surface, QueenUsageReadsTheTranscript) {
    Json usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 0},
                  {"cache_creation_input_tokens", 0}};
    transcript("abc", test::line("assistant", "a1", Json::array({{{"type", "text"}, {"text", "ok"}}}),
                                 "2025-06-01T08:00:00Z", {{"message", {{"content", Json::array()}, {"usage", usage}}}}));
    const Json got = Json::parse(call("queen_usage", {{"cwd", cwd}, {"id", "abc"}, {"since", "2025-06-01"}}));
    ASSERT_TRUE(got.is_object()) << got;
    // The context is 10 and not 15, so the 5 output tokens stay out of it. Both cache counts are 0
    // here, so this number says nothing about them.
    EXPECT_EQ(got["context_tokens"], 10u) << got;
    EXPECT_EQ(call("queen_usage", {{"cwd", cwd}, {"id", "fff"}, {"since", "2025-06-01"}}), "null");
}

// ---------------------------------------------------------------------------

class ProjectRootAt : public test::TempHomeTest {
protected:
    void TearDown() override {
        // AGitThatHangsIsEnded shortens the limit for git. Undoing it here, and not at the end of
        // that test, also covers a fatal assertion that leaves the test early.
        testing::set_root_git_limit(std::chrono::nanoseconds(0));
        TempHomeTest::TearDown();
    }
};

TEST_F(ProjectRootAt, TheMainCheckoutFromAnyWorktree) {
    test::GitRepo repo(root() / "main");
    repo.commit_file("a.txt", "a\n");
    const fs::path linked = root() / "linked";
    // The linked worktree lies beside the main checkout, not inside it, so walking up the folders
    // from linked/sub never meets main: the answer has to come from git's own record of the
    // worktree.
    repo.git({"worktree", "add", "-q", linked.string(), "-b", "side"});
    fs::create_directories(linked / "sub");
    const std::string main_dir = fs::canonical(repo.path()).string();
    for (const bool vouched : {false, true}) {
        EXPECT_EQ(project_root_at(repo.path().string(), vouched, std::nullopt), main_dir);
        EXPECT_EQ(project_root_at((linked / "sub").string(), vouched, std::nullopt), main_dir);
    }
    fs::create_directories(root() / "plain");
    // Two ways to have no root: an existing folder outside any repository gives no value, while a
    // path that is missing or is a file gives "-".
    EXPECT_EQ(project_root_at((root() / "plain").string(), false, std::nullopt), std::nullopt);
    EXPECT_EQ(project_root_at((root() / "gone").string(), false, std::nullopt), "-");
    EXPECT_EQ(project_root_at((repo.path() / "a.txt").string(), false, std::nullopt), "-");
}

// Only without the person's word, and only when a home is given, are the
// places of personal files and mounted volumes left alone.
TEST_F(ProjectRootAt, HeldBackPlacesNeedAHomeAndNoWord) {
    const fs::path h = root() / "h";
    test::GitRepo docs(h / "Documents/p");
    docs.commit_file("a.txt", "a\n");
    const std::string p = (h / "Documents/p").string();
    // The folder holds a real repository, so the missing value comes from the place being held
    // back and not from a failed search. The next two lines lift that, first by the person's word
    // and then by leaving out the home.
    EXPECT_EQ(project_root_at(p, false, h), std::nullopt);
    EXPECT_EQ(project_root_at(p, true, h), fs::canonical(p).string());
    EXPECT_EQ(project_root_at(p, false, std::nullopt), fs::canonical(p).string());
    struct Case {
        std::string path;
        bool held;
    };
    // Whole path components are compared, so Documents2 and /Volumesx are not held although they
    // begin like places that are. A held folder counts itself as well as what lies below it. In
    // src/../Documents the dots are folded before the comparison, though h/src is never created.
    const Case cases[] = {
        {(h / "Documents").string(), true},       {(h / "Documents2/x").string(), false},
        {(h / "Library/Mobile Documents/x").string(), true}, {(h / "Library/CloudStorage").string(), true},
        {(h / "Library/Other").string(), false},  {(h / "Desktop/a/b").string(), true},
        {(h / "Downloads").string(), true},       {"/Volumes/disk", true},
        {"/Volumesx", false},                     {(h / "src/../Documents").string(), true},
        {(h / "src/x").string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(held_back(c.path, h), c.held) << c.path;
}

// A git that never answers is ended with its group, and the answer is none.
TEST_F(ProjectRootAt, AGitThatHangsIsEnded) {
    fs::create_directories(root() / "w");
    const fs::path pid_file = root() / "git.pid";
    // exec keeps the process id, so the number the shell wrote is also that of the sleep that
    // replaces it. The sleep lasts far longer than the 300 ms limit set below, so this git cannot
    // end by itself in time.
    fake_program("git", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
    testing::set_root_git_limit(std::chrono::milliseconds(300));
    // Vouched and without a home, so the place cannot be held back: the missing value is due to
    // the git that was ended.
    EXPECT_EQ(project_root_at((root() / "w").string(), true, std::nullopt), std::nullopt);
    ASSERT_TRUE(fs::exists(pid_file));
    const int pid = std::stoi(test::read_file(pid_file));
    // A killed process keeps its /proc entry until its parent has waited for it, so this checks
    // that git was reaped as well as ended.
    EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << "the hung git was left running";
}

}  // namespace
}  // namespace corvex::surface
