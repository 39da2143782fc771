// The repository's decision files, drafts and review suggestions, read from a
// small tree that holds every case the reader must pass over, on this
// computer and on a host through the host program over the loopback sshd.
#include "decisions/repo.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::decisions {
namespace {

namespace fs = std::filesystem;

// The tree: names the reader must read, skip or leave out, and a review file
// of exactly the largest size read.
void repo_fixture_tree(const fs::path& root) {
    const fs::path d = root / ".corvex/decisions";
    // A folder whose name would pass as a decision. Making it also creates the decisions folder,
    // and the reader must report it as skipped.
    fs::create_directories(d / "x.toml");
    test::write_file(d / "a.toml", "id = \"dec-a\"\n");
    // Capital B is byte 0x42 and small a is 0x61, so this name sorts before a.toml. A listing that
    // ignored case would put it after.
    test::write_file(d / "B.toml", "upper\n");
    test::write_file(d / "dec-a.toml", "short\n");
    // The names part at the byte after "dec-a": "." is 0x2E and "1" is 0x31, so dec-a.toml comes
    // first.
    test::write_file(d / "dec-a1.toml", "longer\n");
    // The target is a good file in the same folder, so a skip here can only come from the entry
    // being a link.
    fs::create_symlink("a.toml", d / "y.toml");
    // One byte over the largest size read, 65,536. This file is skipped whole, while full.toml,
    // exactly at the limit, is read.
    test::write_file(d / "z.toml", std::string(65'537, 'z'));
    test::write_file(d / "full.toml", std::string(65'536, 'f'));
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The file is skipped, not mended with
    // replacement characters.
    test::write_file(d / "w.toml", std::string("bad \xff\xfe utf-8"));
    // This name and .hidden.toml are in neither list of the answer: a name that is no decision's
    // is passed over silently, while a fitting name that cannot be read is reported.
    test::write_file(d / "README.md", "not a decision");
    test::write_file(d / ".hidden.toml", "hidden");
    test::write_file(d / "drafts" / "dec-x.toml", "id = \"dec-x\"\n");
    // Over the same limit, but among the drafts, so its entry in skipped must carry the "drafts/"
    // prefix.
    test::write_file(d / "drafts" / "dec-big.toml", std::string(70'000, 'b'));
    test::write_file(root / ".corvex/decisions-review/suggested.json", std::string(524'288, ' '));
}

// A star marks an entry that has the draft key, so one comparison covers names, order and which
// entries are drafts.
std::vector<std::string> repo_names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& f : listing["files"]) out.push_back(f["name"].get<std::string>() + (f.contains("draft") ? "*" : ""));
    return out;
}

void expect_fixture_listing(const hostfs::At& at, const std::string& root) {
    // Slashes at the end of the root must not change the answer.
    for (const std::string& given : {root, root + "//"}) {
        const Json listing = read_repo(at, given);
        ASSERT_EQ(listing["ok"], true) << listing.dump().substr(0, 300);
        // Byte order: capitals first, a prefix before its longer names; drafts last.
        EXPECT_EQ(repo_names(listing),
                  (std::vector<std::string>{"B.toml", "a.toml", "dec-a.toml", "dec-a1.toml", "full.toml", "dec-x.toml*"}))
            << given;
        // Skipped names keep byte order too, with those from the drafts folder after the others.
        EXPECT_EQ(listing["skipped"], Json({"w.toml", "x.toml", "y.toml", "z.toml", "drafts/dec-big.toml"}));
        // Index 4 is full.toml. Its full length shows that a file at the limit is returned uncut.
        EXPECT_EQ(listing["files"][4]["text"].get<std::string>().size(), 65'536u);
        EXPECT_EQ(listing["files"][5].dump(), R"({"name":"dec-x.toml","text":"id = \"dec-x\"\n","draft":true})");
        // Keys in their order, nothing else.
        EXPECT_EQ(listing["files"][0].dump(), R"({"name":"B.toml","text":"upper\n"})");
    }
    const Json review = read_review(at, root);
    ASSERT_TRUE(review.is_object());
    EXPECT_EQ(review["text"].get<std::string>().size(), 524'288u);
}

class DecisionsRepo : public test::TempHomeTest {
protected:
    // No host name means this computer.
    hostfs::At here() const { return *hostfs::At::of(std::nullopt); }
    fs::path project() const { return root() / "project"; }
};

TEST_F(DecisionsRepo, TheFixtureReadsAsListedHere) {
    repo_fixture_tree(project());
    expect_fixture_listing(here(), project().string());
}

TEST_F(DecisionsRepo, EmptyMissingAndBrokenFolders) {
    // A project without a .corvex folder is no failure: the answer is ok with two empty lists. A
    // project folder that does not exist gives ok false and a reason.
    fs::create_directories(project());
    EXPECT_EQ(read_repo(here(), project().string()).dump(), R"({"ok":true,"files":[],"skipped":[]})");
    EXPECT_EQ(read_review(here(), project().string()), Json(nullptr));
    EXPECT_EQ(read_repo(here(), (root() / "nowhere").string()).dump(), R"({"ok":false,"reason":"folder not found"})");

    // A link named drafts hides the drafts and says nothing about them.
    const fs::path d = project() / ".corvex/decisions";
    // The link's target holds a valid draft, so a reader that followed the link would list
    // dec-x.toml and fail the comparison below.
    test::write_file(root() / "elsewhere/dec-x.toml", "id = \"dec-x\"\n");
    fs::create_directories(d);
    fs::create_symlink(root() / "elsewhere", d / "drafts");
    test::write_file(d / "dec-b.toml", "b");
    EXPECT_EQ(read_repo(here(), project().string()).dump(),
              R"({"ok":true,"files":[{"name":"dec-b.toml","text":"b"}],"skipped":[]})");
}

TEST_F(DecisionsRepo, AnythingBehindALinkedCorvexIsNeverRead) {
    // The listing follows .corvex, the reads do not: every entry is skipped,
    // as one swapped for a link after the listing would be.
    const fs::path other = root() / "other";
    test::write_file(other / "decisions/dec-a.toml", "secret");
    test::write_file(other / "decisions-review/suggested.json", "{}");
    fs::create_directories(project());
    fs::create_symlink(other, project() / ".corvex");
    const Json listing = read_repo(here(), project().string());
    EXPECT_EQ(listing.dump(), R"({"ok":true,"files":[],"skipped":["dec-a.toml"]})");
    EXPECT_EQ(read_review(here(), project().string()), Json(nullptr));
    // The limit of 100 bytes is well above the 6 bytes of "secret", so nullopt here comes from the
    // linked folder and not from the size.
    EXPECT_EQ(read_plain(here(), project().string(), {".corvex", "decisions"}, "dec-a.toml", 100), std::nullopt);
}

TEST_F(DecisionsRepo, OnlyTheFirst300InByteOrderAreLookedAt) {
    const fs::path d = project() / ".corvex/decisions";
    // Three digits with leading zeros make byte order the same as number order: dec-000 to
    // dec-300.
    for (int i = 0; i < 301; ++i) test::write_file(d / fmt::format("dec-{:03}.toml", i), "x");
    const Json listing = read_repo(here(), project().string());
    ASSERT_EQ(listing["files"].size(), 300u);
    // Index 299 is the 300th name. The one left over, dec-300.toml, appears in neither list, so a
    // caller gets no sign that the folder held more.
    EXPECT_EQ(listing["files"][299]["name"], "dec-299.toml");
    EXPECT_EQ(listing["skipped"], Json::array());
}

TEST_F(DecisionsRepo, ReviewFileOverTheLimitOrNotPlainIsNull) {
    const fs::path review = project() / ".corvex/decisions-review";
    // One byte more than the 524,288 that the fixture tree expects to be read.
    test::write_file(review / "suggested.json", std::string(524'289, ' '));
    EXPECT_EQ(read_review(here(), project().string()), Json(nullptr));
    // The name has to be free first, because create_symlink fails on an existing entry.
    fs::remove(review / "suggested.json");
    test::write_file(root() / "real.json", "{}");
    fs::create_symlink(root() / "real.json", review / "suggested.json");
    EXPECT_EQ(read_review(here(), project().string()), Json(nullptr));
    fs::remove(review / "suggested.json");
    test::write_file(review / "suggested.json", "{\"a\": 1}");
    // The content comes back as text and is not parsed, which is why its quotes are escaped in the
    // dump. The slash at the end of the project path makes no difference here either.
    EXPECT_EQ(read_review(here(), project().string() + "/").dump(), R"({"text":"{\"a\": 1}"})");
}

TEST(DecisionsRepoText, PathsAndNames) {
    EXPECT_EQ(drafts_of("/p///"), "/p/.corvex/decisions/drafts");
    EXPECT_EQ(drafts_of("/p"), "/p/.corvex/decisions/drafts");
    for (const char* good : {"a.toml", "dec-a.toml", "B.toml"}) EXPECT_TRUE(decision_name(good)) << good;
    // The suffix must be in small letters and at the very end, and a name may not start with a
    // dot, which also rules out ".toml" alone.
    for (const char* bad : {".toml", ".a.toml", "a.TOML", "a.toml.bak", "README.md"}) EXPECT_FALSE(decision_name(bad)) << bad;
}

TEST(DecisionsRepoText, AListingErrorBecomesOneBoundedLine) {
    std::string error = "  first\r\nsecond\tthird\x1b[0m";
    // The first part leaves 19 characters, "firstsecondthird[0m": line breaks, the tab and the
    // escape byte are dropped without a blank in their place. With 300 more that makes 319, which
    // is cut to 240.
    error += std::string(300, 'e');
    const std::string reason = listing_reason(error);
    EXPECT_TRUE(reason.starts_with("firstsecondthird[0m")) << reason;
    EXPECT_EQ(reason.size(), 240u);
    EXPECT_EQ(listing_reason(" \n gone \n"), "gone");
}

class DecisionsRepoHost : public test::SshdTest {
protected:
    void SetUp() override {
        // The base goes first, since it provides the sshd these tests use. The reset then drops
        // link state kept from an earlier test.
        SshdTest::SetUp();
        hostfs::testing::reset();
    }
    void TearDown() override {
        // Disconnects while the sshd object is still there to give its alias, and before the base
        // takes the server down.
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        SshdTest::TearDown();
    }
};

TEST_F(DecisionsRepoHost, TheFixtureReadsTheSameOnAHost) {
    // canonical resolves links in the home's own path, so the root given to the host is a plain
    // path.
    const fs::path project = fs::canonical(sshd->host_home()) / "src/project";
    // The host's home lies on this computer's disk, so the same helper can write the tree directly
    // and both readers are held to the same expectations.
    repo_fixture_tree(project);
    const hostfs::At host = *hostfs::At::of(sshd->alias());
    expect_fixture_listing(host, project.string());
    EXPECT_EQ(read_repo(host, (project / "gone").string()).dump(),
              R"({"ok":false,"reason":"folder not found on the host"})");
}

}  // namespace
}  // namespace corvex::decisions
