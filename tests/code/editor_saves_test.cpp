// Saves through the companion's client call on this computer, with the
// shared fake companion: the checks before the write, the write itself, its
// time limit and the read-back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "code/save.hpp"
#include "companion/companion_fixture.hpp"
#include "support/fixtures.hpp"

namespace corvex::code {
namespace {

// Runs saves against a project folder on this computer. The before-write hook and the time limit
// are set through free functions, not through the fixture, so TearDown has to put them back.
class EditorSaves : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        fs::create_directories(root() / "proj");
        // Tests compare the companion's arguments with paths built from proj, so it must be the
        // real path even where the temporary folder is reached through a link.
        proj = fs::canonical(root() / "proj");
    }
    void TearDown() override {
        // A test's hook captures the fixture by reference; left in place, it would run later
        // against a destroyed object.
        testing::set_before_write({});
        // Zero removes the test's limit and does not mean no time at all: a save made after
        // setting it still gets its answer.
        testing::set_write_limit(std::chrono::nanoseconds(0));
        CompanionTest::TearDown();
    }
    // Counts the write calls that reached the fake, whatever came of them. Checks that end a save
    // early leave this number unchanged, which is how tests tell a refusal before the write from
    // one after it.
    int writes() const {
        int n = 0;
        for (const auto& argv : fake->runs()) n += argv.size() > 1 && argv[0] == "client" && argv[1] == "fs-write";
        return n;
    }
    Result<Json> save(const std::string& path, const std::string& text, const std::string& base) {
        return write(here, proj.string(), path, text, base);
    }
    fs::path proj;
    const hostfs::At here = *hostfs::At::of(std::nullopt);
};

TEST_F(EditorSaves, NewFilesAreCreatedOnlyWhereNothingIsThere) {
    // The src folder does not exist yet. A save does not create missing folders; it ends with an
    // error.
    auto got = save("src/new.txt", "hello\n", "absent");
    EXPECT_EQ(got.error().message, "Its folder is gone too.");
    fs::create_directories(proj / "src");
    got = save("src/new.txt", "hello\n", "absent");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["ok"], true);
    EXPECT_EQ((*got)["path"], "src/new.txt");
    EXPECT_EQ((*got)["hash"], hash("hello\n"));
    EXPECT_EQ((*got)["size"], 6);
    EXPECT_EQ((*got)["via"], "corvex");
    EXPECT_EQ(test::read_file(proj / "src/new.txt"), "hello\n");
    // The last run is the write just made. The path goes out in full, joined from the project root
    // and the relative name, and the text to save does not appear among the arguments.
    const auto entry = fake->run_entries().back();
    EXPECT_EQ(entry["argv"], Json({"client", "fs-write", "--json", "--session", "cloud-editor", "--agent", "person",
                                   "--project-root", proj.string(), "--path", (proj / "src/new.txt").string()}));
    EXPECT_EQ(entry["cwd"], proj.string());

    // An empty text is a valid save, not a missing one, and has a hash token like any other
    // content.
    got = save("empty.txt", "", "absent");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["hash"], "cbf29ce484222325");

    // The editor opened it as new, but a file appeared since.
    got = save("src/new.txt", "mine\n", "absent");
    // A conflict is a successful result with ok false. It carries the hash of what is on disk now,
    // not of the text that was sent.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), Json({{"ok", false}, {"conflict", true}, {"path", "src/new.txt"},
                                 {"hash", hash("hello\n")}}).dump());
    // A folder at the name gives an error instead of a conflict with a hash.
    EXPECT_EQ(save("src", "x", "absent").error().message, "A file is there again.");
    EXPECT_EQ(save("../x.txt", "x", "absent").error().message, "This file is outside the project.");
    // Of the six saves above, four ended before the companion was asked to write.
    EXPECT_EQ(writes(), 2) << "only the two creations were written";
}

TEST_F(EditorSaves, ADanglingLinkAtTheNameIsNotWrittenThrough) {
    // The target is never created, so an existence check that follows links would find nothing and
    // call the name free. The link itself must count as something there.
    const fs::path target = root() / "outside-target.txt";
    fs::create_symlink(target, proj / "trap.txt");
    auto got = save("trap.txt", "payload", "absent");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "A file is there again.");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(writes(), 0);

    // A folder link out of the project fails on the folder's real path.
    fs::create_directories(root() / "elsewhere");
    fs::create_symlink(root() / "elsewhere", proj / "out");
    // By its text, out/x.txt lies inside the project; only resolving the folder shows that it
    // leads elsewhere.
    EXPECT_EQ(save("out/x.txt", "payload", "absent").error().message, "This file is outside the project.");
    EXPECT_FALSE(fs::exists(root() / "elsewhere/x.txt"));
}

TEST_F(EditorSaves, AGivenBaseMustStillBeOnDisk) {
    test::write_file(proj / "a.txt", "v1\n");
    const std::string v1 = hash("v1\n");
    auto got = save("a.txt", "v2\n", v1);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["ok"], true);
    EXPECT_EQ(test::read_file(proj / "a.txt"), "v2\n");

    // The same hash in capitals is used as the base while v2 is still on disk, so only the
    // spelling differs. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    std::string upper = hash("v2\n");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    got = save("a.txt", "v3\n", upper);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["conflict"], true) << "tokens compare byte for byte";
    EXPECT_EQ((*got)["hash"], hash("v2\n"));

    // This base was right for the first save, but the disk has held v2 since then.
    got = save("a.txt", "v3\n", v1);
    EXPECT_EQ((*got)["conflict"], true);
    // With a base given, a missing file is an error: the save neither creates it anew nor reports
    // a conflict.
    fs::remove(proj / "a.txt");
    EXPECT_EQ(save("a.txt", "v3\n", v1).error().message, "The file is gone.");
    EXPECT_EQ(writes(), 1);
}

TEST_F(EditorSaves, AChangeBetweenTheCheckAndTheWriteIsAConflict) {
    test::write_file(proj / "a.txt", "mine\n");
    // The hook changes the file after the first check has passed. The expected conflict holds the
    // hash of "theirs" and no write is counted, so the disk must be compared once more after the
    // hook and before the companion is called.
    testing::set_before_write([&] { test::write_file(proj / "a.txt", "theirs\n"); });
    auto got = save("a.txt", "saved\n", hash("mine\n"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(),
              Json({{"ok", false}, {"conflict", true}, {"path", "a.txt"}, {"hash", hash("theirs\n")}}).dump());
    EXPECT_EQ(test::read_file(proj / "a.txt"), "theirs\n");
    EXPECT_EQ(writes(), 0);
}

TEST_F(EditorSaves, ABlockedRouteStillAnswersConflictsFirst) {
    test::write_file(proj / "a.txt", "one\n");
    // The route is handed in ready-made, so no probe decides it. With a wrong base the conflict is
    // reported, and the blocked message comes only once the base matches; otherwise a user would
    // not learn that the file had changed.
    const SaveRoute blocked{SaveRoute::Blocked{std::string(kNoClientCalls)}};
    auto got = write_with(here, proj.string(), "a.txt", "two\n", hash("other"), blocked);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["conflict"], true);
    got = write_with(here, proj.string(), "a.txt", "two\n", hash("one\n"), blocked);
    EXPECT_EQ(got.error().message, kNoClientCalls);
    EXPECT_EQ(test::read_file(proj / "a.txt"), "one\n");
}

TEST_F(EditorSaves, CompanionsThatCannotSaveAreNamed) {
    test::write_file(proj / "a.txt", "one\n");
    // A companion that runs but fails its help call gets a different message from one that is not
    // there. The second save must notice the removal although the first had already met the
    // failing help call.
    fake->scenario(Json{{"cli", {{{"args", {"client", "--help"}}, {"exit", 2}}}}});
    EXPECT_EQ(save("a.txt", "two\n", hash("one\n")).error().message, kNoClientCalls);
    fs::remove(bin() / "cor-vex");
    EXPECT_EQ(save("a.txt", "two\n", hash("one\n")).error().message, kNoCorvex);
    EXPECT_EQ(test::read_file(proj / "a.txt"), "one\n");
}

TEST_F(EditorSaves, ACompanionThatNeverEndsIsStoppedAndNotTrusted) {
    test::write_file(proj / "a.txt", "old bytes\n");
    // The write call carries more arguments than these two, so the rule has to match by prefix.
    // This run prints a line and then never ends.
    fake->scenario(Json{{"cli", {{{"args", {"client", "fs-write"}}, {"match", "prefix"},
                                  {"stdout", "working\n"}, {"hang", true}}}}});
    testing::set_write_limit(std::chrono::seconds(2));
    auto got = save("a.txt", "new bytes\n", hash("old bytes\n"));
    ASSERT_TRUE(got) << got.error().message;
    // After the time limit nobody knows whether the bytes arrived, so the result is neither an
    // error nor a success but unconfirmed. Its hash is that of the old bytes, which are still on
    // disk.
    EXPECT_EQ(got->dump(),
              Json({{"ok", false}, {"unconfirmed", true}, {"path", "a.txt"}, {"hash", hash("old bytes\n")},
                    {"note", "Not confirmed: Corvex did not answer in time. The file may or may not be saved; the "
                             "app does not send it again."}})
                  .dump());
    EXPECT_EQ(test::read_file(proj / "a.txt"), "old bytes\n");
    EXPECT_EQ(writes(), 1) << "sent once, never again";

    // A clear error answer is different from silence: the companion says it did not write, so the
    // save fails with its code instead of being unconfirmed.
    fake->scenario(Json{{"cli",
                         {{{"args", {"client", "fs-write"}}, {"match", "prefix"},
                           {"json", {{"kind", "error"}, {"error", {{"code", "forbidden"}}}}}, {"exit", 1}}}}});
    testing::set_write_limit(std::chrono::nanoseconds(0));
    auto refused = save("a.txt", "new bytes\n", hash("old bytes\n"));
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().message, "Not saved. Corvex: forbidden");

    // An answer that reports other bytes than were sent.
    fake->scenario(Json{{"cli", {{{"args", {"client", "fs-write"}}, {"match", "prefix"},
                                  {"stdout", "progress\n"},
                                  {"json", {{"kind", "client.fs_write"}, {"path", (proj / "a.txt").string()},
                                            {"bytes", 3}}}}}}});
    got = save("a.txt", "new bytes\n", hash("old bytes\n"));
    ASSERT_TRUE(got);
    // "new bytes\n" is 10 bytes long and the answer claims 3, so the save is not reported as done.
    // The progress line before the answer does not disturb its reading.
    EXPECT_EQ((*got)["note"], "Not confirmed: Corvex reports 3 bytes written; 10 were sent. The file may or may not "
                              "be saved; the app does not send it again.");
}

TEST_F(EditorSaves, TheCompanionWritesBesideAndRenamesOverALink) {
    // The fake writes as the companion must: a new file renamed over the name.
    const fs::path target = root() / "outside.txt";
    test::write_file(target, "keep\n");
    fs::create_symlink(target, proj / "via-link.txt");
    auto ran = fake->program();
    // The text goes in on standard input: printf sends the three bytes "new" with no newline.
    // Single quotes keep paths with spaces whole, but a path holding a single quote would break
    // the command.
    const std::string cmd = "printf new | '" + ran.string() +
                            "' client fs-write --json --session s --agent a --project-root '" + proj.string() +
                            "' --path '" + (proj / "via-link.txt").string() + "'";
    const std::string out = test::sh(cmd, proj);
    EXPECT_NE(out.find("client.fs_write"), std::string::npos) << out;
    // Writing through the link would have changed this file. A rename replaces the link itself, so
    // the name becomes a regular file and the old target keeps its bytes.
    EXPECT_EQ(test::read_file(target), "keep\n");
    EXPECT_FALSE(fs::is_symlink(proj / "via-link.txt"));
    EXPECT_EQ(test::read_file(proj / "via-link.txt"), "new");
}

}  // namespace
}  // namespace corvex::code
