// The Landing status document: strict records, lenient elements, caps,
// bounded texts and the view's JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "landing/task.hpp"
#include "landing/view.hpp"

namespace corvex::landing {
namespace {

// Returns the parsed snapshot, or records a failure and returns an empty one. ASSERT macros cannot
// be used in a function that returns a value, so the calling test goes on after a refusal.
Snapshot view_ok(const std::string& text) {
    auto v = parse(text);
    if (auto* s = std::get_if<std::string>(&v)) ADD_FAILURE() << "refused: " << *s << " for " << text.substr(0, 200);
    return std::holds_alternative<Snapshot>(v) ? std::get<Snapshot>(v) : Snapshot{};
}

// The reverse of view_ok: it gives the refusal sentence, or a marker that matches no sentence when
// the document was accepted.
std::string refusal(const std::string& text) {
    auto v = parse(text);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<parsed>";
}

// Counts are read only as the JSON reader gives them from text (unsigned).
Json as_read(const Json& value) { return Json::parse(value.dump()); }

// Wraps one project in a minimal valid document, so that what a test sees comes from that project.
std::string doc_with_project(const Json& project) {
    Json d = {{"v", 1}, {"projects", Json::array({project})}};
    return d.dump();
}

TEST(LandingView, SizeIsCheckedBeforeParsing) {
    std::string exact = R"({"v":1,"mode":")";
    // The 2 leaves room for the closing quote and brace, which makes the text exactly as long as
    // the cap.
    exact += std::string(kStatusMaxBytes - exact.size() - 2, 'm');
    exact += "\"}";
    ASSERT_EQ(exact.size(), kStatusMaxBytes);
    // The document is accepted at the cap, and the mode text is then cut to 200 characters.
    EXPECT_EQ(view_ok(exact).mode.size(), 200u);
    // A trailing blank is harmless in JSON, so the one byte over the cap is the reason for the
    // refusal.
    EXPECT_EQ(refusal(exact + " "), kTooLarge);
}

// A document, project or today record with a wrong type, a repeated key or trailing text refuses
// everything. Counts must be unsigned integers: 1.0, -0 and null are not accepted. The last row is
// 2 to the power of 64, one more than the largest unsigned value, so it is not read as an integer.
TEST(LandingView, RecordLevelFaultsRejectTheWholeDocument) {
    const char* cases[] = {
        R"({"v":"1"})",
        R"({"v":1.0})",
        R"({"v":1e0})",
        R"({"v":-1})",
        R"({"v":-0})",
        R"({"mode":"x"})",
        R"({"v":1,"mode":null})",
        R"({"v":1,"projects":{}})",
        R"({"v":1,"projects":[{"queue":null}]})",
        R"({"v":1,"projects":[{"name":"a","name":"b"}]})",
        R"({"v":1,"v":1})",
        R"({"v":1} x)",
        R"([1])",
        R"({"v":1,"projects":[{"today":{"landed":1.0}}]})",
        R"({"v":1,"projects":[{"today":{"landed":null}}]})",
        R"({"v":1,"projects":[{"today":[]}]})",
        R"({"v":1,"projects":[1]})",
        "\xEF\xBB\xBF{\"v\":1}",
        R"({"v":18446744073709551616})",
    };
    for (const char* c : cases) EXPECT_EQ(refusal(c), kNotValid) << c;
}

// Another version that is a valid count gets its own sentence, so the user learns to update
// instead of seeing a damaged status. The largest 64-bit value must still be printed in full.
TEST(LandingView, OtherVersionNamesIt) {
    EXPECT_EQ(refusal(R"({"v":2})"), "The Landing status has version 2, this app reads version 1: update Corvex Code.");
    EXPECT_EQ(refusal(R"({"v":18446744073709551615})"),
              "The Landing status has version 18446744073709551615, this app reads version 1: update Corvex Code.");
}

// Missing texts that always have a place become \"\", while optional ones become null, and a null
// today gives zero counts. The input key last_landed is written as landed, and whole seconds
// become 12.0. The strings also fix the order of the keys.
TEST(LandingView, MinimalDocumentAndItsJsonKeyOrder) {
    auto s = view_ok(" \t\r\n{\"v\":1}\n ");
    EXPECT_EQ(to_json(s).dump(), R"({"mode":"","generated_at":"","projects":[],"frozen":null})");
    auto full = view_ok(doc_with_project({{"name", "app"},
                                          {"queue", {{{"number", 4}, {"state", "waiting"}}}},
                                          {"last_landed", {{{"number", 3}, {"seconds", 12}}}},
                                          {"today", nullptr}}));
    EXPECT_EQ(to_json(full.projects.at(0)).dump(),
              R"({"name":"app","forge":"","target_branch":"","trunk_state":"","queue":[{"number":4,"title":"",)"
              R"("state":"waiting","reason":null,"since":null,"position":null,"branch":null,"held":null}],)"
              R"("landed":[{"number":3,"at":null,"seconds":12.0}],"today":{"landed":0,"refused":0,"reverted":0}})");
}

// Any object under frozen counts as a freeze, even an empty one; other types mean there is none.
// The source is cloud only when spelled exactly so and local otherwise, and a generation that is
// not an unsigned count becomes null without losing the rest.
TEST(LandingView, Freeze) {
    struct Case {
        const char* frozen;
        const char* json;
    } cases[] = {
        {"{}", R"({"since":null,"source":"local","reason":null,"generation":null})"},
        {R"({"source":"Cloud"})", R"({"since":null,"source":"local","reason":null,"generation":null})"},
        {R"({"source":"cloud","since":" t ","reason":"r","generation":3})",
         R"({"since":"t","source":"cloud","reason":"r","generation":3})"},
        {R"({"generation":-1})", R"({"since":null,"source":"local","reason":null,"generation":null})"},
        {"true", "null"},
        {"null", "null"},
        {"[]", "null"},
        {"\"x\"", "null"},
    };
    for (const auto& c : cases) {
        auto s = view_ok(std::string(R"({"v":1,"frozen":)") + c.frozen + "}");
        EXPECT_EQ(to_json(s)["frozen"].dump(), c.json) << c.frozen;
    }
}

TEST(LandingView, ThirtyThreeProjectsKeepThirtyTwoButAllMustBeValid) {
    Json projects = Json::array();
    for (int i = 0; i < 33; ++i) projects.push_back({{"name", "p" + std::to_string(i)}});
    auto s = view_ok(Json{{"v", 1}, {"projects", projects}}.dump());
    ASSERT_EQ(s.projects.size(), 32u);
    EXPECT_EQ(s.projects.back().name, "p31");
    // The 33rd project would be dropped anyway, but it is still checked, so its wrong name refuses
    // the whole document.
    projects[32] = {{"name", 5}};
    EXPECT_EQ(refusal(Json{{"v", 1}, {"projects", projects}}.dump()), kNotValid);
}

// The limit applies to the elements looked at, not to those kept. Of the first 500, the 100
// without a number are skipped, which leaves numbers 100 to 499; elements from 500 on do not fill
// the gaps.
TEST(LandingView, QueueLooksAtFiveHundredElementsAndSortsByPosition) {
    Json queue = Json::array();
    for (int i = 0; i < 600; ++i) {
        Json e = {{"number", i}, {"state", "waiting"}};
        if (i < 100) e.erase("number");
        queue.push_back(e);
    }
    auto s = view_ok(doc_with_project({{"queue", queue}}));
    ASSERT_EQ(s.projects[0].queue.size(), 400u);
    EXPECT_EQ(s.projects[0].queue.front().number, 100u);
    EXPECT_EQ(s.projects[0].queue.back().number, 499u);

    auto sorted = view_ok(doc_with_project(
        {{"queue",
          {{{"number", 9}, {"state", "waiting"}, {"position", 3}},
           {{"number", 8}, {"state", "checking"}},
           {{"number", 7}, {"state", "landing"}, {"position", 1}},
           {{"number", 2}, {"state", "waiting"}},
           {{"number", 5}, {"state", "waiting"}, {"position", 1}}}}}));
    std::vector<std::uint64_t> order;
    for (const auto& e : sorted.projects[0].queue) order.push_back(e.number);
    // Sorted by position, then by number, with entries without a position last: 5 and 7 share
    // position 1, 9 has position 3, and 2 and 8 have none.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{5, 7, 9, 2, 8}));
}

// A wrong number or state drops the element, while a wrong optional value only empties its own
// field. A state may also be an object with a single known key whose value is null. A branch that
// is present but null still wins over source_branch. Texts are cut to 200 characters before they
// are trimmed: 198 blanks and \"abc\" leave \"ab\".
TEST(LandingView, QueueElementRules) {
    struct Case {
        Json element;
        bool kept;
        const char* check;  // a JSON pointer into the entry's JSON
        Json expected;
    } cases[] = {
        {{{"number", 1}, {"state", "Waiting"}}, false, "", nullptr},
        {{{"number", 1}, {"state", "merged"}}, false, "", nullptr},
        {{{"number", 1}}, false, "", nullptr},
        {{{"number", -1}, {"state", "waiting"}}, false, "", nullptr},
        {{{"number", 1.0}, {"state", "waiting"}}, false, "", nullptr},
        {{{"number", 1}, {"state", {{"checking", nullptr}}}}, true, "/state", "checking"},
        {{{"number", 1}, {"state", {{"checking", 1}}}}, false, "", nullptr},
        {{{"number", 1}, {"state", {{"checking", nullptr}, {"x", nullptr}}}}, false, "", nullptr},
        {{{"number", 1}, {"state", "waiting"}, {"branch", nullptr}, {"source_branch", "b"}}, true, "/branch", nullptr},
        {{{"number", 1}, {"state", "waiting"}, {"source_branch", "b"}}, true, "/branch", "b"},
        {{{"number", 1}, {"state", "waiting"}, {"title", "  \aFix\n  "}}, true, "/title", "Fix"},
        {{{"number", 1}, {"state", "waiting"}, {"title", std::string(300, 'a')}}, true, "/title", std::string(200, 'a')},
        {{{"number", 1}, {"state", "waiting"}, {"title", std::string(198, ' ') + "abc"}}, true, "/title", "ab"},
        {{{"number", 1}, {"state", "waiting"}, {"title", 3}}, true, "/title", ""},
        {{{"number", 1}, {"state", "waiting"}, {"reason", "   "}}, true, "/reason", nullptr},
        {{{"number", 1}, {"state", "waiting"}, {"position", -2}}, true, "/position", nullptr},
        {{{"number", 1}, {"state", "waiting"}, {"held", "on hold"}}, true, "/held", "on hold"},
    };
    for (const auto& c : cases) {
        auto s = view_ok(doc_with_project({{"queue", Json::array({c.element})}}));
        ASSERT_EQ(s.projects[0].queue.size(), c.kept ? 1u : 0u) << c.element.dump();
        if (c.kept) {
            // The pointer is followed only for kept elements; in the dropped rows it is an unused
            // placeholder.
            EXPECT_EQ(to_json(s.projects[0].queue[0]).at(Json::json_pointer(c.check)), c.expected) << c.element.dump();
        }
    }
}

// A shortened hash or address would point at something else, so these values are not cut or
// repaired. The hash needs 7 to 64 hex digits and keeps its case; a web address must pass the
// https check. A refused value leaves the rest of the entry in place.
TEST(LandingView, HeadShaAndWebUrlAreKeptExactlyOrNotAtAll) {
    struct Case {
        Json sha;
        std::optional<std::string> kept;
    } cases[] = {
        {"abcdef0", "abcdef0"},
        {"ABCDEF0", "ABCDEF0"},
        {"abcdef", std::nullopt},
        {std::string(65, 'a'), std::nullopt},
        {std::string(64, 'a'), std::string(64, 'a')},
        {"abcdefg", std::nullopt},
        {7, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = view_ok(doc_with_project(
            {{"queue", {{{"number", 1}, {"state", "waiting"}, {"head_sha", c.sha}, {"web_url", "https://x/p/1"}}}}}));
        EXPECT_EQ(s.projects[0].queue.at(0).head_sha, c.kept) << c.sha.dump();
        EXPECT_EQ(s.projects[0].queue.at(0).web_url, "https://x/p/1");
    }
    auto s = view_ok(doc_with_project({{"queue", {{{"number", 1}, {"state", "waiting"}, {"web_url", "http://x/p/1"}}}}}));
    EXPECT_EQ(s.projects[0].queue.at(0).web_url, std::nullopt);
}

// The limit of 500 for the queue does not apply to landed changes. An entry with seconds given as
// text is kept and only its seconds become null.
TEST(LandingView, LandedListHasNoCapAndSecondsAreFloats) {
    Json landed = Json::array();
    for (int i = 0; i < 1000; ++i) landed.push_back({{"number", i}, {"seconds", i}});
    landed.push_back({{"number", 5000}, {"seconds", "12"}, {"at", "t"}});
    auto s = view_ok(doc_with_project({{"last_landed", landed}}));
    ASSERT_EQ(s.projects[0].landed.size(), 1001u);
    const Json j = to_json(s.projects[0]);
    EXPECT_EQ(j["landed"][12].dump(), R"({"number":12,"at":null,"seconds":12.0})");
    EXPECT_EQ(j["landed"][1000].dump(), R"({"number":5000,"at":"t","seconds":null})");
}

// A conflict needs two different numbers, so the first two rows are dropped. A trunk conflict
// needs only a, and its b is cleared even when given. The kind must be spelled exactly, and an
// element that is no object is skipped.
TEST(LandingView, ClaimsAndUnits) {
    Json units = Json::array({"x", " x ", "x", 3, ""});
    Json many = Json::array();
    for (int i = 0; i < 70; ++i) many.push_back("u" + std::to_string(i));
    auto s = view_ok(doc_with_project(
        {{"claims",
          {{{"kind", "conflict"}, {"a", 1}, {"b", 1}},
           {{"kind", "conflict"}, {"a", 1}},
           {{"kind", "trunk_conflict"}, {"a", 2}, {"b", 2}, {"units", units}},
           {{"kind", "conflict"}, {"a", 3}, {"b", 4}, {"units", many}},
           {{"kind", "Conflict"}, {"a", 5}, {"b", 6}},
           "claim"}}}));
    const auto& claims = s.projects[0].claims;
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0].kind, ClaimKind::Trunk);
    EXPECT_EQ(claims[0].b, std::nullopt);
    // The units are trimmed first and then compared, so \" x \" is a repeat of \"x\"; the number
    // and the empty text are skipped.
    EXPECT_EQ(claims[0].units, std::vector<std::string>{"x"});
    EXPECT_EQ(claims[1].b, 4u);
    // Units stop at 64, so the last of the 70 that stays is u63.
    ASSERT_EQ(claims[1].units.size(), 64u);
    EXPECT_EQ(claims[1].units.back(), "u63");

    Json capped = Json::array();
    for (int i = 0; i < 250; ++i) capped.push_back({{"kind", "trunk_conflict"}, {"a", i}});
    // Claims have a limit of their own: 200 of these 250 are kept.
    EXPECT_EQ(view_ok(doc_with_project({{"claims", capped}})).projects[0].claims.size(), 200u);
}

// A hotspot is a text or an object, and becomes a key of path, # and unit. In an object tip_path
// wins over path unless it is blank, and a missing key, the key * or the level file means the
// whole file. A text is split at #, and nothing after it also means the whole file. Absolute
// paths, paths with \"..\" and objects without a path are refused.
TEST(LandingView, Hotspots) {
    struct Case {
        Json value;
        bool kept;
        std::string key, path;
        bool whole_file;
    } cases[] = {
        {{{"path", "src/routes.ts"}, {"pattern", "route_table"}, {"writes", 14}}, true, "src/routes.ts", "src/routes.ts", true},
        {{{"tip_path", "web/app.ts"}, {"path", "app.ts"}, {"key", "fn:boot"}}, true, "web/app.ts#fn:boot", "web/app.ts", false},
        {{{"tip_path", "web/app.ts"}, {"key", "fn:boot"}, {"level", "file"}}, true, "web/app.ts", "web/app.ts", true},
        {{{"path", "web/app.ts"}, {"key", "*"}}, true, "web/app.ts", "web/app.ts", true},
        {{{"tip_path", " "}, {"path", "b.ts"}}, true, "b.ts", "b.ts", true},
        {"src/x.rs#fn:main", true, "src/x.rs#fn:main", "src/x.rs", false},
        {"src/x.rs#", true, "src/x.rs#", "src/x.rs", true},
        {"#unit", true, "#unit", "", false},
        {"C:a.txt", true, "C:a.txt", "C:a.txt", true},
        {"/src/a.ts", false, "", "", false},
        {"C:\\tmp\\a.txt", false, "", "", false},
        {"a/../b.txt", false, "", "", false},
        {{{"key", "k"}}, false, "", "", false},
        {3, false, "", "", false},
    };
    for (const auto& c : cases) {
        auto h = hotspot_hints::one(as_read(c.value));
        ASSERT_EQ(h.has_value(), c.kept) << c.value.dump();
        if (!h) continue;
        EXPECT_EQ(h->key, c.key);
        EXPECT_EQ(h->path, c.path);
        EXPECT_EQ(h->whole_file, c.whole_file) << c.value.dump();
    }
    auto first = hotspot_hints::one(as_read({{"path", "src/routes.ts"}, {"pattern", "route_table"}, {"writes", 14}}));
    EXPECT_EQ(first->pattern, "route_table");
    EXPECT_EQ(first->writes, 14u);
    // A writes value that is no unsigned count is left out, but the hotspot itself stays; the
    // arrow would have nothing to point to otherwise.
    for (Json w : {Json(3.5), Json(-1)}) EXPECT_EQ(hotspot_hints::one(as_read({{"path", "a"}, {"writes", w}}))->writes, std::nullopt);
    // A whole-file hotspot covers every unit of that file, while a hotspot for one unit does not
    // cover its neighbour.
    EXPECT_TRUE(first->covers("src/routes.ts#fn:x"));
    EXPECT_FALSE(hotspot_hints::one("src/x.rs#fn:main")->covers("src/x.rs#fn:other"));

    Json many = Json::array({"dup", "dup"});
    for (int i = 0; i < 70; ++i) many.push_back("f" + std::to_string(i));
    auto s = view_ok(doc_with_project({{"hotspots", many}}));
    // The repeated \"dup\" takes one place, so 63 places are left for f0 to f62.
    ASSERT_EQ(s.projects[0].hotspots.size(), 64u);
    EXPECT_EQ(s.projects[0].hotspots[1].key, "f0");
}

// The lookups read the view back from its JSON, so what the view holds must survive the round
// trip. The input uses source_branch and last_landed and a title of 250 characters, which the view
// writes as branch, landed and 200 characters.
TEST(LandingView, AWrittenViewReadsBackAsTheSameView) {
    Json doc = {{"v", 1},
                {"mode", "queue"},
                {"generated_at", "2026-12-17T10:00:00Z"},
                {"frozen", {{"source", "cloud"}, {"generation", 2}}},
                {"projects",
                 {{{"name", "app"},
                   {"forge", "github"},
                   {"queue",
                    {{{"number", 3}, {"state", "waiting"}, {"position", 2}, {"source_branch", "b3"}, {"head_sha", "abcdef0"}},
                     {{"number", 4}, {"state", "refused"}, {"title", std::string(250, 't')}}}},
                   {"last_landed", {{{"number", 1}, {"at", "x"}, {"seconds", 2.5}}}},
                   {"today", {{"landed", 1}, {"refused", 2}, {"reverted", 3}}},
                   {"claims", {{{"kind", "trunk_conflict"}, {"a", 3}}}}}}}};
    auto first = view_ok(doc.dump());
    auto again = snapshot_of(to_json(first));
    ASSERT_TRUE(std::holds_alternative<Snapshot>(again));
    Snapshot expected = first;
    // The view's JSON does not contain these fields, so they are cleared from the expected
    // snapshot before the comparison.
    for (auto& p : expected.projects) {
        p.claims.clear();
        p.hotspots.clear();
        for (auto& e : p.queue) e.head_sha.reset(), e.web_url.reset();
    }
    EXPECT_EQ(std::get<Snapshot>(again), expected);
    EXPECT_EQ(std::get<std::string>(snapshot_of(Json("text"))), kNotValid);
    EXPECT_EQ(std::get<std::string>(snapshot_of(Json(3))), kNotValid);
    // A view has no version of its own, so snapshot_of accepts a v that parse would refuse.
    EXPECT_TRUE(std::holds_alternative<Snapshot>(snapshot_of(Json{{"v", 7}})));
}

}  // namespace
}  // namespace corvex::landing
