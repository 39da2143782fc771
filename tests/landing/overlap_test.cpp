// The overlap questions: items built from claims byte for byte, the place
// text, unit words, `since`, the merge into the caller's list, and the local
// status read by size, age, encoding and version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "landing/overlap.hpp"
#include "support/fixtures.hpp"

namespace corvex::landing_overlap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds questions from claims and follows them into the caller's list. The ov_ helpers make small
// claim and queue fixtures, ov_view sends them through landing::parse, and ov_items passes the
// resulting projects to items(), so the tests see what a real status would give; a parse error is
// recorded as a failure and yields an empty Snapshot. The later tests cover the shared text rules,
// merge() with its cap, and finally read_status() and take_local() on a real file whose
// modification time is set by hand.
landing::Snapshot ov_view(const Json& projects) {
    Json doc = {{"v", 1}, {"projects", projects}};
    auto v = landing::parse(doc.dump());
    if (auto* s = std::get_if<std::string>(&v)) ADD_FAILURE() << *s;
    return std::holds_alternative<landing::Snapshot>(v) ? std::get<landing::Snapshot>(v) : landing::Snapshot{};
}

Json ov_conflict(int a, int b, Json units = Json::array()) {
    return {{"kind", "conflict"}, {"a", a}, {"b", b}, {"units", units}};
}
Json ov_trunk(int a, Json units = Json::array()) { return {{"kind", "trunk_conflict"}, {"a", a}, {"units", units}}; }
// Fields in "more" are laid over the defaults, so a test can add a position, title, link or since,
// or replace the state.
Json ov_entry(int n, Json more = Json::object()) {
    Json e = {{"number", n}, {"state", "waiting"}};
    e.update(more);
    return e;
}

// Without a host the items are those of this computer, and their "host" is null.
std::vector<Json> ov_items(const Json& project, const std::optional<std::string>& host = std::nullopt) {
    return items(ov_view(Json::array({project})).projects, host);
}

// The part after "#" is split at its first colon into a kind and a name. Known kinds are spelled
// out, and others such as "Fn" stay as written, so case counts. Of a name with "::" the last part
// is shown (m::f gives f), while the dots of a yaml key stay. Without a colon, as in "#top", just
// the path is left; an empty name still gives "(module )".
TEST(LandingOverlap, UnitWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"src/a.rs", "src/a.rs"},
        {"src/a.rs#top", "src/a.rs"},
        {"src/a.rs#fn:m::f", "src/a.rs (function f)"},
        {"conf.yaml#yaml:server.port", "conf.yaml (key server.port)"},
        {"x.go#func:Run", "x.go (func Run)"},
        {"src/app.ts#method:App::render", "src/app.ts (method render)"},
        {"a.py#let:x", "a.py (variable x)"},
        {"README.md#md:Install", "README.md (section Install)"},
        {"a.rs#Fn:x", "a.rs (Fn x)"},
        {"a.rs#mod:", "a.rs (module )"},
    };
    for (const auto& [unit, words] : cases) EXPECT_EQ(unit_words(unit), words) << unit;
}

TEST(LandingOverlap, ATwoChangeItemByteForByte) {
    const auto got = ov_items({{"name", "My Repo_2.x"},
                               {"queue",
                                {ov_entry(7, {{"position", 1}, {"title", "Fix login"}, {"web_url", "https://f.example/7"},
                                           {"since", "2025-01-02"}}),
                                 ov_entry(3, {{"position", 2}, {"since", "2025-01-03"}, {"web_url", "https://f.example/3"}})}},
                               {"claims", {ov_conflict(7, 3, {"src/b.rs"}), ov_conflict(3, 7, {"src/a.rs#fn:x"})}}});
    // The claims 7/3 and 3/7 are one question: the order of a and b does not matter, and their
    // units are joined and sorted.
    ASSERT_EQ(got.size(), 1u);
    // Two orders meet here. The id uses the lower number first, 3-7, so it stays the same when the
    // queue moves; the ref, texts and links follow the queue, where 7 is at position 1. The name
    // "My Repo_2.x" becomes my-repo-2-x in the id but is kept in "repo". Only 7 has a title, so !3
    // stands without quotes, and "since" is the later of the two dates. Comparing the dump fixes
    // the order of the keys as well.
    EXPECT_EQ(got[0].dump(),
              R"J({"id":"landing-overlap-my-repo-2-x-3-7","kind":"landing-overlap","repo":"My Repo_2.x","ref":"!7",)J"
              R"J("title":"Two tasks change the same code",)J"
              "\"why\":\"!7 \u201CFix login\u201D and !3 both change src/a.rs and src/b.rs.\","
              R"J("recommendation":"Land !7 first: it is ahead in line, and !3 is then checked on top of it.",)J"
              R"J("options":["land-7-first","open-both"],"since":"2025-01-03",)J"
              R"J("units":["src/a.rs (function x)","src/b.rs"],)J"
              R"J("links":[{"number":7,"url":"https://f.example/7"},{"number":3,"url":"https://f.example/3"}],"host":null})J");
    // The same question from a host offers only "open-both" and names the host.
    const auto remote = ov_items({{"name", "web"}, {"claims", {ov_conflict(3, 7)}}}, "box");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]["options"], Json::array({"open-both"}));
    EXPECT_EQ(remote[0]["host"], "box");
    // Neither change queued: the lower one is first, no links and no since.
    EXPECT_EQ(remote[0]["ref"], "!3");
    EXPECT_EQ(remote[0]["links"], Json::array());
    EXPECT_EQ(remote[0]["since"], nullptr);
    EXPECT_EQ(remote[0]["why"], "!3 and !7 both change the same code.");
}

TEST(LandingOverlap, TrunkItemsAndTheirOrderBesidePairs) {
    // The empty target_branch is worded as "main" below. The last claim has a "b" of 99, which a
    // trunk question ignores: its id holds 12 alone.
    const auto got = ov_items({{"name", "web"},
                               {"target_branch", ""},
                               {"queue", {ov_entry(5, {{"title", "Tidy"}})}},
                               {"claims",
                                {ov_conflict(9, 4), ov_trunk(5, {"x.rs"}), ov_trunk(3), ov_conflict(3, 7), ov_conflict(3, 4),
                                 {{"kind", "trunk_conflict"}, {"a", 12}, {"b", 99}}}}});
    std::vector<std::string> ids;
    // Numbers are ordered by value, not as text, or 12-trunk would come before 3-4.
    for (const auto& i : got) ids.push_back(i["id"]);
    // Trunk 3 is asked as the pairs of 3 instead; pairs by first number, then the higher one.
    EXPECT_EQ(ids, (std::vector<std::string>{"landing-overlap-web-3-4", "landing-overlap-web-3-7", "landing-overlap-web-4-9",
                                             "landing-overlap-web-5-trunk", "landing-overlap-web-12-trunk"}));
    const Json& five = got[3];
    EXPECT_EQ(five["title"], "A task and main change the same code");
    EXPECT_EQ(five["why"], "!5 \u201CTidy\u201D changes x.rs, which changed on main since the task started.");
    EXPECT_EQ(five["recommendation"], "Open !5 and bring it up to date with main.");
    EXPECT_EQ(five["options"], Json::array({"open-5"}));
    EXPECT_EQ(five["ref"], "!5");
    // A project without a name asks nothing.
    EXPECT_TRUE(ov_items({{"name", ""}, {"claims", {ov_conflict(1, 2)}}}).empty());
}

// The place text names files, not units: the part after "#" is cut off, repeats are merged, and an
// empty path as in "#top" is dropped, so four units become two files. Up to three files are named
// and the rest counted: four give "1 more file", five give "2 more files".
TEST(LandingOverlap, ThePlaceTextAndTheUnitCap) {
    struct Case {
        Json units;
        const char* where;
    } cases[] = {
        {Json::array(), "the same code"},
        {{"#top", "src/a.rs#fn x", "src/a.rs#fn y", "src/b.rs"}, "src/a.rs and src/b.rs"},
        {{"a", "b", "c"}, "a, b and c"},
        {{"a", "b", "c", "d"}, "a, b, c and 1 more file"},
        {{"a", "b", "c", "d", "e"}, "a, b, c and 2 more files"},
    };
    for (const auto& c : cases) {
        const auto got = ov_items({{"name", "w"}, {"claims", {ov_conflict(1, 2, c.units)}}});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["why"], std::string("!1 and !2 both change ") + c.where + ".") << c.units.dump();
    }
    // The 70 units are split over two claims of 35, so a cap applied to each claim would let them
    // all through. The names run from f100 to f169 with equal length, so text order equals number
    // order.
    Json first = Json::array(), second = Json::array();
    for (int i = 0; i < 35; ++i) first.push_back("f" + std::to_string(100 + i));
    for (int i = 35; i < 70; ++i) second.push_back("f" + std::to_string(100 + i));
    const auto seventy = ov_items({{"name", "w"}, {"claims", {ov_conflict(1, 2, first), ov_conflict(2, 1, second)}}});
    ASSERT_EQ(seventy[0]["units"].size(), 64u);
    // The 64 kept are the first in sorted order: 100 + 63 = 163.
    EXPECT_EQ(seventy[0]["units"].back(), "f163");
}

TEST(LandingOverlap, CleaningTrimsBeforeItCuts) {
    // The trunk title is cut to 160 characters after trimming, so it may end in a space.
    const std::string target = std::string(148, 'x') + " yyyy";
    const auto got = ov_items({{"name", "w"}, {"target_branch", target}, {"claims", {ov_trunk(1)}}});
    ASSERT_EQ(got.size(), 1u);
    // "A task and " has 11 characters, and 11 + 148 + 1 = 160, so the cut falls right after the
    // space and drops yyyy with the rest of the title.
    EXPECT_EQ(got[0]["title"], "A task and " + std::string(148, 'x') + " ");
    // Control characters are removed, not replaced by a space, so the tab leaves "ab".
    EXPECT_EQ(clean("\n  a\tb  ", 600), "ab");
    // Cutting before trimming would give "ab" here, because the two leading spaces would use up
    // half of the four characters.
    EXPECT_EQ(clean("  abc def", 4), "abc ");
    // A host's error text is cleaned the same way to 240 characters.
    EXPECT_EQ(clean("\ndisk error   ", 240), "disk error");
    EXPECT_EQ(clean(std::string(300, 'e'), 240), std::string(240, 'e'));
}

TEST(LandingOverlap, SinceIsTheGreatestOfTheFirstEntries) {
    // Change 1 is queued twice on purpose: if its second entry counted, "2026" would be the
    // greatest value. Change 3 is queued without a since, and 9 is not queued at all.
    const landing::Project p = ov_view(Json::array(
        {{{"name", "w"},
          {"queue", {ov_entry(1, {{"since", "2025-01-02"}, {"position", 1}}), ov_entry(1, {{"since", "2026"}, {"position", 2}}),
                     ov_entry(2, {{"since", "2025-01-02T00"}}), ov_entry(3)}}}})).projects[0];
    struct Case {
        std::vector<std::uint64_t> numbers;
        Json since;
    } cases[] = {
        {{1}, "2025-01-02"},  // the later entry of 1 is not looked at
        {{1, 2}, "2025-01-02T00"},  // a prefix is the smaller
        {{3}, nullptr},
        {{9}, nullptr},
        {{3, 1}, "2025-01-02"},
    };
    // Values are compared as text. A change without a since does not hide the others: {3, 1} still
    // gives the date of 1, and null is left for when none of the numbers has one.
    for (const auto& c : cases) EXPECT_EQ(since_of(p, c.numbers), c.since) << Json(c.numbers).dump();
}

TEST(LandingOverlap, MergeKeepsIdsPresentAtTheStartAndTheCap) {
    auto with = [](std::size_t n) {
        std::vector<Json> list;
        for (std::size_t i = 0; i < n; ++i) list.push_back({{"id", "old" + std::to_string(i)}});
        return list;
    };
    // Lists the ids from index "from" on. An item without an id would show up as "?", and a number
    // id would throw, so neither could slip into a list unnoticed.
    auto ids = [](const std::vector<Json>& list, std::size_t from) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < list.size(); ++i) out.push_back(list[i].value("id", "?"));
        return out;
    };
    auto list = with(199);
    // old3 is already in the list and takes no room; a fills place 200, and b finds the list full.
    merge(list, {{{"id", "old3"}}, {{"id", "a"}}, {{"id", "b"}}}, 200);
    EXPECT_EQ(ids(list, 199), (std::vector<std::string>{"a"}));
    list = with(200);
    merge(list, {{{"id", "a"}}}, 200);
    EXPECT_EQ(list.size(), 200u);
    // Ids appended by the same call are not skipped; no id or a number id is.
    list = with(1);
    // Six items go in and three are added. Both a's pass because ids are compared with those in
    // the list before the call, and the skipped ones in between do not stop b.
    merge(list, {{{"id", "a"}}, {{"id", "a"}}, {{"x", 1}}, {{"id", 5}}, {{"id", "old0"}}, {{"id", "b"}}}, 200);
    EXPECT_EQ(ids(list, 1), (std::vector<std::string>{"a", "a", "b"}));
}

// Sets the access and modification times to the nanosecond, because one case below lies a single
// nanosecond past the age limit. The count since the epoch is split into whole seconds and the
// remainder, as timespec needs.
void ov_set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class LocalStatus : public test::TempHomeTest {
protected:
    fs::path state() const { return root() / "state"; }
    fs::path status() const { return state() / "status.json"; }
    // Kept apart from SetUp so that a test can first run without a Landing host and then add one.
    void configure() const {
        test::write_file(app_data() / "queue/etc/corvex-host.toml", "state_dir = \"" + state().string() + "\"\n");
    }
    // A status that is accepted and gives exactly one question, the pair 3-7 of web.
    std::string good() const {
        return Json{{"v", 1}, {"projects", {{{"name", "web"}, {"claims", {ov_conflict(3, 7)}}}}}}.dump();
    }
};

TEST_F(LocalStatus, SizeBeforeAgeThenTextThenVersion) {
    // One clock reading serves both the file times and read_status, so the ages are exact however
    // long the test takes.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* what;
        std::string bytes;
        std::chrono::system_clock::duration age;
        std::string want;  // "view", "nothing" or the sentence
    } cases[] = {
        {"exactly a day old", good(), 86400s, "view"},
        {"a nanosecond more", good(), 86400s + 1ns, "nothing"},
        {"modified in the future", good(), -1h, "view"},
        {"large and stale", std::string(landing::kStatusMaxBytes + 1, ' '), 48h, std::string(landing::kTooLarge)},
        {"not UTF-8", "{\"v\":1,\"projects\":[],\"x\":\"\xff\"}", 0s, std::string(kNotReadHere)},
        {"another version", R"({"v":2,"projects":[]})", 0s,
         "The Landing status has version 2, this app reads version 1: update Corvex Code."},
    };
    for (const auto& c : cases) {
        test::write_file(status(), c.bytes);
        // This must follow the write, which would set the modification time to the present again.
        ov_set_mtime(status(), now - c.age);
        const Status got = read_status(status(), now);
        // Turns the three possible results into one string: a snapshot, nothing, or the sentence
        // to show. The case that is both large and stale expects the sentence, which proves that
        // size is checked before age, since a stale file alone gives nothing.
        std::string seen = std::holds_alternative<landing::Snapshot>(got) ? "view"
                           : std::holds_alternative<std::monostate>(got) ? "nothing"
                                                                          : std::get<std::string>(got);
        EXPECT_EQ(seen, c.want) << c.what;
    }
    // A missing file is treated like a stale one: no view and no sentence.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read_status(root() / "none.json", now)));
}

TEST_F(LocalStatus, TakeLocalAddsItemsOrOneReasonOrNothing) {
    std::vector<Json> list = {{{"id", "engine"}}};
    Json reasons = Json::object();
    // Without a configured host, local questions are simply absent: the caller's list stays as it
    // was and no reason is given.
    take_local(list, reasons, 200);  // no Landing host configured here
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(reasons, Json::object());

    configure();
    test::write_file(status(), good());
    take_local(list, reasons, 200);
    // The question is appended after the caller's own item, which keeps index 0.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["id"], "landing-overlap-web-3-7");
    EXPECT_EQ(list[1]["host"], nullptr);
    EXPECT_EQ(reasons, Json::object());

    test::write_file(status(), R"({"v":2})");
    // This document has no "projects" either, yet the version is what gets reported. The questions
    // added earlier stay in the list, and the reason is stored under the key "landing".
    take_local(list, reasons, 200);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(reasons, Json({{"landing", "The Landing status has version 2, this app reads version 1: update Corvex Code."}}));
}

}  // namespace
}  // namespace corvex::landing_overlap
