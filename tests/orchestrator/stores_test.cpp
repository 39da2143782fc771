/*
 * Tests the two JSON stores, the orchestrator log and the schedule, first as pure text checks and
 * then as files on disk. The validate tests feed in texts and compare the exact sentence of the
 * first rule that fails. The file tests run one body over both stores through a table of load and
 * save functions, inside a temporary home. They follow a store file through being missing, good,
 * damaged or unreadable, and check whether it is replaced, set aside or left alone. What a process
 * has seen of a file is remembered by path, so the order of loads and saves matters, and some
 * tests use a separate folder for each case. The last test kills a saving child process to show
 * that a save takes effect whole or not at all.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/state_file.hpp"
#include "orchestrator/orchestrator_store.hpp"
#include "orchestrator/schedule.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;

struct StoreCheckCase {
    std::string text;
    std::string error;  // "" when the text passes
};

// Pads a passing document with white space to exactly `size` bytes.
std::string padded_doc(std::string doc, std::size_t size) {
    // The spaces go in just before the closing brace, so the text stays valid JSON and only its
    // size can fail it. A 21-byte document padded to 30 gets 9 spaces. The size must not be below
    // the document's own, or the unsigned subtraction wraps to a huge count.
    doc.insert(doc.size() - 1, std::string(size - doc.size(), ' '));
    return doc;
}

TEST(OrchestratorStore, ChecksInTheirOrder) {
    const std::string ok = R"({"v":1,"events":[],"outbox":[],"receipts":{}})";
    // The size limit is inclusive: exactly kMaxLogBytes passes and one byte more fails. The
    // version has to be the integer 1, so 1.0 and the string "1" are refused. Several texts break
    // more than one rule on purpose, and the sentence expected tells which rule ran first.
    const std::vector<StoreCheckCase> cases = {
        {ok, ""},
        {padded_doc(ok, orchestrator_store::kMaxLogBytes), ""},
        {padded_doc(ok, orchestrator_store::kMaxLogBytes + 1), "The orchestrator log is too large."},
        {R"({"v":1.0,"events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
        {R"({"v":"1","events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
        {R"({"v":-1,"events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
        {R"({"events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
        {R"([1])", "Unknown orchestrator log version."},
        // The version comes before the lists, the lists before the receipts.
        {R"({"v":2})", "Unknown orchestrator log version."},
        {R"({"v":1,"events":[],"receipts":{}})", "The orchestrator log has no event or outbox list."},
        {R"({"v":1,"events":{},"outbox":[]})", "The orchestrator log has no event or outbox list."},
        {R"({"v":1,"events":[],"outbox":[],"receipts":[]})", "The orchestrator log has no receipts."},
        {R"({"v":1,"events":[],"outbox":[]})", "The orchestrator log has no receipts."},
    };
    for (const auto& c : cases) {
        auto r = orchestrator_store::validate(c.text);
        // Cut short because the padded texts are as long as the size limit and would flood a
        // failure message.
        const std::string shown = c.text.substr(0, 80);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << shown << ": " << (r ? "" : r.error().message);
        } else {
            // ASSERT rather than EXPECT, since the next line reads the error and a result that
            // passed has none.
            ASSERT_FALSE(r) << shown;
            EXPECT_EQ(r.error().message, c.error) << shown;
        }
    }
    auto bad = orchestrator_store::validate("{\"v\":1,\n  \"events\": [,]}");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("line 2, column"), std::string::npos) << bad.error().message;
}

std::string reminder_text(const std::string& id, const std::string& text, const std::string& rest = R"("owner":"me","when":5)") {
    // Going through dump() escapes the id and text. The closing brace is then taken off so that
    // rest can be added as raw JSON, which lets a case leave out or break the later fields. With
    // id b, text x and an empty owner as rest, the result is {"id":"b","text":"x","owner":""}. An
    // empty rest would leave a trailing comma.
    std::string head = nlohmann::json{{"id", id}, {"text", text}}.dump();
    head.pop_back();
    return head + "," + rest + "}";
}

std::string schedule_of(const std::vector<std::string>& reminders) {
    std::string out = R"({"v":1,"triggers":[)";
    // Joins the pieces unparsed, so a case can also pass something that is no object, such as the
    // bare string "r1".
    for (std::size_t i = 0; i < reminders.size(); ++i) out += (i ? "," : "") + reminders[i];
    return out + "]}";
}

TEST(ScheduleStore, ChecksInTheirOrder) {
    const std::string ok = R"({"v":1,"triggers":[]})";
    // 500 is the highest count that passes. The copies share the id r, so this also shows that
    // validate does not refuse repeated ids.
    std::vector<std::string> five_hundred(500, reminder_text("r", "x"));
    std::vector<std::string> too_many(501, R"({"bad":true})");
    std::string accents;
    for (int i = 0; i < 20; ++i) accents += "\xc3\xa9";  // 20 characters, 40 bytes
    // This text passes and the same text with one more letter is refused, which puts the limit
    // exactly here.
    std::string long_text;
    for (int i = 0; i < 4000; ++i) long_text += "\xc3\xa9";  // 4000 characters, 8000 bytes
    // Within a reminder the rules run id, text, owner, then time or event. Id and owner must not
    // be empty, but the text may be; it only has to be there. The last rule goes by which keys are
    // present: "on":null alone counts as an event, while when and on together are refused. In the
    // a, b, c case both b and c are bad, and b is reported because it comes first.
    const std::vector<StoreCheckCase> cases = {
        {ok, ""},
        {padded_doc(ok, schedule::kMaxScheduleBytes), ""},
        {padded_doc(ok, schedule::kMaxScheduleBytes + 1), "The schedule is too large."},
        {R"({"v":1.0,"triggers":[]})", "Unknown schedule version."},
        {R"({"v":"1","triggers":[]})", "Unknown schedule version."},
        {R"([])", "Unknown schedule version."},
        {R"({"v":1})", "The schedule has no trigger list."},
        {R"({"v":1,"triggers":{}})", "The schedule has no trigger list."},
        {schedule_of(five_hundred), ""},
        // The count is checked before any reminder.
        {schedule_of(too_many), "At most 500 reminders."},
        {schedule_of({reminder_text(std::string(64, 'a'), "")}), ""},
        {schedule_of({reminder_text(accents, "hi")}), ""},
        {schedule_of({reminder_text(std::string(65, 'a'), "")}), "A reminder has no valid id."},
        {schedule_of({reminder_text("", "x")}), "A reminder has no valid id."},
        {schedule_of({R"({"id":7,"text":"x","owner":"me","when":1})"}), "A reminder has no valid id."},
        {schedule_of({R"({"text":"x","owner":"me","when":1})"}), "A reminder has no valid id."},
        {schedule_of({R"("r1")"}), "A reminder has no valid id."},
        {schedule_of({R"({"id":"r1","owner":"me","when":1})"}), "A reminder has no text."},
        {schedule_of({reminder_text("r1", long_text)}), ""},
        {schedule_of({reminder_text("r1", long_text + "x")}), "Reminder r1: the text is too long."},
        {schedule_of({reminder_text("r1", "x", R"("owner":"","when":1)")}), "Reminder r1 has no owner."},
        {schedule_of({reminder_text("r1", "x", R"("when":1)")}), "Reminder r1 has no owner."},
        {schedule_of({reminder_text("r1", "x", R"("owner":"me")")}), "Reminder r1 needs exactly one of a time or an event."},
        {schedule_of({reminder_text("r1", "x", R"("owner":"me","when":1,"on":"x")")}),
         "Reminder r1 needs exactly one of a time or an event."},
        {schedule_of({reminder_text("r1", "x", R"("owner":"me","on":null)")}), ""},
        // The first bad reminder decides; within one, the id rule comes first.
        {schedule_of({reminder_text("a", "x"), reminder_text("b", "x", R"("owner":"")"), reminder_text("c", "x", R"("owner":"me")")}),
         "Reminder b has no owner."},
        {schedule_of({R"({"id":"","owner":""})"}), "A reminder has no valid id."},
    };
    for (const auto& c : cases) {
        auto r = schedule::validate(c.text);
        const std::string shown = c.text.substr(0, 100);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << shown << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r) << shown;
            EXPECT_EQ(r.error().message, c.error) << shown;
        }
    }
    auto bad = schedule::validate("{\"v\":1,\"triggers\":[}");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("line 1, column"), std::string::npos) << bad.error().message;
}

// Gives each test a temporary home whose application folder already exists, so that files can be
// put there before a store is first used.
class Stores : public test::TempHomeTest {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it has to be called by hand, and before
        // the folder is made.
        test::TempHomeTest::SetUp();
        fs::create_directories(app_data());
    }
    // Load and save take this path and keep their own file beside it. The tests never create
    // workspace.json itself; only its folder matters here.
    fs::path workspace() { return app_data() / "workspace.json"; }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(app_data())) out.push_back(e.path().filename().string());
        // A directory iterator promises no order, so the names are sorted to make the result the
        // same on each run.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// One row per store. Plain function pointers let the same test body drive both, so a new store
// with these signatures needs only a row in stores_under_test().
struct StoreUnderTest {
    const char* file;
    Result<std::string> (*load)(const fs::path&);
    Status (*save)(const fs::path&, std::string_view);
    // Passes validation but has uneven spacing and unknown keys, so a save that parsed the text
    // and wrote it out again would be caught by a byte comparison.
    std::string good;
    // Well-formed JSON that fails on its version: readable, yet not usable as a store.
    std::string other_version;
};

std::vector<StoreUnderTest> stores_under_test() {
    return {
        {"orchestrator.json", orchestrator_store::orchestrator_load, orchestrator_store::orchestrator_save,
         "{ \"v\": 1, \"events\": [], \"outbox\": [],\n  \"receipts\": {}, \"extra\": {\"kept\": \"\xc3\xa9\"} }",
         R"({"v":2})"},
        {"schedule.json", schedule::schedule_load, schedule::schedule_save,
         "{\"v\":1, \"triggers\":[{\"id\":\"r\",\"text\":\"\",\"owner\":\"o\",\"on\":null,\"x\":[1]}], \"y\":0}\n",
         R"({"v":2,"triggers":[]})"},
    };
}

// The text a load gave, or "refused: " and its sentence.
std::string load_text(const StoreUnderTest& s, const fs::path& workspace) {
    // Folds both outcomes into one string so that a test can compare them in a single step. An
    // empty string means there was nothing to load, which is not an error.
    auto text = s.load(workspace);
    return text ? *text : "refused: " + text.error().message;
}

TEST_F(Stores, SaveKeepsTheTextByteForByteAndRefusesWithoutTouchingTheFile) {
    for (const auto& s : stores_under_test()) {
        SCOPED_TRACE(s.file);
        const fs::path file = app_data() / s.file;
        EXPECT_EQ(load_text(s, workspace()), "") << "nothing saved yet";
        ASSERT_TRUE(s.save(workspace(), s.good));
        EXPECT_EQ(test::read_file(file), s.good);
        // Read and write for the owner, nothing for group or others.
        EXPECT_EQ(test::mode_of(file), 0600u);
        EXPECT_EQ(load_text(s, workspace()), s.good);
        // The text is checked before the file is touched: a refused save must leave the earlier
        // good text as it was.
        auto refused = s.save(workspace(), s.other_version);
        ASSERT_FALSE(refused);
        EXPECT_EQ(test::read_file(file), s.good);
        // Takes away the one file that belongs here, so any name still found after the loop is
        // something a save left behind.
        fs::remove(file);
    }
    EXPECT_TRUE(names().empty()) << "no temporary left: " << names().size();
}

TEST_F(Stores, AFailedSaveSaysWhatTheSystemSaid) {
    for (const auto& s : stores_under_test()) {
        SCOPED_TRACE(s.file);
        // A folder in the file's place: the rename over it fails.
        fs::create_directories(app_data() / s.file / "inside");
        auto failed = s.save(workspace(), s.good);
        ASSERT_FALSE(failed);
        // 21 is EISDIR on Linux. The sentence carries both the number and the system's own words,
        // so the comparison is tied to that platform's numbering and text.
        EXPECT_EQ(failed.error().message, std::string("Could not save ") + s.file + " (errno 21: Is a directory).");
        // The nested folder shows that the failed save did not clear the way by deleting what
        // stood there.
        EXPECT_TRUE(fs::is_directory(app_data() / s.file / "inside"));
    }
}

TEST_F(Stores, LoadLeavesUnreadableFilesAndMovesFailingOnesAside) {
    for (const auto& s : stores_under_test()) {
        SCOPED_TRACE(s.file);
        for (const auto& e : fs::directory_iterator(app_data())) fs::remove_all(e.path());
        const fs::path file = app_data() / s.file;
        const std::string name = s.file;
        // Empty: "" and the file stays.
        test::write_file(file, "");
        // An empty file loads just like a missing one, and it is neither reported nor moved.
        EXPECT_EQ(load_text(s, workspace()), "");
        EXPECT_TRUE(fs::exists(file));
        // Not UTF-8: set aside, and the load says so.
        std::string bad_utf8 = s.good;
        // The byte 0xff never occurs in UTF-8, and it goes between two characters of an otherwise
        // good text, so the encoding alone causes the refusal.
        bad_utf8.insert(bad_utf8.size() - 2, "\xff");
        test::write_file(file, bad_utf8);
        EXPECT_EQ(load_text(s, workspace()), "refused: " + name + " could not be used (it is not UTF-8 text), so it was set aside as " + name + ".damaged.");
        EXPECT_EQ(test::read_file(app_data() / (name + ".damaged")), bad_utf8);
        // A link in its place is not followed and not moved.
        test::write_file(app_data() / "real", s.good);
        fs::create_symlink(app_data() / "real", file);
        // The target is a good store, so the link itself is the reason. Files that cannot be read
        // stay in place, unlike damaged ones, which are renamed.
        EXPECT_EQ(load_text(s, workspace()), "refused: " + name + " could not be read (it is a link), so it was left as it is; nothing is saved over it until it can be read.");
        EXPECT_TRUE(fs::is_symlink(file));
        fs::remove(file);
        fs::remove(app_data() / "real");
        // Another version: moved aside, and a further one beside the first.
        test::write_file(file, s.other_version);
        EXPECT_TRUE(load_text(s, workspace()).starts_with("refused: " + name + " could not be used ("));
        EXPECT_FALSE(fs::exists(file));
        // The .damaged name is taken by the text that was not UTF-8, so this one gets -2 and the
        // next -3. An earlier set-aside copy is never written over.
        EXPECT_EQ(test::read_file(app_data() / (name + ".damaged-2")), s.other_version);
        test::write_file(file, "not json");
        EXPECT_TRUE(load_text(s, workspace()).ends_with("so it was set aside as " + name + ".damaged-3."));
        EXPECT_EQ(test::read_file(app_data() / (name + ".damaged-3")), "not json");
        // Far over the limit: damaged too, and read no further than the limit.
        test::write_file(file, std::string(9u << 20, ' '));
        // 9u << 20 is 9,437,184 bytes. Spaces alone are not valid JSON either, so a message about
        // size shows that the size is looked at before the text is parsed.
        EXPECT_TRUE(load_text(s, workspace()).starts_with("refused: " + name + " could not be used (it is larger than "));
        EXPECT_FALSE(fs::exists(file));
        // The next save writes a fresh file.
        ASSERT_TRUE(s.save(workspace(), s.good));
        // Copies set aside earlier do not stand in the way: the store's own name is free again, so
        // the save goes through.
        EXPECT_EQ(load_text(s, workspace()), s.good);
    }
}

// What a load leaves in place unread, made at the store's name.
struct UnreadCase {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything; the path and the
    // good text are passed in instead.
    void (*make)(const fs::path& file, const std::string& good);
    bool bytes_read = false;  // its bytes can be read: a save before any load sets it aside instead
};

// Whether or not a load of this process looked at it first.
TEST_F(Stores, ASaveNeverReplacesAFileTheLoadCouldNotRead) {
    // The link points to a good store, so refusing it is about the link and not the contents.
    // Opening a pipe for reading normally waits for a writer and none comes here, so this case
    // would also hang if load or save opened it plainly.
    std::vector<UnreadCase> unread = {
        {"a link",
         [](const fs::path& file, const std::string& good) {
             test::write_file(file.parent_path() / "elsewhere", good);
             fs::create_symlink(file.parent_path() / "elsewhere", file);
         }},
        {"a pipe", [](const fs::path& file, const std::string&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    // (Whoever runs as root reads a file of mode 0 all the same.)
    if (::geteuid() != 0)
        unread.push_back({"not readable", [](const fs::path& file, const std::string& good) {
                              // The added byte makes the text one that would be set aside if it
                              // could be read. With mode 0 nobody can tell, so it has to stay
                              // where it is.
                              test::write_file(file, good + "\xff");
                              fs::permissions(file, fs::perms::none);
                          }});
    for (const auto& s : stores_under_test()) {
        for (const auto& c : unread) {
            for (const bool loaded : {true, false}) {
                if (!loaded && c.bytes_read) continue;
                SCOPED_TRACE(std::string(s.file) + ", " + c.what + (loaded ? ", loaded" : ", never loaded"));
                // A folder of its own: what a process looked at is remembered by name.
                const fs::path dir = app_data() / (std::string(c.what) + (loaded ? " loaded" : ""));
                fs::create_directories(dir);
                const fs::path ws = dir / "workspace.json";
                const fs::path file = dir / s.file;
                c.make(file, s.good);
                // symlink_status looks at the entry itself. Following the link would report the
                // type of its target and miss a link that had been replaced by a regular file.
                const auto before = fs::symlink_status(file).type();
                if (loaded) {
                    EXPECT_TRUE(load_text(s, ws).starts_with("refused: " + std::string(s.file) + " could not be read ("));
                }
                auto refused = s.save(ws, s.good);
                ASSERT_FALSE(refused);
                // The sentence says "when it was loaded" only if a load came first. Without one,
                // the save has to find out for itself that the file cannot be read.
                EXPECT_EQ(refused.error().message,
                          std::string(s.file) + " was not replaced: it could not be read" +
                              (loaded ? " when it was loaded" : "") +
                              ", and saving now would lose what it holds. Make it readable or move it aside, then "
                              "load it again.");
                EXPECT_EQ(fs::symlink_status(file).type(), before);
                // Refused again until something changes: it is not a one-time warning.
                EXPECT_FALSE(s.save(ws, s.good));
                // Applies to the mode 0 file alone. Its permissions are given back first, as
                // otherwise the test could not read it to compare the bytes.
                if (before == fs::file_type::regular) {
                    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
                    EXPECT_EQ(test::read_file(file), s.good + "\xff");
                }
                // Moved aside by the person: the next save writes a fresh file.
                fs::rename(file, dir / "kept");
                // No load is needed in between: once the name is free there is nothing left to
                // lose, so the earlier refusal no longer holds.
                ASSERT_TRUE(s.save(ws, s.good));
                EXPECT_EQ(test::read_file(file), s.good);
                fs::remove_all(dir);
            }
        }
    }
}

// A save in a process whose loads never looked at the file: what the person
// had there and no load could give back is set aside, never replaced unseen.
TEST_F(Stores, ASaveBeforeAnyLoadSetsAsideWhatIsNotAGoodStore) {
    for (const auto& s : stores_under_test()) {
        // These can be read but are not usable, so the save goes ahead after moving them aside. A
        // file that cannot be read makes the save fail instead.
        const std::vector<std::pair<const char*, std::string>> held = {
            {"another version", s.other_version},
            {"not UTF-8", s.good + "\xff"},
            {"larger than a store may be", std::string(9u << 20, ' ')},
        };
        for (const auto& [what, bytes] : held) {
            SCOPED_TRACE(std::string(s.file) + ", " + what);
            // A folder of its own: what a process looked at is remembered by name.
            const fs::path dir = app_data() / what;
            fs::create_directories(dir);
            test::write_file(dir / s.file, bytes);
            ASSERT_TRUE(s.save(dir / "workspace.json", s.good));
            EXPECT_EQ(test::read_file(dir / s.file), s.good);
            // The save reports success, so the exact bytes under the .damaged name are what shows
            // that the person's text was kept.
            EXPECT_EQ(test::read_file(dir / (std::string(s.file) + ".damaged")), bytes);
            fs::remove_all(dir);
        }
        // A good store is replaced as it is, nothing set aside.
        const fs::path dir = app_data() / "good";
        fs::create_directories(dir);
        test::write_file(dir / s.file, s.good);
        // A space after the opening brace keeps the JSON valid but makes it differ by one byte,
        // enough to tell the new text from the old.
        const std::string other = std::string(s.good).insert(1, " ");
        ASSERT_TRUE(s.save(dir / "workspace.json", other));
        EXPECT_EQ(test::read_file(dir / s.file), other);
        EXPECT_FALSE(fs::exists(dir / (std::string(s.file) + ".damaged")));
        fs::remove_all(dir);
    }
}

TEST_F(Stores, ASaveCreatesAMissingFileAndReplacesOneThatWasRead) {
    for (const auto& s : stores_under_test()) {
        SCOPED_TRACE(s.file);
        const fs::path file = app_data() / s.file;
        // Missing when loaded: created.
        EXPECT_EQ(load_text(s, workspace()), "");
        // The load above found no file. That must not be remembered as a failed read, or the very
        // first save would be refused.
        ASSERT_TRUE(s.save(workspace(), s.good));
        EXPECT_EQ(test::read_file(file), s.good);
        // Read fine: replaced.
        const std::string other = std::string(s.good).insert(1, " ");
        EXPECT_EQ(load_text(s, workspace()), s.good);
        ASSERT_TRUE(s.save(workspace(), other));
        EXPECT_EQ(test::read_file(file), other);
        // Unread once, then read fine after the person mended it: replaced.
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        EXPECT_TRUE(load_text(s, workspace()).starts_with("refused: "));
        // The load has just failed on the pipe, so the save is refused and the pipe stays.
        ASSERT_FALSE(s.save(workspace(), other));
        fs::remove(file);
        test::write_file(file, s.good);
        EXPECT_EQ(load_text(s, workspace()), s.good);
        // The good load in between lifts the refusal. Without that, one unreadable moment would
        // block saving to this path for as long as the process runs.
        ASSERT_TRUE(s.save(workspace(), other));
        EXPECT_EQ(test::read_file(file), other);
        // Failing its check and moved aside: the next save writes a fresh one.
        test::write_file(file, s.other_version);
        EXPECT_TRUE(load_text(s, workspace()).starts_with("refused: "));
        // The failed load has already moved the bad text aside, so this refusal, unlike the one
        // for the pipe, does not block the save.
        ASSERT_TRUE(s.save(workspace(), s.good));
        EXPECT_EQ(test::read_file(file), s.good);
        EXPECT_EQ(test::read_file(app_data() / (std::string(s.file) + ".damaged")), s.other_version);
    }
}

TEST_F(Stores, AKilledSaveLeavesTheOldOrTheNewTextNeverAMix) {
    // Large enough that a kill lands inside a write.
    std::string a = R"({"v":1,"triggers":[],"pad":")" + std::string(600'000, 'a') + "\"}";
    // The texts differ in both length and filler letter, so a cut-off text or one laid over the
    // other equals neither. Both pass validation because unknown keys such as pad are allowed.
    std::string b = R"({"v":1,"triggers":[],"pad":")" + std::string(900'000, 'b') + "\"}";
    // Saved before the fork so that a complete old text exists even if the child's first save is
    // cut off.
    ASSERT_TRUE(schedule::schedule_save(workspace(), a));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // The loop has no way out but _exit, so the child never runs on into the parent's half of
        // the test. It starts with b, since a is already on disk, and then alternates.
        for (unsigned i = 0;; ++i) {
            // _exit skips the exit handlers and buffered output copied from the parent, which a
            // normal exit would run a second time.
            if (!schedule::schedule_save(workspace(), i % 2 ? a : b)) ::_exit(3);
            // One byte for each finished save tells the parent how far the child has come.
            if (::write(fds[1], "x", 1) != 1) ::_exit(4);
        }
    }
    ::close(fds[1]);
    // Some saves done, then killed while the next runs.
    char buf[8];
    std::size_t seen = 0;
    while (seen < 8) {
        // The parent has closed its own write end, so if the child dies early, read returns 0 and
        // the loop ends instead of waiting forever. One read may return several bytes, so seen can
        // pass 8.
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen += static_cast<std::size_t>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting until the child is gone means that no save is still running when the file is read
    // below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    // Checked after the kill and the wait, so a failure here leaves no child process behind.
    ASSERT_GE(seen, 8u) << "the child stopped saving early";
    const std::string left = test::read_file(app_data() / "schedule.json");
    EXPECT_TRUE(left == a || left == b) << "a mix of " << left.size() << " bytes";
    // A refused load turns into an empty string, which cannot equal the text on disk, so this also
    // checks that the surviving file passes validation.
    EXPECT_EQ(schedule::schedule_load(workspace()).value_or(""), left);
}

}  // namespace
}  // namespace corvex
