// Hotspot hints: reading a work item, resolving the files a text names, the
// other open changes, `why` and `suggestion`, and the order and caps of the
// answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "landing/hotspots.hpp"
#include "landing/poller.hpp"

namespace corvex::hotspot_hints {
namespace {

landing::Snapshot hot_view(const Json& projects) {
    auto v = landing::parse(Json{{"v", 1}, {"projects", projects}}.dump());
    if (auto* s = std::get_if<std::string>(&v)) ADD_FAILURE() << *s;
    return std::holds_alternative<landing::Snapshot>(v) ? std::get<landing::Snapshot>(v) : landing::Snapshot{};
}

Work hot_work(Json value) {
    auto w = Work::from_json(value);
    if (!w) ADD_FAILURE() << w.error();
    return w ? *w : Work{};
}

std::vector<std::string> hint_files(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& h : answer["hints"]) out.push_back(h["file"]);
    return out;
}

TEST(HotspotHints, ReadingAWork) {
    const Work full = hot_work(Json::array({Json::array({"a.ts"}), "text", 4, "web"}));
    EXPECT_EQ(full.files, std::vector<std::string>{"a.ts"});
    EXPECT_EQ(full.text, "text");
    EXPECT_EQ(full.number, 4u);
    EXPECT_EQ(full.project, "web");
    const Work shortened = hot_work(Json::array({Json::array()}));
    EXPECT_FALSE(shortened.project);
    EXPECT_EQ(hot_work(Json{{"project", "web"}, {"number", nullptr}, {"other", 1}}).project, "web");
    struct Case {
        Json value;
        const char* error;
    } cases[] = {
        {Json::array({Json::array(), nullptr, nullptr, nullptr, nullptr}), "invalid length 5, expected struct Work with 4 elements"},
        {5, "invalid type: integer `5`, expected struct Work"},
        {Json{{"files", nullptr}}, "invalid type: null, expected a sequence"},
        {Json{{"number", -1}}, "invalid type: integer `-1`, expected u64"},
        {Json{{"project", 3}}, "invalid type: integer `3`, expected a string"},
        {Json{{"files", {1}}}, "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto w = Work::from_json(c.value);
        ASSERT_FALSE(w) << c.value.dump();
        EXPECT_EQ(w.error(), c.error) << c.value.dump();
    }
}

TEST(HotspotHints, WhyAndSuggestion) {
    auto hot = [](std::optional<std::string> pattern, std::optional<std::uint64_t> writes) {
        Hotspot h;
        h.path = "f";
        h.key = "f";
        h.pattern = std::move(pattern);
        h.writes = writes;
        return h;
    };
    const Hotspot route14 = hot("route_table", 14), route1 = hot("route_table", 1), odd = hot("hot", std::nullopt),
                  gen = hot("generated", std::nullopt), odd_many = hot("hot", 5);
    const Other o4{4, std::nullopt, "#4"}, o7{7, std::nullopt, "#7"}, o9{9, std::nullopt, "#9"};
    struct Case {
        std::vector<const Hotspot*> hs;
        std::vector<Other> others;
        const char* why;
        const char* suggestion;
    } cases[] = {
        {{&route14}, {}, "it is a route table that many requests add to (changed 14 times)",
         "Land small: keep the change to this file short and land it soon."},
        {{&route1}, {}, "it is a route table that many requests add to",
         "Land small: keep the change to this file short and land it soon."},
        {{&odd}, {}, "many requests change it", "Land small: keep the change to this file short and land it soon."},
        {{&odd_many, &gen}, {}, "it is generated, so parallel requests collide in it (changed 5 times)",
         "Do not edit it by hand: regenerate it after the merge."},
        {{}, {o4}, "open request #4 changes it too", "Coordinate with #4, or let it land first."},
        {{}, {o4, o7, o9}, "3 open requests change it too", "Coordinate with #4, #7 and #9, or let it land first."},
        {{&gen}, {o4, o7}, "it is generated, so parallel requests collide in it", "Coordinate with #4 and #7, or let it land first."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(why_of(c.hs, c.others), c.why);
        EXPECT_EQ(suggestion_of(c.hs, c.others), c.suggestion);
    }
}

const Json kWeb = {
    {"name", "web"},
    {"forge", "github"},
    {"queue", {{{"number", 15}, {"state", "waiting"}, {"title", "Add search"}}}},
    {"hotspots",
     {{{"path", "src/routes.ts"}, {"pattern", "route_table"}, {"writes", 14}},
      {{"path", "src/routes.ts"}, {"key", "fn:add"}, {"pattern", "wiring"}},
      {{"path", "CHANGELOG.md"}, {"pattern", "changelog"}, {"writes", 3}},
      {{"path", "api/routes.ts"}, {"pattern", "hot"}}}},
    {"claims",
     {{{"kind", "conflict"}, {"a", 12}, {"b", 15}, {"units", {"src/db.rs#fn:open"}}},
      {{"kind", "trunk_conflict"}, {"a", 12}, {"units", {"src/only12.rs"}}},
      {{"kind", "trunk_conflict"}, {"a", 20}, {"units", {"src/pool.rs"}}}}},
};

TEST(HotspotHints, CandidatesOthersAndOrder) {
    Json gitlab = kWeb;
    gitlab["name"] = "lab";
    gitlab["forge"] = "gitlab";
    const auto view = hot_view(Json::array({kWeb, gitlab}));
    // Files and a text: the absolute path is dropped; "routes.ts" is ambiguous, "pool.rs" is not.
    const Json got = answer(&view, hot_work({{"project", " web "},
                                         {"files", {"src/routes.ts", "/abs/path.ts", "CHANGELOG.md"}},
                                         {"text", "see routes.ts and pool.rs"},
                                         {"number", 12}}));
    // With others first (db.rs through change 12's own units, pool.rs), then by writes, then by name.
    EXPECT_EQ(hint_files(got), (std::vector<std::string>{"src/db.rs", "src/pool.rs", "src/routes.ts", "CHANGELOG.md"}))
        << got.dump();
    EXPECT_EQ(got["hints"][0].dump(),
              R"({"project":"web","file":"src/db.rs","units":[],"why":"open request #15 changes it too",)"
              R"("suggestion":"Coordinate with #15, or let it land first.","with":[{"number":15,"title":"Add search","ref":"#15"}]})");
    EXPECT_EQ(got["hints"][2]["units"], Json::array({"src/routes.ts (function add)"}));
    EXPECT_EQ(got["hints"][2]["why"], "it is a route table that many requests add to (changed 14 times)");
    // With both routes.ts files known, the bare name resolves to nothing; a path with "/" must be known.
    EXPECT_TRUE(answer(&view, hot_work({{"project", "web"}, {"text", "routes.ts lib/pool.rs"}}))["hints"].empty());
    // The gitlab project's other change is "!15"; change 12 is never in its own `with`.
    const Json lab = answer(&view, hot_work({{"project", "lab"}, {"number", 15}}));
    ASSERT_EQ(lab["hints"].size(), 1u);
    EXPECT_EQ(lab["hints"][0]["with"], Json::parse(R"([{"number":12,"title":null,"ref":"!12"}])"));
    // No project, another case of the name, no view: no hints.
    const Json none = Json::parse(R"({"hints":[]})");
    EXPECT_EQ(answer(&view, hot_work({{"files", {"src/routes.ts"}}})), none);
    EXPECT_EQ(answer(&view, hot_work({{"project", "Web"}, {"files", {"src/routes.ts"}}})), none);
    EXPECT_EQ(answer(nullptr, hot_work({{"project", "web"}, {"files", {"src/routes.ts"}}})), none);
}

TEST(HotspotHints, CapsOnHintsAndWorks) {
    Json claims = Json::array(), units = Json::array();
    for (int i = 0; i < 64; ++i) units.push_back("");
    Json files = Json::array();
    for (int c = 0; c < 5; ++c) {
        Json u = Json::array();
        for (int i = 0; i < 64; ++i) {
            const std::string f = "f" + std::to_string(1000 + c * 64 + i) + ".rs";
            u.push_back(f);
            files.push_back(f);
        }
        claims.push_back({{"kind", "trunk_conflict"}, {"a", 100 + c}, {"units", u}});
    }
    const auto view = hot_view(Json::array({{{"name", "big"}, {"claims", claims}}}));
    const Json got = answer(&view, hot_work({{"project", "big"}, {"files", files}}));
    ASSERT_EQ(got["hints"].size(), 200u);
    EXPECT_EQ(got["hints"][0]["file"], "f1000.rs");
    // 250 work items give 200 answers; with no poller view every item has no hints.
    landing::testing::reset();
    const std::vector<Work> works(250, hot_work({{"project", "big"}, {"files", files}}));
    const Json all = landing_hotspots(works);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all[199], Json::parse(R"({"hints":[]})"));
}

}  // namespace
}  // namespace corvex::hotspot_hints
