/*
 * Exercises the steps around attaching an agent, mostly on real files in a temporary home: private
 * JSON writes, reports and start tickets, folder trust marks, finding the companion program and
 * reading its capabilities, and sweeping old settings files. Broad rule sets are tables whose rows
 * run through one loop, with the row's name in the failure text. The capability tests put a fake
 * program on the PATH and share a cache that outlives a test, so their fixture clears it first.
 * Known SipHash values close the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "attach/binary.hpp"
#include "base/siphash.hpp"
#include "attach/caps.hpp"
#include "attach/private_file.hpp"
#include "attach/registers.hpp"
#include "attach/report.hpp"
#include "attach/sweep.hpp"
#include "attach/trust.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::attach {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Attach : public test::TempHomeTest {};

// ---- private writes

TEST_F(Attach, PrivateWritesMakeFoldersAndLeaveNoTemporary) {
    // Neither "a" nor "b" exists, so the write has to create both.
    const fs::path target = root() / "a" / "b" / "doc.json";
    ASSERT_TRUE(write_private(target, Json::object({{"name", "Müller·x"}, {"empty", Json::object()}})));
    // The exact text fixes the format: two-space indent, keys in insertion order ("name" before
    // "empty"), UTF-8 left unescaped, an empty object kept on one line and no final newline.
    EXPECT_EQ(test::read_file(target), "{\n  \"name\": \"Müller·x\",\n  \"empty\": {}\n}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_private(root() / "e.json", Json::object()));
    EXPECT_EQ(test::read_file(root() / "e.json"), "{}");
    // A bare file name has no parent folder to write into, so it is refused instead of landing in
    // the working directory.
    EXPECT_EQ(write_private("doc.json", Json::object()).error().message, "no config dir");
    std::size_t files = 0;
    // Counts every regular file beside the target; a leftover temporary would make it 2.
    for (const auto& e : fs::directory_iterator(target.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// A file cannot be renamed over a folder, which forces the last step of the write to fail. The
// temporary lies beside its target, so root() is where a leftover would appear.
TEST_F(Attach, AFailedRenameLeavesTheTargetAndNoTemporary) {
    const fs::path target = root() / "dir-in-the-way";
    fs::create_directories(target / "inside");
    EXPECT_FALSE(write_private(target, Json::object({{"a", 1}})));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    for (const auto& e : fs::directory_iterator(root())) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

// Either writer may win, but the result must parse and hold one value throughout. Writing in
// place, or sharing one temporary name, could mix the two 200000-character texts.
TEST_F(Attach, TwoWritersLeaveOneWholeDocument) {
    const fs::path target = root() / "race.json";
    const std::string big_a(200000, 'a');
    const std::string big_b(200000, 'b');
    std::thread a([&] { for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_private(target, Json{{"v", big_a}})); });
    std::thread b([&] { for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_private(target, Json{{"v", big_b}})); });
    a.join();
    b.join();
    auto doc = nlohmann::json::parse(test::read_file(target));
    EXPECT_TRUE(doc["v"] == big_a || doc["v"] == big_b);
    for (const auto& e : fs::directory_iterator(root())) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

// A temporary is named from a dot, the target's name, the process id, a counter and ".tmp", so
// processes and calls do not collide. A target name that is not valid UTF-8 is replaced by
// "corvex".
TEST(AttachTemp, NamesFollowTheTarget) {
    EXPECT_EQ(private_temp("/d/claude-hooks.json", 7).string(),
              "/d/.claude-hooks.json." + std::to_string(::getpid()) + ".7.tmp");
    EXPECT_EQ(private_temp(fs::path("/d/\xff.json"), 3).string(),
              "/d/.corvex." + std::to_string(::getpid()) + ".3.tmp");
}

// ---- reports and registers

TEST(AttachReport, JsonForms) {
    // Unset has no JSON form and gives an error, so a report whose mode was not chosen cannot be
    // written as if it had one.
    EXPECT_EQ(mode_json(Mode::Unset).error().message, "the enum variant Mode::Unset cannot be serialized");
    Report r{.agent = "claude", .mode = Mode::Replace, .mode_why = "w", .session_id = "s",
             .mcp = on("Session", "m"), .hooks = off("Off", "h"), .governor = off("Off", "g"),
             .proxy = Part{.value = "Off", .why = "p", .on = false, .retry = true}};
    auto doc = r.to_json();
    ASSERT_TRUE(doc);
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc->items()) keys.push_back(k);
    // Key order is part of the format, and a field without a value, such as calls here, is written
    // as null instead of being dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "mode", "mode_why", "session_id", "mcp", "hooks", "governor",
                                              "proxy", "calls", "drift"}));
    EXPECT_EQ((*doc)["mode"], "replace");
    EXPECT_TRUE((*doc)["calls"].is_null());
    // retry is written when it is true; on reading, a missing retry means false, while a missing
    // why is an error.
    EXPECT_EQ((*doc)["proxy"].dump(), R"({"on":false,"value":"Off","why":"p","retry":true})");
    auto part = Part::from_json(Json::parse(R"({"on":true,"value":"v","why":"w"})"));
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->retry);
    EXPECT_EQ(Part::from_json(Json::parse(R"({"on":true,"value":"v"})")).error().message, "missing field `why`");
}

TEST(AttachRegisters, TicketsAndReports) {
    // A name that was never started has no current ticket, not even 0.
    EXPECT_FALSE(ticket_current("never", 0));
    // The first bump of a name gives 1, so "t" must be unused in this process up to here.
    EXPECT_EQ(bump("t"), 1u);
    const auto ticket = start_ticket("t");
    EXPECT_TRUE(ticket_current("t", ticket));
    // Cancelling makes the ticket held by a running start stale, which that start can see by
    // asking again.
    cancel_start("t");
    EXPECT_FALSE(ticket_current("t", ticket));
    EXPECT_FALSE(proxy_of("none"));
    record("r", Report{.agent = "claude", .proxy = off("Off", "no proxy")});
    ASSERT_TRUE(proxy_of("r"));
    EXPECT_EQ(proxy_of("r")->why, "no proxy");
}

// ---- folder trust

class Trust : public test::TempHomeTest {
protected:
    fs::path state() const { return home() / ".claude.json"; }
    Json read() const { return Json::parse(test::read_file(state())); }
};

// Each row runs ensure on one folder and compares the whole file text, so order, indentation and
// untouched fields count too. The number 12345678901234567890 is beyond the signed 64-bit range
// and must come back digit for digit. In the string entry row the file keeps its compact form,
// which shows that nothing was rewritten.
TEST_F(Trust, MarksByTable) {
    const fs::path project = home() / "p";
    fs::create_directories(project);
    fs::create_symlink(project, home() / "link");
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::string folder;
        std::string after;  // the file afterwards, or "" for an error
        // Compared as a prefix, since the parser's own message follows the file name for broken
        // JSON.
        std::string error;
    };
    const std::string p = project.string();
    const std::string l = (home() / "link").string();
    const std::vector<Case> cases{
        {"no file", std::nullopt, p,
         "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"" + p +
             "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}",
         ""},
        {"false stays false, a false mark becomes true in place",
         R"({"hasCompletedOnboarding":false,"big":12345678901234567890,"projects":{")" + p +
             R"(":{"hasTrustDialogAccepted":false,"x":1}}})",
         p,
         "{\n  \"hasCompletedOnboarding\": false,\n  \"big\": 12345678901234567890,\n  \"projects\": {\n    \"" + p +
             "\": {\n      \"hasTrustDialogAccepted\": true,\n      \"x\": 1\n    }\n  }\n}",
         ""},
        {"a link gives two keys, the given text first", R"({"hasCompletedOnboarding":true,"projects":{}})", l,
         "{\n  \"hasCompletedOnboarding\": true,\n  \"projects\": {\n    \"" + l +
             "\": {\n      \"hasTrustDialogAccepted\": true\n    },\n    \"" + p +
             "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}",
         ""},
        {"a string entry is left alone", R"({"hasCompletedOnboarding":true,"projects":{")" + p + R"(":"x"}})", p,
         R"({"hasCompletedOnboarding":true,"projects":{")" + p + R"(":"x"}})", ""},
        {"not JSON", "{oops", p, "", "~/.claude.json: "},
        {"not an object", "[1]", p, "", "~/.claude.json is not an object"},
        {"projects not an object", R"({"projects":[]})", p, "", "projects is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's file, so a row without a "before" text really starts with
        // none.
        fs::remove(state());
        if (c.before) test::write_file(state(), *c.before);
        auto done = trust::ensure(c.folder);
        if (c.error.empty()) {
            ASSERT_TRUE(done) << done.error().message;
            EXPECT_EQ(test::read_file(state()), c.after);
        } else {
            ASSERT_FALSE(done);
            EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
            // Every error row has a "before" text, so the dereference holds; the refused file must
            // stay exactly as it was.
            EXPECT_EQ(test::read_file(state()), *c.before);
        }
    }
}

// A write renames a new file into place, which changes the inode. The same inode after the second
// call therefore means that no write took place, where comparing text could not tell.
TEST_F(Trust, ASecondCallWritesNothing) {
    ASSERT_TRUE(trust::ensure(home().string() + "/q"));
    struct stat before {};
    ::stat(state().c_str(), &before);
    const ino_t inode = before.st_ino;
    ASSERT_TRUE(trust::ensure(home().string() + "/q"));
    struct stat after {};
    ::stat(state().c_str(), &after);
    EXPECT_EQ(after.st_ino, inode);
}

// All eight threads read, change and write the same file. Unless that whole sequence is
// serialised, a thread could write back a copy read before another's mark and lose it.
TEST_F(Trust, TwoThreadsKeepBothMarks) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { ASSERT_TRUE(trust::ensure(home().string() + "/f" + std::to_string(i))); });
    for (auto& t : threads) t.join();
    auto doc = read();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(doc["projects"].contains(home().string() + "/f" + std::to_string(i)));
}

// The first flag must be true for any mark at all. Even then the home folder is refused with
// either value of the second flag, as are /tmp and a folder inside .claude.
TEST_F(Trust, OnlyAFolderThePersonChose) {
    const fs::path project = home() / "work";
    fs::create_directories(project);
    EXPECT_TRUE(trust::may_mark(project.string(), true, false));
    EXPECT_FALSE(trust::may_mark(project.string(), false, false));
    EXPECT_FALSE(trust::may_mark(home().string(), true, true));
    EXPECT_FALSE(trust::may_mark(home().string(), true, false));
    EXPECT_FALSE(trust::may_mark("/tmp", true, false));
    EXPECT_FALSE(trust::may_mark((home() / ".claude" / "projects").string(), true, false));
}

// ---- companion lookup and capabilities

TEST_F(Attach, LookupTakesAnExecutableRegularCorvexFromAbsoluteEntries) {
    const fs::path a = root() / "a";
    const fs::path b = root() / "b";
    const fs::path c = root() / "c";
    fs::create_directories(a / "cor-vex");  // a folder is no program
    test::write_file(b / "cor-vex", "#!/bin/sh\n");  // not executable
    test::write_file(c / "cor-vex", "#!/bin/sh\n");
    fs::permissions(c / "cor-vex", fs::perms::owner_all);
    // "rel" comes first but is skipped as a relative entry, so the list starts at a; the folder in
    // a and the non-executable file in b are passed over next.
    test::ScopedEnv path("PATH", "rel:" + a.string() + ":" + b.string() + ":" + c.string());
    EXPECT_EQ(binary(), c / "cor-vex");
    auto list = search_list();
    EXPECT_EQ(list.front(), a);
    // Fixed folders follow the PATH entries: .local/bin is third from the end and /usr/local/bin
    // is last.
    EXPECT_EQ(list[list.size() - 3], home() / ".local/bin");
    EXPECT_EQ(list.back(), fs::path("/usr/local/bin"));
    test::ScopedEnv none("PATH", b.string());
    // The fixed folders are still searched, so a real install on the machine may be found. The
    // check therefore only rules out b and does not demand an empty result.
    EXPECT_FALSE(binary().has_value() && binary()->parent_path() == b);
}

// Lines before the first JSON document are skipped, and later documents are ignored. Strings are
// trimmed, so " 3.4.1 " gives "3.4.1", and a profile that is not a string is dropped. Hooks at the
// top level hide those under server even when they have the wrong type: with "hooks":1 the profile
// "g" is not taken.
TEST(AttachCaps, ReadingByTable) {
    struct Case {
        const char* what;
        std::string text;
        Caps want;
    };
    const std::vector<Case> cases{
        {"banner, server hooks as an object",
         "warning: old config\n{\"kind\":\"capabilities\",\"version\":\" 3.4.1 \",\"server\":{\"hooks\":{\"profiles\":"
         "{\"governor\":{},\"strict\":{}}}}}\n",
         Caps{.profiles = {"governor", "strict"}, .version = "3.4.1"}},
        {"profiles as an array with a number",
         R"({"kind":"capabilities","hooks":{"profiles":["governor",7,"audit"],"profile_env":" COR_VEX_HOOKS "}})",
         Caps{.profiles = {"governor", "audit"}, .profile_env = "COR_VEX_HOOKS"}},
        {"proxy as a string", R"({"kind":"capabilities","proxy":"x"})", Caps{}},
        {"proxy header", R"({"kind":"capabilities","proxy":{"session_header":"X-Cv-Session"}})",
         Caps{.session_header = "X-Cv-Session"}},
        {"hooks of another type win over server hooks",
         R"({"kind":"capabilities","hooks":1,"server":{"hooks":{"profiles":["g"]}}})", Caps{}},
        {"only the first document", "{\"kind\":\"capabilities\",\"version\":\"1\"}\r\n{\"kind\":\"capabilities\",\"version\":\"2\"}",
         Caps{.version = "1"}},
        {"no document", "cor-vex 3.4.1\n", Caps{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(caps_from_output(c.text), c.want);
    }
    EXPECT_EQ(version_of("hello\ncor-vex 3.4.1 (abc)\n"), "3.4.1");
    // Another case, another spelling and a bare name without a number all give no version.
    EXPECT_FALSE(version_of("Cor-vex 3.4.1\ncorvex 1\ncor-vex\n"));
    // A capabilities document without a version takes it from a version line in the same output.
    EXPECT_EQ(caps_of_output("{\"kind\":\"capabilities\"}\ncor-vex 9.9\n").version, "9.9");
}

class AttachPrepare : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        // The profile in the temporary home puts the fake program's folder ahead of the rest of
        // PATH for a shell that reads it.
        test::write_file(home() / ".profile", "PATH=\"" + bin().string() + ":$PATH\"; export PATH\n");
        // Without this, a record from an earlier test could still count as fresh and the fake
        // program would not be run.
        testing::clear_cache();
    }
};

TEST_F(AttachPrepare, AHangingCapabilitiesCommandIsCutAndTheVersionAsked) {
    test::FakeCorvex fake(bin(), root());
    fake.scenario({{"cli", Json::array({{{"args", {"capabilities", "--json"}}, {"hang", true}},
                                        {{"args", {"--version"}}, {"stdout", "cor-vex 3.12.17\n"}}})}});
    const auto started = std::chrono::steady_clock::now();
    prepare();
    // Only a lower bound: the hanging command is given at least 8 seconds before the version is
    // asked for. That answer carries no profiles, so the list stays empty.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(cached_caps().version, "3.12.17");
    EXPECT_TRUE(cached_caps().profiles.empty());
}

// The limit is 120 seconds. At 119 the record is used and the run count stays; at 120 a refresh
// begins, and two callers arriving together must add one run, not two.
TEST_F(AttachPrepare, AFreshRecordIsKeptAndAnOldOneRefreshedOnce) {
    test::FakeCorvex fake(bin(), root());
    fake.scenario({{"cli", Json::array({{{"args", {"capabilities", "--json"}},
                                         {"json", {{"kind", "capabilities"}, {"version", "1.0"}}},
                                         {"delay", 0.5}}})}});
    prepare();
    EXPECT_EQ(cached_caps().version, "1.0");
    const int runs = fake.count({"capabilities", "--json"});
    testing::age_cache(119s);
    prepare();
    EXPECT_EQ(fake.count({"capabilities", "--json"}), runs);
    testing::age_cache(120s);
    std::thread other([] { prepare(); });
    prepare();
    other.join();
    EXPECT_TRUE(testing::refreshing());
    // Polls for up to about 30 seconds (3000 waits of 10 ms), since the refresh outlives the
    // prepare calls that started it.
    for (int i = 0; i < 3000 && testing::refreshing(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(testing::refreshing());
    EXPECT_EQ(fake.count({"capabilities", "--json"}), runs + 1);
}

// ---- sweep

TEST_F(Attach, SweepByTable) {
    // The limit passed below is 1209600 seconds, or 14 days, so a well-formed name goes at 15 days
    // and stays at 13. A "-cv-" settings name with a short hash or an unlisted mode goes at any
    // age, even 0 days. Names without "-cv-" stay even at 100 days. A temporary is recognised by
    // its leading dot and trailing numbers, and goes by age too.
    const fs::path d = root() / "data";
    fs::create_directories(d);
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        std::string name;
        int age_days;
        bool stays;
    };
    const std::vector<Case> cases{
        {"claude-hooks-cv-hybrid-0123456789abcdef.json", 15, false},
        {"claude-hooks-cv-hybrid-0123456789abcdee.json", 13, true},
        {"queen-hooks-cv-replace-0123456789ABCDEF.json", 1, true},
        {"claude-hooks-cv-hybrid-0123.json", 0, false},
        {"claude-hooks-cv-other-0123456789abcdef.json", 0, false},
        {"claude-hooks-cv-.json", 0, false},
        {"claude-hooks-cv-mcp-0123456789abcdef.json", 0, false},
        {"claude-hooks.json", 100, true},
        {"queen-hooks.json", 100, true},
        {"claude-hooks-cv-hybrid-0123456789abcdef.json.tmp", 100, true},
        {".claude-hooks-cv-hybrid-0123456789abcdef.json.77.3.tmp", 15, false},
        {".claude-hooks-cv-hybrid-0123456789abcdef.json.77.4.tmp", 0, true},
    };
    for (const auto& c : cases) {
        test::write_file(d / c.name, "{}");
        // Set after the write, because writing would move the time back to the present.
        fs::last_write_time(d / c.name, now - std::chrono::hours(24 * c.age_days));
    }
    sweep_settings(d, std::chrono::seconds(1209600));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(d / c.name), c.stays) << c.name;
    // A missing folder must be passed over without an exception.
    sweep_settings(root() / "missing", std::chrono::seconds(1));
}

}  // namespace
}  // namespace corvex::attach

namespace corvex::siphash {
namespace {

TEST(SipHash13, ReferenceVectors) {
    // The published first vector of SipHash-1-3 (key 00..0f, empty message)
    // and values of an independent implementation.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    // The keys are the bytes 00 to 0f read as two little-endian words, so k0 ends in 00 and k1 in
    // 08.
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(hash13(k0, k1, ""), 0xabac0158050fc4dcULL);
    EXPECT_EQ(hash13(0, 0, ""), 0xd1fba762150c532cULL);
    EXPECT_EQ(hash13(0, 0, "a"), 0x407448d2b89b1813ULL);
    // Eight bytes fill one word exactly and nine run over into the next, so both sides of the
    // block boundary are covered.
    EXPECT_EQ(hash13(0, 0, "abcdefgh"), 0x3f7b849c0b8e35eaULL);
    EXPECT_EQ(hash13(k0, k1, "abcdefghi"), 0x7e02bfd36e3aa6a2ULL);
    Hasher13 pieces(0, 0);
    // The first write leaves a partial word of 3 bytes, and the second completes it with 5 of its
    // 6 and carries 1 over.
    pieces.write("abc");
    pieces.write("defghi");
    EXPECT_EQ(pieces.finish(), 0xf89b34a3d11eb6e5ULL);
    char buf[17];
    // Small values are padded with zeros to 16 digits; the buffer has one character more than
    // that.
    EXPECT_EQ(hex16(0x3fULL, buf), "000000000000003f");
}

}  // namespace
}  // namespace corvex::siphash
