// Team plans: the updates reader, its cache by the injected clock and the
// account epoch, releasing an offered directive, and the publishing checks.
#include "team_sign/plan_updates.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"

namespace corvex::plan_updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks how plan updates are read, cached, released and published, with a fake companion program
// wherever a command has to run. For the cache, state runs the updates command, parses the output
// and keeps the result under the account epoch, and the tests move an injected clock and switch
// accounts through hooks. A release reads the offer again, compares it with the confirmed text and
// only then runs the release command. The cache and the hooks are shared by the whole process, so
// the cache fixture resets them around each test.
constexpr const char* kRoot = "/work/app";
const std::string kPlan = "plan_0123456789ab";
// Sixty-four lower-case hex characters; the same length in upper case is refused as a release id
// further down.
const std::string kRelease(64, 'a');

// The release id stands in two places, under a plan's agent and in the offer, so its removal can
// be checked at both depths. The goal and brief are the exact texts that a release has to confirm.
Json ready_doc() {
    return Json{{"contract", "local-read/1"},
                {"kind", "cloud.plan.updates"},
                {"project_root", kRoot},
                {"plans", Json::array({{{"id", kPlan},
                                        {"agents", Json::array({{{"release_id", kRelease},
                                                                 {"agent_id", "a1"},
                                                                 {"slot", "api"},
                                                                 {"state", "waiting"}}})}}})},
                {"offers", Json::array({{{"plan_id", kPlan},
                                         {"release_id", kRelease},
                                         {"version", 3},
                                         {"agent_id", "a1"},
                                         {"slot", "api"},
                                         {"goal", "Ship the API"},
                                         {"brief", "Write the handlers"}}})},
                {"extra", 1}};
}

// Each variant changes one thing in a complete document, so a refusal has a single possible cause.
TEST(PlanParse, Shapes) {
    const auto text = [](Json doc) { return doc.dump(); };
    Json no_contract = ready_doc();
    no_contract.erase("contract");
    Json other_contract = ready_doc();
    other_contract["contract"] = "local-read/2";
    Json refused = ready_doc();
    // An error member outweighs the rest of the document, although everything else here is
    // complete.
    refused["error"] = {{"code", "not_bound"}};
    Json refused_no_code = ready_doc();
    refused_no_code["kind"] = "error";
    Json unavailable_doc = ready_doc();
    unavailable_doc["available"] = false;
    Json not_array = ready_doc();
    not_array["plans"] = Json::object();
    Json empty_root = ready_doc();
    empty_root["project_root"] = "";
    const struct Row {
        const char* name;
        std::string text;
        // A JSON null is the expected value itself: the answer must carry a code member that is
        // null, not leave it out.
        Json code;
    } rows[] = {
        {"no JSON", "plans follow", nullptr},
        {"no contract", text(no_contract), nullptr},
        {"other contract", text(other_contract), nullptr},
        {"error member", text(refused), "not_bound"},
        {"error kind without code", text(refused_no_code), "internal"},
        {"available false", text(unavailable_doc), nullptr},
        {"plans not an array", text(not_array), nullptr},
        {"empty project root", text(empty_root), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // ok stays true because the read itself worked and only gave nothing to show. The lifetime
        // depends on this: such an answer is kept for 600 seconds, while ok false follows the
        // failure steps.
        EXPECT_EQ(parse(row.text), (Json{{"ok", true}, {"available", false}, {"code", row.code}}));
    }
}

TEST(PlanParse, ReadyDocumentWithoutReleaseIds) {
    const Json out = parse("progress\n" + ready_doc().dump() + "\n");
    ASSERT_EQ(out["available"], true);
    const std::string shown = out["doc"].dump();
    // Searching the whole dumped text covers the nested agents as well as the offers.
    EXPECT_EQ(shown.find("release_id"), std::string::npos);
    EXPECT_EQ(out["doc"]["extra"], 1);
    // The last member takes the removed one's place.
    std::vector<std::string> order;
    // release_id was second and brief last, so after the removal brief is second and the others
    // keep their places.
    for (auto it = out["doc"]["offers"][0].begin(); it != out["doc"]["offers"][0].end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"plan_id", "brief", "version", "agent_id", "slot", "goal"}));
    // Without `available`, a complete document is ready.
    Json absent = ready_doc();
    absent.erase("available");
    EXPECT_EQ(parse(absent.dump())["available"], true);
}

TEST(PlanParse, Lifetimes) {
    const Json ready = {{"ok", true}, {"available", true}};
    const Json unavailable = {{"ok", true}, {"available", false}};
    const Json odd = {{"ok", true}, {"available", "yes"}};
    const Json failed = {{"ok", false}, {"available", false}};
    EXPECT_EQ(ttl_for(ready, 0), 10);
    // The failure count plays no part when ok is true; three failures would otherwise give 240.
    EXPECT_EQ(ttl_for(unavailable, 3), 600);
    // Only a boolean true counts as available, so the string gets the long lifetime.
    EXPECT_EQ(ttl_for(odd, 0), 600);
    // The lifetime is 60 seconds, doubled for each failure after the first and capped at 600: four
    // failures give 60 * 8 = 480, and five would give 960 and are cut. The largest count shows
    // that the doubling must not overflow.
    const std::pair<std::uint32_t, std::int64_t> steps[] = {{0, 60}, {1, 60}, {2, 120}, {3, 240}, {4, 480},
                                                             {5, 600}, {9, 600}, {UINT32_MAX, 600}};
    for (auto [failures, ttl] : steps) EXPECT_EQ(ttl_for(failed, failures), ttl) << failures;
}

// Time stands still unless a test calls at, so an expiry can be checked to the second. The loads
// counter goes up through the after-load hook, and a test that sets its own hook has to count for
// itself.
class PlanCache : public test::CompanionTest {
protected:
    void SetUp() override {
        // Has to come first, because the folders and the fake program used below belong to the
        // base fixture.
        CompanionTest::SetUp();
        // Puts the fake's folder in front, so a shell that reads this profile finds the fake
        // before an installed program.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // The cache outlives a test, so entries for the same root could otherwise answer in place
        // of a read.
        clear();
        account_scope::testing::reset_seen();
        account_scope::testing::set_clock([this] { return m_start + m_offset; });
        testing::set_after_load([this] { ++loads; });
        // The reply is tied to this exact argument list, so a change to the command line has to be
        // made here too.
        fake->scenario({{"cli", {{{"args", {"cloud", "plan", "updates", "--json", "--project-root", kRoot}},
                                  {"json", ready_doc()}}}}});
    }
    // The clock and the load hook capture this fixture, so they must be gone before it is
    // destroyed.
    void TearDown() override {
        testing::set_after_load({});
        testing::set_before_keep({});
        account_scope::testing::set_clock({});
        clear();
        CompanionTest::TearDown();
    }
    // Sets the distance from the start; it does not add to the earlier one.
    void at(std::chrono::seconds t) { m_offset = t; }
    int loads = 0;

private:
    account_scope::Clock::time_point m_start = account_scope::Clock::now();
    std::chrono::seconds m_offset{0};
};

TEST_F(PlanCache, ReadyDocumentLivesTenSeconds) {
    at(0s);
    EXPECT_EQ(state(kRoot)["available"], true);
    at(9s);
    EXPECT_EQ(state(kRoot)["available"], true);
    EXPECT_EQ(loads, 1);
    // At an age of exactly ten seconds the entry is already stale: the lifetime includes second 9
    // but not second 10.
    at(10s);
    state(kRoot);
    EXPECT_EQ(loads, 2);
    // Counts real runs of the program, so the hook's number is confirmed from outside.
    EXPECT_EQ(fake->count({"cloud", "plan", "updates", "--json", "--project-root", kRoot}), 2);
    // The run was in the home folder.
    EXPECT_EQ(fake->run_entries().back()["cwd"], home().string());
}

TEST_F(PlanCache, FailedReadsBackOff) {
    // With the program gone from the search path, each read fails in the same way.
    fs::remove(fake->program());
    std::chrono::seconds t{0};
    // Reads fall at 0, 60, 180, 420 and 900 seconds, each at the moment the previous failure
    // expires. The failure is counted before its lifetime is chosen, so the first one already uses
    // the step for one failure.
    for (std::int64_t ttl : {60, 120, 240, 480, 600}) {
        at(t);
        const Json out = state(kRoot);
        EXPECT_EQ(out, (Json{{"ok", false}, {"available", false}, {"error", "cor-vex was not found on this computer"}}));
        // Taken after the read, so the check below sees only a load made while the entry should
        // still be fresh.
        const int before = loads;
        at(t + std::chrono::seconds(ttl - 1));
        state(kRoot);
        EXPECT_EQ(loads, before) << "still cached at " << ttl - 1;
        t += std::chrono::seconds(ttl);
    }
    // One ready answer resets the count.
    fs::create_symlink(test::FakeCorvex::source(), fake->program());
    // By now t is 1500, where the last failure's 600 seconds end, so the restored program is asked
    // at once.
    at(t);
    EXPECT_EQ(state(kRoot)["available"], true);
    // Guards the dereference on the next line.
    ASSERT_TRUE(CACHE.entry(kRoot));
    EXPECT_EQ(CACHE.entry(kRoot)->failures, 0u);
}

TEST_F(PlanCache, ThirtyThirdRootEvictsTheOldest) {
    // keep takes the epoch along with the entry; no switch happens in this test, so one value
    // serves all 32.
    const auto e = account_scope::epoch();
    for (int i = 0; i < 32; ++i) {
        // One second apart, which makes /p0 the single oldest entry.
        at(std::chrono::seconds(i));
        ASSERT_TRUE(CACHE.keep(e, "/p" + std::to_string(i), unavailable(std::nullopt)));
    }
    at(40s);
    state("/p5");  // one of the 32: nothing removed (it is within its 600 s)
    EXPECT_EQ(CACHE.size(), 32u);
    // The entries were put in through keep, so no read has happened up to here.
    EXPECT_EQ(loads, 0);
    // The 33rd root takes the place of one entry, and the size stays at 32.
    state(kRoot);
    EXPECT_EQ(CACHE.size(), 32u);
    EXPECT_FALSE(CACHE.holds("/p0"));
    EXPECT_TRUE(CACHE.holds("/p1"));
    EXPECT_TRUE(CACHE.holds(kRoot));
}

TEST_F(PlanCache, AccountSwitchDuringOrAfterARead) {
    // A switch after the read, before it is kept: answered, not stored.
    testing::set_before_keep([] { account_scope::advance(); });
    // The caller still gets the document; only the storing is given up.
    EXPECT_EQ(state(kRoot)["available"], true);
    EXPECT_FALSE(CACHE.holds(kRoot));
    testing::set_before_keep({});

    // A switch during every read: the account-changed answer, not stored.
    testing::set_after_load([this] {
        ++loads;
        // Moves the epoch on in every read, so a second try ends no better than the first.
        account_scope::advance();
    });
    // The first part of the test also counted a load.
    loads = 0;
    EXPECT_EQ(state(kRoot), (Json{{"ok", false}, {"available", false}, {"code", "account_changed"}}));
    // One retry is made after a switch, then the account-changed answer is given instead of trying
    // on.
    EXPECT_EQ(loads, 2);
    EXPECT_FALSE(CACHE.holds(kRoot));

    // A stored read is forgotten by the switch's forget order.
    testing::set_after_load([this] { ++loads; });
    state(kRoot);
    // Without this the last check could pass simply because nothing had been stored.
    ASSERT_TRUE(CACHE.holds(kRoot));
    // No read follows: the switch alone has to empty the entry.
    account_scope::advance();
    EXPECT_FALSE(CACHE.holds(kRoot));
}

// An offer is found only when plan, version, slot and agent all fit and exactly one entry does.
// Two identical entries give nothing, because there is no way to choose between them.
TEST(PlanRelease, OfferOf) {
    const auto out = [](Json offers) {
        return Json{{"kind", "cloud.plan.updates"}, {"offers", std::move(offers)}}.dump();
    };
    const Json one = {{"plan_id", kPlan}, {"version", 3}, {"agent_id", "a1"}, {"slot", "api"},
                      {"release_id", kRelease}, {"goal", "G"}, {"brief", "B"}};
    // An offer to everyone has neither a slot nor a brief, and it is asked for with the slot name
    // all.
    Json all = one;
    all.erase("slot");
    all.erase("brief");
    Json all_with_brief = all;
    all_with_brief["brief"] = "B";
    // A null brief is the same as none, whereas a brief with text in it rules the offer out.
    Json all_null_brief = all;
    all_null_brief["brief"] = nullptr;
    Json bad_release = one;
    // The length is right, so only the upper-case letters can be the reason for the refusal.
    bad_release["release_id"] = std::string(64, 'A');
    EXPECT_EQ(offer_of(out({one}), kPlan, 3, "api", "a1"), (Offer{kRelease, "G", "B"}));
    EXPECT_EQ(offer_of(out({one, one}), kPlan, 3, "api", "a1"), std::nullopt) << "two matches";
    EXPECT_EQ(offer_of(out({one}), kPlan, 4, "api", "a1"), std::nullopt);
    EXPECT_EQ(offer_of(out({all}), kPlan, 3, "all", "a1"), (Offer{kRelease, "G", std::nullopt}));
    EXPECT_EQ(offer_of(out({all_null_brief}), kPlan, 3, "all", "a1"), (Offer{kRelease, "G", std::nullopt}));
    EXPECT_EQ(offer_of(out({all_with_brief}), kPlan, 3, "all", "a1"), std::nullopt) << "all with a brief";
    EXPECT_EQ(offer_of(out({bad_release}), kPlan, 3, "api", "a1"), std::nullopt);
}

// The directive has to repeat the plan id and version passed beside it and end in a slot name or
// all. Output is judged by exit status and document together.
TEST(PlanRelease, ArgumentsBodyAndAnswers) {
    const std::string directive = kPlan + ":3:api";
    EXPECT_TRUE(release_args_ok(kRoot, kPlan, 3, directive, "a1"));
    EXPECT_TRUE(release_args_ok(kRoot, kPlan, 3, kPlan + ":3:all", "a1"));
    EXPECT_FALSE(release_args_ok(kRoot, kPlan, 3, kPlan + ":4:api", "a1"));
    EXPECT_FALSE(release_args_ok(kRoot, kPlan, 3, kPlan + ":3:All", "a1"));
    // All 33 characters are allowed ones, so the length alone is refused.
    EXPECT_FALSE(release_args_ok(kRoot, kPlan, 3, kPlan + ":3:" + std::string(33, 'a'), "a1"));
    EXPECT_FALSE(release_args_ok(kRoot, kPlan, 3, directive, "a 1"));
    // The directive agrees with the argument here, so it is the version of zero that fails.
    EXPECT_FALSE(release_args_ok(kRoot, kPlan, 0, kPlan + ":0:api", "a1"));
    // Leading spaces do not hide a root that would read as an option.
    EXPECT_FALSE(release_args_ok(" --x", kPlan, 3, directive, "a1"));
    EXPECT_FALSE(release_args_ok("  ", kPlan, 3, directive, "a1"));
    // The directive matches this id, so the refusal comes from the form of the id.
    EXPECT_FALSE(release_args_ok(kRoot, "plan_short", 3, "plan_short:3:api", "a1"));

    // The text is compared whole, so the member order is fixed, and a missing brief is written as
    // null and not left out.
    EXPECT_EQ(release_body(kRelease, 3, "G", std::nullopt),
              R"({"release_id":")" + kRelease + R"(","version":3,"goal":"G","brief":null})");
    // Line feeds and tabs are allowed in the texts; a carriage return, as in the next check, is
    // not.
    EXPECT_TRUE(release_body(kRelease, 3, "line\n\tline", std::string("b")));
    EXPECT_FALSE(release_body(kRelease, 3, "carriage\r", std::nullopt));
    EXPECT_FALSE(release_body(kRelease, 3, "  ", std::nullopt));
    EXPECT_FALSE(release_body(kRelease, 0, "G", std::nullopt));
    EXPECT_FALSE(release_body(kRelease, 3, std::string(16001, 'g'), std::nullopt));

    // A good answer that does not mention released counts as released; an explicit false is kept.
    EXPECT_EQ(parse_release(true, R"({"ok":true})"), (Json{{"ok", true}, {"released", true}}));
    EXPECT_EQ(parse_release(true, R"({"ok":true,"released":false})"), (Json{{"ok", true}, {"released", false}}));
    // The failed exit outweighs ok true in the document.
    EXPECT_EQ(parse_release(false, R"({"ok":true})")["code"], "failed");
    EXPECT_EQ(parse_release(false, R"({"error":{"code":"superseded"}})"),
              (Json{{"ok", false}, {"code", "superseded"}, {"error", "a newer version of the plan is out; load it"}}));
    // An unknown code is not passed on: the caller gets failed and a general text.
    EXPECT_EQ(parse_release(false, R"({"code":"odd"})"),
              (Json{{"ok", false}, {"code", "failed"}, {"error", "Corvex did not release it"}}));
    EXPECT_EQ(parse_release(true, "nothing"), release_refused("failed"));
}

class PlanReleaseRun : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // The release reply does not depend on the standard input, so the body that was sent has
        // to be checked from the recorded run.
        fake->scenario({{"cli",
                         {{{"args", {"cloud", "plan", "updates", "--json", "--project-root", kRoot}},
                           {"json", ready_doc()}},
                          {{"args", {"cloud", "plan", "release", "--json"}}, {"json", {{"ok", true}}}}}}});
    }
    // Leaves out the updates runs that each check makes first, so zero means that nothing was
    // released.
    int releases() const { return fake->count({"cloud", "plan", "release", "--json"}); }
};

TEST_F(PlanReleaseRun, ConfirmedTextMustMatchByteForByte) {
    const std::string directive = kPlan + ":3:api";
    // Each pair differs from the offer by very little: a line feed at the end, a space at the end,
    // or no brief. None of these may be trimmed or filled in.
    for (auto [goal, brief] : {std::pair<std::string, std::optional<std::string>>{"Ship the API\n", "Write the handlers"},
                               {"Ship the API", "Write the handlers "},
                               {"Ship the API", std::nullopt}}) {
        EXPECT_EQ(release_checked(directive, 3, "a1", kPlan, goal, brief, kRoot), release_refused("digest_mismatch"));
    }
    EXPECT_EQ(releases(), 0);
    // With another agent no offer fits, so the answer is not_offered even though the texts are
    // right.
    EXPECT_EQ(release_checked(directive, 3, "a2", kPlan, "Ship the API", std::string("Write the handlers"), kRoot),
              release_refused("not_offered"));
    EXPECT_EQ(releases(), 0);

    EXPECT_EQ(release_checked(directive, 3, "a1", kPlan, "Ship the API", std::string("Write the handlers"), kRoot),
              (Json{{"ok", true}, {"released", true}}));
    ASSERT_EQ(releases(), 1);
    const Json run = fake->run_entries().back();
    // The caller passes no release id; the one sent here was taken from the offer just read.
    EXPECT_EQ(run["stdin"], R"({"release_id":")" + kRelease +
                                R"(","version":3,"goal":"Ship the API","brief":"Write the handlers"})");
    EXPECT_EQ(run["cwd"], home().string());
}

TEST(PlanPublish, RequestRules) {
    const std::string key = "01234567-89ab-cdef-0123-456789abcdef";
    // Dereferences the result unchecked, so it is only for text that is known to parse.
    const auto body_of = [](const char* text) { return *PlanBodyV1::from_json(Json::parse(text)); };
    // The first session leaves out the optional members and the second sets them, which shows how
    // each is written.
    const PlanBodyV1 good = body_of(R"({"title":"Plan","goal":"Goal","sessions":[
        {"slot":"api","role":"Backend","brief":"Do it"},
        {"slot":"web","role":"Front","brief":"Do that","folder":"web","task_id":"t.1"}]})");
    const auto request = publish_stdin(key, std::nullopt, std::nullopt, good);
    ASSERT_TRUE(request);
    // A missing folder is written as null, but a missing task_id or decisions is left out
    // altogether. The text has to match exactly, so these two treatments cannot be swapped.
    EXPECT_EQ(*request, R"({"idempotency_key":")" + key +
                            R"(","body":{"title":"Plan","goal":"Goal","sessions":[{"slot":"api","role":"Backend",)"
                            R"("brief":"Do it","folder":null},{"slot":"web","role":"Front","brief":"Do that",)"
                            R"("folder":"web","task_id":"t.1"}]}})");
    // A new version names both the plan and the version it replaces; either one alone is refused
    // in the table below.
    EXPECT_TRUE(publish_stdin(key, kPlan, 2, good));
    EXPECT_NE(publish_stdin(key, kPlan, 2, good)->find(R"("plan_id":")" + kPlan + R"(","supersedes_version":2,)"),
              std::string::npos);

    std::string sessions33 = "[";
    // The slots s0 to s32 all differ, so the number of sessions is the only reason for the
    // refusal.
    for (int i = 0; i < 33; ++i) sessions33 += std::string(i ? "," : "") + R"({"slot":"s)" + std::to_string(i) +
                                               R"(","role":"r","brief":"b"})";
    sessions33 += "]";
    std::string goal4001(4001, 'g');
    std::string goal4000;
    // Each round adds one character of four bytes, so this goal has 16000 bytes and is still
    // accepted, while 4001 plain letters are not: the limit counts characters, not bytes.
    for (int i = 0; i < 4000; ++i) goal4000 += "\xF0\x9F\x98\x80";
    std::string brief8000;
    // The brief follows the same rule: 8000 characters, 32000 bytes.
    for (int i = 0; i < 8000; ++i) brief8000 += "\xF0\x9F\x98\x80";
    // Each body here has the right shape and parses; what is tested is the second stage, where
    // publish_stdin checks values, the key and the pairing of plan and version. An empty list of
    // sessions passes.
    const struct Row {
        const char* name;
        std::string body;
        std::optional<std::string> plan;
        std::optional<std::uint64_t> supersedes;
        std::string key;
        bool taken;
    } rows[] = {
        {"33 sessions", R"({"title":"T","goal":"G","sessions":)" + sessions33 + "}", {}, {}, key, false},
        {"slot all", R"({"title":"T","goal":"G","sessions":[{"slot":"all","role":"r","brief":"b"}]})", {}, {}, key,
         false},
        {"same slot twice",
         R"({"title":"T","goal":"G","sessions":[{"slot":"a","role":"r","brief":"b"},{"slot":"a","role":"r","brief":"b"}]})",
         {}, {}, key, false},
        {"tab in title", R"({"title":"T\tT","goal":"G","sessions":[]})", {}, {}, key, false},
        {"carriage return in goal", R"({"title":"T","goal":"G\r","sessions":[]})", {}, {}, key, false},
        {"line feed and tab in goal", R"({"title":"T","goal":"G\n\tG","sessions":[]})", {}, {}, key, true},
        {"role of 65", R"({"title":"T","goal":"G","sessions":[{"slot":"a","role":")" + std::string(65, 'r') +
                           R"(","brief":"b"}]})", {}, {}, key, false},
        {"decision of 4 bytes", R"({"title":"T","goal":"G","decisions":["dec-"],"sessions":[]})", {}, {}, key, false},
        {"decision", R"({"title":"T","goal":"G","decisions":["dec-a1"],"sessions":[]})", {}, {}, key, true},
        {"goal of 4001 letters", R"({"title":"T","goal":")" + goal4001 + R"(","sessions":[]})", {}, {}, key, false},
        {"goal of 4000 four-byte characters", R"({"title":"T","goal":")" + goal4000 + R"(","sessions":[]})", {}, {},
         key, true},
        {"brief of 8000 four-byte characters",
         R"({"title":"T","goal":"G","sessions":[{"slot":"a","role":"r","brief":")" + brief8000 + R"("}]})", {}, {},
         key, true},
        {"plan id without version", R"({"title":"T","goal":"G","sessions":[]})", kPlan, {}, key, false},
        {"version without plan id", R"({"title":"T","goal":"G","sessions":[]})", {}, 2, key, false},
        {"version 0", R"({"title":"T","goal":"G","sessions":[]})", kPlan, 0, key, false},
        {"upper-case key", R"({"title":"T","goal":"G","sessions":[]})", {}, {},
         "01234567-89AB-CDEF-0123-456789ABCDEF", false},
        {"dashes elsewhere", R"({"title":"T","goal":"G","sessions":[]})", {}, {},
         "0123456-789ab-cdef-0123-456789abcdef", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto body = PlanBodyV1::from_json(Json::parse(row.body));
        // Stops if the parser refuses a row, as the refusal would then say nothing about
        // publish_stdin.
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(publish_stdin(row.key, row.plan, row.supersedes, *body).has_value(), row.taken);
    }
    // The parser itself refuses a wrong shape: an unknown or missing member never reaches the
    // value checks, and the message names the field.
    EXPECT_EQ(PlanBodyV1::from_json(Json::parse(R"({"title":"T","goal":"G","sessions":[],"x":1})")).error(),
              "unknown field `x`, expected one of `title`, `goal`, `decisions`, `sessions`");
    EXPECT_EQ(PlanBodyV1::from_json(Json::parse(R"({"title":"T","goal":"G"})")).error(), "missing field `sessions`");
    EXPECT_FALSE(PlanBodyV1::from_json(Json::parse(R"({"title":"T","goal":"G","sessions":[{"slot":"a","role":"r"}]})")));
}

TEST(PlanPublish, ParsePublish) {
    const std::string sha(64, 'c');
    // The extra text goes in just before the closing brace, so a row can add a member to an
    // otherwise good document.
    const auto doc = [&](const std::string& digest, const std::string& extra = "") {
        return R"({"ok":true,"plan_id":")" + kPlan + R"(","version":2,"content_sha256":")" + digest + "\"" + extra +
               "}";
    };
    // The digest has to be present and well formed, yet it is not passed on in the answer.
    EXPECT_EQ(parse_publish(true, doc(sha)), (Json{{"ok", true}, {"plan_id", kPlan}, {"version", 2}}));
    // A digest with the sha256: prefix is accepted as well as a bare one.
    EXPECT_EQ(parse_publish(true, doc("sha256:" + sha))["ok"], true);
    EXPECT_EQ(parse_publish(true, doc(std::string(64, 'C'))), (Json{{"ok", false}, {"code", "failed"}}));
    // An unknown member makes the whole answer fail, even when its value is null.
    EXPECT_EQ(parse_publish(true, doc(sha, R"(,"note":null)"))["code"], "failed");
    EXPECT_EQ(parse_publish(true, R"({"ok":true,"plan_id":")" + kPlan + R"(","version":0,"content_sha256":")" + sha +
                                      "\"}")["code"],
              "failed");
    EXPECT_EQ(parse_publish(false, R"({"error":{"code":"stale_version","current_version":7}})"),
              (Json{{"ok", false}, {"code", "stale_version"}, {"current_version", 7}}));
    // With a version in both places the outer one wins, 8 over 7.
    EXPECT_EQ(parse_publish(false, R"({"current_version":8,"error":{"code":"stale_version","current_version":7}})"),
              (Json{{"ok", false}, {"code", "stale_version"}, {"current_version", 8}}));
    // Zero is no valid version, so the member is left out while the code is kept.
    EXPECT_EQ(parse_publish(false, R"({"error":{"code":"stale_version","current_version":0}})"),
              (Json{{"ok", false}, {"code", "stale_version"}}));
    // Here error is a plain string, and that string is taken as the code.
    EXPECT_EQ(parse_publish(false, R"({"error":"plan_exists"})"), (Json{{"ok", false}, {"code", "plan_exists"}}));
    EXPECT_EQ(parse_publish(false, R"({"code":"odd"})"), (Json{{"ok", false}, {"code", "failed"}}));
    EXPECT_EQ(parse_publish(false, "no document"), (Json{{"ok", false}, {"code", "failed"}}));
}

}  // namespace
}  // namespace corvex::plan_updates
