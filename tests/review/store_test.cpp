/*
 * Checks how review records and undo records are read, written and kept on disk. The plain tests
 * work on strings alone or on a store with no folder set, while the ReviewTest ones go through
 * real files under a temporary home. There a session's record is saved as `review/<id>.json`, read
 * back with `record`, and moved to a `.damaged` name when it cannot be read. The store's folder is
 * state shared by the process: `init_at` sets it and `testing::reset_dir` clears it, so a test
 * that needs it unset must clear it first.
 */
#include "review/store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "review/review_fixture.hpp"

namespace corvex::review {
namespace {

using test_support::ReviewTest;

TEST(ReviewStore, SessionIdsAreCheckedTable) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The 128 and 129 byte ids pin the longest one accepted. An id becomes part of a file name, so
    // a slash in it could lead out of the review folder.
    const Case cases[] = {
        {std::string(128, 'a'), true}, {"A-z_09", true},     {std::string(129, 'a'), false}, {"", false},
        {"a.b", false},                {"a/b", false},       {"a\\b", false},               {"caf\xc3\xa9", false},
        {"a b", false},
    };
    for (const auto& c : cases) {
        auto r = safe_id(c.id);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        // Reading `error()` on a result that holds a value is undefined, so the message is looked
        // at just for refused ids.
        if (!c.ok) {
            EXPECT_EQ(r.error().message, "bad session id") << c.id;
        }
    }
}

TEST(ReviewStore, NotReadyBeforeInit) {
    // An earlier test in the same process may have set the folder.
    testing::reset_dir();
    EXPECT_EQ(load("s1").error().message, "review store not ready");
    EXPECT_EQ(undo_dir().error().message, "review store not ready");
    init_at(std::nullopt);
    EXPECT_EQ(dir().error().message, "review store not ready");
}

// The reading rules, one document per case: whether it reads, and what a
// missing optional key reads as.
TEST(ReviewStore, RecordReadingRulesTable) {
    // The smallest turn that reads. Three cases below drop n, start and started in turn, and each
    // makes the whole record unreadable.
    const std::string turn = R"({"n":1,"start":"t","started":5})";
    struct Case {
        std::string text;
        bool reads;
    };
    // Unknown keys such as "extra" are passed over. 4294967296 is 2^32, one past the largest
    // 32-bit unsigned number: cut to 32 bits it would pass for 0, so it has to be refused.
    const Case cases[] = {
        {R"({"id":"s","root":"/r","turns":[]})", true},
        {R"({"id":"s","root":"/r","turns":[],"host":null,"extra":[1]})", true},
        {R"({"id":"s","root":"/r"})", false},                          // no turns
        {R"({"id":"s","root":"/r","turns":[)", false},                 // truncated
        {R"({"id":"s","root":"/r","turns":[],"next":-1})", false},     // wrong type
        {R"({"id":"s","root":"/r","turns":[],"next":4294967296})", false},
        {R"({"id":"s","id":"t","root":"/r","turns":[]})", false},      // a key twice
        {R"({"id":"s","root":"/r","turns":[)" + turn + "]}", true},
        {R"({"id":"s","root":"/r","turns":[{"start":"t","started":5}]})", false},
        {R"({"id":"s","root":"/r","turns":[{"n":1,"started":5}]})", false},
        {R"({"id":"s","root":"/r","turns":[{"n":1,"start":"t"}]})", false},
        {R"({"id":"s","root":"/r","turns":[]} {})", false},             // two values
    };
    for (const auto& c : cases) EXPECT_EQ(parse_index(c.text).has_value(), c.reads) << c.text;

    auto read = parse_index(R"({"id":"s","root":"/r","host":null,"turns":[)" + turn + "]}");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->next, 0u);
    EXPECT_TRUE(read->loose.empty());
    EXPECT_FALSE(read->host);
    EXPECT_TRUE(read->turns[0].touched.empty());
    EXPECT_FALSE(read->turns[0].uncertain);
}

TEST(ReviewStore, UndoRecordsNeedTheirFiveKeys) {
    // These four keys are enough to read; the next three texts leave out at, prev and now.
    EXPECT_TRUE(parse_undo(R"({"abs":"/a","prev":true,"now":false,"at":1})"));
    EXPECT_FALSE(parse_undo(R"({"abs":"/a","prev":true,"now":false})"));
    EXPECT_FALSE(parse_undo(R"({"abs":"/a","now":false,"at":1})"));
    EXPECT_FALSE(parse_undo(R"({"abs":"/a","prev":true,"at":1})"));
    // Octal 0755 is 7*64 + 5*8 + 5 = 493, the decimal number JSON carries. The empty optional gets
    // no key at all, not a null.
    Undo u{"/w/a", std::nullopt, true, false, 7, "/w", "a", 0755};
    EXPECT_EQ(compact(u.to_json()), R"({"abs":"/w/a","prev":true,"now":false,"at":7,"root":"/w","path":"a","mode":493})");
    EXPECT_EQ(*parse_undo(compact(u.to_json())), u);
}

TEST_F(ReviewTest, FreshRecordsAndCompactSaves) {
    Index fresh = record("s1");
    EXPECT_EQ(fresh, Index::fresh("s1"));
    // Compared as text, so key order and spacing count too. An unset base is written as null,
    // while an unset host has no key.
    EXPECT_EQ(compact(fresh.to_json()), R"({"id":"s1","root":"","turns":[],"base":null,"next":0,"loose":[]})");

    Index x = Index::fresh("s1");
    x.root = "/w";
    Turn turn;
    turn.n = 3;
    turn.start = "a";
    turn.started = 9;
    turn.touched = {"f"};
    x.turns.push_back(turn);
    ASSERT_TRUE(save(x));
    const std::string text = corvex::test::read_file(app_data() / "review" / "s1.json");
    EXPECT_EQ(text, R"({"id":"s1","root":"/w","turns":[{"n":3,"start":"a","end":null,"started":9,"ended":null,)"
                    R"("files":null,"add":null,"del":null,"outside":null,"touched":["f"],"uncertain":false}],)"
                    R"("base":null,"next":0,"loose":[]})");
    EXPECT_EQ(record("s1"), x);
}

// A record that does not parse is kept aside for a look; the session starts afresh.
TEST_F(ReviewTest, ADamagedRecordIsMovedAsideNotOverwritten) {
    const fs::path file = app_data() / "review" / "s1.json";
    // Valid JSON, but its turn lacks start and started, so it is the record rules that refuse it.
    corvex::test::write_file(file, R"({"id":"s1","root":"/w","turns":[{"n":1}]})");
    EXPECT_EQ(record("s1"), Index::fresh("s1"));
    EXPECT_EQ(corvex::test::read_file(fs::path(file.string() + ".damaged")), R"({"id":"s1","root":"/w","turns":[{"n":1}]})");
    EXPECT_FALSE(fs::exists(file));
}

// The largest record the marks make (40 turns of 2,000 touched paths, beyond
// the old 16 MiB) reads back whole; a file over the limit is kept aside and
// a save that would pass the limit is refused, leaving the record as it was.
TEST_F(ReviewTest, TheFullestRecordFitsAndALargerOneIsNeverOverwritten) {
    const auto full = [](std::size_t path_bytes) {
        Index x = Index::fresh("s1");
        x.root = "/w";
        for (std::uint32_t n = 1; n <= 40; ++n) {
            Turn turn;
            turn.n = n;
            turn.start = std::string(40, 'a');
            turn.end = std::string(40, 'b');
            turn.started = n;
            for (int p = 0; p < 2000; ++p) {
                // The turn and path numbers make the paths distinct. The longest prefix,
                // "src/40/1999/", has 12 bytes; `path_bytes` must not be less, or the unsigned
                // subtraction below wraps.
                std::string path = "src/" + std::to_string(n) + "/" + std::to_string(p) + "/";
                turn.touched.push_back(path + std::string(path_bytes - path.size(), 'x'));
            }
            x.turns.push_back(std::move(turn));
        }
        x.next = 41;
        return x;
    };
    const fs::path file = app_data() / "review" / "s1.json";
    // 40 * 2,000 * 220 is 17,600,000 bytes of paths alone, above the 16,777,216 of 16 MiB.
    const Index x = full(220);
    ASSERT_TRUE(save(x));
    ASSERT_GT(fs::file_size(file), 16u << 20);
    EXPECT_EQ(record("s1"), x);

    // Paths of 900 bytes come to 72,000,000 bytes, which is over the limit.
    auto refused = save(full(900));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The turn review's record is too large to save.");
    EXPECT_EQ(record("s1"), x);

    // Growing the file leaves its first bytes alone, so they identify it later. 64 bytes suffice:
    // this record has root "/w" there, a fresh one an empty root.
    const std::string head = corvex::test::read_file(file).substr(0, 64);
    fs::resize_file(file, kMaxRecordBytes + 1);
    EXPECT_EQ(record("s1"), Index::fresh("s1"));
    EXPECT_FALSE(fs::exists(file));
    // Saved before the kept file is checked, to show that a new record under the old name does not
    // touch it.
    ASSERT_TRUE(save(Index::fresh("s1")));
    const fs::path kept(file.string() + ".damaged");
    EXPECT_EQ(fs::file_size(kept), kMaxRecordBytes + 1);
    EXPECT_EQ(corvex::test::read_file(kept).substr(0, 64), head);
}

TEST_F(ReviewTest, AtomicWritesLeaveNoTemporaryAndTakePermissions) {
    const fs::path target = root() / "w" / "a.json";
    fs::create_directories(target.parent_path());
    corvex::test::write_file(root() / "w" / "model", "m");
    // 0640 is neither the 0644 nor the 0600 a new file commonly gets, so a match below points to
    // the model file.
    fs::permissions(root() / "w" / "model", fs::perms(0640));
    ASSERT_TRUE(write_atomic(target, "one", root() / "w" / "model"));
    EXPECT_EQ(corvex::test::read_file(target), "one");
    EXPECT_EQ(corvex::test::mode_of(target), 0640u);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(root() / "w")) {
        ++entries;
        EXPECT_FALSE(e.path().filename().string().starts_with(".a.json.cloud-"));
    }
    // Just a.json and model; the count would also catch a leftover under some other name.
    EXPECT_EQ(entries, 2);
    // A failed rename (a folder in the way) leaves no temporary either.
    fs::create_directories(root() / "w" / "d" / "x");
    EXPECT_FALSE(write_atomic(root() / "w" / "d", "two"));
    // The third entry is the folder d itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "w"), fs::directory_iterator()), 3);
}

TEST_F(ReviewTest, UndoFilesArePrivateAndNew) {
    auto undo = undo_dir();
    ASSERT_TRUE(undo);
    EXPECT_EQ(corvex::test::mode_of(*undo), 0700u);
    ASSERT_TRUE(private_file(*undo / "t.prev", "secret"));
    EXPECT_EQ(corvex::test::mode_of(*undo / "t.prev"), 0600u);
    EXPECT_FALSE(private_file(*undo / "t.prev", "again"));
    // The link points at nothing. An ordinary create would follow it and make the file at the far
    // end, so the last check looks there as well.
    fs::create_symlink(root() / "elsewhere", *undo / "t.now");
    EXPECT_FALSE(private_file(*undo / "t.now", "x"));
    EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

}  // namespace
}  // namespace corvex::review
