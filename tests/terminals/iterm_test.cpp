/*
 * Checks how iTerm profile JSON turns into an ItermProfile, and how that JSON is got from the
 * preferences file. The first tests hand values straight to parse and color, so they need no
 * files. The ItermImport tests write a property list into a temporary home and go through
 * import_profile, which runs a plutil program and parses what it prints. The last two take the
 * same path through the registered "iterm_profile" command, whose plutil path can be overridden
 * for the whole process and so has to be put back after use.
 */
#include "terminals/iterm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "terminals/side_commands.hpp"

namespace corvex::iterm {
namespace {

namespace fs = std::filesystem;

// The components are Json, not double, so a case can pass a string or a boolean and see the colour
// refused.
Json rgb(Json r, Json g, Json b) {
    return Json{{"Red Component", std::move(r)}, {"Green Component", std::move(g)}, {"Blue Component", std::move(b)}};
}

// Wraps the profile in a one-element array without a default GUID, so parse takes that profile.
// The check is an EXPECT because gtest's ASSERT macros need a function returning void; after a
// failure the caller goes on with a default ItermProfile.
ItermProfile one(const Json& profile) {
    auto p = parse(Json::array({profile}), std::nullopt);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p.value_or(ItermProfile{});
}

// The last space-separated word is taken off as the size, even when it is no usable number:
// "FiraCode-Retina big" leaves "FiraCode-Retina" and size 13. The family then loses a style word
// after the last hyphen, and hyphens left over become spaces, so "Hack-Nerd-Font-Bold" gives "Hack
// Nerd Font".
TEST(Iterm, FontNameFamilyAndSize) {
    struct Case {
        Json font;  // the "Normal Font" value; null: the key is absent
        const char* ps;
        const char* family;
        double size;
    };
    // A missing font and one that is no string (42) both give the whole default, Menlo-Regular at
    // 13. An unusable size replaces only the size and keeps the name.
    const Case cases[] = {
        {"JetBrainsMono-Regular 14", "JetBrainsMono-Regular", "JetBrains Mono", 14},
        {nullptr, "Menlo-Regular", "Menlo", 13},
        {42, "Menlo-Regular", "Menlo", 13},
        {"SFMono-Medium 12.5", "SFMono-Medium", "SF Mono", 12.5},
        {"Monaco", "Monaco", "Monaco", 13},
        {"  CourierNewPSMT 11 \n", "CourierNewPSMT", "Courier New", 11},
        {"JetBrains Mono NL-Regular 15", "JetBrains Mono NL-Regular", "JetBrains Mono NL", 15},
        // A last part that is no style word stays in the family.
        {"MesloLGS-NF 12", "MesloLGS-NF", "MesloLGS NF", 12},
        {"Hack-Nerd-Font-Bold 12", "Hack-Nerd-Font-Bold", "Hack Nerd Font", 12},
        {"FiraCode-Retina big", "FiraCode-Retina", "Fira Code", 13},
        {"Menlo-Regular +16", "Menlo-Regular", "Menlo", 16},
        {"Menlo-Regular 12pt", "Menlo-Regular", "Menlo", 13},
        // JSON cannot carry a size that is no finite number.
        {"Menlo-Regular nan", "Menlo-Regular", "Menlo", 13},
        {"Menlo-Regular inf", "Menlo-Regular", "Menlo", 13},
    };
    for (const auto& c : cases) {
        Json profile = Json::object();
        if (!c.font.is_null()) profile["Normal Font"] = c.font;
        const ItermProfile p = one(profile);
        EXPECT_EQ(p.font_ps, c.ps) << c.font.dump();
        EXPECT_EQ(p.font_family, c.family) << c.font.dump();
        // Exact comparison of doubles works here because every size in the table, 12.5 included,
        // has an exact binary form.
        EXPECT_EQ(p.font_size, c.size) << c.font.dump();
    }
}

// Each component is clamped to 0..1 and scaled by 255: 0.998 gives 254.49 and so fe, 0.1 gives
// 25.5 and so 1a. One missing or non-numeric component makes the whole colour nullopt; a boolean
// does not count as a number.
TEST(Iterm, ColoursRoundHalvesAwayFromZeroAndClamp) {
    const std::pair<Json, std::optional<std::string>> cases[] = {
        {rgb(0.5, 0, 1), "#8000ff"},  // 127.5 rounds up to 128
        {rgb(1.5, -0.2, 0.25), "#ff0040"},
        {rgb(1, 0, 0), "#ff0000"},   // integers are numbers too
        {rgb(0.00196, 0.998, 0.1), "#00fe1a"},
        {rgb("1", 0, 0), std::nullopt},
        {rgb(true, 0, 0), std::nullopt},
        {Json{{"Red Component", 1}, {"Green Component", 1}}, std::nullopt},
        {Json::array({1, 1, 1}), std::nullopt},
        {"#ffffff", std::nullopt},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(color(value), want) << value.dump();
}

TEST(Iterm, DarkVariantsAnsiColoursAndOptionKeys) {
    Json profile = {
        {"Use Separate Colors for Light and Dark Mode", true},
        {"Background Color", rgb(1, 1, 1)},
        {"Background Color (Dark)", rgb(0, 0, 0)},
        {"Foreground Color", rgb(0, 0, 0)},
        {"Foreground Color (Dark)", "not a colour"},  // unusable: the plain key serves
        {"Cursor Color (Dark)", rgb(1, 0, 0)},
        {"Option Key Sends", 2},
        {"Right Option Key Sends", 1},
    };
    for (int i = 0; i < 16; ++i) {
        // Index 5 is left out to show that a gap stays empty in its own slot and shifts no
        // neighbour. Dividing by 15.0 runs blue from 0 to 1; with an integer 15 all slots but the
        // last would be black.
        if (i != 5) profile["Ansi " + std::to_string(i) + " Color"] = rgb(0, 0, i / 15.0);
    }
    ItermProfile p = one(profile);
    EXPECT_EQ(p.background, "#000000");
    EXPECT_EQ(p.foreground, "#000000");
    EXPECT_EQ(p.cursor, "#ff0000");
    // Neither a plain nor a dark selection key exists, so the field stays unset and gets no
    // default colour.
    EXPECT_EQ(p.selection, std::nullopt);
    EXPECT_EQ(p.ansi[0], "#000000");
    EXPECT_EQ(p.ansi[5], std::nullopt);
    EXPECT_EQ(p.ansi[15], "#0000ff");
    EXPECT_EQ(p.left_option, "esc");
    EXPECT_EQ(p.right_option, "meta");

    // Without the switch (or with a switch that is no boolean) the dark keys are not read.
    for (const Json& off : {Json(false), Json("true")}) {
        // Only the switch changes between the runs, so any difference in the result comes from it
        // alone.
        profile["Use Separate Colors for Light and Dark Mode"] = off;
        p = one(profile);
        EXPECT_EQ(p.background, "#ffffff") << off.dump();
        // The cursor has a dark key only, so with the switch off no colour is left for it.
        EXPECT_EQ(p.cursor, std::nullopt) << off.dump();
    }

    // Only the integers 2 and 1 select a mode. The float 2.0 and the string "2" are not converted,
    // and like null and out-of-range numbers they give "normal".
    for (const auto& [value, want] : std::vector<std::pair<Json, std::string>>{
             {2, "esc"}, {1, "meta"}, {0, "normal"}, {3, "normal"}, {-1, "normal"},
             {2.0, "normal"}, {"2", "normal"}, {nullptr, "normal"}}) {
        EXPECT_EQ(one(Json{{"Option Key Sends", value}}).left_option, want) << value.dump();
    }
    EXPECT_EQ(one(Json::object()).right_option, "normal");
}

// With two profiles under GUID "B" the earlier one wins. An unknown GUID is treated like no GUID:
// the first profile is used and no error is raised.
TEST(Iterm, TheDefaultProfileIsChosenByItsGuid) {
    const Json profiles = Json::array({
        Json{{"Guid", "A"}, {"Name", "First"}},
        Json{{"Guid", "B"}, {"Name", "Second"}},
        Json{{"Guid", "B"}, {"Name", "Later twin"}},
    });
    EXPECT_EQ(parse(profiles, "B")->name, "Second");
    EXPECT_EQ(parse(profiles, "Z")->name, "First");
    EXPECT_EQ(parse(profiles, std::nullopt)->name, "First");
    // A name that is no string is replaced by "Default", not turned into text.
    EXPECT_EQ(parse(Json::array({Json{{"Name", 7}}}), std::nullopt)->name, "Default");
    // A profile that is no object gives every default.
    EXPECT_EQ(parse(Json::array({3}), std::nullopt)->font_family, "Menlo");
    // An empty array and values that are no array at all end in the same error.
    for (const Json& bad : {Json::array(), Json::object(), Json("x"), Json(nullptr)}) {
        auto p = parse(bad, std::nullopt);
        ASSERT_FALSE(p) << bad.dump();
        EXPECT_EQ(p.error().message, "No profiles in iTerm's preferences");
    }
}

// Compares the exact text, so key order counts: the expected keys are not alphabetical and a
// sorting JSON object would fail here. Unset colours are written as null, not left out, and "ansi"
// keeps all 16 places.
TEST(Iterm, TheAnswerKeepsItsKeysInOrder) {
    ItermProfile p = one(Json{{"Name", "Work"}, {"Normal Font", "SFMono-Regular 12"}, {"Cursor Color", rgb(1, 1, 0)}});
    EXPECT_EQ(p.to_json().dump(),
              R"({"name":"Work","fontFamily":"SF Mono","fontPs":"SFMono-Regular","fontSize":12.0,)"
              R"("foreground":null,"background":null,"cursor":"#ffff00","cursorText":null,"selection":null,)"
              R"("selectedText":null,"ansi":[null,null,null,null,null,null,null,null,null,null,null,null,null,)"
              R"(null,null,null],"leftOption":"normal","rightOption":"normal"})");
}

// The preferences file as iTerm2 writes it (an XML property list), read
// through the shared fake `plutil`.
class ItermImport : public test::TempHomeTest {
protected:
    static fs::path fake_plutil() { return fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "plutil"; }
    fs::path plist() const { return plist_path(home()); }
    // The body is the inside of the top-level dict; a test passes only keys and values.
    void write_plist(const std::string& body) {
        test::write_file(plist(), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" + body + "</dict></plist>\n");
    }
    // Home and plutil are both passed in, so the result does not depend on the user's own
    // preferences or on an installed plutil.
    Result<ItermProfile> run() { return import_profile({.home = home(), .plutil = fake_plutil()}); }
};

// The default GUID names the second profile. Getting "Night" therefore proves the lookup worked,
// since the fallback would give "Plain".
constexpr const char* kTwoProfiles = R"(
<key>Default Bookmark Guid</key><string>G2</string>
<key>New Bookmarks</key><array>
  <dict><key>Guid</key><string>G1</string><key>Name</key><string>Plain</string></dict>
  <dict><key>Guid</key><string>G2</string><key>Name</key><string>Night</string>
    <key>Normal Font</key><string>FiraCode-Regular 15</string>
    <key>Background Color</key><dict>
      <key>Red Component</key><real>0.5</real><key>Green Component</key><real>0.25</real>
      <key>Blue Component</key><integer>0</integer></dict>
    <key>Option Key Sends</key><integer>2</integer>
  </dict>
</array>)";

TEST_F(ItermImport, ReadsTheDefaultProfileWithPlutil) {
    EXPECT_EQ(plist(), home() / "Library/Preferences/com.googlecode.iterm2.plist");
    write_plist(kTwoProfiles);
    auto p = run();
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->name, "Night");
    EXPECT_EQ(p->font_family, "Fira Code");
    EXPECT_EQ(p->font_size, 15);
    EXPECT_EQ(p->background, "#804000");
    EXPECT_EQ(p->left_option, "esc");

    // Without a default GUID the first profile is taken; that is no failure.
    std::string no_guid = kTwoProfiles;
    // Cuts everything before the profiles key, which removes the GUID key and its value. The
    // search text must match kTwoProfiles: if it were not found, erase would empty the whole
    // string.
    no_guid.erase(0, no_guid.find("<key>New Bookmarks"));
    write_plist(no_guid);
    p = run();
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->name, "Plain");
}

TEST_F(ItermImport, FailuresSayWhatCouldNotBeRead) {
    // The GUID is there but the profile list is not, so plutil itself fails and its own text
    // follows the prefix and the file's path.
    write_plist("<key>Default Bookmark Guid</key><string>G</string>");
    auto p = run();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message,
              "Couldn't read iTerm's profiles: " + plist().string() +
                  ": Could not extract value, error: No value at that key path or invalid key path: New Bookmarks");

    // An empty list is read without trouble; the error comes from parse and has no prefix.
    write_plist("<key>New Bookmarks</key><array/>");
    EXPECT_EQ(run().error().message, "No profiles in iTerm's preferences");

    write_plist(kTwoProfiles);
    // A program that cannot be started gives the system's error after the prefix, without the path
    // of the preferences file.
    auto missing = import_profile({.home = home(), .plutil = root() / "no-plutil"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Couldn't read iTerm's profiles: No such file or directory (os error 2)");

    // Output that is not JSON gets the reader's own text, with no prefix.
    const fs::path not_json = fake_program("plutil", "#!/bin/sh\necho 'not json'\n");
    auto garbled = import_profile({.home = home(), .plutil = not_json});
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().message.starts_with("parse error")) << garbled.error().message;
}

// No preferences file exists at the first call, so the command answers with its own message. The
// second call finds the file and gets as far as running plutil.
TEST_F(ItermImport, WithoutPreferencesTheCommandSaysSo) {
    command::Registry registry;
    terminals::register_side_commands(registry);
    command::Call call("iterm_profile", Json::object(), nullptr, nullptr);
    auto answer = (*registry.find("iterm_profile"))(call);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "iTerm's preferences weren't found on this computer.");
    // The command reads the preferences of the home folder, here through the
    // real `plutil` path, which this system does not have.
    write_plist(kTwoProfiles);
    answer = (*registry.find("iterm_profile"))(call);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with("Couldn't read iTerm's profiles: ")) << answer.error().message;
}

TEST_F(ItermImport, TheCommandRunsThePlutilPutInPlaceOfTheSystemsOne) {
    command::Registry registry;
    terminals::register_side_commands(registry);
    command::Call call("iterm_profile", Json::object(), nullptr, nullptr);
    write_plist(kTwoProfiles);
    iterm::testing::set_plutil(fake_plutil());
    auto answer = (*registry.find("iterm_profile"))(call);
    // Put back before the ASSERT below, which leaves the test on failure; the other order could
    // leave the fake in force for later tests.
    iterm::testing::set_plutil({});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["name"], "Night");
    EXPECT_EQ((*answer)["background"], "#804000");
    // Taken back, the command runs /usr/bin/plutil again, absent here.
    EXPECT_EQ(command_plutil(), fs::path(kPlutil));
    answer = (*registry.find("iterm_profile"))(call);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with("Couldn't read iTerm's profiles: ")) << answer.error().message;
}

}  // namespace
}  // namespace corvex::iterm
