// The transcript and replay commands for a session on a host, over a real
// ssh connection, with the shared fake companion on the host's PATH.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../session_data/transcript_fixture.hpp"
#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "session_data/reader.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"

namespace corvex::surface {
namespace {

namespace fs = std::filesystem;

using test::invoke;
using test::json_payload;

// Runs the command dispatcher in the test process while the base fixture's sshd plays the host.
// The tests write straight into the host's home folder, then ask for the same files through the
// commands with the host's alias.
class SurfaceHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        // canonical throws for a path that does not exist, so only the home goes through it;
        // src/app is appended afterwards and created on the next line.
        folder = (fs::canonical(sshd->host_home()) / "src/app").string();
        fs::create_directories(folder);
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        m_dispatcher = std::make_unique<command::Dispatcher>(registry, &m_host);
        m_dispatcher->manage(app::make_app_state({.data_dir = root() / "data"}));
    }
    void TearDown() override {
        // The dispatcher goes first, while the folders and the sshd that its state was built on
        // are still there.
        m_dispatcher.reset();
        CompanionHostTest::TearDown();
    }
    // Folds the three outcomes into one string to compare. A value comes back as its JSON text, so
    // a null result reads "null" and a string keeps its quotes; a rejection starts with "!", which
    // no JSON text does.
    std::string call(const std::string& name, const Json& args) {
        auto a = invoke(*m_dispatcher, name, json_payload(args.dump()));
        if (!a.answered) return "(no answer)";
        return a.value ? a.value->dump() : "!" + a.rejection;
    }
    // The path is built from the slug of folder and the id, so a command finds this file only when
    // called with folder as cwd and the same id.
    fs::path host_transcript(const std::string& id, const std::string& text) const {
        const fs::path file = sshd->host_home() / ".claude/projects" / session_data::slug(folder) / (id + ".jsonl");
        test::write_file(file, text);
        return file;
    }

    std::string folder;

private:
    // Declared before the dispatcher, which is handed its address, so that it is destroyed after
    // it.
    test::RecordingHost m_host;
    std::unique_ptr<command::Dispatcher> m_dispatcher;
};

// Online the host's transcript is mirrored and read; offline the earlier
// copy still answers, and a session never copied answers null with the
// one line on standard error.
TEST_F(SurfaceHost, TranscriptOnlineThenOfflineWithAndWithoutACopy) {
    const std::string alias = sshd->alias();
    const std::string edit = test::line(
        "assistant", "a1",
        Json::array({{{"type", "tool_use"}, {"id", "e1"}, {"name", "Edit"}, {"input", {{"file_path", folder + "/x.cpp"}}}}}),
        "2025-06-01T08:00:00Z");
    host_transcript("abc", test::line("user", "u1", "hello") + edit);
    // Nothing asks for this transcript while the host is online, so no copy of it exists once the
    // host stops.
    host_transcript("def", test::line("user", "u1", "never copied"));

    EXPECT_EQ(call("transcript_exists", {{"cwd", folder}, {"id", "abc"}, {"host", alias}}), "true");
    EXPECT_EQ(call("transcript_exists", {{"cwd", folder}, {"id", "fff"}, {"host", alias}}), "false");
    const Json first = Json::parse(call("transcript", {{"cwd", folder}, {"id", "abc"}, {"host", alias}}));
    // A null answer is valid JSON and parses too, so the test has to stop here before it indexes
    // into the items.
    ASSERT_TRUE(first.is_object()) << first;
    EXPECT_EQ(first["items"][0]["text"], "hello");
    // The file has not changed since the first answer, so handing back its stamp gets the short
    // reply in place of the items.
    EXPECT_EQ(call("transcript", {{"cwd", folder}, {"id", "abc"}, {"host", alias}, {"known", first["stamp"]}}),
              R"({"same":true})");
    // Each entry is key, folder and id, and "hosts" maps that key to the alias. The expected pair
    // is spelled with Json::array because a bare braced list of a string and a value would be
    // built as an object.
    EXPECT_EQ(call("touched_files", {{"list", Json::array({Json::array({"k", folder, "abc"})})}, {"hosts", {{"k", alias}}}}),
              Json::array({Json::array({"k", Json::array({{{"path", folder + "/x.cpp"}, {"ts", "2025-06-01T08:00:00Z"}}})})})
                  .dump());

    // Both steps are needed: stopping the server refuses new connections, and disconnecting drops
    // the one the calls above may have left open.
    sshd->stop();
    remote::disconnect(alias);
    const Json offline = Json::parse(call("transcript", {{"cwd", folder}, {"id", "abc"}, {"host", alias}}));
    ASSERT_TRUE(offline.is_object()) << offline;
    EXPECT_EQ(offline["items"][0]["text"], "hello");

    ::testing::internal::CaptureStderr();
    const std::string none = call("transcript", {{"cwd", folder}, {"id", "def"}, {"host", alias}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(none, "null") << err;
    EXPECT_NE(err.find(fmt::format("remote transcript {}: offline:", alias)), std::string::npos) << err;
    // The file still lies in the host's home folder, so offline a false means that no copy is
    // known here, not that the host lacks the transcript.
    EXPECT_EQ(call("transcript_exists", {{"cwd", folder}, {"id", "def"}, {"host", alias}}), "false");
}

// The host's companion is asked without the filters, through the host's
// own program: "filtered" false tells the view to apply them itself.
TEST_F(SurfaceHost, ActivityOfAHostSessionIsUnfilteredAndMarked) {
    const std::string alias = sshd->alias();
    const Json doc = {{"kind", "activity.list"}, {"events", {{{"type", "shell"}}, {{"type", "tool_call"}}}}, {"total", 2}};
    // The scripted argument list carries the session and the limit but no kinds, which is the form
    // the request has to take.
    test::write_file(host("cor-vex.json"),
                     Json{{"cli", {{{"args", {"activity", "list", "--json", "--session", "s1", "--limit", "1000"}},
                                    {"json", doc}}}}}
                         .dump());
    const std::string events = doc["events"].dump();
    // Only "shell" is asked for, yet both events come back and the total stays 2.
    EXPECT_EQ(call("session_activity", {{"cwd", folder}, {"id", "s1"}, {"host", alias}, {"kinds", {"shell"}}}),
              fmt::format(R"({{"ok":true,"events":{},"total":2,"truncated":false,"host":"{}","filtered":false,"session":"s1"}})",
                          events, alias));
    // The spaces around the alias are trimmed before use, as the host in the answer shows. No
    // kinds are given, so nothing is left for the view to filter and "filtered" is true.
    EXPECT_EQ(call("session_replay", {{"cwd", folder}, {"id", "s1"}, {"host", " " + alias + " "}}),
              fmt::format(R"({{"ok":true,"events":{},"total":2,"truncated":false,"host":"{}","filtered":true,"session":"s1"}})",
                          events, alias));
    EXPECT_EQ(call("session_replay", {{"cwd", folder + "/gone"}, {"id", "s1"}, {"host", alias}}),
              fmt::format(R"({{"ok":false,"error":"folder not found on the host","host":"{}","filtered":true,"session":"s1"}})",
                          alias));
    // Read after all three calls, so the check covers each of them.
    const std::string log = test::read_file(host("cor-vex.log"));
    EXPECT_EQ(log.find("--kind"), std::string::npos) << log;
}

// A host conversation's artifacts: listed by reading its transcript, read
// through the host's place after the host companion's withheld check, and
// a secret name refused before anything of it is fetched.
TEST_F(SurfaceHost, HostArtifactsPassTheGateThenTheWithheldCheck) {
    const std::string alias = sshd->alias();
    const std::string notes = folder + "/notes.md";
    const std::string env = folder + "/.env";
    test::write_file(notes, "# Host notes\n");
    test::write_file(env, "TOKEN=secret\n");
    auto write_call = [](const std::string& id, const std::string& path) {
        return Json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Write"}, {"input", {{"file_path", path}, {"content", "x"}}}}});
    };
    // The file exists on the host, but no transcript naming it has been read yet, and that alone
    // gets it refused.
    EXPECT_EQ(call("read_artifact", {{"path", notes}, {"host", alias}}), "!not an artifact of a listed conversation");
    host_transcript("abc", test::line("assistant", "a1", write_call("w1", notes), "2025-06-01T08:00:00Z") +
                               test::line("assistant", "a2", write_call("w2", env), "2025-06-01T08:00:01Z"));
    // More than a check: reading the transcript is what makes the two written paths known as
    // artifacts. Without this call the reads below would get the same rejection as the one above.
    ASSERT_NE(call("transcript", {{"cwd", folder}, {"id", "abc"}, {"host", alias}}), "null");

    // The size counts the newline: 12 characters of heading plus 1 make 13.
    EXPECT_EQ(call("read_artifact", {{"path", notes}, {"host", alias}}),
              R"({"kind":"text","mime":"md","content":"# Host notes\n","size":13})");
    // The transcript lists this path just as it lists the notes, so the refusal comes from the
    // file's name and not from the listing gate.
    EXPECT_EQ(call("read_artifact", {{"path", env}, {"host", alias}}), "!Secret files stay out of view.");
    EXPECT_EQ(call("open_artifact", {{"path", env}, {"host", alias}, {"reveal", true}}), "!Secret files stay out of view.");
    // A text file of a host only opens here as text.
    EXPECT_EQ(call("open_artifact", {{"path", notes}, {"host", alias}, {"reveal", false}}),
              "!Open it in the editor: files of a host only open here as text.");
}

}  // namespace
}  // namespace corvex::surface
