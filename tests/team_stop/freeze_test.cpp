// The stop on this computer: the text rules, the record's forms, where the
// file lies, and setting and lifting it on disk.
#include "team_stop/freeze.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cloud/text_rules.hpp"
#include "support/fixtures.hpp"

namespace corvex::team_stop {
namespace {

namespace fs = std::filesystem;

// The keys stand in the order the writer uses and without blanks, so this text serves both as
// input to the parser and as the exact bytes expected inside the local view's dump.
const std::string kRecord = R"({"v":1,"since":"2026-01-02T03:04:05Z","source":"local","reason":"release day","by":"app"})";

TEST(TeamStopText, CleanReason) {
    const std::string nbsp = "\u00a0";
    // Cleaning drops control characters, line breaks and tabs without putting a blank in their
    // place, trims white space of the wider Unicode kind too, and counts last. So two blanks, 500
    // letters and two newlines pass although the input has 504 characters, while 499 letters, two
    // control characters and two more letters leave 501 and are refused.
    const struct {
        std::string in;
        std::string want;  // "!" and the error
    } rows[] = {
        {"", "!Say why you stop everything."},
        {" \t\n\u3000\u2028" + nbsp, "!Say why you stop everything."},
        {"\x01\x7f\xc2\x85\xc2\x9f", "!Say why you stop everything."},
        {"  db\nmigration\tbroke  ", "dbmigrationbroke"},
        {nbsp + "tag\u2003", "tag"},
        {std::string(500, 'r'), std::string(500, 'r')},
        {std::string(501, 'r'), "!The reason is longer than 500 characters."},
        // Characters, not bytes: 500 three-byte characters pass.
        {[] { std::string s; for (int i = 0; i < 500; ++i) s += "\u20ac"; return s; }(), ""},
        {"  " + std::string(500, 'r') + "\n\n", std::string(500, 'r')},
        {std::string(499, 'r') + "\n\x01" + "rr", "!The reason is longer than 500 characters."},
    };
    for (const auto& r : rows) {
        auto got = clean_reason(r.in);
        if (r.want.starts_with("!")) {
            ASSERT_FALSE(got) << r.in;
            EXPECT_EQ(got.error().message, r.want.substr(1)) << r.in;
        } else {
            ASSERT_TRUE(got) << r.in << ": " << got.error().message;
            // An empty want means the input comes back unchanged, which spares the row of 500 euro
            // signs a second copy of its text.
            EXPECT_EQ(*got, r.want.empty() ? r.in : r.want);
        }
    }
}

// The order is: drop control characters, cut to the limit, then trim. With limit 3, "  abc" is cut
// to "  a" and trimmed to "a"; trimming first would give "abc". Dropped characters use up none of
// the limit, but a byte that is not UTF-8 becomes U+FFFD and does, so the "x" in the last row is
// lost.
TEST(TeamStopText, BoundedCutsBeforeItTrims) {
    const struct {
        std::string in;
        std::size_t limit;
        std::string want;
    } rows[] = {
        {"  abc", 3, "a"},
        {"\x01\x02\n" "abc", 2, "ab"},
        {"ab  cd", 4, "ab"},
        {"\u00e9t\u00e9!", 3, "\u00e9t\u00e9"},
        {" \t ", 200, ""},
        {"a\r\nb", 200, "ab"},
        {"\xff\xfe" "x", 2, "\ufffd\ufffd"},
    };
    for (const auto& r : rows) EXPECT_EQ(bounded(r.in, r.limit), r.want) << r.in;
}

// A record is an object with its keys in free order, or an array of exactly five values. Unknown
// keys are ignored; a missing, repeated or wrongly typed one refuses the whole text. The version
// must be an unsigned 64-bit integer: 18446744073709551615 is read, one more is not, and neither
// are 1.0, -1 or "1".
TEST(TeamStopRecord, ReadForms) {
    const Freeze good{1, "2026-01-02T03:04:05Z", "local", "release day", "app"};
    const struct {
        std::string text;
        // No value here means the text is no record. That differs from reading a file, where no
        // value means there is no file and bad text yields the damaged record.
        std::optional<Freeze> want;
    } rows[] = {
        {kRecord, good},
        {R"([1,"2026-01-02T03:04:05Z","local","release day","app"])", good},
        {" \n" + kRecord + "\n ", good},
        {R"({"by":"app","reason":"release day","source":"local","since":"2026-01-02T03:04:05Z","v":1,"x":[1]})", good},
        {R"({"v":18446744073709551615,"since":"s","source":"cloud","reason":"","by":""})",
         Freeze{18446744073709551615ull, "s", "cloud", "", ""}},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {R"([1,"s","local","r"])", std::nullopt},
        {R"([1,"s","local","r","app","more"])", std::nullopt},
        {R"({"v":"1","since":"s","source":"local","reason":"r","by":"app"})", std::nullopt},
        {R"({"v":-1,"since":"s","source":"local","reason":"r","by":"app"})", std::nullopt},
        {R"({"v":1.0,"since":"s","source":"local","reason":"r","by":"app"})", std::nullopt},
        {R"({"v":18446744073709551616,"since":"s","source":"local","reason":"r","by":"app"})", std::nullopt},
        {R"({"v":1,"since":null,"source":"local","reason":"r","by":"app"})", std::nullopt},
        {R"({"v":1,"since":"s","source":"local","reason":"r"})", std::nullopt},
        {R"({"v":1,"since":"s","since":"t","source":"local","reason":"r","by":"app"})", std::nullopt},
        {kRecord + "x", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_freeze(r.text), r.want) << r.text;
}

TEST(TeamStopRecord, WrittenFormIsCompactInKeyOrder) {
    const Freeze record{1, "2026-01-02T03:04:05Z", "local", "say \"no\" \\ \u00e9", "app"};
    EXPECT_EQ(written(record).value(),
              R"({"v":1,"since":"2026-01-02T03:04:05Z","source":"local","reason":"say \"no\" \\ )"
              "\u00e9"
              R"(","by":"app"})");
    // The longest reason, all of it escaped, stays below what hosts accept.
    const Freeze longest{1, "2026-01-02T03:04:05Z", "local", std::string(500, '"'), "app"};
    // 500 quotes take two bytes each once escaped, so the record comes to a little over 1,000
    // bytes.
    EXPECT_LT(written(longest).value().size(), 4096u);
    EXPECT_EQ(parse_freeze(written(longest).value()), longest);
}

class TeamStopFile : public test::TempHomeTest {
protected:
    // The "state" folder does not exist when a test begins, so setting a stop has to make it, and
    // a refused one can be shown to have made nothing.
    fs::path file() const { return root() / "state/freeze.json"; }
};

// Reading has three outcomes: no file is no stop, a good file is its record, and whatever else
// lies at the path is the damaged record. A file that cannot be understood therefore still counts
// as a stop.
TEST_F(TeamStopFile, ReadingWhatIsThere) {
    EXPECT_EQ(read_freeze(file()), std::nullopt);
    const Freeze damaged{1, "", "local", "", ""};
    EXPECT_EQ(damaged_record(), damaged);
    // Blanks after a record are allowed, so padding tests the size limit alone: 65,536 bytes are
    // read, and one blank more makes the same record damaged. In the row that is not UTF-8 the bad
    // byte sits inside a string, so the JSON around it is well formed.
    const struct {
        const char* name;
        std::string content;
        bool damaged;
    } rows[] = {
        {"record", kRecord, false},
        {"empty object", "{}", true},
        {"empty file", "", true},
        {"not UTF-8", R"({"v":1,"since":"s","source":"local","reason":")" "\xff" R"(","by":"app"})", true},
        {"64 KiB", kRecord + std::string((64u << 10) - kRecord.size(), ' '), false},
        {"64 KiB + 1", kRecord + std::string((64u << 10) - kRecord.size() + 1, ' '), true},
    };
    for (const auto& r : rows) {
        test::write_file(file(), r.content);
        auto got = read_freeze(file());
        ASSERT_TRUE(got) << r.name;
        EXPECT_EQ(got->damaged(), r.damaged) << r.name;
        if (!r.damaged) {
            EXPECT_EQ(got->reason, "release day") << r.name;
        }
    }
    // Not a regular file: a link to a good record, a folder.
    fs::remove(file());
    test::write_file(root() / "elsewhere.json", kRecord);
    fs::create_symlink(root() / "elsewhere.json", file());
    // The link's target would parse, so the damaged answer shows that the link itself is refused
    // and not followed.
    EXPECT_EQ(read_freeze(file()), damaged_record());
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(read_freeze(file()), damaged_record());
}

TEST_F(TeamStopFile, SettingKeepsAStopInForceAndRepairsADamagedOne) {
    // The reason is cleaned before it is stored: the tab, the newline and the blank at the end all
    // go, which joins the two words.
    auto first = freeze_at(file(), "\tdeploy\nfreeze ", "2026-01-02T03:04:05Z");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, (Freeze{1, "2026-01-02T03:04:05Z", "local", "deployfreeze", "app"}));
    EXPECT_EQ(test::read_file(file()), written(*first).value());
    // The record and its folder are open to their owner alone.
    EXPECT_EQ(test::mode_of(file()), 0600u);
    EXPECT_EQ(test::mode_of(file().parent_path()), 0700u);

    // A stop in force keeps its own time and reason.
    auto again = freeze_at(file(), "other", "2027-01-01T00:00:00Z");
    ASSERT_TRUE(again);
    // The caller gets the record in force, not the one it asked for, so the answer carries the old
    // time and reason.
    EXPECT_EQ(*again, *first);
    // The bytes on disk are unchanged as well.
    EXPECT_EQ(test::read_file(file()), written(*first).value());

    // A damaged record is replaced by the new one.
    test::write_file(file(), "{}");
    auto repaired = freeze_at(file(), "other", "2027-01-01T00:00:00Z");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->reason, "other");
    EXPECT_EQ(read_freeze(file()), *repaired);
    // Nothing but the record is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TeamStopFile, FailuresChangeNothing) {
    // A bad reason is refused before anything is looked at or made.
    for (const char* reason : {"", "  \n\t "}) {
        auto got = freeze_at(file(), reason, "2026-01-02T03:04:05Z");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "Say why you stop everything.");
    }
    EXPECT_EQ(freeze_at(file(), std::string(501, 'x'), "t").error().message,
              "The reason is longer than 500 characters.");
    // The folder is still missing, which shows that the reason is checked before the folder is
    // made.
    EXPECT_FALSE(fs::exists(file().parent_path()));

    // A bare file name has an empty parent path; it is refused, and nothing is written to the
    // current folder.
    EXPECT_EQ(freeze_at("freeze.json", "r", "t").error().message, "The stop has no folder to go to.");

    test::write_file(root() / "plain", "a file where a folder should be");
    EXPECT_EQ(freeze_at(root() / "plain/state/freeze.json", "r", "t").error().message,
              "Could not make the folder for the stop.");

    // A folder where the record should be: the rename fails, the temporary goes.
    fs::create_directories(file() / "inside");
    // A folder at the path reads as damaged, not as a stop in force, so the call goes on to write
    // and fails at the last step.
    EXPECT_EQ(freeze_at(file(), "r", "t").error().message, "Could not write the stop on this computer.");
    // The one entry is the folder itself; a temporary file left behind would make two.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
    // The folder must hold something for this to fail, because std::filesystem::remove deletes an
    // empty folder.
    EXPECT_EQ(thaw_at(file()).error().message, "Could not lift the stop on this computer.");
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(TeamStopFile, LiftingRemovesTheRecordAndAMissingOneIsFine) {
    // Lifting with no record on disk succeeds, so a caller can repeat it without looking first.
    ASSERT_TRUE(thaw_at(file()));
    ASSERT_TRUE(freeze_at(file(), "r", "2026-01-02T03:04:05Z"));
    ASSERT_TRUE(thaw_at(file()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read_freeze(file()), std::nullopt);
    // A damaged record is a stop too, and lifts the same way.
    test::write_file(file(), "not json");
    ASSERT_TRUE(thaw_at(file()));
    EXPECT_FALSE(fs::exists(file()));
}

// The path follows the host's settings file under the data folder: with no such file the record
// lies in the data folder, with one that sets no state_dir in "queue/state", and otherwise in the
// state_dir named there, with "~" replaced by the home passed in.
TEST_F(TeamStopFile, TheFileLiesBesideTheLandingHostsStatus) {
    const fs::path data = app_data();
    EXPECT_EQ(freeze_file_in(data, home()), data / "freeze.json");
    test::write_file(data / "queue/etc/corvex-host.toml", "# defaults\n");
    EXPECT_EQ(freeze_file_in(data, home()), data / "queue/state/freeze.json");
    test::write_file(data / "queue/etc/corvex-host.toml", "state_dir = \"~/.local/state/corvex-host\"\n");
    EXPECT_EQ(freeze_file_in(data, home()), home() / ".local/state/corvex-host/freeze.json");
    // A status file with no folder of its own (no home for "~"): the data folder.
    test::write_file(data / "queue/etc/corvex-host.toml", "state_dir = \"~\"\n");
    EXPECT_EQ(freeze_file_in(data, std::nullopt), data / "freeze.json");
    // This process's own rule reads the private home and data folder.
    EXPECT_EQ(freeze_file(), home() / "freeze.json");
}

// The view is read from disk on each call, so changes made to the file between the calls show at
// once. A damaged record appears as an object with empty fields and not as null, so it is still
// seen as a stop.
TEST_F(TeamStopFile, TheLocalViewIsWhatIsOnDisk) {
    const fs::path path = freeze_file();
    EXPECT_EQ(team_stop_local().dump(), R"({"frozen":null})");
    test::write_file(path, kRecord);
    EXPECT_EQ(team_stop_local().dump(), R"({"frozen":)" + kRecord + "}");
    test::write_file(path, "{}");
    EXPECT_EQ(team_stop_local().dump(), R"({"frozen":{"v":1,"since":"","source":"local","reason":"","by":""}})");
    fs::remove(path);
    EXPECT_EQ(team_stop_local().dump(), R"({"frozen":null})");
}

}  // namespace
}  // namespace corvex::team_stop
