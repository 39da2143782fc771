// The withheld check against the shared fake companion: its service, its
// command line through the login shell, the answers that let a file be
// shown, and the verdicts kept for 30 s.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/media_fixture.hpp"
#include "media/withheld.hpp"

namespace corvex::media {
namespace {

using namespace std::chrono_literals;

// Puts files to withheld_at and compares the verdict: no value means the file may be shown, a
// string is the reason it is not. MediaTest leaves the instance held, so checks go through the
// command line, which reads() counts; the service test lifts that and counts with service_reads().
// Verdicts are kept per path, size and time, so a test that wants a new question needs a new file
// name or a new mtime.
class MediaWithheld : public MediaTest {
protected:
    // A file of the project and its verdict, asked with the file's own size
    // and a time of the test's choosing (a new time is a new version).
    std::optional<std::string> verdict(const std::string& name, Nanos mtime = 1) {
        const fs::path p = proj / name;
        // A file the test wrote itself keeps its content. Repeated calls also leave the size
        // alone, so the same mtime means the same version.
        if (!fs::exists(p)) test::write_file(p, png_bytes());
        return withheld_at(here, proj.string(), p.string(), fs::file_size(p), mtime);
    }
    int service_reads() const {
        int n = 0;
        for (const auto& r : fake->requests_to("/v1/tools/call")) n += r.dump().find("ctx_read") != std::string::npos;
        return n;
    }
    static Json cli(const Json& answer) {
        Json entry = answer;
        entry["args"] = {"call", "ctx_read"};
        // Only the first two words have to match; the folder and the JSON that follow differ for
        // each file.
        entry["match"] = "prefix";
        return {{"cli", {entry}}};
    }
};

TEST(MediaRefusal, OnlyThePlainBinaryNoticeLetsAFileBeShown) {
    struct Case {
        std::string text;
        bool refused;
    };
    // Refusing is the default: an empty, partial or unknown text refuses. Leading "error:" and a
    // numeric code such as -32603 or 17 are passed over before the notice, but E1 is not a number
    // and refuses. A boundary mark or a second error after the notice refuses even though the
    // notice is there.
    const Case cases[] = {
        {"error: Binary file detected: /p/a.png", false},
        {"Binary file detected", false},
        {"error: -32603: Binary file detected", false},
        {"error: 404: Binary file detected (a.png)", false},
        {"  error:   17: Binary file detected  ", false},
        {"error: E1: Binary file detected", true},
        {"error: Binary file detected [I/O BOUNDARY]", true},
        {"Binary file detected; ERROR: secret", true},
        {"Binary file", true},
        {"", true},
        {"error: path is outside the boundary", true},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.text, "/p/a.png"), c.refused) << c.text;
}

TEST(MediaSecretName, DotEnvNamesInAnyCase) {
    // The last part of the path has to begin with .env in any case, so .environment counts too. An
    // .env at the end, as in notes.env, does not, and .en is too short.
    const std::pair<std::string, bool> cases[] = {
        {"/p/.env", true},           {"/p/.ENV.production", true}, {"/p/.env.local", true},
        {"/p/.environment", true},   {"/p/notes.env", false},      {"/p/env.txt", false},
        {"/p/.en", false},           {"/p/x.env", false},          {".Env", true},
    };
    for (const auto& [path, secret] : cases) EXPECT_EQ(secret_name(path), secret) << path;
}

TEST_F(MediaWithheld, ASecretNameAsksNobody) {
    test::write_file(proj / ".ENV.production", "KEY=1\n");
    EXPECT_EQ(verdict(".ENV.production"), std::string(kSecret));
    EXPECT_EQ(reads(), 0);
    // Other names are put to the companion.
    EXPECT_EQ(verdict("notes.env"), std::nullopt);
    EXPECT_EQ(reads(), 1);
}

TEST_F(MediaWithheld, TheCommandLinesAnswersDecide) {
    struct Case {
        std::string name;
        Json answer;
        std::optional<std::string_view> verdict;
    };
    // Standard error is read first, and standard output takes its place when the former is blank,
    // as in blank-err.png. A failure without a recognised text counts as unreachable: "Error:"
    // with a capital is not recognised, and neither is exit 3 with no output. The quote in the
    // last name tests the quoting for the login shell.
    const Case cases[] = {
        {"ok.png", {{"stdout", "fine"}, {"exit", 0}}, std::nullopt},
        {"blank-err.png", {{"stderr", "  \n"}, {"stdout", "error: 17: Binary file detected\n"}, {"exit", 1}}, std::nullopt},
        {"boundary.png", {{"stderr", "error: [I/O BOUNDARY] outside\n"}, {"exit", 1}}, kRefused},
        {"capital.png", {{"stderr", "Error: denied\n"}, {"exit", 1}}, kUnreachable},
        {"empty.png", {{"exit", 3}}, kUnreachable},
        {"quote'd.png", {{"builtin", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        fake->scenario(cli(c.answer));
        // Each case has its own file name, so no verdict kept from an earlier case can answer for
        // it.
        const auto got = verdict(c.name);
        EXPECT_EQ(got, c.verdict ? std::optional<std::string>(std::string(*c.verdict)) : std::nullopt) << c.name;
    }
    // The arguments reached the companion as two words whatever their quotes.
    auto runs = fake->runs();
    // The fake also records runs with other arguments; those are dropped so that the last one left
    // is the read of quote'd.png.
    std::erase_if(runs, [](const auto& argv) { return argv.size() < 2 || argv[1] != "ctx_read"; });
    ASSERT_FALSE(runs.empty());
    const auto& last = runs.back();
    ASSERT_EQ(last.size(), 6u);
    EXPECT_EQ(last[3], proj.string());
    EXPECT_EQ(Json::parse(last[5]), (Json{{"path", (proj / "quote'd.png").string()}, {"mode", "reference"}}));
    EXPECT_EQ(last[5].find(' '), std::string::npos) << "compact JSON";
}

TEST_F(MediaWithheld, AHangingCommandLineWithholdsTheFile) {
    // The fake never answers, so this test ends only because the check gives up waiting by itself.
    // Silence withholds the file; it does not show it.
    fake->scenario(cli({{"hang", true}}));
    EXPECT_EQ(verdict("slow.png"), std::string(kUnreachable));
}

TEST_F(MediaWithheld, TheServicesAnswersDecide) {
    fake->start_service();
    // Undoes the hold set by MediaTest, so the checks below go to the running service and not to
    // the command line.
    instance::set_held(false);
    struct Case {
        std::string name;
        Json answer;
        std::optional<std::string_view> verdict;
    };
    // A tool's own failure arrives with status 200 and is told apart by isError alone.
    auto result = [](bool error, Json content) {
        return Json{{"status", 200}, {"json", {{"result", {{"isError", error}, {"content", content}}}}}};
    };
    auto text = [](const std::string& t) { return Json::array({{{"type", "text"}, {"text", t}}}); };
    // The text decides before the status does: a 500 carrying the binary notice lets the file be
    // shown, while a success without any content counts as unreachable.
    const Case cases[] = {
        {"shown.png", result(false, text("x")), std::nullopt},
        {"nocontent.png", result(false, Json::array()), kUnreachable},
        {"binary.png", result(true, text("error: Binary file detected: PATH")), std::nullopt},
        {"boundary.png", result(true, text("[I/O BOUNDARY] not here")), kRefused},
        {"error.png", {{"status", 500}, {"json", {{"error", "error: -32603: Binary file detected"}}}}, std::nullopt},
        {"denied.png", {{"status", 403}, {"json", {{"error", "denied"}}}}, kRefused},
    };
    for (const auto& c : cases) {
        Json answer = c.answer;
        const std::string path = (proj / c.name).string();
        // The table cannot know the file's path in advance, so PATH stands for it and is replaced
        // in the dumped JSON; 4 is the length of that word.
        if (answer.dump().find("PATH") != std::string::npos)
            answer = Json::parse([&] {
                std::string s = answer.dump();
                s.replace(s.find("PATH"), 4, path);
                return s;
            }());
        fake->scenario({{"service", {{"tools", {{"ctx_read", answer}}}}}});
        EXPECT_EQ(verdict(c.name), c.verdict ? std::optional<std::string>(std::string(*c.verdict)) : std::nullopt)
            << c.name;
    }
    EXPECT_EQ(reads(), 0) << "the service answered every check";
    // One request for each of the six cases, as their names differ and no verdict is reused.
    EXPECT_EQ(service_reads(), 6);
}

TEST_F(MediaWithheld, VerdictsAreKeptPerVersionButNeverTheUnreachableOne) {
    EXPECT_EQ(verdict("a.png", 1), std::nullopt);
    EXPECT_EQ(verdict("a.png", 1), std::nullopt);
    EXPECT_EQ(reads(), 1) << "asked once within 30 s";
    EXPECT_EQ(verdict("a.png", 2), std::nullopt);
    EXPECT_EQ(reads(), 2) << "a new modification time asks again";

    fake->scenario(cli({{"exit", 1}}));
    EXPECT_EQ(verdict("b.png"), std::string(kUnreachable));
    EXPECT_EQ(verdict("b.png"), std::string(kUnreachable));
    // Two reads for a.png and two for b.png. Keeping the unreachable verdict would make it 3, and
    // hide the file for a while after the companion is back.
    EXPECT_EQ(reads(), 4) << "nothing stored for an unreachable companion";
}

TEST(MediaVerdictCache, FreshForThirtySecondsAndEmptiedPastTheBound) {
    VerdictCache cache;
    // Times are passed in, so expiry is tested without sleeping; the hour keeps t0 away from the
    // clock's zero.
    const auto t0 = VerdictCache::Clock::time_point{} + 1h;
    const VerdictCache::Key key{"/p/a.png", 10, 5};
    cache.store(key, std::string(kRefused), t0);
    // The outer optional tells whether a verdict was found, the inner one holds it. At 29 s it is
    // still found, at exactly 30 s no longer.
    EXPECT_EQ(cache.lookup(key, t0 + 29s), std::optional<std::optional<std::string>>(std::string(kRefused)));
    EXPECT_EQ(cache.lookup(key, t0 + 30s), std::nullopt);
    EXPECT_EQ(cache.lookup(VerdictCache::Key{"/p/a.png", 11, 5}, t0), std::nullopt);

    // With the entry stored above this makes 4097. The bound is tested before adding: 4096 entries
    // still take one more, but at 4097 the next store empties the cache first and leaves only
    // itself.
    for (std::uint64_t i = 0; i < 4096; ++i) cache.store({"/p/" + std::to_string(i), i, 0}, std::nullopt, t0);
    EXPECT_EQ(cache.size(), 4097u);
    const VerdictCache::Key last{"/p/last", 1, 1};
    cache.store(last, std::nullopt, t0);
    EXPECT_EQ(cache.size(), 1u);
    // A stored "may be shown" is a filled outer optional around an empty inner one. A bare nullopt
    // would mean that nothing was found, hence in_place.
    EXPECT_EQ(cache.lookup(last, t0), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
}

TEST_F(MediaWithheld, ABlankFolderMakesTheParentTheProjectRoot) {
    const fs::path p = proj / "sub" / "a.png";
    test::write_file(p, png_bytes());
    EXPECT_EQ(withheld_at(here, "   ", p.string(), 64, 1), std::nullopt);
    const auto runs = fake->runs();
    // Makes sure the loop below meets a read to check; with none it would pass without testing
    // anything.
    ASSERT_EQ(reads(), 1);
    for (const auto& argv : runs) {
        if (argv.size() == 6 && argv[1] == "ctx_read") {
            EXPECT_EQ(argv[3], (proj / "sub").string());
        }
    }
}

}  // namespace
}  // namespace corvex::media
