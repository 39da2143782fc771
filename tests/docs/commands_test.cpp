// The knowledge and docs commands through the dispatcher: their arguments,
// the answers they build themselves, the effective limits, and real reads
// against the shared fake companion.
#include "docs/commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "docs/reads.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/project.hpp"
#include "support/recording_host.hpp"

namespace corvex::docs {
namespace {

namespace fs = std::filesystem;

using test::invoke;
using test::json_payload;

// Runs commands through a real dispatcher against a project folder in the fixture's temporary
// tree. The two read caches live outside the fixture, so they are cleared on both sides of a test;
// otherwise one test could be served the answer of another and its run counts would be wrong.
class ViewCommands : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // Puts the fixture's bin directory ahead of the rest of PATH for a shell that reads this
        // profile. $PATH is inside double quotes in the written file, so it is expanded when the
        // profile runs, not here.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        dir = root() / "proj";
        fs::create_directories(dir);
        testing::clear_cache();
        knowledge::testing::clear_cache();
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        knowledge::register_commands(*registry);
        // The dispatcher holds a plain pointer to host, so host has to outlive it.
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    void TearDown() override {
        // The dispatcher goes first, before the caches are cleared and the base fixture takes down
        // what the commands ran against.
        dispatcher.reset();
        testing::clear_cache();
        knowledge::testing::clear_cache();
        CompanionTest::TearDown();
    }
    // Folds a rejection into an object with the key rejected, so one table can hold both answers
    // and rejections. It uses EXPECT because the ASSERT macros need a function that returns void.
    Json call(const char* name, const Json& payload) {
        auto answer = invoke(*dispatcher, name, json_payload(payload.dump()));
        EXPECT_TRUE(answer.answered);
        if (!answer.value) return Json{{"rejected", answer.rejection}};
        return *answer.value;
    }
    // Declared before the dispatcher that points to it, so it is also destroyed after it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
    fs::path dir;
};

// A bad host is answered by the list and page commands in their own shape, but doc_file rejects
// it. A limit that is not an unsigned whole number is rejected for either list command. A missing
// folder still gives a full answer with a matched count of 0, so the caller can read the usual
// fields.
TEST_F(ViewCommands, RefusedHostsAndArguments) {
    const struct {
        const char* name;
        Json payload;
        const char* answer;
    } rows[] = {
        {"project_knowledge", {{"cwd", "/x"}, {"host", "-x"}}, R"({"ok":false,"reason":"invalid host","facts":[]})"},
        {"project_docs", {{"cwd", "/x"}, {"host", "-x"}}, R"({"ok":false,"reason":"invalid host","pages":[]})"},
        {"project_doc", {{"cwd", "/x"}, {"id", "a"}, {"host", "-x"}}, R"({"ok":false,"reason":"invalid host"})"},
        {"doc_file", {{"cwd", "/x"}, {"path", "a"}, {"host", "-x"}}, R"({"rejected":"invalid host"})"},
        {"project_docs", {{"cwd", "/x"}, {"limit", -1}},
         R"({"rejected":"invalid args `limit` for command `project_docs`: invalid value: integer `-1`, expected u64"})"},
        {"project_knowledge", {{"cwd", "/x"}, {"limit", 2.5}},
         R"({"rejected":"invalid args `limit` for command `project_knowledge`: invalid type: floating point `2.5`, expected u64"})"},
        {"project_doc", {{"cwd", "/x"}},
         R"({"rejected":"invalid args `id` for command `project_doc`: command project_doc missing required key id"})"},
        {"project_knowledge", {{"cwd", "/nowhere/at/all"}},
         R"({"ok":false,"reason":"folder not found","facts":[],"total":0,"counts":{"verified":0,"provisional":0,"conflicting":0},"vaults":[],"matched":0})"},
        {"project_docs", {{"cwd", "/nowhere/at/all"}},
         R"({"ok":false,"needs_update":false,"reason":"folder not found","pages":[],"matched":0})"},
    };
    for (const auto& r : rows) EXPECT_EQ(call(r.name, r.payload).dump(), r.answer) << r.name << " " << r.payload;
    // None of these calls may get as far as starting the companion.
    EXPECT_TRUE(fake->runs().empty());
}

// Each list holds more than its command will serve: 250 facts against 200, and 600 pages against
// 500. The limit only shortens what is left after that, so matched stays at the cap while total
// gives the full number.
TEST_F(ViewCommands, LimitsAreCappedAndTheCacheServesNewQueries) {
    Json facts = Json::array();
    for (int i = 0; i < 250; ++i) facts.push_back({{"value", "fact " + std::to_string(i)}});
    Json pages = Json::array();
    for (int i = 0; i < 600; ++i) pages.push_back({{"id", "p" + std::to_string(i)}, {"title", "API guide " + std::to_string(i)}});
    fake->scenario({{"cli",
                     {{{"args", {"knowledge", "export", "--format", "json"}}, {"json", {{"facts", facts}}}},
                      {{"args", {"cloud", "docs", "list", "--json"}}, {"json", {{"pages", pages}}}}}}});
    const std::string cwd = dir.string();
    // 2^32 becomes 0 when narrowed to 32 bits, and the largest 64-bit value becomes -1 as a signed
    // number. Either would return an empty or wrong list if the cap were applied after the
    // conversion.
    const Json past_32_bits = std::uint64_t{1} << 32;
    const Json largest = std::numeric_limits<std::uint64_t>::max();
    // A null limit acts like a missing one and gives the full 200. Zero is a real limit and gives
    // no facts.
    for (const auto& [limit, listed] : {std::pair<Json, std::size_t>{500, 200}, {199, 199}, {0, 0}, {nullptr, 200},
                                        {past_32_bits, 200}, {largest, 200}}) {
        const Json k = call("project_knowledge", {{"cwd", cwd}, {"limit", limit}});
        EXPECT_EQ(k["facts"].size(), listed) << limit;
        EXPECT_EQ(k["matched"], 200) << "the document lists 200 of 250";
        EXPECT_EQ(k["total"], 250);
    }
    for (const auto& [limit, listed] : {std::pair<Json, std::size_t>{10000, 500}, {3, 3}, {nullptr, 500},
                                        {past_32_bits, 500}, {largest, 500}}) {
        const Json d = call("project_docs", {{"cwd", cwd}, {"limit", limit}});
        EXPECT_EQ(d["pages"].size(), listed) << limit;
        EXPECT_EQ(d["matched"], 500);
        EXPECT_EQ(d["total"], 600);
    }
    // The tab separates two words, so guide and 5 are looked for on their own. The words "guide 5"
    // need not stand together: "API guide 15" matches too.
    const Json q = call("project_docs", {{"cwd", cwd}, {"query", "  guide\t5 "}});
    EXPECT_GT(q["matched"].get<int>(), 0);
    for (const auto& p : q["pages"]) EXPECT_NE(p["title"].get<std::string>().find('5'), std::string::npos);
    // The loop above asked six times with different limits, so the limit cannot be part of what
    // decides whether a kept document is reused.
    EXPECT_EQ(fake->count({"knowledge", "export", "--format", "json"}), 1) << "kept for the minute";
    EXPECT_EQ(fake->count({"cloud", "docs", "list", "--json"}), 1) << "kept for 30 s, filtered anew";
    // Force passes over the kept list and runs the companion again, which brings the count to 2.
    call("project_docs", {{"cwd", cwd}, {"force", true}});
    EXPECT_EQ(fake->count({"cloud", "docs", "list", "--json"}), 2);
}

// The fake answers only for the exact arguments given here, so finding the page shows that " guide
// " was trimmed before it was passed on.
TEST_F(ViewCommands, APageAndAFile) {
    fake->scenario({{"cli", {{{"args", {"cloud", "docs", "show", "guide", "--json"}},
                              {"json", {{"page", {{"id", "guide"}, {"body", "## One\nsee docs/a.md"}}}}}}}}});
    test::write_file(dir / "docs" / "a.md", "hello");
    const Json page = call("project_doc", {{"cwd", dir.string()}, {"id", " guide "}});
    EXPECT_EQ(page["page"]["sections"][0]["heading"], "One") << page;
    EXPECT_EQ(call("doc_file", {{"cwd", dir.string()}, {"path", "./docs/a.md"}}).dump(),
              R"({"kind":"text","mime":"md","content":"hello","size":5})");
    // A path that climbs out of the project is a rejection, not an answer with a kind.
    EXPECT_EQ(call("doc_file", {{"cwd", dir.string()}, {"path", "../x"}})["rejected"], "not a path inside the project");
}

}  // namespace
}  // namespace corvex::docs
