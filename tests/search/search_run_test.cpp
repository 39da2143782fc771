// A whole search through the shared fake companion: its command line when no
// service runs, its service when one does, context for text hits, and a newer
// search overtaking an older one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/companion_fixture.hpp"
#include "companion/instance_channel.hpp"
#include "search/search.hpp"
#include "support/fixtures.hpp"

namespace corvex::search {
namespace {

namespace fs = std::filesystem;

class SearchRun : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The login shell that runs the companion's command line finds the fake first.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // Only a test that starts the service gets one: a tool call would start it otherwise.
        instance::set_held(true);
        proj = root() / "it's a \"proj\" $(touch pwned)";
        fs::create_directories(proj / "src");
        test::write_file(proj / "src/a.rs", "one\ntwo\nNeedle.x here\nfour\nfive\nsix\n");
        test::write_file(proj / "src/b.rs", "needlexx\n");
        test::write_file(proj / "notes.md", "NEEDLE.X in notes\n");
    }
    fs::path proj;
};

TEST_F(SearchRun, TextHitsWithContextThroughTheCommandLine) {
    auto got = run(proj.string(), "text", "  needle.x ", Json{{"include", "*.rs"}}, 0);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["via"], "cli");
    EXPECT_EQ((*got)["root"], proj.string());
    EXPECT_EQ((*got)["total"], 1) << "escaped, so '.' is no wildcard, and only *.rs";
    const Json& hit = (*got)["files"][0]["hits"][0];
    EXPECT_EQ((*got)["files"][0]["path"], "src/a.rs");
    EXPECT_EQ(hit.dump(), R"({"line":3,"text":"Needle.x here","scope":null,"before":[[1,"one"],[2,"two"]],)"
                          R"("after":[[4,"four"],[5,"five"]]})");
    EXPECT_EQ((*got)["notes"], Json({"1 matches in 1 files"}));
    EXPECT_FALSE(fs::exists(proj / "pwned"));
    bool asked = false;
    for (const auto& argv : fake->runs()) {
        if (argv.size() == 6 && argv[1] == "ctx_search") {
            EXPECT_EQ(argv[3], proj.string());
            EXPECT_EQ(Json::parse(argv[5]).dump(), R"({"pattern":"(?i)needle\\.x","max_results":400,"include":"*.rs"})");
            asked = true;
        }
        if (argv.size() == 6 && argv[1] == "ctx_read") {
            EXPECT_EQ(Json::parse(argv[5]).dump(), R"({"path":"src/a.rs","mode":"lines:1-5","fresh":true})");
        }
    }
    EXPECT_TRUE(asked);
}

TEST_F(SearchRun, TheServiceAnswersFirstAndItsErrorsAreCut) {
    fake->start_service();
    auto got = run(proj.string(), "text", "needle", Json(nullptr), 0);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["via"], "service");
    EXPECT_EQ((*got)["total"], 3);
    fake->scenario(Json{{"service", {{"tools", {{"ctx_search", {{"status", 500},
                                                                 {"json", {{"error", "Error:Error: " + std::string(300, 'z')}}}}}}}}}});
    got = run(proj.string(), "text", "needle", Json(nullptr), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, std::string(240, 'z'));
    fake->stop_services();
}

TEST_F(SearchRun, RequestsAreCheckedInOrder) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"", "text", "x"}, "The project folder is missing."},
        {{(proj / "notes.md").string(), "text", "x"}, "The project folder is missing."},
        {{proj.string(), "bogus", "a\tb"}, "Type what to search for (one line)."},
        {{proj.string(), "text", std::string(501, 'q')}, "Type what to search for (one line)."},
        {{proj.string(), "text", "   "}, "Type what to search for (one line)."},
        {{proj.string(), "Text", "x"}, "Unknown search mode."},
    };
    for (const auto& [a, why] : cases) {
        auto got = run(a[0], a[1], a[2], Json(nullptr), 0);
        ASSERT_FALSE(got) << a[1] << " " << a[2];
        EXPECT_EQ(got.error().message, why);
    }
    EXPECT_TRUE(fake->runs().empty()) << "a refused request costs no companion run";
    EXPECT_TRUE(run(proj.string(), "text", std::string(500, 'q'), Json(nullptr), 0)) << "500 bytes are accepted";
}

TEST_F(SearchRun, ANewerSearchOvertakesAnOlderOne) {
    const std::uint64_t base = LATEST.load();
    raise_latest(base + 7);
    auto old_run = run(proj.string(), "text", "needle", Json(nullptr), base + 5);
    ASSERT_FALSE(old_run);
    EXPECT_EQ(old_run.error().message, "superseded");
    auto current = run(proj.string(), "text", "needle", Json(nullptr), base + 7);
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_TRUE(run(proj.string(), "text", "needle", Json(nullptr), 0)) << "0 never takes part";
    EXPECT_EQ(LATEST.load(), base + 7);
}

TEST_F(SearchRun, SymbolAndFailedCommandLineAnswers) {
    fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_search"}}, {"match", "prefix"},
                                  {"stdout", "src/a.rs#go@L3 (function, 4 lines)\n3| Needle.x here\n"}}}}});
    auto got = run(proj.string(), "symbol", "go", Json(nullptr), 0);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["files"][0]["hits"][0].dump(),
              R"({"line":3,"text":" Needle.x here","scope":"go","kind":"function","snippet":[" Needle.x here"]})");
    fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_search"}}, {"match", "prefix"},
                                  {"stdout", "  \n  first words\r\nsecond\n"}, {"exit", 3}}}}});
    got = run(proj.string(), "semantic", "go", Json(nullptr), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "first words");
}

}  // namespace
}  // namespace corvex::search
