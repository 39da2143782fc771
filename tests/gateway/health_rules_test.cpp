// The health page's pure rules: the doctor's checks and advice, the version
// rules and the command lines of the terminal actions.
#include "gateway/health.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway_helpers.hpp"

namespace corvex::health {
namespace {

using test::J;

TEST(HealthRules, WhetherACheckNeedsAttention) {
    struct Case {
        const char* check;
        bool needs;
    };
    // A boolean `needs_attention` decides alone, over `scored` and `optional` too. Without one, a
    // check needs attention when `ok` is exactly false, `scored` is not false and `optional` is
    // not true. Values of another type do not count: "no" is not a failure and "yes" does not ask
    // for attention.
    const Case cases[] = {
        {R"({"ok": false})", true},
        {R"({"ok": true})", false},
        {R"({})", false},
        {R"({"ok": "no"})", false},
        {R"({"ok": false, "scored": false})", false},
        {R"({"ok": false, "optional": true})", false},
        {R"({"ok": false, "optional": false})", true},
        {R"({"ok": false, "scored": false, "needs_attention": true})", true},
        {R"({"ok": false, "needs_attention": false})", false},
        {R"({"ok": true, "needs_attention": "yes"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(doctor_needs(J(c.check)), c.needs) << c.check;
}

TEST(HealthRules, AdviceIsCleanedAndBounded) {
    // Each run of white space becomes one space and the ends are trimmed; tabs, line feeds and the
    // wide space U+2003 in the detail count as white space.
    const Json action = {{"label", " Fix  it "}, {"changes", "the\tconfig\nfile"}, {"commands", {"cor-vex  setup"}}};
    Json advice = {{"id", "a1"}, {"title", "Title"}, {"detail", "Some\u2003detail"}, {"severity", "error"},
                   {"actions", {action}}};
    auto made = doctor_advice(advice);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, J(R"({"id": "a1", "title": "Title", "severity": "error", "detail": "Some detail",
        "actions": [{"label": "Fix it", "changes": "the config file", "commands": ["cor-vex setup"]}]})"));

    // The severity must match exactly, so "Error" falls back to "warning". An id of 81 characters
    // is emptied, not cut, and the advice itself survives both.
    advice["severity"] = "Error";
    advice["id"] = std::string(81, 'i');
    made = doctor_advice(advice);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["severity"], "warning");
    EXPECT_EQ((*made)["id"], "");

    // Of seven actions only the first four are looked at; seven commands, an
    // empty command or a missing label drop an action; no commands is [].
    Json seven_commands = action;
    seven_commands["commands"] = Json::array({"a", "b", "c", "d", "e", "f", "g"});
    Json empty_command = action;
    empty_command["commands"] = Json::array({"a", " "});
    Json no_label = action;
    no_label.erase("label");
    Json no_commands = action;
    no_commands.erase("commands");
    // The bound counts the actions given, not the ones kept. Three of the first four are dropped,
    // and the good ones in places five to seven are still not reached, so one is left.
    advice["actions"] = {seven_commands, empty_command, no_label, no_commands, action, action, action};
    made = doctor_advice(advice);
    ASSERT_TRUE(made);
    ASSERT_EQ((*made)["actions"].size(), 1u);
    EXPECT_EQ((*made)["actions"][0]["commands"], Json::array());

    // A title of 121 characters (or none) makes no advice; 120 is enough.
    advice["title"] = std::string(120, 't');
    EXPECT_TRUE(doctor_advice(advice));
    advice["title"] = std::string(120, 't') + "\u00e9";
    EXPECT_FALSE(doctor_advice(advice));
    advice["title"] = " \n ";
    EXPECT_FALSE(doctor_advice(advice));
    EXPECT_FALSE(doctor_advice(Json("not an object")));
}

TEST(HealthRules, TheAppSetsUpClaudeCodeOnly) {
    // The name is trimmed and then compared with its case.
    EXPECT_TRUE(set_up_in_app(" Claude Code\n"));
    EXPECT_FALSE(set_up_in_app("claude code"));
    EXPECT_FALSE(set_up_in_app("Codex"));
}

TEST(HealthRules, Versions) {
    // Exactly three parts of one to four digits, with nothing before, between or after them.
    for (const char* good : {"0.5.2", "1.20.300", "9999.0.0"}) EXPECT_TRUE(valid_version(good)) << good;
    for (const char* bad : {"v1.2.3", "1.2", "1.2.3.4", "1.2.3-rc", "1.2.12345", "", "1..2", "1.2.", " 1.2.3", "a.b.c"})
        EXPECT_FALSE(valid_version(bad)) << bad;

    struct Case {
        Json value;
        std::optional<std::string> named;
    };
    // More lenient than valid_version(): space around the text and every leading small "v" are
    // dropped, and a suffix may follow. The rest must start with a digit, hold no space and have
    // at most 40 characters: "1" with 39 zeros passes, with 40 it does not. Dots are not required.
    const Case cases[] = {
        {"v1.2.3", "1.2.3"},
        {" vv0.9.0-rc.1+abc ", "0.9.0-rc.1+abc"},
        {{{"version", "2.0.0-beta"}}, "2.0.0-beta"},
        {{{"version", 2}}, std::nullopt},
        {"abc", std::nullopt},
        {"V1.2.3", std::nullopt},
        {"1.2.3 4", std::nullopt},
        {"1" + std::string(39, '0'), "1" + std::string(39, '0')},
        {"1" + std::string(40, '0'), std::nullopt},
        {3, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(named_version(c.value), c.named) << c.value.dump();
}

TEST(HealthRules, TerminalActionsWithoutADataFolder) {
    // init() has a lasting effect, so this must run before the tests that call it, or in a process
    // of its own. Without a folder the pin is still passed to the companion but not recorded.
    EXPECT_EQ(pin_note("1.2.3"), "");
    EXPECT_EQ(action_line("update-unpin"), "cor-vex update --unpin");
    EXPECT_EQ(action_line("update-pin:1.2.3"), "cor-vex update --pin 1.2.3");
}

TEST(HealthRules, TerminalActionsRecordThePinInTheDataFolder) {
    // The apostrophe tests the quoting: inside single quotes it is written as '\'', which closes
    // the quote, adds the character and opens it again.
    init("/d/it's");
    EXPECT_EQ(action_line("doctor-fix"), "cor-vex doctor --fix");
    EXPECT_EQ(action_line("setup-fix"), "cor-vex setup --fix");
    EXPECT_EQ(action_line("secrets-off"), "cor-vex security secrets off");
    EXPECT_EQ(action_line("proxy-disable"), "cor-vex proxy disable");
    EXPECT_EQ(action_line("update-rollback"), "cor-vex update --rollback");
    EXPECT_EQ(action_line("update-to:0.5.2"), "cor-vex update 0.5.2");
    // The `&&` ties the note to the companion's success, so the file does not record a pin that
    // was refused. What printf writes, the version and a line feed, is a form the pin file's
    // reader accepts.
    EXPECT_EQ(action_line("update-pin:1.20.300"),
              R"(cor-vex update --pin 1.20.300 && printf '%s\n' 1.20.300 > '/d/it'\''s/corvex-pinned-version')");
    EXPECT_EQ(action_line("update-unpin"), R"(cor-vex update --unpin && rm -f '/d/it'\''s/corvex-pinned-version')");
    // The version stands unquoted in the command line, so everything after the colon has to be a
    // valid version, or the id gives no line at all. "service-stop" is a quiet action and has no
    // terminal line.
    for (const char* bad : {"update-to:v1.2.3", "update-to:1.2", "update-pin:1.2", "update-to:1.2.3-rc",
                            "update-pin:1.2.12345", "update-to:1.2.3; reboot", "Doctor-fix", "service-stop", ""})
        EXPECT_EQ(action_line(bad), std::nullopt) << bad;
}

TEST(HealthRules, APathWithALineFeedRecordsNoPin) {
    // A terminal action is one line, which a path with a line feed would break in two. Only the
    // note is left out; the companion's own command stays.
    init("/d/two\nlines");
    EXPECT_EQ(action_line("update-pin:1.2.3"), "cor-vex update --pin 1.2.3");
    EXPECT_EQ(pin_note(std::nullopt), "");
}

}  // namespace
}  // namespace corvex::health
