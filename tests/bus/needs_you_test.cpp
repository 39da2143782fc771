// The Needs-you file: its shapes, entries, sub-records, limits and the
// reasons of each place, read from real files.
#include "bus/needs_you.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::needs_you {
namespace {

namespace fs = std::filesystem;

// Fields in extra are added to the entry or replace the id and title. An empty id makes an entry
// that the parser skips and counts.
Json needs_entry(const std::string& id, Json extra = Json::object()) {
    Json e = {{"id", id}, {"title", "Title " + id}};
    e.update(extra);
    return e;
}

TEST(NeedsYouParse, ShapesAndTheirSentences) {
    // An empty object is an empty list, not an error. An object that has other keys but no "items"
    // is refused, while unknown keys beside a proper "items" array do no harm.
    EXPECT_TRUE(parse("{}")->items.empty());
    EXPECT_EQ(parse(Json::array({needs_entry("a")}).dump())->items.size(), 1u);
    EXPECT_EQ(parse(Json{{"items", {needs_entry("a")}}, {"other", 1}}.dump())->items.size(), 1u);
    for (const char* bad : {"null", "true", "3", "\"x\"", R"({"a":1})", R"({"items":{}})"})
        EXPECT_EQ(parse(bad).error().message, "needs-you.json has an unknown shape") << bad;
    // Text that is not JSON gets a sentence of its own, with the parser's detail after the colon,
    // so only the beginning is compared.
    EXPECT_TRUE(parse("").error().message.starts_with("needs-you.json does not parse: "));
}

TEST(NeedsYouParse, ItemFieldsInOrder) {
    // Blank and non-text options are dropped before the limit of six is applied, so "six" still
    // fits and "seven" does not. The tab inside why is removed, not turned into a space. In
    // change, the number 42 becomes text, the path is trimmed and the empty excerpt is left out. A
    // url with a space and a decision that is plain text both become null.
    const Json e = needs_entry(
        "n1", {{"kind", " question "},
               {"why", "because\tso"},
               {"options", {"  ", "one", 3, "", "two", "three", "four", "five", "six", "seven", std::string(70, 'o')}},
               {"url", "https://x.example/a b"},
               {"change", {{"line", 42}, {"path", " p "}, {"excerpt", ""}}},
               {"decision", "text"},
               {"superseded_by", "ignored while open"}});
    const Json item = parse(Json::array({e}).dump())->items.at(0);
    EXPECT_EQ(item.dump(),
              R"({"id":"n1","kind":"question","repo":null,"ref":null,"title":"Title n1","why":"becauseso",)"
              R"("recommendation":null,"options":["one","two","three","four","five","six"],"since":null,"url":null,)"
              R"("decision":null,"change":{"path":"p","line":"42"},"resolved_at":null,"superseded":null})");
    EXPECT_EQ(parse(Json::array({needs_entry("u", {{"url", "https://ok.example/x"}})}).dump())->items[0]["url"],
              "https://ok.example/x");
    EXPECT_TRUE(parse(Json::array({needs_entry("u", {{"url", "http://no.example"}})}).dump())->items[0]["url"].is_null());
}

TEST(NeedsYouParse, SkippedResolvedAndSuperseded) {
    // An id of spaces and a control character is empty once cleaned, so that entry counts as
    // skipped. The resolved entry has a usable shape and is dropped without being counted, because
    // nothing superseded it.
    Json list = Json::array({needs_entry(" \u0001 "), needs_entry("r", {{"resolved_at", "2024"}})});
    auto one = parse(list.dump());
    EXPECT_TRUE(one->items.empty());
    EXPECT_EQ(one->skipped, 1u);
    Json many = Json::array({needs_entry("open")});
    // Resolved entries stay when they were superseded, after the open ones, newest first and at
    // most 20. Of s0 to s24 that leaves s24 down to s5, and with the open entry makes 21.
    for (int i = 0; i < 25; ++i)
        many.push_back(needs_entry("s" + std::to_string(i),
                                   {{"resolved_at", "2024-01-" + std::to_string(10 + i)}, {"superseded_by", "x"}}));
    auto got = parse(many.dump());
    ASSERT_EQ(got->items.size(), 21u);
    EXPECT_EQ(got->items[0]["id"], "open");
    EXPECT_EQ(got->items[1]["id"], "s24");
    EXPECT_EQ(got->items[20]["id"], "s5");
    EXPECT_EQ(got->items[1]["superseded"].dump(), R"({"by":"x","note":null})");
    Json big = Json::array();
    // The 50 entries past the limit are bare numbers, which would raise the skipped count if they
    // were looked at.
    for (int i = 0; i < 450; ++i) big.push_back(i < 400 ? needs_entry("e" + std::to_string(i)) : Json(5));
    auto capped = parse(big.dump());
    EXPECT_EQ(capped->items.size(), 400u);
    EXPECT_EQ(capped->skipped, 0u);  // entries past 400 are not even counted
}

TEST(NeedsYouTake, ReasonSentencesAndTheListLimit) {
    std::vector<Json> items;
    Json reasons = Json::object();
    // No host means this computer: its reason is filed under "local" and its items carry a null
    // host. A named host is used as it stands in both places.
    take(items, reasons, std::nullopt, Json::array({needs_entry(""), needs_entry("a")}).dump());
    EXPECT_EQ(reasons["local"], "1 item of an unknown shape skipped");
    take(items, reasons, "h1", Json::array({needs_entry(""), 7, needs_entry("b")}).dump());
    EXPECT_EQ(reasons["h1"], "2 items of an unknown shape skipped");
    EXPECT_TRUE(items[0]["host"].is_null());
    EXPECT_EQ(items[1]["host"], "h1");
    Json full = Json::array();
    for (int i = 0; i < 250; ++i) full.push_back(needs_entry("f" + std::to_string(i)));
    // The list already holds a and b, so the limit applies to the total over several calls and not
    // to one file.
    take(items, reasons, std::nullopt, full.dump());
    EXPECT_EQ(items.size(), kListMax);
}

class NeedsYouFiles : public test::TempHomeTest {
protected:
    fs::path file() const { return home() / "integration-engine/state/needs-you.json"; }
};

TEST_F(NeedsYouFiles, ThisComputersFile) {
    // A missing file is the ordinary empty case and gives no reason, whereas a file that exists
    // but is empty is reported as one that does not parse.
    EXPECT_EQ(read_all({}).dump(), R"({"ok":true,"items":[],"reasons":{}})");
    test::write_file(file(), "");
    EXPECT_TRUE(read_all({})["reasons"]["local"].get<std::string>().starts_with("needs-you.json does not parse: "));
    // One byte over the limit. Spaces alone would not parse either, so the sentence shows that the
    // size is checked first.
    test::write_file(file(), std::string(kFileMax + 1, ' '));
    EXPECT_EQ(read_all({})["reasons"]["local"], "needs-you.json is too large to read");
    Json full = Json::array();
    for (int i = 0; i < 250; ++i) full.push_back(needs_entry("f" + std::to_string(i)));
    test::write_file(file(), full.dump());
    // Neither "local", an empty name nor a malformed alias is treated as a host to read, and none
    // of them leaves a reason behind.
    const Json got = read_all({"local", "", "bad alias!"});
    EXPECT_EQ(got["items"].size(), 200u);
    EXPECT_TRUE(got["reasons"].empty());
    // A FIFO in its place is not waited on.
    fs::remove(file());
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_TRUE(read_all({})["reasons"]["local"].get<std::string>().starts_with("needs-you.json: "));
}

}  // namespace
}  // namespace corvex::needs_you
