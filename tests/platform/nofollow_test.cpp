/*
 * Checks file work that must stay beneath a root folder: writing, reading and removing a file
 * reached through a list of parent names, and making the folders themselves. Each test plants
 * files, folders, links or pipes, calls the nofollow functions and then looks at the answer and
 * often at the disk as well. Links mostly point from root to its sibling outside, so a followed
 * link would show as a change there or as a wrong answer. Refusals carry the index of the parent
 * that caused them, counted from 0.
 */
#include "platform/nofollow.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using nofollow::Refused;
using nofollow::Replace;

using Parents = std::vector<std::string>;

using test::mode_of;

// Sorted because a directory iterator gives no fixed order. Hidden names are listed too, so a
// temporary file left behind shows up whatever it is called.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Nofollow : public ::testing::Test {
protected:
    // Declared first, since root and outside are built from it and members are initialised in
    // order of declaration.
    test::TempDir tmp;
    fs::path root = tmp / "root";
    fs::path outside = tmp / "outside";
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(outside);
    }
};

TEST_F(Nofollow, MakesMissingParentsAndAppliesTheModeWhateverTheUmask) {
    // With mask 077 a plain create asking for 0644 would end as 0600, so the expected 0644 shows
    // that the mode does not depend on the mask.
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        mode_t old = ::umask(mask);
        // Each mask gets its own folder, "u0" and "u77", because a second write to the same name
        // would be refused.
        auto dir = fmt::format("u{:o}", mask);
        auto w = nofollow::write_beneath(root, Parents{dir, "a", "b"}, "key", "secret", {.mode = 0644});
        ::umask(old);
        ASSERT_TRUE(w) << Refused::sentence(w.error(), Parents{dir, "a", "b"}, "The key");
        EXPECT_EQ(test::read_file(root / dir / "a" / "b" / "key"), "secret");
        EXPECT_EQ(mode_of(root / dir / "a" / "b" / "key"), 0644u);
    }
    // An empty parent list puts the file directly in root.
    auto w = nofollow::write_beneath(root, Parents{}, "private", "x", {.mode = 0600});
    ASSERT_TRUE(w);
    EXPECT_EQ(mode_of(root / "private"), 0600u);
}

TEST_F(Nofollow, FoldersMadeOnTheWayTakeTheFolderMode) {
    // A fixed mask makes the expected modes certain: the default folder mode comes out as 0755,
    // and 0700 loses nothing to 022.
    mode_t old = ::umask(022);
    ASSERT_TRUE(nofollow::write_beneath(root, Parents{"shared"}, "draft", "x", {.mode = 0644}));
    ASSERT_TRUE(nofollow::write_beneath(root, Parents{"agents"}, "key", "x", {.folder_mode = 0700}));
    ::umask(old);
    EXPECT_EQ(mode_of(root / "shared"), 0755u);
    EXPECT_EQ(mode_of(root / "agents"), 0700u);
}

TEST_F(Nofollow, LinkedOrFileParentsAreRefusedAtTheirIndex) {
    fs::create_directories(root / "a");
    fs::create_directory_symlink(outside, root / "a" / "b");  // a link to a real folder
    test::write_file(root / "f", "file");
    fs::create_directory_symlink(outside, root / "top");

    struct Case {
        Parents parents;
        size_t index;
    };
    // The index names the first parent that cannot be entered: in a, b, c the folder a is fine and
    // b is a link, so the answer is 1 and c does not matter. A file, "..", a name with a slash and
    // an empty name are refused in the same way as a link.
    const Case cases[] = {
        {{"a", "b"}, 1},
        {{"a", "b", "c"}, 1},
        {{"top"}, 0},
        {{"f", "x"}, 0},
        {{"a", ".."}, 1},
        {{"a", "x/y"}, 1},
        {{""}, 0},
    };
    for (const auto& c : cases) {
        auto w = nofollow::write_beneath(root, c.parents, "draft.md", "text");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), Refused::component(c.index));
    }
    // Three of the cases lead through a link to this folder, so a followed link would have left a
    // file or a folder here.
    EXPECT_TRUE(fs::is_empty(outside));
    // The sentence joins the parents up to and including the index, so 1 out of a, b, c gives
    // "a/b".
    EXPECT_EQ(Refused::sentence(Refused::component(1), Parents{"a", "b", "c"}, "The draft"),
              "a/b is a link or not a folder, so The draft is not written there.");
}

TEST_F(Nofollow, AnExistingNameIsNeverOpened) {
    test::write_file(root / "d" / "note", "old");
    // The target does not exist, so a create that followed the link would make outside/planted.
    fs::create_symlink(outside / "planted", root / "d" / "link");

    auto w = nofollow::write_beneath(root, Parents{"d"}, "note", "new");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), Refused::exists());
    EXPECT_EQ(test::read_file(root / "d" / "note"), "old");

    w = nofollow::write_beneath(root, Parents{"d"}, "link", "new");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), Refused::exists());
    EXPECT_FALSE(fs::exists(outside / "planted"));
}

TEST_F(Nofollow, ReplacingRenamesOverTheNameAndLeavesNoTemporary) {
    test::write_file(root / "d" / "note", "old");
    fs::create_symlink(outside / "target", root / "d" / "link");
    test::write_file(outside / "target", "outside");

    ASSERT_TRUE(nofollow::write_beneath(root, Parents{"d"}, "note", "new", {.replace = Replace::Yes}));
    EXPECT_EQ(test::read_file(root / "d" / "note"), "new");

    // A link of that name is replaced by the file; what it pointed to is untouched.
    ASSERT_TRUE(nofollow::write_beneath(root, Parents{"d"}, "link", "mine", {.replace = Replace::Yes}));
    EXPECT_FALSE(fs::is_symlink(root / "d" / "link"));
    EXPECT_EQ(test::read_file(root / "d" / "link"), "mine");
    EXPECT_EQ(test::read_file(outside / "target"), "outside");
    // A temporary file left by either replacement would be a third name here.
    EXPECT_EQ(names_in(root / "d"), (std::vector<std::string>{"link", "note"}));
}

TEST_F(Nofollow, FailedReplacementRemovesItsTemporary) {
    // A file cannot be renamed over a folder, so the replacement fails at its last step, when the
    // temporary file already exists and has to be cleaned up.
    fs::create_directories(root / "d" / "taken");  // a folder has the name
    auto w = nofollow::write_beneath(root, Parents{"d"}, "taken", "x", {.replace = Replace::Yes});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Refused::Kind::Io);
    EXPECT_EQ(names_in(root / "d"), std::vector<std::string>{"taken"});
    EXPECT_EQ(Refused::sentence(w.error(), Parents{"d"}, "The key"), "The key could not be written (IsADirectory).");
}

TEST_F(Nofollow, CheckHookSeesEveryStepAndCanStopTheWrite) {
    std::vector<std::pair<size_t, fs::path>> seen;
    // Returning nullopt lets the write go on; a Refused stops it and becomes its error.
    auto record = [&](size_t step, const fs::path& at) -> std::optional<Refused> {
        seen.emplace_back(step, at);
        return std::nullopt;
    };
    ASSERT_TRUE(nofollow::write_beneath(root, Parents{"a", "b"}, "n", "x", {.check = record}));
    // Two parents give three calls: one for root and one for each folder entered, each with the
    // path reached so far.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(size_t{0}, root));
    EXPECT_EQ(seen[1], std::make_pair(size_t{1}, root / "a"));
    EXPECT_EQ(seen[2], std::make_pair(size_t{2}, root / "a" / "b"));

    auto refuse_first = [](size_t step, const fs::path&) -> std::optional<Refused> {
        if (step == 0) return Refused::component(0);
        return std::nullopt;
    };
    auto w = nofollow::write_beneath(root, Parents{"new", "deeper"}, "n", "x", {.check = refuse_first});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), Refused::component(0));
    // The hook runs for a step before that step's folder is made, so refusing at step 0 leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(root / "new"));
}

TEST_F(Nofollow, RemovalChecksContentsAndRefusesFoldersAndLinks) {
    test::write_file(root / "d" / "key", "abc");
    test::write_file(outside / "real", "abc");
    fs::create_symlink(outside / "real", root / "d" / "link");
    fs::create_directories(root / "d" / "sub");
    fs::create_directory_symlink(outside, root / "via");

    // The answer has three forms: true for removed, false for nothing removed, and an error for a
    // refusal. "abd" has the right length but a different last byte, so the file stays.
    auto r = nofollow::remove_beneath(root, Parents{"d"}, "key", std::string_view("abd"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    // "ab" is a mere prefix of "abc"; comparing only the expected bytes would wrongly match.
    r = nofollow::remove_beneath(root, Parents{"d"}, "key", std::string_view("ab"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::exists(root / "d" / "key"));
    r = nofollow::remove_beneath(root, Parents{"d"}, "key", std::string_view("abc"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs::exists(root / "d" / "key"));

    // No expected contents are given here, so the refusal comes from what the name is and not from
    // what it holds.
    for (const char* name : {"link", "sub"}) {
        r = nofollow::remove_beneath(root, Parents{"d"}, name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), Refused::name_taken());
    }
    EXPECT_TRUE(fs::is_symlink(root / "d" / "link"));
    EXPECT_EQ(test::read_file(outside / "real"), "abc");

    r = nofollow::remove_beneath(root, Parents{"via"}, "real");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refused::component(0));
    EXPECT_TRUE(fs::exists(outside / "real"));

    // A missing parent, first or later in the list, is no error: there is nothing to remove, so
    // the answer is false.
    for (const Parents& missing : {Parents{"nope"}, Parents{"d", "nope"}}) {
        r = nofollow::remove_beneath(root, missing, "key");
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    r = nofollow::remove_beneath(root, Parents{"d"}, "gone");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(Refused::sentence(Refused::name_taken(), Parents{}, "the key"), "A link or a folder has the name of the key.");
    EXPECT_EQ(Refused::sentence(Refused::exists(), Parents{}, "The draft"), "The draft is already there.");
}

TEST_F(Nofollow, RemovalWithExpectedContentsDoesNotHangOnAPipe) {
    fs::create_directories(root / "d");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the test. The pipe counts as not having the expected contents, hence false
    // and no error.
    ASSERT_EQ(::mkfifo((root / "d" / "key").c_str(), 0600), 0);
    auto r = nofollow::remove_beneath(root, Parents{"d"}, "key", std::string_view("abc"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST_F(Nofollow, ThereSeesDanglingLinks) {
    // fs::exists follows links and would answer false for this one; there must look at the link
    // itself, as a name that is taken.
    fs::create_symlink(tmp / "nowhere", root / "dangling");
    EXPECT_TRUE(nofollow::there(root, "dangling"));
    EXPECT_FALSE(nofollow::there(root, "absent"));
    fs::create_directories(root / "x");
    EXPECT_TRUE(nofollow::there(root, "x"));
}

TEST_F(Nofollow, MakeRoot) {
    EXPECT_TRUE(nofollow::make_root(root));
    // The root itself may be a link to a folder, unlike the parents beneath it.
    fs::create_directory_symlink(outside, tmp / "linked");
    EXPECT_TRUE(nofollow::make_root(tmp / "linked"));

    auto fresh = tmp / "p" / "q" / "agents";
    ASSERT_TRUE(nofollow::make_root(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);

    test::write_file(tmp / "file", "x");
    auto st = nofollow::make_root(tmp / "file");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("exists"), std::string::npos) << st.error().message;
    // A link to nothing is refused: it is no folder, and its name is already taken.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_FALSE(nofollow::make_root(tmp / "dangling"));
}

TEST_F(Nofollow, ReadsOnlyRegularFilesReachedWithoutLinks) {
    using Kind = nofollow::ReadRefused::Kind;
    fs::create_directories(root / "dir" / "sub");
    test::write_file(root / "dir" / "file.txt", "content");
    test::write_file(tmp / "outside.txt", "outside");
    // The link leads to the folder that holds outside.txt, so following it would find the file.
    // The refusal below is therefore not just a missing name.
    fs::create_directory_symlink(tmp.path(), root / "dir" / "linked");
    fs::create_symlink(tmp / "outside.txt", root / "dir" / "link.txt");
    ASSERT_EQ(::mkfifo((root / "dir" / "fifo").c_str(), 0600), 0);

    auto read = [&](const Parents& parents, const std::string& name, std::uint64_t limit = 100) {
        return nofollow::read_beneath(root, parents, name, limit);
    };
    EXPECT_EQ(read({"dir"}, "file.txt"), "content");
    // The limit is inclusive: "content" has 7 bytes and may be read with a limit of 7.
    EXPECT_EQ(read({"dir"}, "file.txt", 7), "content");
    struct Case {
        Parents parents;
        std::string name;
        nofollow::ReadRefused refused;
    };
    // The second field is the index of the refused parent and stays 0 where no parent is to blame.
    // ".." is a refused component among the parents but "not a file" as the final name.
    const Case cases[] = {
        {{"dir"}, "missing", {Kind::Missing, 0, 0, 0}},
        {{"nope"}, "file.txt", {Kind::Missing, 0, 0, 0}},
        {{"dir", "linked"}, "outside.txt", {Kind::Component, 1, 0, 0}},
        {{"dir", "file.txt"}, "x", {Kind::Component, 1, 0, 0}},
        {{".."}, "outside.txt", {Kind::Component, 0, 0, 0}},
        {{"dir"}, "link.txt", {Kind::NotFile, 0, 0, 0}},
        {{"dir"}, "fifo", {Kind::NotFile, 0, 0, 0}},  // never blocks
        {{"dir"}, "sub", {Kind::NotFile, 0, 0, 0}},
        {{"dir"}, "..", {Kind::NotFile, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.parents, c.name), std::unexpected(c.refused)) << c.name;
    // One byte less than the file holds is refused, and the third field reports the real size, 7.
    EXPECT_EQ(read({"dir"}, "file.txt", 6), std::unexpected(nofollow::ReadRefused{Kind::TooLarge, 0, 7, 0}));
}

TEST_F(Nofollow, MadeFoldersGetTheirModeWhateverTheUmask) {
    // With no mask, a folder made without an explicit mode would be open to everyone. Each level
    // made on the way is checked below, not just the last.
    const mode_t old = ::umask(0);
    auto made = nofollow::make_folders(tmp / "x" / "y" / "z");
    auto root_made = nofollow::make_root(tmp / "r" / "s");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(root_made) << root_made.error().message;
    for (const char* rel : {"x", "x/y", "x/y/z", "r", "r/s"}) EXPECT_EQ(mode_of(tmp / rel), 0700u) << rel;
    // Folders already there keep their mode.
    fs::permissions(tmp / "x", fs::perms(0755));
    EXPECT_TRUE(nofollow::make_folders(tmp / "x" / "y"));
    EXPECT_EQ(mode_of(tmp / "x"), 0755u);
    test::write_file(tmp / "file", "x");
    // A file in the place of a parent makes the call fail.
    EXPECT_FALSE(nofollow::make_folders(tmp / "file" / "below"));
}

TEST_F(Nofollow, APrivateFolderIsOursAloneOrRefused) {
    struct Case {
        std::string name;
        // Puts the case's entry at the path before the call; the "missing" case plants nothing, so
        // private_folder has to make the folder itself.
        std::function<void(const fs::path&)> plant;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, ""},
        {"own", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0700)); }, ""},
        {"link", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
         "is a link or not a folder, so nothing is saved there."},
        {"file", [](const fs::path& p) { test::write_file(p, "x"); },
         "is a link or not a folder, so nothing is saved there."},
        {"open", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0777)); },
         "Others may write to the folder"},
        {"group", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0770)); },
         "Others may write to the folder"},
    };
    // Without a mask, the 0700 expected for the "missing" case must come from private_folder and
    // not from the surroundings.
    const mode_t old = ::umask(0);
    for (const auto& c : cases) {
        const fs::path dir = root / c.name;
        c.plant(dir);
        auto fd = nofollow::private_folder(dir);
        if (c.refusal.empty()) {
            ASSERT_TRUE(fd) << c.name << ": " << fd.error().message;
            EXPECT_EQ(mode_of(dir), 0700u) << c.name;
        } else {
            ASSERT_FALSE(fd) << c.name;
            // The message must give both the reason and the full path of the folder.
            EXPECT_NE(fd.error().message.find(c.refusal), std::string::npos) << fd.error().message;
            EXPECT_NE(fd.error().message.find(dir.string()), std::string::npos) << fd.error().message;
        }
    }
    ::umask(old);
    // The "link" case points here, so the refusal must come without anything being made behind the
    // link.
    EXPECT_TRUE(names_in(outside).empty());
    if (::geteuid() == 0) {
        // Another user's folder (only root can make one here).
        fs::create_directory(root / "theirs");
        // This is the mode of the accepted "own" case, which leaves the owner as the only reason
        // to refuse.
        fs::permissions(root / "theirs", fs::perms(0700));
        ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
        auto fd = nofollow::private_folder(root / "theirs");
        ASSERT_FALSE(fd);
        EXPECT_NE(fd.error().message.find("belongs to someone else"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvex
