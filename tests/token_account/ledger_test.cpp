// The token ledger: task numbers, the strict row reader, the invariants of
// every add, a damaged ledger kept aside, and closing real sessions.
#include "token_account/ledger.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attach/registers.hpp"
#include "orchestrator/queen_usage.hpp"
#include "support/fixtures.hpp"

namespace corvex::token_account {
namespace {

namespace fs = std::filesystem;

// A name has a task only if it begins with "#", at least one digit follows, and the character
// after the digits is neither a letter nor a number in the Unicode sense. That is why "#42fix" and
// an Arabic-Indic digit after 42 give none, while punctuation, a space or a byte that is not valid
// UTF-8 ends the number normally.
TEST(TaskOf, ReadsTheNumberAfterTheHashSign) {
    // The limit is on the value, not on the count of digits: 18446744073709551615 is the largest
    // 64-bit number and is read, one more gives no task instead of wrapping round to 0, and 27
    // digits that are mostly leading zeros still give 7.
    const struct {
        const char* name;
        std::optional<std::uint64_t> task;
    } rows[] = {
        {"#42 fix login", 42},
        {"#42", 42},
        {"#42-login", 42},
        {"#42: login", 42},
        {"#042", 42},
        {"#42fix", std::nullopt},
        {"#42\u00e9", std::nullopt},           // a Latin letter above ASCII
        {"#42\u0663", std::nullopt},           // an Arabic-Indic digit
        {"#42\u2167", std::nullopt},           // a Roman numeral (numeric, not a digit)
        {"#42\u4e2d", std::nullopt},           // an ideograph (alphabetic)
        {"#42\u2026", 42},                     // punctuation
        {"#42\u00a0x", 42},                    // a no-break space
        {"#42\xff", 42},                       // a stray byte is no letter
        {"# 42", std::nullopt},
        {"42 fix", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"x#42", std::nullopt},
        {"#18446744073709551615", 18446744073709551615ULL},
        {"#18446744073709551616", std::nullopt},
        {"#99999999999999999999", std::nullopt},
        {"#000000000000000000000000007", 7},
    };
    for (const auto& r : rows) EXPECT_EQ(task_of(r.name), r.task) << r.name;
}

// A readable row to vary.
Json good_row() {
    // The members stand in the order in which to_json writes them, because the dump of this row is
    // compared with the dump of the row read from it. "retry" is false here, not absent, for the
    // same reason.
    return Json::parse(R"({"key":"k","name":"n","role":"dev","spawned_by":null,"cwd":"/p",
        "proxy":{"on":true,"value":"Session","why":"w","retry":false},
        "tokens":{"input":1,"cache_read":2,"cache_write":3,"output":4},"closed_at":9,"claude_id":"c"})");
}

TEST(LedgerRows, TheStrictReader) {
    ASSERT_TRUE(closed_from_json(good_row()));
    const auto row = *closed_from_json(good_row());
    // Comparing the text catches a member that is lost, added or moved on the way through Closed.
    EXPECT_EQ(to_json(row).dump(), good_row().dump()) << "written back member for member";

    // The table separates members that may be null (role, spawned_by, proxy, tokens) from those
    // that may not (key, name, cwd, claude_id). Extra members are ignored, both in the row and
    // inside the proxy. Numbers must be whole and not negative, and the largest 64-bit value is
    // still accepted.
    const struct {
        const char* patch;  // merged into the good row (null removes a member)
        bool readable;
    } rows[] = {
        {R"({"key":null})", false},
        {R"({"name":null})", false},
        {R"({"key":5})", false},
        {R"({"role":null,"spawned_by":null})", true},
        {R"({"role":3})", false},
        {R"({"cwd":null})", false},
        {R"({"claude_id":null})", false},
        {R"({"cwd":7})", false},
        {R"({"proxy":null,"tokens":null})", true},
        {R"({"proxy":{"on":true,"value":"Session"}})", false},
        {R"({"proxy":{"on":"yes","value":"Session","why":""}})", false},
        {R"({"proxy":{"on":true,"value":"Session","why":"","retry":null}})", false},
        {R"({"proxy":{"on":true,"value":"Session","why":"","extra":1}})", true},
        {R"({"tokens":{"input":1,"cache_read":2,"cache_write":3}})", false},
        {R"({"tokens":{"input":-1,"cache_read":2,"cache_write":3,"output":4}})", false},
        {R"({"tokens":{"input":1.5,"cache_read":2,"cache_write":3,"output":4}})", false},
        {R"({"tokens":[1,2,3,4]})", false},
        {R"({"closed_at":-1})", false},
        {R"({"closed_at":"9"})", false},
        {R"({"closed_at":18446744073709551615})", true},
        {R"({"note":"ignored"})", true},
    };
    for (const auto& r : rows) {
        Json v = good_row();
        const Json patch = Json::parse(r.patch);
        // Assignment replaces the named member whole and stores a null as an explicit null. A
        // proxy patch without "why" therefore tests a proxy that lacks it, as nothing is carried
        // over from the good row.
        for (const auto& [k, val] : patch.items()) v[k] = val;
        EXPECT_EQ(closed_from_json(v).has_value(), r.readable) << r.patch;
    }
    // Absence is not the same as null: a row without cwd or claude_id is readable and gets empty
    // texts, though a null in either place is refused above. A missing closing time becomes 0,
    // which makes the row the oldest.
    Json missing = good_row();
    missing.erase("cwd");
    missing.erase("claude_id");
    missing.erase("closed_at");
    missing.erase("role");
    ASSERT_TRUE(closed_from_json(missing));
    EXPECT_EQ(closed_from_json(missing)->cwd, "");
    EXPECT_EQ(closed_from_json(missing)->closed_at, 0u);
    // The key has no default, since without it a row could not be found or replaced.
    missing.erase("key");
    EXPECT_FALSE(closed_from_json(missing));
}

// Tokens, proxy, role and parent stay unset and the folder stays empty; to_json writes the unset
// ones as null.
Closed row_of(std::string key, std::uint64_t at, std::string name = "s", std::string claude = "") {
    Closed c;
    c.key = std::move(key);
    c.name = std::move(name);
    c.closed_at = at;
    c.claude_id = std::move(claude);
    return c;
}

std::vector<std::string> keys_of(const std::vector<Closed>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key);
    return out;
}

// The path lies in the temporary data folder, so each test starts without a ledger and has to make
// its own.
class Ledger : public test::TempHomeTest {
protected:
    fs::path path() const { return app_data() / "token-ledger.json"; }
};

TEST_F(Ledger, FileFormsThatReadAsEmpty) {
    EXPECT_TRUE(ledger_read(path()).empty()) << "no file";
    const std::string one = "[" + good_row().dump() + "]";
    // Reading is all or nothing: a good row followed by one without a name gives 0 rows, not 1.
    // White space after the closing bracket is accepted, any other text there is not.
    const struct {
        std::string text;
        std::size_t rows;
    } files[] = {
        {one, 1},
        {one + " \n\t", 1},
        {one + "x", 0},
        {"[" + good_row().dump() + ",{\"key\":\"k2\"}]", 0},
        {"{}", 0},
        {"", 0},
        {"[]", 0},
        {"[1]", 0},
    };
    for (const auto& f : files) {
        test::write_file(path(), f.text);
        EXPECT_EQ(ledger_read(path()).size(), f.rows) << f.text;
        // This holds for the damaged texts too; moving a damaged ledger aside is left to the next
        // add.
        EXPECT_EQ(test::read_file(path()), f.text) << "a read touches nothing";
    }
}

TEST_F(Ledger, AFailedAddSaysWhatTheSystemSaid) {
    // A file where the ledger's folder should be.
    test::write_file(app_data() / "taken", "");
    // The path leads through a plain file, so the ledger's folder cannot be made. The error is
    // returned to the caller with the system's number and text.
    auto failed = ledger_add(app_data() / "taken" / "token-ledger.json", row_of("a", 5));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Could not save token-ledger.json (errno 20: Not a directory).");
}

TEST_F(Ledger, InvariantsAfterEveryAdd) {
    // A key added again replaces its row; equal times keep their order and a
    // new row goes after them.
    ASSERT_TRUE(ledger_add(path(), row_of("a", 5)));
    ASSERT_TRUE(ledger_add(path(), row_of("b", 5)));
    ASSERT_TRUE(ledger_add(path(), row_of("c", 3)));
    // Before this add the order is c, a, b, since time 3 sorts before the two 5s. The old "a" is
    // taken out and the new one goes behind "b", the other row with time 5, which gives c, b, a.
    ASSERT_TRUE(ledger_add(path(), row_of("a", 5, "again")));
    auto rows = ledger_read(path());
    EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(rows.back().name, "again");
    // Two keys of one conversation stay two rows.
    ASSERT_TRUE(ledger_add(path(), row_of("d", 6, "s", "conv")));
    ASSERT_TRUE(ledger_add(path(), row_of("e", 7, "s", "conv")));
    // The ledger knows a row by its key alone. Folding the rows of one conversation is the
    // account's work, so both have to be kept here.
    EXPECT_EQ(keys_of(ledger_read(path())), (std::vector<std::string>{"c", "b", "a", "d", "e"}));
    const std::string text = test::read_file(path());
    // The search works because none of the texts in these rows contains a space or a line break,
    // so one found here would come from the writer's layout.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "compact";
    EXPECT_EQ(text.rfind("[{\"key\":\"c\",\"name\":\"s\",\"role\":null,\"spawned_by\":null,\"cwd\":\"\",\"proxy\":null,"
                         "\"tokens\":null,\"closed_at\":3,\"claude_id\":\"\"}",
                         0),
              0u)
        << text;
    // Only the owner may read or write the file, since it holds session names and project folders.
    EXPECT_EQ(test::mode_of(path()) & 0777, 0600u);
    // A write goes through a temporary file beside the ledger; after successful adds none may be
    // left over.
    for (const auto& e : fs::directory_iterator(app_data()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(Ledger, TheThousandAndFirstRowDropsTheOldest) {
    std::vector<Json> rows;
    // The closing times run from 100 to 1099, so "k0" is the oldest and the row added with 2000 is
    // the newest. The file is written in one go instead of through a thousand adds.
    for (int i = 0; i < 1000; ++i) rows.push_back(to_json(row_of("k" + std::to_string(i), 100 + i)));
    test::write_file(path(), Json(rows).dump());
    ASSERT_TRUE(ledger_add(path(), row_of("new", 2000)));
    auto after = ledger_read(path());
    ASSERT_EQ(after.size(), 1000u);
    // With "new" there were 1001 rows, and the one at the front, "k0", had to go.
    EXPECT_EQ(after.front().key, "k1");
    EXPECT_EQ(after.back().key, "new");
    // A new row older than all the others is itself the one dropped.
    ASSERT_TRUE(ledger_add(path(), row_of("old", 1)));
    // The add reports success although its row is not kept: time 1 sorts to the front, and the
    // trim to 1000 takes rows from the front. The ledger stays as it was.
    after = ledger_read(path());
    ASSERT_EQ(after.size(), 1000u);
    EXPECT_EQ(after.front().key, "k1");
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const Closed& c) { return c.key == "old"; }));
}

TEST_F(Ledger, AnUnparsableLedgerIsKeptAsideBeforeAnAdd) {
    // The second row has a number as its key, and that makes the whole file unreadable, the good
    // first row included.
    const std::string damaged = "[" + good_row().dump() + ",{\"key\":1}]";
    test::write_file(path(), damaged);
    ASSERT_TRUE(ledger_add(path(), row_of("n", 1)));
    // The new ledger starts with the added row alone. The good row is not rescued from the damaged
    // text, so the copy set aside is the one place where it survives, byte for byte.
    EXPECT_EQ(keys_of(ledger_read(path())), (std::vector<std::string>{"n"}));
    EXPECT_EQ(test::read_file(app_data() / "token-ledger.json.damaged"), damaged);
    // A readable ledger is never moved aside.
    ASSERT_TRUE(ledger_add(path(), row_of("m", 2)));
    // The name a second copy would take is free, so the add to the readable ledger set nothing
    // aside.
    EXPECT_FALSE(fs::exists(app_data() / "token-ledger.json.damaged-2"));
}

// Size alone never makes a ledger damaged: a good one well past 16 MiB is
// read whole and kept by an add; one above the bound, and an add that would
// pass it, leave the ledger as it is, with a sentence.
TEST_F(Ledger, ARowThatWouldGrowTheLedgerPastItsBoundIsRefused) {
    ASSERT_TRUE(ledger_add(path(), row_of("a", 1)));
    const std::string small = test::read_file(path());
    // The name alone is as long as the bound, so the row with its quotes and other members is sure
    // to pass it.
    auto grown = ledger_add(path(), row_of("huge", 2, std::string(kLedgerMostBytes, 'h')));
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message,
              "The token ledger would grow past 64 MiB, so this session's row was not added; the ledger was left as "
              "it is.");
    // The size is checked before anything is replaced, so the row "a" is still there unchanged.
    EXPECT_EQ(test::read_file(path()), small);
}

// Split from the test above so that each stays well inside its time limit
// on a loaded machine: both move tens of MiB through the JSON writer.
TEST_F(Ledger, ALargeLedgerIsReadWholeAndOnePastTheBoundIsLeftAlone) {
    std::vector<Json> rows;
    for (int i = 0; i < 1000; ++i)
        rows.push_back(to_json(row_of("k" + std::to_string(i), 100 + i, "#7 " + std::string(18 * 1024, 'n'))));
    const std::string large = Json(rows).dump();
    // Each name holds 18432 letters, so a thousand rows make at least 18,432,000 bytes, above the
    // 17,825,792 that 17 MiB come to.
    ASSERT_GT(large.size(), 17u << 20);
    test::write_file(path(), large);
    EXPECT_EQ(ledger_read(path()).size(), 1000u);
    ASSERT_TRUE(ledger_add(path(), row_of("new", 5000)));
    const auto after = ledger_read(path());
    ASSERT_EQ(after.size(), 1000u);
    // "k0" was dropped because of the limit of 1000 rows; the size of the file played no part.
    EXPECT_EQ(after.front().key, "k1");
    EXPECT_EQ(after.back().key, "new");
    EXPECT_FALSE(fs::exists(app_data() / "token-ledger.json.damaged"));

    // Growing the file fills the rest with zero bytes, so one byte past the bound is reached
    // without building 64 MiB of JSON.
    fs::resize_file(path(), kLedgerMostBytes + 1);
    EXPECT_TRUE(ledger_read(path()).empty());
    // To a reader the oversized file looks empty, but an add must not take it for empty, or it
    // would replace the whole ledger with a single row. It has to tell the two cases apart and
    // refuse.
    auto refused = ledger_add(path(), row_of("n", 7000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The token ledger holds more than 64 MiB, more than this app writes, so it was left as it is and this "
              "session's row was not added.");
    // The refused add neither shortened the file nor moved it aside as damaged.
    EXPECT_EQ(fs::file_size(path()), kLedgerMostBytes + 1);
    EXPECT_FALSE(fs::exists(app_data() / "token-ledger.json.damaged"));
}

TEST_F(Ledger, AFailedWriteLeavesTheLedgerAsItWas) {
    ASSERT_TRUE(ledger_add(path(), row_of("a", 1)));
    const std::string before = test::read_file(path());
    // Folders at the names the next temporaries take make the write fail:
    // the ledger's temporaries are named as every state file's are, so the
    // start-up sweep finds what an interrupted write left.
    for (int n = 0; n < 256; ++n)
        fs::create_directories(app_data() / (".token-ledger.json.tmp-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(n)));
    // The temporary file cannot be created where a folder already has its name, which is error 17,
    // EEXIST. The add must then give up and not write into the ledger directly, where an
    // interrupted write could leave half a file.
    auto added = ledger_add(path(), row_of("b", 2));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "Could not save token-ledger.json (errno 17: File exists).");
    EXPECT_EQ(test::read_file(path()), before);
}

TEST(LedgerTasks, NewestRowOfEachTask) {
    // Task 7 has two rows, and the one closed at 9 beats the one closed at 5. Task 8 has two rows
    // with the same time, and the first in the file wins. "no task" has no number and is left out.
    std::vector<Closed> rows = {row_of("a", 5, "#7 one"), row_of("b", 9, "#7 two"), row_of("c", 9, "#8"),
                                row_of("d", 9, "#8 later in file"), row_of("e", 1, "no task"), row_of("f", 2, "#9")};
    rows[0].cwd = "/old";
    rows[1].cwd = "/new";
    rows[2].cwd = "/first";
    rows[3].cwd = "/second";
    const auto tasks = ledger_tasks(rows);
    // "#9" was given no folder, yet its task is listed with an empty one; a missing folder does
    // not hide a task.
    const std::vector<std::pair<std::uint64_t, std::string>> want = {{7, "/new"}, {8, "/first"}, {9, ""}};
    EXPECT_EQ(tasks, want);
    EXPECT_EQ(rows[0].key, "a") << "the rows are not reordered";
}

// Transcript scans are remembered beyond a single test, so they are forgotten before and after
// each one. Otherwise counts from another test's home could be taken for this one's, or the other
// way round.
class LedgerClose : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        queen_usage::testing::forget_scans();
    }
    void TearDown() override {
        queen_usage::testing::forget_scans();
        TempHomeTest::TearDown();
    }
};

TEST_F(LedgerClose, RowsOfLocalHostAndIdlessSessions) {
    const std::string id = "aa11-bb22";
    // The four usage counts all differ, so a mix-up shows: they must arrive as input 10, cache
    // read 20, cache write 30 and output 40.
    const Json usage = {{"input_tokens", 10}, {"cache_read_input_tokens", 20}, {"cache_creation_input_tokens", 30},
                        {"output_tokens", 40}};
    // The transcript's folder is the session's working folder with its slashes turned into dashes,
    // "/w/app" to "-w-app", and the file is named after the conversation id. A close has to find
    // it from these two alone.
    test::write_file(home() / ".claude/projects/-w-app" / (id + ".jsonl"),
                     Json{{"type", "assistant"}, {"message", {{"id", "m1"}, {"usage", usage}}}}.dump() + "\n");
    attach::Report report;
    report.proxy = attach::on("Session", "the session's own key");
    // The report is stored under the session's key. "close-k2" gets none, which is why its row has
    // no proxy further down.
    attach::record("close-k1", report);

    // The three sessions differ in key, conversation id and host; name, role and folder stay the
    // same, so differences between the rows come from those three.
    const auto session = [&](std::string key, std::string sid, std::optional<std::string> host) {
        SessionIn s;
        s.key = std::move(key);
        s.name = "#5 work";
        s.role = "dev";
        s.cwd = "/w/app";
        s.id = std::move(sid);
        s.host = std::move(host);
        return s;
    };
    ASSERT_TRUE(close_session(ledger_path(), session("close-k1", id, std::nullopt), "/projects/app"));
    ASSERT_TRUE(close_session(ledger_path(), session("close-k2", "", std::nullopt), "/projects/app"));
    ::testing::internal::CaptureStderr();
    // This session has the same conversation id as the first, whose transcript lies in the local
    // home. With a host given, that local file must not be counted. The failed fetch is told on
    // stderr, which is captured for that reason, and does not stop the close.
    auto host_closed = close_session(ledger_path(), session("close-k3", id, "nohost"), "/projects/app");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(host_closed);
    EXPECT_EQ(err.rfind("remote transcript nohost: ", 0), 0u) << err;

    auto rows = ledger_read(ledger_path());
    // All three closes left a row. The ledger sorts by closing time and puts equal times in the
    // order they were added, so the indexes below follow the order of the calls.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].key, "close-k1");
    EXPECT_EQ(rows[0].cwd, "/projects/app") << "the project, not the session's folder";
    EXPECT_EQ(rows[0].claude_id, id);
    ASSERT_TRUE(rows[0].tokens);
    EXPECT_EQ(*rows[0].tokens, (queen_usage::Tokens{10, 20, 30, 40}));
    ASSERT_TRUE(rows[0].proxy);
    EXPECT_EQ(rows[0].proxy->value, "Session");
    // The session passed in carries no closing time, so the close takes it from the clock; the
    // bound shows that it is not the default 0.
    EXPECT_GT(rows[0].closed_at, 1'700'000'000u);
    EXPECT_EQ(rows[1].claude_id, "");
    // Unknown counts are stored as absent, not as zeros, so that an account can report the session
    // as missing.
    EXPECT_FALSE(rows[1].tokens) << "no id, no transcript";
    EXPECT_FALSE(rows[1].proxy);
    EXPECT_FALSE(rows[2].tokens) << "a host transcript that cannot be mirrored";
}

}  // namespace
}  // namespace corvex::token_account
