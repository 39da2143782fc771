/*
 * Checks which files a conversation's transcript says were written, and what may then be done with
 * those files. Touched files are read from transcript lines built by a helper and come back with
 * full paths and last times. Diffs, opening and reading work only for paths that were listed
 * first, which the fixture does by calling allow. The diff tests run real git in a temporary
 * repository and tell three results apart: an error, success without a diff, and a diff that may
 * be empty.
 */
#include "session_data/artifacts.hpp"

#include <gtest/gtest.h>

#include "hostfs/link.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "session_data/transcript.hpp"
#include "support/recording_desktop.hpp"
#include "transcript_fixture.hpp"

namespace corvex::session_data {
namespace {

using test::line;

// Builds one assistant line holding a single tool call. The counter is static, so ids do not
// repeat between calls, even across tests. The extra object adds fields to the line itself, such
// as isSidechain.
std::string tool(const std::string& name, const Json& input, const std::string& ts, Json extra = Json::object()) {
    static int n = 0;
    return line("assistant", "a" + std::to_string(++n),
                Json::array({{{"type", "tool_use"}, {"id", "t" + std::to_string(n)}, {"name", name}, {"input", input}}}), ts,
                std::move(extra));
}

// The place for work on this machine, meaning no host name was given.
const hostfs::At here = *hostfs::At::of(std::nullopt);

class TouchedFiles : public test::TempHomeTest {};

// The relative a.txt is joined to /w and so is the same file as the later /w/a.txt; one entry
// remains, with the time 10:05. MultiEdit also yields the path nested in its ops. Read, Artifact
// and sidechain lines add nothing.
TEST_F(TouchedFiles, WrittenAndEditedFilesWithTheirLastTime) {
    const fs::path t = root() / "t.jsonl";
    std::string text = tool("Write", {{"file_path", "a.txt"}}, "10:00");
    text += tool("Read", {{"file_path", "r.txt"}}, "10:01");
    text += tool("Artifact", {{"path", "/w/page.html"}}, "10:02");
    text += tool("Edit", {{"file_path", "/w/a.txt"}}, "10:05");
    text += tool("MultiEdit", {{"file_path", "b.txt"}, {"ops", {{{"path", "c.txt"}}}}}, "10:06");
    text += tool("Write", {{"file_path", "side.txt"}}, "10:07", {{"isSidechain", true}});
    test::write_file(t, text);
    auto list = touched_at(t, "/w");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (session_data::Touched{"/w/a.txt", "10:05"}));
    EXPECT_EQ(list[1], (session_data::Touched{"/w/b.txt", "10:06"}));
    EXPECT_EQ(list[2], (session_data::Touched{"/w/c.txt", "10:06"}));
    EXPECT_EQ(to_json(list[0]).dump(), R"({"path":"/w/a.txt","ts":"10:05"})");
    // A transcript that does not exist gives an empty list, not an error.
    EXPECT_TRUE(touched_at(root() / "missing.jsonl", "/w").empty());
}

TEST_F(TouchedFiles, OnlyTheLast2MiBAndNeverItsPartialFirstLine) {
    const fs::path t = root() / "t.jsonl";
    // A write whose line straddles the point 2 MiB before the end.
    const std::string straddling = tool("Write", {{"file_path", "old.txt"}, {"content", std::string(4096, 'c')}}, "1");
    const std::string tail = tool("Write", {{"file_path", "new.txt"}}, "2");
    // The last line and the filler together come to about 100 bytes less than 2 MiB. The window
    // therefore begins inside the end of the straddling line, whose content alone is 4096 bytes,
    // and first.txt lies wholly before it.
    const std::size_t pad = (2u << 20) - tail.size() - 100;
    test::write_file(t, tool("Write", {{"file_path", "first.txt"}}, "0") + straddling + test::filler(pad, 1) + tail);
    auto list = touched_at(t, "/w");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "/w/new.txt");
}

TEST_F(TouchedFiles, ABatchKeepsItsOrderAndEntriesFailAlone) {
    // The directory name -w stands for the working directory /w, and the file name is the session
    // id.
    test::write_file(home() / ".claude/projects/-w/abc.jsonl", tool("Write", {{"file_path", "x"}}, "1"));
    // Three entries share one session, and each still gets its own result. k2 has no transcript
    // and gives an empty list. The host "local" reads the same file as no host at all, while "
    // local " with blanks does not and gives an empty list. Neither empty result disturbs its
    // neighbours.
    const std::vector<TouchedEntry> entries = {{"k1", "/w", "abc"}, {"k2", "/w", "fff"}, {"k3", "/w", "abc"}, {"k4", "/w", "abc"}};
    const std::map<std::string, std::string> hosts = {{"k3", "local"}, {"k4", " local "}};
    auto out = touched_many(entries, hosts);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].first, "k1");
    EXPECT_EQ(out[0].second.size(), 1u);
    EXPECT_TRUE(out[1].second.empty());
    EXPECT_EQ(out[2].second.size(), 1u);
    EXPECT_TRUE(out[3].second.empty());
}

TEST(AddedDiff, TextAndBinary) {
    // Three lines give the range +1,3, and the missing final line break gets git's usual marker.
    // With "a\n" the break ends the first line and does not start a second one, so the range is
    // +1,1.
    EXPECT_EQ(added_diff("n.txt", "a\nb\nc"),
              "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,3 @@\n"
              "+a\n+b\n+c\n\\ No newline at end of file\n");
    EXPECT_EQ(added_diff("n.txt", "a\n"),
              "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,1 @@\n+a\n");
    // The NUL byte makes the content binary. The length of 3 is needed to keep it and the y after
    // it in the string.
    EXPECT_EQ(added_diff("b.bin", std::string("x\0y", 3)),
              "diff --git a/b.bin b/b.bin\nnew file\nBinary files /dev/null and b/b.bin differ\n");
}

class ArtifactDiff : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        repo = std::make_unique<test::GitRepo>(root() / "repo");
        dir = repo->path();
    }

    // Lists `path` as an artifact, as a transcript read would.
    static void list(const fs::path& path) { allow(path.string()); }

    std::unique_ptr<test::GitRepo> repo;
    fs::path dir;
};

// The file exists and is committed, yet diff, open and read all refuse it because nothing listed
// it. The desktop must not have been called either, so the refusal comes before any action.
TEST_F(ArtifactDiff, OnlyListedPaths) {
    repo->commit_file("a.txt", "one\n");
    auto refused = artifact_diff(here, dir / "a.txt", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not an artifact of a listed conversation");
    test::RecordingDesktop desktop;
    EXPECT_EQ(open_artifact(here, dir / "a.txt", false, desktop).error().message, kNotListed);
    EXPECT_EQ(read_artifact(here, dir / "a.txt").error().message, kNotListed);
    EXPECT_TRUE(desktop.calls.empty());
}

TEST_F(ArtifactDiff, ChangesAgainstHeadNewFilesAndOutsideAWorkTree) {
    repo->commit_file("a.txt", "one\n");
    test::write_file(dir / "a.txt", "two\n");
    list(dir / "a.txt");
    auto diff = artifact_diff(here, dir / "a.txt", std::nullopt);
    ASSERT_TRUE(diff && *diff);
    EXPECT_NE((*diff)->find("-one\n+two\n"), std::string::npos) << **diff;

    // This file was never added to git, so there is nothing in HEAD to compare with and the whole
    // content is shown as added.
    test::write_file(dir / "new.txt", "fresh\n");
    list(dir / "new.txt");
    auto added = artifact_diff(here, dir / "new.txt", std::nullopt);
    ASSERT_TRUE(added && *added);
    EXPECT_NE((*added)->find("--- /dev/null"), std::string::npos);
    EXPECT_NE((*added)->find("+fresh"), std::string::npos);

    test::write_file(root() / "plain" / "x.txt", "x\n");
    list(root() / "plain" / "x.txt");
    auto outside = artifact_diff(here, root() / "plain" / "x.txt", std::nullopt);
    ASSERT_TRUE(outside);
    // Outside a work tree the call succeeds but holds no diff. This is neither an error nor the
    // empty text that an unchanged file gives.
    EXPECT_FALSE(*outside);
}

TEST_F(ArtifactDiff, SinceBasesTheDiffOnTheParentOfTheOldestCommitSince) {
    repo->commit_file("a.txt", "v1\n");
    // This option sets only the author date. Git selects commits by committer date, so the next
    // command amends once more to move that date back as well.
    repo->git({"commit", "--amend", "--no-edit", "--date=2020-01-01T00:00:00Z"});
    test::sh("GIT_COMMITTER_DATE=2020-01-01T00:00:00Z git commit --amend --no-edit -q", dir);
    repo->commit_file("a.txt", "v2\n");
    repo->commit_file("a.txt", "v3\n");
    list(dir / "a.txt");
    // The commit of v2 is the oldest one since June 2021 and its parent holds v1. The diff
    // therefore runs from v1 to v3 and takes in both later commits, not just the last.
    auto since = artifact_diff(here, dir / "a.txt", "2021-06-01T08:00:00.000Z");
    ASSERT_TRUE(since && *since);
    EXPECT_NE((*since)->find("-v1\n+v3\n"), std::string::npos) << **since;
    // A time with a blank leaves the base at HEAD (no change there).
    auto spaced = artifact_diff(here, dir / "a.txt", "yesterday 8pm");
    ASSERT_TRUE(spaced && *spaced);
    // The file equals HEAD, so the diff is present but empty.
    EXPECT_EQ(**spaced, "");
}

// Git can be told by a repository's configuration to run programs during a diff. Both settings
// here name one script that leaves a marker file, and the artifact diff must finish without that
// file appearing.
TEST_F(ArtifactDiff, TheRepositoryConfigurationStartsNoProgram) {
    const fs::path marker = root() / "ran";
    const fs::path trap = root() / "trap.sh";
    // After leaving the marker the script prints the file it was given and exits with 0, so it
    // works as a text converter and git has no reason to fail.
    test::write_file(trap, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat \"$1\" 2>/dev/null\nexit 0\n");
    fs::permissions(trap, fs::perms::owner_all);
    repo->commit_file("notes.md", "old\n");
    repo->git({"config", "core.fsmonitor", trap.string()});
    repo->git({"config", "diff.trap.textconv", trap.string()});
    // Ties .md files to the diff driver named trap; without this line git would not use its
    // textconv setting.
    test::write_file(dir / ".gitattributes", "*.md diff=trap\n");
    test::write_file(dir / "notes.md", "new\n");
    list(dir / "notes.md");
    auto diff = artifact_diff(here, dir / "notes.md", std::nullopt);
    ASSERT_TRUE(diff && *diff);
    EXPECT_NE((*diff)->find("+new"), std::string::npos);
    // This has to be checked before the plain git diff below, which creates the marker.
    EXPECT_FALSE(fs::exists(marker)) << "a program named by the repository ran";
    // The trap is real: a plain git diff runs it.
    test::sh("git diff HEAD -- notes.md >/dev/null", dir);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ArtifactDiff, LongDiffsAreCut) {
    // Committed empty, so all of the later text counts as added and the diff is sure to pass the
    // limit.
    repo->commit_file("big.txt", "");
    // The letter ü takes two bytes, so a cut at a fixed byte count can fall inside a character.
    std::string text;
    while (text.size() < 500'000) text += "line with ümlauts and words\n";
    test::write_file(dir / "big.txt", text);
    list(dir / "big.txt");
    auto diff = artifact_diff(here, dir / "big.txt", std::nullopt);
    ASSERT_TRUE(diff && *diff);
    static constexpr std::string_view kMarker = "\n@@ … diff cut at 400 KB — open the file for the rest @@\n";
    EXPECT_EQ(kMarker.size(), 61u);
    ASSERT_TRUE(std::string_view(**diff).ends_with(kMarker));
    // 400 KB is 400 * 1024 = 409600 bytes, counted without the closing marker. The lower bound
    // allows the cut to stop a few bytes early, enough to end on a whole character.
    EXPECT_LE((*diff)->size() - kMarker.size(), 409'600u);
    EXPECT_GT((*diff)->size() - kMarker.size(), 409'590u);
}

TEST_F(ArtifactDiff, OpenAndRead) {
    // The file has both the .png name and the PNG signature at its start.
    test::write_file(dir / "shot.png", "\x89PNG\r\n\x1a\nrest");
    list(dir / "shot.png");
    test::RecordingDesktop desktop;
    // The flag chooses the action: false opens the file and true shows where it is, as the
    // recorded calls confirm.
    ASSERT_TRUE(open_artifact(here, dir / "shot.png", false, desktop));
    ASSERT_TRUE(open_artifact(here, dir / "shot.png", true, desktop));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open " + (dir / "shot.png").string(),
                                                        "reveal " + (dir / "shot.png").string()}));
    auto view = read_artifact(here, dir / "shot.png");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, "image");
    EXPECT_EQ(view->mime, "image/png");

    // The connection hook is shared state, so it is reset before use. The second reset comes
    // before the assertions, so that a failing one cannot leave the stub in place for other tests.
    hostfs::testing::reset();
    hostfs::set_ensure([](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("no shared connection");
    });
    const auto host = *hostfs::At::of(std::string("box"));
    auto remote = artifact_diff(host, dir / "shot.png", std::nullopt);
    hostfs::testing::reset();
    ASSERT_FALSE(remote);
    // The reason given by the hook is passed on after "offline: ", so the caller can tell a lost
    // host from a refused path.
    EXPECT_EQ(remote.error().message, "offline: no shared connection");
}

}  // namespace
}  // namespace corvex::session_data
