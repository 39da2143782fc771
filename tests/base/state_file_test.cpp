/*
 * Checks how state files are written, read and swept, using real files in temporary folders.
 * Writing replaces the name as a whole; reading tells a loaded, a missing and a damaged file
 * apart, and moves a damaged one aside as part of the read. What is no regular file is refused
 * with an error and left in place. The sweep deletes leftover temporaries by name, age and place,
 * and the tables hold near misses for each of these.
 */
#include "base/state_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/random_token.hpp"
#include "support/fixtures.hpp"
#include "support/hostile.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;

using test::mode_of;

TEST(StateFile, WriteThenReadKeepsKeyOrderAndMode) {
    test::TempDir dir;
    auto path = dir / "doc.json";
    Json doc = Json::object();
    doc["zeta"] = 1;
    doc["alpha"] = "two";
    ::umask(0);
    // With the umask cleared just before, nothing is masked off, so the 0600 has to come from the
    // `mode` option.
    ASSERT_TRUE(state_file::write_json(path, doc, {.mode = 0600}));
    ::umask(022);
    EXPECT_EQ(mode_of(path), 0600u);
    auto loaded = state_file::read_json(path);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->state, state_file::ReadState::Loaded);
    EXPECT_EQ(loaded->doc->dump(), R"({"zeta":1,"alpha":"two"})");
    // No temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StateFile, MissingFileIsNotAnError) {
    test::TempDir dir;
    auto loaded = state_file::read_json(dir / "absent.json");
    ASSERT_TRUE(loaded);
    // A missing file is a successful result with its own state, so callers have to look at `state`
    // before they use `doc`.
    EXPECT_EQ(loaded->state, state_file::ReadState::Missing);
}

TEST(StateFile, DamagedFileIsMovedAsideNotOverwritten) {
    test::TempDir dir;
    auto path = dir / "doc.json";
    test::write_file(path, "{ not json");
    // This read changes the folder: the text that does not parse is renamed, which leaves the
    // original name free for the next save.
    auto loaded = state_file::read_json(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, state_file::ReadState::Damaged);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(test::read_file(dir / "doc.json.damaged"), "{ not json");
    EXPECT_EQ(loaded->moved_to, dir / "doc.json.damaged");
}

// Each damage keeps its own copy; past the kept few the oldest goes.
TEST(StateFile, EveryDamagedCopyKeepsAFreeName) {
    test::TempDir dir;
    auto path = dir / "hosts.json";
    for (int n = 1; n <= 7; ++n) {
        test::write_file(path, "bad " + std::to_string(n));
        auto loaded = state_file::read_json(path);
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->state, state_file::ReadState::Damaged);
        // Names follow the count only up to the fifth copy; from the sixth on the older copies
        // move down to make room.
        if (n <= 5) {
            EXPECT_EQ(loaded->moved_to.filename().string(),
                      n == 1 ? std::string("hosts.json.damaged") : "hosts.json.damaged-" + std::to_string(n));
        }
        if (n == 2) {
            EXPECT_EQ(test::read_file(dir / "hosts.json.damaged"), "bad 1");
            EXPECT_EQ(test::read_file(dir / "hosts.json.damaged-2"), "bad 2");
        }
    }
    // The newest five, oldest first.
    EXPECT_EQ(test::read_file(dir / "hosts.json.damaged"), "bad 3");
    // Seven damages with five kept leave "bad 3" to "bad 7", so the copy numbered 2 holds "bad 4"
    // and the copy numbered 5 holds "bad 7".
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(test::read_file(dir / ("hosts.json.damaged-" + std::to_string(n))), "bad " + std::to_string(n + 2));
    EXPECT_FALSE(fs::exists(dir / "hosts.json.damaged-6"));
    EXPECT_FALSE(fs::exists(path));
}

TEST(StateFile, OversizedFileCountsAsDamaged) {
    test::TempDir dir;
    auto path = dir / "big.json";
    // Leading spaces are valid JSON, so the 102 bytes would parse; the limit of 50 alone makes the
    // file damaged.
    std::string big(100, ' ');
    big += "{}";
    test::write_file(path, big);
    auto loaded = state_file::read_json(path, {.max_bytes = 50});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, state_file::ReadState::Damaged);
}

TEST(StateFile, WriteReplacesASymlinkRatherThanWritingThroughIt) {
    test::TempDir dir;
    test::write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "doc.json");
    // The name ends as a regular file with the new text, and the file the link pointed to keeps
    // its own.
    ASSERT_TRUE(state_file::write_atomic(dir / "doc.json", "new"));
    EXPECT_EQ(test::read_file(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "doc.json"));
    EXPECT_EQ(test::read_file(dir / "doc.json"), "new");
}

TEST(StateFile, WriteIntoMissingFolderFailsWithSentence) {
    test::TempDir dir;
    // The parent folder is not created on the way, and the message names just the file, not its
    // path.
    auto st = state_file::write_atomic(dir / "no" / "doc.json", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Could not save doc.json (errno 2: No such file or directory).");
}

// What may stand at a state file's name instead of the file.
enum class Planted { Fifo, LinkToDevZero, LinkToFile, HugeFile, Folder };

// Puts one of these things at `path`. For `LinkToFile` the target is valid JSON next to it, so a
// refusal can only come from the link and not from what it leads to.
void plant(Planted kind, const fs::path& path) {
    switch (kind) {
    case Planted::Fifo: test::make_fifo(path); break;
    case Planted::LinkToDevZero: test::link_to_dev_zero(path); break;
    case Planted::LinkToFile:
        test::write_file(path.string() + ".real", "{}");
        fs::create_symlink(path.string() + ".real", path);
        break;
    case Planted::HugeFile:
        // 3 GB without using the disk: a sparse file.
        test::write_file(path, "");
        // The `ull` matters: 3 shifted by 30 bits is 3,221,225,472, more than a 32-bit int can
        // hold.
        fs::resize_file(path, 3ull << 30);
        break;
    case Planted::Folder: fs::create_directories(path); break;
    }
}

TEST(StateFile, ReadsRefuseWhatIsNotASmallRegularFileAtOnce) {
    struct Case {
        Planted kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Planted::Fifo, "doc.json is not a regular file, so it was not read."},
        {Planted::LinkToDevZero, "doc.json is a link, so it was not read."},
        {Planted::LinkToFile, "doc.json is a link, so it was not read."},
        {Planted::HugeFile, "doc.json is larger than 16 MB."},
        {Planted::Folder, "Could not read doc.json (errno 21: Is a directory)."},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path path = dir / "doc.json";
        plant(c.kind, path);
        // Both results start out as successes, so a read that never stored its answer fails the
        // checks below instead of passing as a refusal.
        Result<std::optional<std::string>> bytes = std::optional<std::string>{};
        Result<state_file::Loaded> json = state_file::Loaded{};
        // Opening a FIFO without a writer can block and /dev/zero has no end, so the reads run
        // under a time limit rather than hang the test.
        EXPECT_TRUE(test::finishes_within(
            [&] {
                // The order counts: `read_json` moves the huge file aside, after which
                // `read_bytes` would find nothing at this name.
                bytes = state_file::read_bytes(path);
                json = state_file::read_json(path);
            },
            std::chrono::seconds(30), c.kind == Planted::Fifo ? path : fs::path()))
            << c.message;
        ASSERT_FALSE(bytes) << c.message;
        EXPECT_EQ(bytes.error().message, c.message);
        if (c.kind == Planted::HugeFile) {
            // Only a regular file that is too large counts as damaged and is moved aside.
            ASSERT_TRUE(json);
            EXPECT_EQ(json->state, state_file::ReadState::Damaged);
        } else {
            ASSERT_FALSE(json) << c.message;
            EXPECT_EQ(json.error().message, c.message);
            // `symlink_status` looks at the link itself, whereas a plain `exists` would follow it
            // and tell about the target.
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "left where it is: " << c.message;
        }
    }
}

TEST(StateFile, ALinkTheCallerAllowsIsReadThroughButStillOnlyToAFile) {
    test::TempDir dir;
    plant(Planted::LinkToFile, dir / "given.json");
    // With `Links::Follow` the target is judged instead of the link: a regular file is read, and
    // the device below is refused as no regular file, under the name of the link.
    EXPECT_EQ(state_file::read_bytes(dir / "given.json", 100, state_file::Links::Follow).value(), "{}");
    plant(Planted::LinkToDevZero, dir / "zero");
    auto zero = state_file::read_bytes(dir / "zero", 100, state_file::Links::Follow);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "zero is not a regular file, so it was not read.");
}

TEST(StateFile, AFileThatTellsNoSizeIsStillCutAtTheLimit) {
    // /proc files report a size of 0 and are read until their end.
    auto small = state_file::read_bytes("/proc/self/status", 1u << 20);
    // The result wraps an optional, so both layers are checked before the text is used.
    ASSERT_TRUE(small && *small);
    EXPECT_NE((*small)->find("Pid:"), std::string::npos);
    // A reported size of 0 passes any check made up front, so the limit has to hold while the
    // bytes are being read.
    auto cut = state_file::read_bytes("/proc/self/status", 16);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "status is larger than 16 bytes.");
}

TEST(StateFile, OnlyOldTemporariesOfOurOwnNamingAreRemoved) {
    test::TempDir dir;
    struct Entry {
        std::string name;
        bool old;
        bool folder;
        bool removed;
    };
    // To be removed, an entry must be old, be a file and have a fitting name; each row that stays
    // misses one of these. Without a leading dot only the ledger's and the keys' names count, and
    // what stands between ".json." and ".tmp" must be a number, so "x" and an empty piece both
    // stay.
    const std::vector<Entry> entries = {
        {".workspace.json.tmp-4242-0", true, false, true},
        {".keys.json.4242.tmp", true, false, true},
        {".workspace.json.tmp-4242-1", false, false, false},  // a save that may still run
        {"workspace.json", true, false, false},
        {".notes.tmp-draft", true, false, false},
        {".cache.tmp", true, false, false},
        {".dir.json.tmp-1-2", true, true, false},
        {".token-ledger.json.tmp-4242-3", true, false, true},
        // What earlier versions of the ledger left.
        {"token-ledger.json.4242.tmp", true, false, true},
        {"keys.json.tmp", true, false, true},
        {"token-ledger.json.x.tmp", true, false, false},
        {"token-ledger.json..tmp", true, false, false},
        {"notes.json.4242.tmp", true, false, false},
    };
    const auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& e : entries) {
        if (e.folder) fs::create_directory(dir / e.name);
        else test::write_file(dir / e.name, "x");
        // Set after the write, which would otherwise bring the time back to now.
        if (e.old) fs::last_write_time(dir / e.name, two_minutes_ago);
    }
    // The five are the rows marked as removed; a folder that does not exist counts as zero and is
    // no error.
    EXPECT_EQ(state_file::remove_stale_temporaries(dir.path()), 5u);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.removed) << e.name;
    EXPECT_EQ(state_file::remove_stale_temporaries(dir / "missing"), 0u);
}

// The sweep reaches every folder the app writes (the logbook's, the
// Orchestrator's, the turn review's), never through a link and never into
// npm's trees; the turn review's temporaries are temporaries too.
TEST(StateFile, TheSweepRemovesOldTemporariesInNestedFolders) {
    test::TempDir data;
    test::TempDir outside;
    // Ends in a fresh token, as the review's temporaries do; the rows with 31 letters or with
    // capitals are near misses that must stay.
    const std::string review_tmp = ".s1.json.cloud-" + random_token();
    // The two deep rows mark how far the sweep descends: a file eight folders down, in `h`, is
    // removed, and one in the ninth, `i`, stays.
    const struct {
        std::string path;
        bool old;
        bool removed;
    } files[] = {
        {"logbook/.2026-12.jsonl.tmp-4242-0", true, true},
        {"queen/convos/.c1.json.tmp-4242-1", true, true},
        {"queen/convos/.c2.json.tmp-4242-2", false, false},  // a save that may still run
        {"queen/convos/c1.json", true, false},
        {"review/" + review_tmp, true, true},
        {"review/undo/.u.json.7.tmp", true, true},
        {"review/.s2.json.cloud-" + std::string(31, 'a'), true, false},
        {"review/.s3.json.cloud-" + std::string(32, 'A'), true, false},
        {"review/s1.json", true, false},
        {"a/b/c/d/e/f/g/h/.deep.json.tmp-1-2", true, true},
        {"a/b/c/d/e/f/g/h/i/.deeper.json.tmp-1-2", true, false},
        {"acp-bridges/x/node_modules/.p.json.tmp-1-2", true, false},
    };
    const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& f : files) {
        fs::create_directories((data / f.path).parent_path());
        test::write_file(data / f.path, "x");
        if (f.old) fs::last_write_time(data / f.path, two_hours_ago);
    }
    test::write_file(outside / ".o.json.tmp-1-2", "x");
    fs::last_write_time(outside / ".o.json.tmp-1-2", two_hours_ago);
    // The file behind this link is old and has a fitting name, so only the refusal to follow links
    // keeps it.
    fs::create_directory_symlink(outside.path(), data / "linked");

    // Counted from the table, which leaves out the file behind the link, so following the link
    // would also make the count wrong.
    std::size_t want = 0;
    for (const auto& f : files) want += f.removed ? 1 : 0;
    EXPECT_EQ(state_file::remove_stale_temporaries(data.path()), want);
    for (const auto& f : files) EXPECT_EQ(fs::exists(data / f.path), !f.removed) << f.path;
    EXPECT_TRUE(fs::exists(outside / ".o.json.tmp-1-2"));
}

}  // namespace
}  // namespace corvex
