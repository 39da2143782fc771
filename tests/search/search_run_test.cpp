// A whole search through the shared fake companion: its command line when no
// service runs, its service when one does, context for text hits, and a newer
// search overtaking an older one.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "companion/companion_fixture.hpp"
#include "companion/instance_channel.hpp"
#include "search/search.hpp"
#include "support/fixtures.hpp"

namespace corvex::search {
namespace {

namespace fs = std::filesystem;

// Sets up one small project that the tests search through run(), with the fake companion recording
// the command lines it was started with.
class SearchRun : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The login shell that runs the companion's command line finds the fake first.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // Only a test that starts the service gets one: a tool call would start it otherwise.
        instance::set_held(true);
        // The folder name holds both kinds of quote and a command substitution. If it reached a
        // shell unquoted, touch would leave a file named pwned, which the first test looks for.
        proj = root() / "it's a \"proj\" $(touch pwned)";
        fs::create_directories(proj / "src");
        test::write_file(proj / "src/a.rs", "one\ntwo\nNeedle.x here\nfour\nfive\nsix\n");
        test::write_file(proj / "src/b.rs", "needlexx\n");
        test::write_file(proj / "notes.md", "NEEDLE.X in notes\n");
    }
    fs::path proj;

    // Counts the context reads made through the command line since the fixture began. It is a
    // running total, so a later phase of a test has to subtract what came before.
    int reads() const {
        int n = 0;
        for (const auto& argv : fake->runs()) n += argv.size() > 1 && argv[0] == "call" && argv[1] == "ctx_read";
        return n;
    }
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
        // The size check comes first, as it keeps the indexes below within the arguments of
        // shorter runs.
        if (argv.size() == 6 && argv[1] == "ctx_search") {
            EXPECT_EQ(argv[3], proj.string());
            EXPECT_EQ(Json::parse(argv[5]).dump(), R"({"pattern":"(?i)needle\\.x","max_results":400,"include":"*.rs"})");
            asked = true;
        }
        if (argv.size() == 6 && argv[1] == "ctx_read") {
            EXPECT_EQ(Json::parse(argv[5]).dump(), R"({"path":"src/a.rs","mode":"lines:1-5","fresh":true})");
        }
    }
    // Without this the loop would also pass if no search had been recorded at all.
    EXPECT_TRUE(asked);
}

TEST_F(SearchRun, TheServiceAnswersFirstAndItsErrorsAreCut) {
    fake->start_service();
    auto got = run(proj.string(), "text", "needle", Json(nullptr), 0);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["via"], "service");
    // With no include filter and no case, needle is found once in each of the three files.
    EXPECT_EQ((*got)["total"], 3);
    // The message carries its prefix twice and then 300 letters. Both prefixes come off before the
    // cut, so what remains is 240 letters and no part of a prefix.
    fake->scenario(Json{{"service", {{"tools", {{"ctx_search", {{"status", 500},
                                                                 {"json", {{"error", "Error:Error: " + std::string(300, 'z')}}}}}}}}}});
    got = run(proj.string(), "text", "needle", Json(nullptr), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, std::string(240, 'z'));
    fake->stop_services();
}

TEST_F(SearchRun, RequestsAreCheckedInOrder) {
    // Where two things are wrong, the message shows which check comes first: the bogus mode with a
    // tab in the query is refused for the query. A file in place of the folder counts as a missing
    // folder, and a mode has to match in case.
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
    // This accepted request does start the companion, so it has to come after the check that
    // nothing ran.
    EXPECT_TRUE(run(proj.string(), "text", std::string(500, 'q'), Json(nullptr), 0)) << "500 bytes are accepted";
}

TEST_F(SearchRun, ANewerSearchOvertakesAnOlderOne) {
    const std::uint64_t base = LATEST.load();
    // The mark stands at base + 7, so a search numbered base + 5 is already old, while one equal
    // to the mark is the current one and may finish.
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
    // A failed run is reported by the first line of its output that is not blank, here without its
    // indent and its carriage return.
    fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_search"}}, {"match", "prefix"},
                                  {"stdout", "  \n  first words\r\nsecond\n"}, {"exit", 3}}}}});
    got = run(proj.string(), "semantic", "go", Json(nullptr), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "first words");
}

TEST_F(SearchRun, ContextForTheFirstThirtyFilesSixAtATimeUntilOvertaken) {
    // One file more than the limit of 30, with one hit in each, so the number of reads equals the
    // number of files that got context.
    for (int i = 0; i < 31; ++i) test::write_file(proj / "many" / ("f" + std::to_string(i) + ".rs"), "x\nhaystack\n");
    auto all = run(proj.string(), "text", "haystack", Json(nullptr), 0);
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ((*all)["files"].size(), 31u);
    for (std::size_t i = 0; i < 31; ++i) {
        const Json& hit = (*all)["files"][i]["hits"][0];
        EXPECT_EQ(hit.contains("before"), i < 30) << "only the first 30 files in the answer's order: " << i;
        if (i < 30) {
            EXPECT_EQ(hit["before"], Json::parse(R"([[1,"x"]])"));
        }
    }
    EXPECT_EQ(reads(), 30);

    // Every read waits at a gate, so the reads that start before it opens
    // are one batch; a newer search, announced meanwhile, stops the next.
    const fs::path gate = root() / "gate";
    fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_read"}}, {"match", "prefix"}, {"builtin", true},
                                  {"await_file", gate.string()}}}}});
    // The number is announced before the search starts, so the search is the newest one until the
    // test raises the mark again.
    const std::uint64_t seq = LATEST.load() + 1;
    raise_latest(seq);
    Result<Json> overtaken;
    std::thread searching([&] { overtaken = run(proj.string(), "text", "haystack", Json(nullptr), seq); });
    // Waits up to 30 s for the first batch. The first search made 30 reads, so 36 means that six
    // more have begun, and the gate still holds them.
    for (int i = 0; i < 3000 && reads() < 36; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int started = reads() - 30;
    // The newer search is announced before the gate opens. The other way round, the first batch
    // could finish and the next one start before the mark moved.
    raise_latest(seq + 1);
    test::write_file(gate, "");
    // The join makes the result ready to read, and it has to come before any ASSERT: leaving the
    // test with a joinable thread would end the process.
    searching.join();
    EXPECT_EQ(started, 6) << "six reads at once";
    ASSERT_FALSE(overtaken);
    EXPECT_EQ(overtaken.error().message, "superseded");
    EXPECT_EQ(reads() - 30, 6) << "no batch starts once a newer search is announced";
}

}  // namespace
}  // namespace corvex::search
