// Overlap notes for the Orchestrator's work-starting tools: what a call text
// mentions, the units each change holds, scores and the three-line cut, and
// the note read from this computer's status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "landing/notes.hpp"
#include "support/fixtures.hpp"

namespace corvex::landing_overlap {
namespace {

namespace fs = std::filesystem;

// Follows a call text on its way to a note: mentions() picks out paths and words, held() gathers
// the claimed units per change, hints_for() scores one against the other, and note_of() writes the
// lines. These steps run on snapshots that note_view sends through landing::parse, so the JSON
// here must be valid status text; a parse error is recorded as a test failure and an empty
// Snapshot comes back. The ToolNotes tests start from a tool name and its arguments instead, and
// for_tool finds the status file through the host configuration in a temporary home.
landing::Snapshot note_view(const Json& projects) {
    auto v = landing::parse(Json{{"v", 1}, {"projects", projects}}.dump());
    if (auto* s = std::get_if<std::string>(&v)) ADD_FAILURE() << *s;
    return std::holds_alternative<landing::Snapshot>(v) ? std::get<landing::Snapshot>(v) : landing::Snapshot{};
}

using Set = std::set<std::string>;

// Wrapping punctuation, a leading "./" and a trailing ":12" are taken off before a token is
// judged. A URL, a version number, the extension markdown, a path with backslashes and a name with
// an accented letter give no path. Commas, semicolons and bars split tokens, so "a,b.ts" gives
// b.ts, and the bare a is dropped for want of an extension.
TEST(LandingNotes, MentionedPaths) {
    struct Case {
        const char* text;
        Set paths;
    } cases[] = {
        {"(src/a.rs)", {"src/a.rs"}},
        {"see `src/a.rs` now", {"src/a.rs"}},
        {"./src/a.rs:12", {"src/a.rs"}},
        {"src/a.rs.", {"src/a.rs"}},
        {"**src/a.rs**!?", {"src/a.rs"}},
        {"https://x.example/a.rs", {}},
        {"v1.2", {}},
        {"notes.markdown", {}},
        {"C:\\src\\a.rs", {}},
        {"caf\u00e9.rs", {}},
        {"a,b.ts;c.py|d.go", {"b.ts", "c.py", "d.go"}},
        {"x\u00A0y.rs", {"y.rs"}},  // a no-break space separates too
        {"@scope/pkg.json", {"@scope/pkg.json"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions(c.text).paths, c.paths) << c.text;
    // The limit counts the extension: 297 + 3 = 300 characters pass, while 301 give no path at all
    // rather than a shortened one.
    EXPECT_TRUE(mentions(std::string(297, 'a') + ".rs").paths.size() == 1);
    EXPECT_TRUE(mentions(std::string(298, 'a') + ".rs").paths.empty());
}

// A word needs three characters and may not start with a digit: x, ab, ts and fn are too short,
// 1abc starts with a digit, and _id just passes.
TEST(LandingNotes, MentionedWords) {
    struct Case {
        const char* text;
        Set words;
    } cases[] = {
        {"parse_status(x)", {"parse_status"}},
        {"ab 1abc _id", {"_id"}},
        {"src/auth/login.ts#fn", {"auth", "login", "src"}},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions(c.text).words, c.words) << c.text;
}

TEST(LandingNotes, HeldUnitsByChange) {
    const auto view = note_view(Json::array(
        {{{"name", "w"},
          {"claims",
           {{{"kind", "trunk_conflict"}, {"a", 4}, {"b", 9}, {"units", {"t.rs"}}},
            {{"kind", "conflict"}, {"a", 4}, {"b", 9}, {"units", {"c.rs", "b.rs"}}},
            {{"kind", "trunk_conflict"}, {"a", 2}}}}}}));
    // A conflict gives its units to both sides but a trunk_conflict to "a" alone, so t.rs is held
    // by 4 and not by 9, although that claim names b too. Claims on one change add up, and change
    // 2 keeps an entry without units.
    const Held h = held(view.projects[0].claims);
    EXPECT_EQ(h, (Held{{2, {}}, {4, {"b.rs", "c.rs", "t.rs"}}, {9, {"b.rs", "c.rs"}}}));
}

TEST(LandingNotes, ScoresOrderAndTheThreeLineCut) {
    const Json claims = {
        {{"kind", "trunk_conflict"}, {"a", 12}, {"units", {"src/auth/login.ts#fn:submit"}}},
        {{"kind", "trunk_conflict"}, {"a", 3}, {"units", {"lib/login.ts#fn:other", "other/x.ts"}}},
        {{"kind", "trunk_conflict"}, {"a", 5}, {"units", {"login.ts"}}},
        {{"kind", "trunk_conflict"}, {"a", 1}, {"units", {"Login.ts", "b/login.tsx"}}},
        {{"kind", "trunk_conflict"}, {"a", 8}, {"units", {"x/login.ts#fn:submit"}}},
        {{"kind", "trunk_conflict"}, {"a", 9}, {"units", {"y/login.ts#fn:z"}}},
    };
    // The queue lists 12 alone, so 12 is the one change whose line can carry a title; 8 and 9 are
    // still hinted from their claims.
    const auto view = note_view(Json::array(
        {{{"name", "web"},
          {"queue", {{{"number", 12}, {"state", "waiting"}, {"title", "Refactor auth"}}}},
          {"claims", claims},
          {"hotspots", {"y/login.ts"}}}}));
    // A named path is worth 2, which is all that 3 and 5 get. Change 1 gets no score, since
    // Login.ts differs in case and login.tsx in extension. Equal scores are ordered by the lower
    // number, so 8 precedes 12 although its claim comes later.
    const auto hints = hints_for(view, mentions("fix login.ts and submit"));
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
    for (const auto& h : hints) got.emplace_back(h.number, h.score);
    // 8 and 12 name the word (4), 9 is covered by a hotspot (3); 3 and 5 (2 each) fall past the cut.
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{8, 4}, {12, 4}, {9, 3}}));
    EXPECT_EQ(note_of(hints),
              "\n\nLanding: open tasks already change this code.\n"
              "- avoid a parallel edit with task !8 in web: it changes x/login.ts (function submit)\n"
              "- avoid a parallel edit with task !12 \u201CRefactor auth\u201D in web: it changes src/auth/login.ts "
              "(function submit)\n"
              "- avoid a parallel edit with task !9 in web: it changes y/login.ts (function z)\n"
              "Let that task land first, or keep this work off those parts (add new code in new files).");
    // Only the named units of a change are listed; the case of a name counts.
    const auto one = hints_for(view, mentions("lib/login.ts"));
    // Change 5 holds a plain login.ts and must not match here: a mention may be shorter than the
    // unit's path, but not longer.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].units, std::vector<std::string>{"lib/login.ts (function other)"});
    // Matching works on whole path parts: "ogin.ts" is a suffix of login.ts but does not start
    // after a slash, while "auth/login.ts" below does so inside src/auth/login.ts.
    EXPECT_TRUE(hints_for(view, mentions("Auth/login.ts ogin.ts")).empty());
    EXPECT_EQ(hints_for(view, mentions("auth/login.ts")).size(), 1u);
}

class ToolNotes : public test::TempHomeTest {
protected:
    // for_tool is given no path, so the host configuration must point to the state directory where
    // status.json is written. The file is new at this point, which keeps it within the age limit
    // until a test sets its time back.
    void SetUp() override {
        TempHomeTest::SetUp();
        const fs::path state = root() / "state";
        test::write_file(app_data() / "queue/etc/corvex-host.toml", "state_dir = \"" + state.string() + "\"\n");
        test::write_file(state / "status.json",
                         Json{{"v", 1},
                              {"projects",
                               {{{"name", "web"},
                                 {"queue", {{{"number", 12}, {"state", "waiting"}, {"title", "Refactor auth"}}}},
                                 {"claims",
                                  {{{"kind", "trunk_conflict"}, {"a", 12}, {"units", {"src/auth/login.ts#fn:submit"}}}}}}}}}
                             .dump());
    }
};

TEST_F(ToolNotes, OnlyTheThreeToolsAndOnlyStringArguments) {
    const std::string line =
        "- avoid a parallel edit with task !12 \u201CRefactor auth\u201D in web: it changes src/auth/login.ts (function submit)";
    const Json named = {{"prompt", "fix the login form in src/auth/login.ts"}};
    for (const char* tool : {"cloud_start_session", "cloud_propose_task", "cloud_start_on_task"}) {
        auto note = for_tool(tool, named);
        ASSERT_TRUE(note) << tool;
        // The line feeds on both sides make this a match of the whole line, with more text after
        // it.
        EXPECT_NE(note->find("\n" + line + "\n"), std::string::npos) << *note;
    }
    // Tool names are compared exactly, so a capital letter is enough to get no note.
    for (const char* tool : {"cloud_list_tasks", "Cloud_start_session"}) EXPECT_FALSE(for_tool(tool, named)) << tool;
    // Strings inside a list or a nested object are not read, and arguments that are a bare string
    // instead of an object give no note either.
    EXPECT_FALSE(for_tool("cloud_start_session", Json{{"n", 1}, {"list", {"src/auth/login.ts"}}}));
    EXPECT_FALSE(for_tool("cloud_start_session", Json{{"nested", {{"p", "src/auth/login.ts"}}}}));
    EXPECT_FALSE(for_tool("cloud_start_session", Json("src/auth/login.ts")));
    // Values are joined with line feeds, so two strings never make one token.
    EXPECT_FALSE(for_tool("cloud_start_session", Json{{"a", "src/auth/"}, {"b", "login.tsx"}}));
    // A stale status gives no note.
    const fs::path status = root() / "state/status.json";
    // The age comes from the file's modification time, not from its content. The same arguments
    // gave a note above, so the 48 hours are the only difference.
    fs::last_write_time(status, fs::last_write_time(status) - std::chrono::hours(48));
    EXPECT_FALSE(for_tool("cloud_start_session", named));
}

}  // namespace
}  // namespace corvex::landing_overlap
