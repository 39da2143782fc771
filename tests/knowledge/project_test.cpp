// The knowledge document: its shapes and order, the reading of the export
// command's output, the narrowing by query, the loaders against the shared
// fake companion (service first, command line after), and the minute-long
// cache per account epoch on the injected clock.
#include "knowledge/project.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "knowledge/facts.hpp"

namespace corvex::knowledge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Json::parse throws on malformed text, so a mistyped expectation fails its test instead of
// comparing as null.
Json KJ(const char* text) { return Json::parse(text); }

// Builds a fact in the shape that summary() takes. The raw export rows further down differ: they
// carry `value`, `changed_at` and `valid_until`.
Json rec(const std::string& text, const std::string& status, const std::string& updated,
         const std::string& source_kind = "none", const std::string& source = "unknown") {
    return Json{{"text", text}, {"category", "fact"}, {"key", nullptr}, {"status", status},
                {"reason", nullptr}, {"source", source}, {"source_kind", source_kind}, {"updated", updated},
                {"auto", false}};
}

TEST(KnowledgeDocument, EmptyAndSummaryShapes) {
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(empty("folder not found").dump(),
              R"({"ok":false,"reason":"folder not found","facts":[],"total":0,)"
              R"("counts":{"verified":0,"provisional":0,"conflicting":0},"vaults":[]})");
    EXPECT_EQ(summary({}, std::nullopt, 0).dump(),
              R"({"ok":true,"reason":"No knowledge for this project yet.","project_root":null,"facts":[],"total":0,)"
              R"("counts":{"verified":0,"provisional":0,"conflicting":0},"vaults":[],"auto_captured":0})");

    // A status outside the three usual ones is not dropped: it gets a count of its own after them,
    // while the usual ones are listed even at zero.
    Json odd = rec("a", "weird", "1");
    // The vault name is what remains of a cloud source once its leading "Cloud" words are gone, so
    // "Cloud Cloud research" gives "research". "Cloud x" occurs twice and is listed once; the
    // record with source kind "none" adds no vault.
    const Json doc = summary({rec("b", "verified", "2", "cloud", "Cloud Cloud research"),
                              rec("c", "provisional", "", "cloud", "Cloud x"), odd,
                              rec("d", "verified", "3", "cloud", "Cloud x")},
                             "/p", 4);
    EXPECT_EQ(doc["reason"], nullptr);
    EXPECT_EQ(doc["project_root"], "/p");
    EXPECT_EQ(doc["counts"].dump(), R"({"verified":2,"provisional":1,"conflicting":0,"weird":1})");
    EXPECT_EQ(doc["vaults"], KJ(R"(["x","research"])")) << "in sorted order, each once";
    std::vector<std::string> texts;
    for (const auto& f : doc["facts"]) texts.push_back(f["text"]);
    // Newest first by `updated`: "3", "2", "1", and the fact with an empty time last.
    EXPECT_EQ(texts, (std::vector<std::string>{"d", "b", "a", "c"}));
    EXPECT_EQ(doc["auto_captured"], 4);
}

TEST(KnowledgeDocument, ConflictingFactsAreKeptFirstBeyondTwoHundred) {
    std::vector<Json> records;
    // Dated long before the others, these ten would be the first to fall off a plain newest-first
    // cut at 200.
    for (int i = 0; i < 10; ++i) records.push_back(rec("c" + std::to_string(i), "conflicting", "2000-01-01"));
    // Each fact gets its own second, rising with i: 239 becomes 00:03:59, so the expected order is
    // free of ties.
    for (int i = 0; i < 240; ++i) {
        char t[32];
        std::snprintf(t, sizeof t, "2025-01-01T00:%02d:%02d", i / 60, i % 60);
        records.push_back(rec("o" + std::to_string(i), "verified", t));
    }
    const Json doc = summary(records, std::nullopt, 0);
    // The total is taken before the cut. Of the 200 places ten go to the conflicting facts, which
    // leaves 190 for the newest of the rest: o239 down to o50.
    EXPECT_EQ(doc["total"], 250);
    ASSERT_EQ(doc["facts"].size(), 200u);
    EXPECT_EQ(doc["facts"][0]["text"], "o239") << "newest first";
    EXPECT_EQ(doc["facts"][189]["text"], "o50");
    EXPECT_EQ(doc["facts"][190]["status"], "conflicting");
    // The kept conflicting facts still stand in date order, behind the newer ones. They share one
    // date, and c9, added last, also comes last.
    EXPECT_EQ(doc["facts"][199]["text"], "c9");
    EXPECT_EQ(doc["counts"]["conflicting"], 10);
}

TEST(KnowledgeDocument, ParseReadsTheExportOutOfNoise) {
    const std::string now = "2026-06-01T00:00:00Z";
    // Before the export the reader meets a brace that opens no valid JSON, an object that is never
    // finished and a whole object without `facts`. It has to pass over all three and ignore the
    // text behind the export.
    const std::string out =
        "warning: {not json} and { \"half\": \n"
        "{\"note\":\"no facts here\"}\n"
        "{\"project_root\":\" /repo \",\"facts\":["
        "{\"value\":\"kept\",\"changed_at\":\"2026-01-01\"},"
        "{\"value\":\"machine\",\"category\":\"auto:x\"},"
        "{\"value\":\"expired\",\"valid_until\":\"2026-06-01T00:00:00Z\"},"
        "{\"value\":\"offset later\",\"valid_until\":\"2026-06-01T01:30:00+02:00\"},"
        "{\"value\":\"fraction still valid\",\"valid_until\":\"2026-06-01T00:00:00.5Z\"},"
        "{\"value\":\"blank until\",\"valid_until\":\"\"},"
        "{\"value\":\"number until\",\"valid_until\":5},"
        "{\"value\":\"date only\",\"valid_until\":\"2026-05-31\"}"
        "]} trailing text";
    const Json doc = parse_at(true, out, "", now);
    ASSERT_EQ(doc["ok"], true) << doc;
    EXPECT_EQ(doc["project_root"], "/repo");
    std::vector<std::string> texts;
    for (const auto& f : doc["facts"]) texts.push_back(f["text"]);
    // Most of these facts carry no time, so the test sorts them and checks only which ones are
    // kept.
    std::sort(texts.begin(), texts.end());
    // "expired" ends exactly at `now`, which is already too late. "offset later" ends at 23:30 UTC
    // the day before, although its digits look later. An empty or numeric `valid_until` sets no
    // end at all.
    EXPECT_EQ(texts, (std::vector<std::string>{"blank until", "fraction still valid", "kept", "number until"}));
    // The fact with the category "auto:x" is left out of the list but counted here.
    EXPECT_EQ(doc["auto_captured"], 1);
}

TEST(KnowledgeDocument, ParseWithoutAnExport) {
    const struct {
        // `ok` says whether the command succeeded and `doc_ok` whether the document does. They can
        // differ: a successful run that prints nothing is still a failed read.
        bool ok;
        const char* out;
        const char* err;
        const char* reason;
        bool doc_ok;
    } cases[] = {
        {true, "{\"facts\":{}}", "", "The knowledge export has no list of facts.", false},
        {true, "No knowledge stored for /p", "", "No knowledge for this project yet.", true},
        {false, "\n  \n", " \n", "cor-vex knowledge export failed", false},
        {true, "", "", "cor-vex printed no knowledge", false},
        {false, "", "\n  error: unknown   subcommand\nmore", "error: unknown subcommand", false},
    };
    for (const auto& c : cases) {
        // Output with only blanks counts as none, so the third case gets the general message. In
        // the last case the reason is the first stderr line that is not blank, with its runs of
        // spaces reduced to one.
        const Json doc = parse_at(c.ok, c.out, c.err, "2026-01-01T00:00:00Z");
        EXPECT_EQ(doc["reason"], c.reason) << c.out;
        EXPECT_EQ(doc["ok"], c.doc_ok) << c.out;
        // The count of automatic facts is present only when an export was really read.
        EXPECT_FALSE(doc.contains("auto_captured")) << c.out;
    }
    // The command is reported as failed here, yet a readable export on stdout is still used.
    const Json mangled = parse_at(false, "{\"facts\":[{\"value\":\"caf\xe9\"}]}", "", "2026-01-01T00:00:00Z");
    EXPECT_EQ(mangled["facts"][0]["text"], "caf\ufffd") << "ill-formed bytes are replaced before they are read";
    EXPECT_EQ(parse_at(false, "", "\xff oops", "2026-01-01T00:00:00Z")["reason"], "\ufffd oops");
    // The reason is held to 240 characters: 239 of the line and the ellipsis.
    const Json long_line = parse_at(false, std::string(300, 'z'), "", "2026-01-01T00:00:00Z");
    EXPECT_EQ(long_line["reason"], std::string(239, 'z') + "\u2026");
}

TEST(KnowledgeDocument, ExpiryComparesInstantsElseBytes) {
    // The end itself is no longer valid: a fact that ends now has expired.
    EXPECT_TRUE(expired("2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"));
    // Byte order would give the opposite answer for this time and the next two, so they show that
    // offsets and fractions are really computed. Here "T01" sorts after "T00", yet the instant is
    // earlier.
    EXPECT_TRUE(expired("2026-01-01T01:00:00+02:00", "2026-01-01T00:00:00Z")) << "23:00 the day before";
    EXPECT_FALSE(expired("2025-12-31T23:00:00-02:00", "2026-01-01T00:00:00Z")) << "01:00 of the day";
    EXPECT_FALSE(expired("2026-01-01T00:00:00.1Z", "2026-01-01T00:00:00Z"));
    // A bare date is not read as an instant, so the text decides: "2025" sorts before "2026". In
    // the next case "s" sorts after "2", so the fact never expires.
    EXPECT_TRUE(expired("2025-12-31", "2026-01-01T00:00:00Z")) << "bytes";
    EXPECT_FALSE(expired("soon", "2026-01-01T00:00:00Z")) << "bytes";
}

TEST(KnowledgeDocument, FilterByWordsThenLimit) {
    Json doc = summary({rec("Uses auth tokens", "verified", "3"), rec("auth only", "verified", "2"),
                        rec("token only", "verified", "1")},
                       std::nullopt, 0);
    // A key that is a number must not upset the search through the facts.
    doc["facts"][2]["key"] = 7;
    // The query is split at blanks and matched without regard to case. Every word must occur, if
    // only inside a longer one: "token" is found in "tokens", and just one fact has both words.
    const Json both = filtered(doc, std::string("  Auth \t TOKEN "), 200);
    ASSERT_EQ(both["facts"].size(), 1u);
    EXPECT_EQ(both["facts"][0]["text"], "Uses auth tokens");
    EXPECT_EQ(both["matched"], 1);
    EXPECT_EQ(both.items().begin().key(), "ok");
    EXPECT_EQ((--both.end()).key(), "matched") << "the last key";

    // A query of blanks holds no words, so it narrows nothing.
    const Json blanks = filtered(doc, std::string("   "), 200);
    EXPECT_EQ(blanks["facts"].size(), 3u);
    // `matched` is counted before the limit is applied: with a limit of 0 the list is empty and
    // the count still 3.
    const Json none = filtered(doc, std::nullopt, 0);
    EXPECT_EQ(none["facts"].size(), 0u);
    EXPECT_EQ(none["matched"], 3);
    // The input already carries `matched` with 3 and has no facts left, so the old count must give
    // way to 0.
    const Json again = filtered(none, std::string("x"), 5);
    EXPECT_EQ(again["matched"], 0) << "replaced in place";
    // Without a list of facts there is nothing to count, and no `matched` is added.
    const Json noList = filtered(KJ(R"({"ok":false,"facts":{}})"), std::string("a"), 5);
    EXPECT_FALSE(noList.contains("matched"));
    const Json cased = filtered(doc, std::string("USES"), 200);
    EXPECT_EQ(cased["matched"], 1);
}

// Runs the loaders against the fake companion with an empty cache and a clock that moves only
// through after(), so cache ages are exact and no test has to sleep through them.
class KnowledgeReads : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // Puts the test's own bin folder ahead of the inherited PATH for a login shell, so a
        // command there wins over an installed one of the same name.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        dir = root() / "proj";
        fs::create_directories(dir);
        testing::clear_cache();
        account_scope::testing::set_clock([this] { return m_start + m_offset; });
    }
    void TearDown() override {
        testing::clear_cache();
        // The installed clock captures `this`. It has to be taken out before the fixture is
        // destroyed, or a later call would read a dead object.
        account_scope::testing::set_clock({});
        CompanionTest::TearDown();
    }
    void after(std::chrono::seconds by) { m_offset += by; }
    // Counts the export runs by their exact arguments. The tests use it to tell a cached or
    // service answer from a fresh read.
    int exports() const { return fake->count({"knowledge", "export", "--format", "json"}); }
    // Sets a new scenario for the fake. A changed value shows up only once the export really runs
    // again, which is how the cache tests tell old from new.
    void export_answer(const std::string& value) {
        fake->scenario({{"cli", Json::array({Json{{"args", {"knowledge", "export", "--format", "json"}},
                                                  {"json", {{"facts", {{{"value", value}}}}}}}})}});
    }
    Json service_route(Json answer) {
        return Json{{"service",
                     {{"routes", Json::array({Json{{"method", "GET"},
                                                   {"path", "/v1/local/knowledge"},
                                                   {"kind", "knowledge.list"},
                                                   {"params", {"project_root", "limit"}},
                                                   {"status", 200},
                                                   {"json", std::move(answer)}}})}}}};
    }
    fs::path dir;

private:
    // Taken once per fixture, so time stands still between calls of after().
    account_scope::Clock::time_point m_start = account_scope::Clock::now();
    std::chrono::seconds m_offset{0};
};

TEST_F(KnowledgeReads, ServiceFirstWithItsLimit) {
    fake->scenario(service_route({{"contract", "local-read/1"},
                                  {"kind", "knowledge.list"},
                                  {"project_root", " /srv "},
                                  {"excluded_noise", 4},
                                  {"facts", {{{"text", "from the service"}}}}}));
    fake->start_service();
    const Json doc = load_here(dir.string());
    EXPECT_EQ(doc["facts"][0]["text"], "from the service") << doc;
    EXPECT_EQ(doc["project_root"], "/srv");
    EXPECT_EQ(doc["auto_captured"], 4);
    // The service's answer was enough, so the command line was not tried.
    EXPECT_EQ(exports(), 0);
    const auto requests = fake->requests_to("/v1/local/knowledge");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0]["target"].get<std::string>().find("limit=1000"), std::string::npos) << requests[0];
}

TEST_F(KnowledgeReads, ServiceAnswersAndFallbacks) {
    // An answer of kind "error" is final: its reason is the text for "no_project", else its own
    // message, else a general sentence. An answer that lacks the contract or the kind is not
    // recognised, and the export runs instead.
    const struct {
        Json body;
        bool runs_export;
        const char* reason;  // of the answer when it does not run the export
    } cases[] = {
        {{{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "no_project"}}}}, false,
         "No knowledge for this project yet."},
        {{{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "rate"}, {"message", "Slow down."}}}},
         false, "Slow down."},
        {{{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "rate"}}}}, false,
         "Corvex reported an error."},
        // An `error` that is no object is an error all the same.
        {{{"contract", "local-read/1"}, {"kind", "error"}, {"error", "boom"}}, false, "Corvex reported an error."},
        {{{"contract", "local-read/1"}, {"kind", "error"}, {"error", Json::array({1})}}, false,
         "Corvex reported an error."},
        {{{"contract", "local-read/1"}, {"kind", "error"}, {"error", nullptr}}, false, "Corvex reported an error."},
        {{{"contract", "local-read/1"}, {"facts", Json::array()}}, true, nullptr},
        {{{"kind", "knowledge.list"}, {"facts", Json::array()}}, true, nullptr},
    };
    fake->start_service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        Json scenario = service_route(c.body);
        scenario["cli"] = Json::array({Json{{"args", {"knowledge", "export", "--format", "json"}},
                                            {"json", {{"facts", {{{"value", "from the export"}}}}}}}});
        fake->scenario(scenario);
        // Runs from earlier cases may be in the count, so only the difference belongs to this
        // case.
        const int before = exports();
        const Json doc = load_here(dir.string());
        EXPECT_EQ(exports() - before, c.runs_export ? 1 : 0);
        if (c.runs_export) {
            EXPECT_EQ(doc["facts"][0]["text"], "from the export") << doc;
        } else {
            EXPECT_EQ(doc["reason"], c.reason) << doc;
        }
    }
}

TEST_F(KnowledgeReads, ExcludedNoiseMustBeANonNegativeInteger) {
    fake->start_service();
    // A negative number, a number in quotes and a fraction each count as 0, and the answer is
    // still used.
    for (const Json& noise : {Json(-3), Json("7"), Json(2.5)}) {
        fake->scenario(service_route({{"contract", "local-read/1"},
                                      {"kind", "knowledge.list"},
                                      {"excluded_noise", noise},
                                      {"facts", Json::array()}}));
        EXPECT_EQ(load_here(dir.string())["auto_captured"], 0) << noise;
    }
}

TEST_F(KnowledgeReads, WithoutServiceTheExportRunsInTheFolder) {
    export_answer("one fact");
    const Json doc = project(dir.string(), false);
    EXPECT_EQ(doc["facts"][0]["text"], "one fact") << doc;
    const auto entries = fake->run_entries();
    ASSERT_FALSE(entries.empty());
    // The export's arguments name no project, so the working directory has to be the project's
    // folder.
    EXPECT_EQ(entries.back()["cwd"], dir.string());
    EXPECT_EQ(project((root() / "nowhere").string(), false)["reason"], "folder not found");
}

TEST_F(KnowledgeReads, AMinuteOfCacheForceAndAccountSwitch) {
    export_answer("first");
    ASSERT_EQ(project(dir.string(), false)["facts"][0]["text"], "first");
    export_answer("second");
    // The new answer is already in place, so "first" can only come from the cache. At exactly 60
    // seconds the entry is too old.
    after(59s);
    EXPECT_EQ(project(dir.string(), false)["facts"][0]["text"], "first") << "59 s: kept";
    EXPECT_EQ(exports(), 1);
    after(1s);
    EXPECT_EQ(project(dir.string(), false)["facts"][0]["text"], "second") << "60 s: read again";
    export_answer("third");
    EXPECT_EQ(project(dir.string(), true)["facts"][0]["text"], "third") << "force reads";
    EXPECT_EQ(project(dir.string(), false)["facts"][0]["text"], "third") << "and replaces";
    // The three runs are the first read, the one at 60 seconds and the forced one. The other calls
    // were served from the cache.
    EXPECT_EQ(exports(), 3);
    account_scope::advance();
    EXPECT_EQ(testing::cache_size(), 0u) << "the switch forgot the ended epoch";
    // The clock has not moved since "third" was stored, so only the account switch explains a new
    // read.
    export_answer("fourth");
    EXPECT_EQ(project(dir.string(), false)["facts"][0]["text"], "fourth");
}

TEST_F(KnowledgeReads, FailuresAreNeverKept) {
    fake->scenario({{"cli", Json::array({Json{{"args", {"knowledge", "export", "--format", "json"}},
                                              {"stderr", "error: boom"},
                                              {"exit", 1}}})}});
    EXPECT_EQ(project(dir.string(), false)["reason"], "error: boom");
    EXPECT_EQ(project(dir.string(), false)["reason"], "error: boom");
    // Two calls made two runs: the first failure was not served again.
    EXPECT_EQ(exports(), 2);
    EXPECT_EQ(testing::cache_size(), 0u);
}

TEST_F(KnowledgeReads, AReadOvertakenTwiceByAccountSwitchesIsNeitherAnsweredNorKept) {
    const fs::path gate1 = root() / "gate1";
    const fs::path gate2 = root() / "gate2";
    const Json doc = {{"facts", {{{"value", "old account"}}}}};
    // The first run waits for gate1 and the run after it for gate2, so the test decides when each
    // read may end.
    fake->scenario({{"cli", Json::array({Json{{"args", {"knowledge", "export", "--format", "json"}},
                                              {"await_file", gate1.string()},
                                              {"json", doc},
                                              {"then", {{{"await_file", gate2.string()}, {"json", doc}}}}}})}});
    // Each run waits at its gate until the test has switched the account.
    auto runs_reach = [&](int n) {
        // The deadline turns a run that never starts into a failed check instead of an endless
        // wait.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (exports() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        return exports() >= n;
    };
    Json answer;
    std::thread reader([&] { answer = project(dir.string(), false); });
    const bool first = runs_reach(1);
    // The switch must come before the gate opens. Otherwise the read could finish within the old
    // epoch and be accepted.
    account_scope::advance();
    test::write_file(gate1, "");
    // A second run shows that the first result was thrown away and the read repeated. It is
    // overtaken in the same way, and no third attempt follows.
    const bool second = first && runs_reach(2);
    account_scope::advance();
    test::write_file(gate2, "");
    reader.join();
    // Checked only after the join, since leaving the test with a running std::thread would end the
    // whole process. The join also makes `answer` readable here.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(answer.dump(), R"({"ok":false,"available":false,"code":"account_changed","facts":[]})");
    EXPECT_EQ(testing::cache_size(), 0u);
}

}  // namespace
}  // namespace corvex::knowledge
