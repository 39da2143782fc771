// Leases and diaries: the identifier rule, lease rows, the diary files the
// companion keeps, and the claim and release through its command line and
// service.
#include "bus/bus_coord.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include "companion/instance_testing.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::bus_coord {
namespace {

// The text is judged after trimming: " a " passes, while " -x" is refused for the dash that then
// leads it, as it could be taken for an option on a command line.
TEST(LeaseIds, TheIdentifierRule) {
    const std::string three(86 * 3, 'x');
    std::string chars;
    // The limit of 256 counts bytes, not characters: 86 euro signs at three bytes each are 258
    // bytes and are refused, although they are far fewer than 256 characters.
    for (int i = 0; i < 86; ++i) chars += "\u20ac";  // 258 bytes
    // Unicode spaces count as blank too, so U+3000 alone is empty and U+00A0 at the front is
    // trimmed. A control character is refused even at the end, as with U+0085, so trimming does
    // not rescue it.
    const std::pair<std::string, bool> cases[] = {
        {"src/a.cpp", true},          {std::string(256, 'a'), true}, {std::string(257, 'a'), false},
        {chars, false},               {"", false},                   {"   ", false},
        {"\u3000", false},            {" -x", false},                {"-x", false},
        {"a-b", true},                {" a ", true},                 {"\u00a0a\u3000", true},
        {"a\tb", false},              {"a\nb", false},               {"a\x7f", false},
        {"a\u0085", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(id_ok(text), ok) << text;
}

TEST(LeaseRows, RequiredOptionalAndCut) {
    // One input covers the three treatments: a reference over the limit, an owner with white space
    // round it, and an optional member that is present but empty. The member "other" has no place
    // in a row and must vanish.
    const Json full = {{"lease_ref", std::string(600, 'r')}, {"resource_kind", "path"}, {"resource_ref", "a.cpp"},
                       {"owner_agent_id", " agent\n"},          {"path", ""},             {"other", 1}};
    const Json r = *lease_row(full);
    // An overlong reference is cut from 600 to 512 bytes, not refused. An empty path and an absent
    // expires_at both end up as null, so a reader finds the same members in either case.
    EXPECT_EQ(r["lease_ref"].get<std::string>().size(), 512u);
    EXPECT_EQ(r["owner"], "agent");
    EXPECT_TRUE(r["path"].is_null());
    EXPECT_TRUE(r["expires_at"].is_null());
    // The expected order is not alphabetical, so this also holds the Json type to keeping
    // insertion order; the tests that compare whole dumps rest on the same property.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"lease_ref", "resource_kind", "resource_ref", "path", "owner",
                                              "expires_at"}));
    for (const char* key : {"lease_ref", "resource_kind", "resource_ref", "owner_agent_id"}) {
        // Starting from the full row each time leaves one required member wrong at a time, so
        // absent, empty and non-string are each shown to be enough for refusal.
        Json missing = full;
        missing.erase(key);
        EXPECT_FALSE(lease_row(missing)) << key;
        missing[key] = "";
        EXPECT_FALSE(lease_row(missing)) << key;
        missing[key] = 5;
        EXPECT_FALSE(lease_row(missing)) << key;
    }
}

Json diary_entry(const std::string& type, const std::string& content, const std::string& at) {
    return {{"entry_type", type}, {"content", content}, {"timestamp", at}};
}

// The cut to the last hundred comes before incomplete entries are dropped. Of 150 to 249, the ten
// numbers ending in 5 have no content, which leaves 90 rows; the gap is not filled from entries
// before 150.
TEST(DiaryRows, LastHundredLastFirstWithoutMadeUpEntries) {
    Json entries = Json::array();
    for (int i = 0; i < 250; ++i) {
        // The newest entry carries the two changes made to a kept one: its type is put in lower
        // case and its 5000 bytes of content are cut to 4000.
        if (i == 249) entries.push_back({{"entry_type", "Decision"}, {"content", std::string(5000, 'c')}, {"timestamp", "t249"}});
        else if (i % 10 == 5) entries.push_back({{"entry_type", "note"}, {"timestamp", "x"}});
        else entries.push_back(diary_entry("note", "c" + std::to_string(i), "t" + std::to_string(i)));
    }
    const Json row = *diary_row({{"agent_id", "a"}, {"project_root", "/p"}, {"entries", entries}});
    EXPECT_EQ(row["entries"].size(), 90u);
    EXPECT_EQ(row["entries"][0]["type"], "decision");
    EXPECT_EQ(row["entries"][0]["content"].get<std::string>().size(), 4000u);
    // Rows run backwards from 249, so index 1 is t248 and the last, index 89, is t150.
    EXPECT_EQ(row["entries"][1]["at"], "t248");
    EXPECT_EQ(row["entries"][89]["at"], "t150");
    EXPECT_TRUE(row["agent_type"].is_null());
    // An agent id of spaces and control characters counts as blank and costs the whole row.
    // project_root has to be a string but may be empty, as the last expectation shows.
    EXPECT_FALSE(diary_row({{"agent_id", " \u0001 "}, {"project_root", "/p"}, {"entries", Json::array()}}));
    EXPECT_FALSE(diary_row({{"agent_id", "a"}, {"project_root", 5}, {"entries", Json::array()}}));
    EXPECT_FALSE(diary_row({{"agent_id", "a"}, {"project_root", "/p"}, {"entries", "x"}}));
    EXPECT_EQ((*diary_row({{"agent_id", "a"}, {"project_root", ""}, {"entries", Json::array()}}))["project_root"], "");
}

class DiaryFiles : public test::TempHomeTest {
protected:
    // Writes a diary whose one entry has the file's own name as content, so a test can tell which
    // of several files for one agent supplied the row. Without a value for updated the document
    // has no updated_at at all, which leaves the modification time to decide.
    void diary(const fs::path& path, const std::string& agent, std::optional<std::string> updated, long mtime) {
        Json doc = {{"agent_id", agent}, {"project_root", "/p"}, {"entries", {diary_entry("note", path.filename(), "t")}}};
        if (updated) doc["updated_at"] = *updated;
        test::write_file(path, doc.dump());
        // The first value is the access time and the second the modification time, in whole
        // seconds; setting them by hand keeps the order independent of how fast the files are
        // written.
        const struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
    fs::path root_dir() const { return root() / "diaries"; }
};

// Two orders are at work. Files are met newest first by modification time, but for one agent a
// greater updated_at text wins, so b2.json with time 100 beats b1.json with 3000. The two files of
// agent a have no such text, so the one met first stays.
TEST_F(DiaryFiles, WhichFilesAreReadAndWhichRowStays) {
    diary(root_dir() / "a1.json", "a", std::nullopt, 1000);
    diary(root_dir() / "a2.json", "a", std::nullopt, 2000);  // newer file met first: stays
    diary(root_dir() / "b1.json", "b", "2024-04-30T23:59:59Z", 3000);
    diary(root_dir() / "sub/b2.json", "b", "2024-05-01T10:00:00Z", 100);  // one level down, greater text
    // Neither this file nor the one two folders down may appear: the extension is matched with its
    // case and the search goes one level deep. Both carry the greatest text, so either would lead
    // the list if it were read.
    diary(root_dir() / "c.JSON", "c", "2025", 5000);
    diary(root_dir() / "sub/deeper/d.json", "d", "2025", 5000);
    diary(root_dir() / "e.json", "e", "2024-04-30T23:59:59Z", 6000);
    test::write_file(root_dir() / "broken.json", "{");
    const Json got = diaries_in(root_dir());
    std::vector<std::string> order;
    for (const Json& r : got["diaries"]) order.push_back(r["agent_id"].get<std::string>() + ":" + r["entries"][0]["content"].get<std::string>());
    // Rows are sorted by updated_at, latest first, and a row without one comes last. Modification
    // time does not count here: e.json is the newest file but comes second.
    EXPECT_EQ(order, (std::vector<std::string>{"b:b2.json", "e:e.json", "a:a2.json"}));
    // A folder that does not exist is an empty list, not an error.
    EXPECT_EQ(diaries_in(root() / "none").dump(), R"({"ok":true,"diaries":[]})");
}

TEST_F(DiaryFiles, TheOldestOfFourHundredAndOneIsNotRead) {
    // Modification times run from 10000 to 10400, so agent0 is the oldest and the one that falls
    // outside the limit of 400 files.
    for (int i = 0; i < 401; ++i)
        diary(root_dir() / ("d" + std::to_string(i) + ".json"), "agent" + std::to_string(i), std::nullopt, 10'000 + i);
    const Json got = diaries_in(root_dir());
    EXPECT_EQ(got["diaries"].size(), 400u);
    // The quotes are part of the search text; without them agent1 would also be found inside
    // agent10 or agent100.
    EXPECT_EQ(got.dump().find("\"agent0\""), std::string::npos);
    EXPECT_NE(got.dump().find("\"agent1\""), std::string::npos);
}

class LeaseCalls : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = root() / "project";
        fs::create_directories(project);
    }
    // Undoes SetUp in reverse: the fake works inside the temporary folders, so it has to go before
    // the base class clears them.
    void TearDown() override {
        fake.reset();
        TempHomeTest::TearDown();
    }
    // Sets one answer for exactly these arguments. A later call with the same arguments takes
    // over, which lets a test walk through several answers to one command.
    void cli(const std::vector<std::string>& args, const Json& doc, int exit = 0) {
        fake->scenario({{"cli", {{{"args", args}, {"json", doc}, {"exit", exit}}}}});
    }
    std::unique_ptr<test::FakeCorvex> fake;
    fs::path project;
};

// The checks go folder, kind, then resource and minutes, and each refusal has its own sentence.
// Once they pass, the resource is trimmed and the agent is given as "cloud-person".
TEST_F(LeaseCalls, ClaimChecksThenTheCommandLineAsThePerson) {
    EXPECT_EQ(claim("", "path", "a", 5).error().message, "No project folder to claim in.");
    EXPECT_EQ(claim((root() / "nope").string(), "path", "a", 5).error().message, "No project folder to claim in.");
    for (const char* kind : {"Path", "work-graph-node", ""})
        EXPECT_EQ(claim(project.string(), kind, "a", 5).error().message,
                  "A lease is on a path, a symbol or a Work Graph node.");
    // The values just outside either end of the range 1 to 60; the call further down uses 60
    // itself.
    for (std::uint64_t minutes : {0u, 61u})
        EXPECT_EQ(claim(project.string(), "path", "a", minutes).error().message, "Name what to claim, for 1 to 60 minutes.");
    // None of the refusals so far may have started the program.
    EXPECT_TRUE(fake->runs().empty());
    const std::vector<std::string> argv = {"bus", "claim", "--json", "--project-root", project.string(), "--agent",
                                           "cloud-person", "--resource-kind", "work_graph_node", "--resource", "n 1",
                                           "--minutes", "60"};
    // Not being granted is a proper answer and not an error: the result has a value, with a null
    // lease and the holder's name cut from 300 to 256 bytes.
    cli(argv, {{"kind", "bus.claim"}, {"granted", false}, {"held_by", std::string(300, 'h')}});
    const Json got = *claim(project.string(), "work_graph_node", " n 1 ", 60);
    EXPECT_EQ(got["granted"], false);
    EXPECT_TRUE(got["lease"].is_null());
    EXPECT_EQ(got["held_by"].get<std::string>().size(), 256u);
    EXPECT_EQ(fake->count(argv), 1);
    // Two answers mean that the companion does not know leases: its unknown-action error and a
    // reply of some other kind. Any other error passes its own message through, and a reply of the
    // right kind without "granted" gets a sentence of its own, since silence must not be read as
    // yes or no.
    const std::pair<Json, const char*> answers[] = {
        {{{"kind", "error"}, {"error", {{"message", "unknown bus action: claim"}}}}, kNoLeases.data()},
        {{{"kind", "something"}}, kNoLeases.data()},
        {{{"kind", "error"}, {"error", {{"code", "x"}, {"message", "Held elsewhere."}}}}, "Held elsewhere."},
        {{{"kind", "bus.claim"}}, "Corvex did not say whether it was granted."},
    };
    for (const auto& [doc, sentence] : answers) {
        // The exit status is 1 throughout, so the sentence has to come from the JSON document and
        // not from the status.
        cli(argv, doc, 1);
        EXPECT_EQ(claim(project.string(), "work_graph_node", "n 1", 60).error().message, sentence) << doc.dump();
    }
}

// Ids that could not be passed on, such as one with a leading dash or a line feed, are refused up
// front. Accepted ones are sent untrimmed, unlike the resource of a claim, because owner and lease
// must match what Corvex has on record.
TEST_F(LeaseCalls, ReleaseSendsTheOwnerAsGiven) {
    EXPECT_EQ(release("-agent", "l1").error().message, "That lease cannot be named to Corvex.");
    EXPECT_EQ(release("a", "l\n1").error().message, "That lease cannot be named to Corvex.");
    const std::vector<std::string> argv = {"bus", "release", "--json", "--agent", " agent-7 ", "--lease", "l1 "};
    cli(argv, {{"kind", "bus.release"}, {"released", true}});
    EXPECT_TRUE(*release(" agent-7 ", "l1 "));
    EXPECT_EQ(fake->count(argv), 1);
    // A string is not taken for a boolean, so "yes" counts as no answer.
    cli(argv, {{"kind", "bus.release"}, {"released", "yes"}});
    EXPECT_EQ(release(" agent-7 ", "l1 ").error().message, "Corvex did not say whether it was released.");
}

TEST_F(LeaseCalls, ServiceFirstAndAnUnconfirmedClaimIsNeverRepeated) {
    const Json lease = {{"lease_ref", "L1"}, {"resource_kind", "path"}, {"resource_ref", "a.cpp"},
                        {"owner_agent_id", "cloud-person"}, {"expires_at", "soon"}};
    // The list route returns three rows, the middle one without its required members; the claim
    // route takes the request and closes the connection without answering.
    fake->scenario(
        {{"service",
          {{"routes",
            {{{"method", "GET"}, {"path", "/v1/local/bus/leases"}, {"kind", "bus.leases"}, {"params", {"project_root"}},
              {"project", true}, {"status", 200},
              {"json", {{"contract", "local-read/1"}, {"kind", "bus.leases"}, {"leases", {lease, {{"lease_ref", "x"}}, lease}}}}},
             {{"method", "POST"}, {"path", "/v1/local/bus/claim"}, {"kind", "bus.claim"}, {"project", true},
              {"close_unanswered", true}}}}}}});
    fake->start_service();
    instance::testing::reset();
    // Listing does not ask for the folder to exist here, whereas claim does.
    const Json listed = leases("/no/such/folder");
    EXPECT_EQ(listed["via"], "service");
    // The incomplete row is dropped, but the repeated one stays: rows are not merged by lease_ref.
    EXPECT_EQ(listed["leases"].size(), 2u);
    ASSERT_EQ(fake->requests_to("/v1/local/bus/leases").size(), 1u);
    EXPECT_NE(fake->requests_to("/v1/local/bus/leases")[0]["target"].get<std::string>().find("project_root=%2Fno%2Fsuch%2Ffolder"),
              std::string::npos);
    // The request was sent but no reply came, so the claim may have taken effect. The error says
    // so rather than reporting a plain failure.
    auto claimed = claim(project.string(), "path", "a.cpp", 5);
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().message.starts_with("Corvex did not confirm it ("));
    EXPECT_TRUE(claimed.error().message.ends_with("). It may have happened; look at the leases before trying again."));
    const auto posts = fake->requests_to("/v1/local/bus/claim");
    // One request means there was no second try, which could have claimed twice. The minutes
    // travel as the string "5", just as they do on the command line.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>()).dump(),
              R"({"project_root":")" + project.string() +
                  R"(","agent":"cloud-person","resource_kind":"path","resource":"a.cpp","minutes":"5"})");
    // The fake may have been run for other reasons, so the check is on the first argument and not
    // on an empty list.
    for (const auto& run : fake->runs()) EXPECT_NE(run.at(0), "bus") << "no command line after the service took it";
}

TEST_F(LeaseCalls, ListWithoutServiceFallsBackOrIsTooOld) {
    // With no service started the list comes from the command line. An unknown action gives
    // offered false, meaning the feature is absent and not that this one call went wrong.
    cli({"bus", "leases", "--json", "--project-root", project.string()},
        {{"kind", "error"}, {"error", {{"message", "unknown bus action 'leases'"}}}}, 2);
    EXPECT_EQ(leases(project.string()).dump(), R"({"ok":false,"offered":false,"error":")" + std::string(kNoLeases) + "\"}");
    // Here the kind is right but the list is a number: the feature counts as offered, and "via"
    // says which way the bad answer came.
    cli({"bus", "leases", "--json", "--project-root", project.string()}, {{"kind", "bus.leases"}, {"leases", 3}});
    EXPECT_EQ(leases(project.string()).dump(),
              R"({"ok":false,"offered":true,"via":"cli","error":"Corvex answered without leases."})");
}

}  // namespace
}  // namespace corvex::bus_coord
