// The start-up sweep of per-session settings files, by name and age.
#include "attach/sweep.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fixtures.hpp"

namespace corvex::attach {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data folder below root(), the one the sweep is pointed at, and fills it
// through file(), which can also write elsewhere.
class SettingsSweep : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        data = root() / "data";
        fs::create_directories(data);
    }
    // A file of that name modified `age` ago ("15 days ago", "now").
    void file(const std::string& name, const std::string& age, const fs::path& in = {}) const {
        const fs::path at = (in.empty() ? data : in) / name;
        // The unnamed stream closes at the end of this statement, so the write is over before
        // touch sets the time; a later write would move the file back to now.
        std::ofstream(at) << "{}";
        test::sh("touch -d '" + age + "' '" + at.string() + "'");
    }
    fs::path data;
};

TEST_F(SettingsSweep, ByNameAndAge) {
    struct Row {
        const char* name;
        const char* age;
        bool stays;
    };
    // With the 15-day rows gone and the 13-day rows kept, the limit lies between the two. Age
    // counts for names with hybrid or replace plus 16 hex digits in either case, and for their
    // dotted temporaries. A cv name of another shape, such as 4 or 17 digits, goes even when new,
    // while the plain claude-hooks.json and its temporary stay at 30 days.
    const Row rows[] = {
        {"claude-hooks-cv-hybrid-0123456789abcdef.json", "15 days ago", false},
        {"claude-hooks-cv-replace-0123456789abcde0.json", "13 days ago", true},
        {"queen-hooks-cv-replace-0123456789ABCDEF.json", "15 days ago", false},
        {"queen-hooks-cv-hybrid-0123456789ABCDE1.json", "13 days ago", true},
        {"claude-hooks-cv-hybrid-0123456789abcde2.json", "now + 30 days", true},  // a time in the future is not old
        {"claude-hooks-cv-hybrid-0123.json", "now", false},
        {"claude-hooks-cv-other-0123456789abcdef.json", "now", false},
        {"claude-hooks-cv-.json", "now", false},
        {"claude-hooks-cv-mcp-0123456789abcdef.json", "now", false},
        {"queen-hooks-cv-hybrid-0123456789abcdefa.json", "now", false},
        {"claude-hooks.json", "30 days ago", true},
        {"queen-hooks.json", "30 days ago", true},
        {"claude-hooks-cv-hybrid-0123456789abcdef.json.tmp", "30 days ago", true},
        {".claude-hooks-cv-hybrid-0123456789abcdef.json.77.3.tmp", "15 days ago", false},
        {".queen-hooks-cv-replace-0123456789abcdef.json.78.1.tmp", "now", true},
        {".claude-hooks.json.77.3.tmp", "30 days ago", true},
        {"other-cv-file.json", "30 days ago", true},
    };
    for (const auto& r : rows) file(r.name, r.age);
    sweep_settings(data, kSettingsMaxAge);
    for (const auto& r : rows) EXPECT_EQ(fs::exists(data / r.name), r.stays) << r.name;
}

TEST_F(SettingsSweep, OnlyTheFoldersOwnEntriesAndLinksAsLinks) {
    const fs::path outside = root() / "outside";
    fs::create_directories(outside / "deep");
    file("keep.json", "30 days ago", outside);
    fs::create_symlink(outside / "keep.json", data / "claude-hooks-cv-link.json");
    // This link is new but its target is 30 days old, so it stays only if the age is read from the
    // link and not through it.
    fs::create_symlink(outside / "keep.json", data / "claude-hooks-cv-hybrid-00000000000000aa.json");
    fs::create_symlink(outside / "keep.json", data / "claude-hooks-cv-hybrid-00000000000000bb.json");
    test::sh("touch -h -d '20 days ago' '" + (data / "claude-hooks-cv-hybrid-00000000000000bb.json").string() + "'");
    // A sweep that followed this link would remove the badly named file in deep.
    fs::create_symlink(outside / "deep", data / "sub");
    file("claude-hooks-cv-bad.json", "now", outside / "deep");
    // A file of this name would go at once; a folder stays.
    fs::create_directories(data / "claude-hooks-cv-folder.json");
    // A name that is not UTF-8 is removed by its own bytes.
    file("claude-hooks-cv-\xff.json", "now");

    sweep_settings(data, kSettingsMaxAge);
    EXPECT_FALSE(fs::is_symlink(data / "claude-hooks-cv-link.json"));
    EXPECT_TRUE(fs::is_symlink(data / "claude-hooks-cv-hybrid-00000000000000aa.json")) << "the link itself is new";
    EXPECT_FALSE(fs::is_symlink(data / "claude-hooks-cv-hybrid-00000000000000bb.json"));
    EXPECT_TRUE(fs::exists(outside / "keep.json"));
    EXPECT_TRUE(fs::exists(outside / "deep" / "claude-hooks-cv-bad.json"));
    EXPECT_TRUE(fs::is_directory(data / "claude-hooks-cv-folder.json"));
    EXPECT_FALSE(fs::exists(data / "claude-hooks-cv-\xff.json"));

    sweep_settings(root() / "missing", kSettingsMaxAge);  // silently nothing
    // A regular file in the place of the folder is left alone too.
    sweep_settings(outside / "keep.json", kSettingsMaxAge);
    EXPECT_TRUE(fs::exists(outside / "keep.json"));
}

}  // namespace
}  // namespace corvex::attach
