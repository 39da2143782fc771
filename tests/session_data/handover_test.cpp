/*
 * Exercises the hand-over document that state() builds for a git worktree, together with the two
 * parsers beside it, numstat_files() and checked(). The worktree tests build a real repository in
 * a temporary home, call state() through state_here(), and compare the JSON field by field. They
 * need the review store, which the fixture opens before a test body runs, because the document's
 * tree comes from the turn review's snapshot. The parser tests need neither git nor a home and
 * feed literal strings straight in.
 */
#include "session_data/handover.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "review/commands.hpp"
#include "review/snapshot.hpp"
#include "support/fixtures.hpp"

namespace corvex::handover {
namespace {

const hostfs::At here = *hostfs::At::of(std::nullopt);

// The state with the turn review's reads, as the app's commands are handed them.
Result<Json> state_here(std::string_view folder) { return state(here, folder, review::handover_reads()); }

class HandoverGit : public test::TempHomeTest {
protected:
    // The base SetUp goes first so that the temporary home is in place when app_data() is asked
    // for the folder of the review store.
    void SetUp() override {
        TempHomeTest::SetUp();
        review::init_at(app_data());
    }
};

TEST_F(HandoverGit, AFreshRepository) {
    test::GitRepo repo(root() / "fresh");
    test::write_file(repo.path() / "a.txt", "a\n");
    auto doc = state_here(repo.path().string());
    ASSERT_TRUE(doc) << doc.error().message;
    // With no commit there is nothing to compare against, so head, base and branch are null. The
    // untracked a.txt is then neither listed nor counted as uncommitted, yet it still belongs to
    // the tree checked below.
    EXPECT_TRUE((*doc)["head"].is_null());
    EXPECT_TRUE((*doc)["base"].is_null());
    EXPECT_TRUE((*doc)["branch"].is_null());
    EXPECT_EQ((*doc)["files"], Json::array());
    EXPECT_EQ((*doc)["uncommitted"], 0);
    EXPECT_EQ((*doc)["patch"], "");
    EXPECT_EQ((*doc)["patch_cut"], false);
    // The tree of the uncommitted work is the turn review's snapshot.
    auto tree = review::snapshot(here, fs::canonical(repo.path()));
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ((*doc)["tree"], *tree);
    // The document keeps insertion order, so this comparison fails when a field is moved as well
    // as when one is added, dropped or renamed.
    std::vector<std::string> keys;
    for (auto& [k, v] : doc->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "branch", "base", "head", "tree", "files", "uncommitted", "patch", "patch_cut"}));
}

TEST_F(HandoverGit, ABranchAgainstItsMainLine) {
    test::GitRepo repo(root() / "repo", "master");
    const fs::path dir = repo.path();
    const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    repo.commit_file("old.txt", lines);
    // Taken before the branch is made, this is the commit that base must name, however many
    // commits the feature branch adds afterwards.
    const std::string main_head = repo.git({"rev-parse", "HEAD"});
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.git({"mv", "old.txt", "renamed.txt"});
    // One changed line in ten leaves the two files similar enough for git to report a rename, so
    // the old name must not show up as a separate deletion.
    test::write_file(dir / "renamed.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\nten\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "rename"});
    // The explicit length of 3 keeps the leading NUL, which would otherwise end the string at
    // once. The NUL is what makes git treat the file as binary and give no line counts.
    repo.commit_file("bin.dat", std::string("\0\1\2", 3));
    // These two writes stay uncommitted: one new file and one further edit of a committed file.
    // Together they make the uncommitted count of 2 and carry the "u" mark, while bin.dat, already
    // committed, has no such key.
    test::write_file(dir / "we\"ird name.txt", "q\n");
    test::write_file(dir / "renamed.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\nten\neleven\n");

    auto doc = state_here((dir).string());
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ((*doc)["branch"], "feature");
    EXPECT_EQ((*doc)["base"], main_head);
    EXPECT_EQ((*doc)["root"], fs::canonical(dir).string());
    std::map<std::string, Json> files;
    for (const auto& f : (*doc)["files"]) files[f["p"].get<std::string>()] = f;
    ASSERT_TRUE(files.contains("renamed.txt")) << (*doc)["files"].dump();
    EXPECT_FALSE(files.contains("old.txt"));
    EXPECT_EQ(files["bin.dat"].dump(), R"({"p":"bin.dat","a":null,"d":null})");
    EXPECT_EQ(files["renamed.txt"]["u"], true);
    // A name git would quote still carries its mark.
    EXPECT_EQ(files["we\"ird name.txt"]["u"], true);
    EXPECT_FALSE(files["bin.dat"].contains("u"));
    EXPECT_EQ((*doc)["uncommitted"], 2);

    // Detaching removes the branch name but not the commit, so branch turns null while head stays
    // set.
    repo.git({"checkout", "-q", "--detach"});
    auto detached = state_here(dir.string());
    ASSERT_TRUE(detached);
    EXPECT_TRUE((*detached)["branch"].is_null());
    EXPECT_FALSE((*detached)["head"].is_null());
}

TEST_F(HandoverGit, PatchesAreBounded) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file("a.txt", "x\n");
    // A single line of 20,000 characters is already longer than the 12,000-byte bound, so the
    // patch has to be cut even though only one line was replaced.
    test::write_file(repo.path() / "a.txt", std::string(20'000, 'y') + "\n");
    auto doc = state_here(repo.path().string());
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["patch_cut"], true);
    EXPECT_LE((*doc)["patch"].get<std::string>().size(), 12'000u);
    EXPECT_EQ(state_here((root() / "nowhere").string()).error().message, "The session's folder is not a git worktree.");
}

// Without the review's reads, as when the commands were registered without
// them, the hand-over says so rather than reading a worktree on its own.
TEST_F(HandoverGit, WithoutTheReviewsReadsItSaysSo) {
    test::GitRepo repo(root() / "repo");
    EXPECT_EQ(state(here, repo.path().string(), Snapshots{}).error().message, "review store not ready");
}

TEST(NumstatFiles, RenamesBinariesAndCounts) {
    // The lengths are spelled out because the records contain NULs. A rename has an empty path
    // field followed by the old and the new name, of which the new one is kept. In the last record
    // the leading line feed is skipped, "+2" reads as 2, and "x", being no number, becomes null
    // just as "-" does.
    const std::string out = std::string("3\t1\ta.txt\0", 10) + std::string("-\t-\tb.bin\0", 10) +
                            std::string("1\t1\t\0old.txt\0new.txt\0", 21) + std::string("\n+2\tx\tc.txt\0", 12);
    EXPECT_EQ(numstat_files(out).dump(),
              R"([{"p":"a.txt","a":3,"d":1},{"p":"b.bin","a":null,"d":null},{"p":"new.txt","a":1,"d":1},{"p":"c.txt","a":2,"d":null}])");
}

TEST(HandoverRecord, Checks) {
    struct Case {
        std::string record;
        std::string sentence;  // empty: accepted
    };
    const std::string valid = R"({"v":"cloud.handover/1","id":"ab-12","note":"x"})";
    // The padding alone is 4000 characters, so the JSON around it pushes the record over the
    // limit. Its id is valid, which leaves the length as the reason for refusal.
    const std::string padded = R"({"v":"cloud.handover/1","id":"ab","pad":")" + std::string(4000, 'p') + "\"}";
    // The refused ids contain an underscore, are empty, have 65 characters or are absent, and they
    // share one sentence. A JSON array holding the right version string is still no record.
    const Case cases[] = {
        {valid, ""},
        {padded, "The hand-over record is longer than 4000 characters."},
        {"{not json", "The hand-over record is not JSON."},
        {R"({"v":"cloud.handover/2","id":"a"})", "Not a cloud.handover/1 record."},
        {R"(["cloud.handover/1"])", "Not a cloud.handover/1 record."},
        {R"({"v":"cloud.handover/1","id":"a_b"})", "The hand-over record has no usable id."},
        {R"({"v":"cloud.handover/1","id":""})", "The hand-over record has no usable id."},
        {R"({"v":"cloud.handover/1","id":")" + std::string(65, 'a') + "\"}", "The hand-over record has no usable id."},
        {R"({"v":"cloud.handover/1"})", "The hand-over record has no usable id."},
    };
    for (const auto& c : cases) {
        auto got = checked(c.record);
        EXPECT_EQ(got ? std::string() : got.error().message, c.sentence) << c.record;
    }
    EXPECT_EQ(checked(valid)->second, "handover-ab-12");
    // Characters, not bytes: 4000 two-byte characters pass the length check.
    const std::string wide = R"({"v":"cloud.handover/1","id":"a","p":")" + std::string() ;
    // The 38-byte opening grows by 3,481 two-byte letters and two closing characters, giving 7,002
    // bytes but 3,521 characters. A limit counted in bytes would refuse it.
    std::string text = wide;
    while (text.size() < 7000) text += "é";
    text += "\"}";
    EXPECT_TRUE(checked(text)) << text.size();
}

}  // namespace
}  // namespace corvex::handover
