// Signed task proposals: cleaning, the prepared statement's checks (the
// clock window by an injected clock), the unsigned path, the mapping of the
// team's refusal words and the unbinding of the key.
#include "team_sign/task_propose_signer.hpp"

#include <gtest/gtest.h>

#include "chat_key/sign.hpp"
#include "signer_fixture.hpp"

namespace corvex::task_propose_signer {
namespace {

using test::answered;
using test::kInstance;

// Stands both inside the signed statement and beside it in prepared_for, so the two agree until a
// test edits one of them.
constexpr const char* kVault = "0123456789abcdef0123456789abcdef";
// ScriptedLink uses this second both as its clock and as the default signing time, so an untouched
// proposal has an age of zero and passes the clock window.
constexpr std::int64_t kNow = 1'800'000'000;

// "2027-01-15T08:00:00Z" and so on: the RFC 3339 text of a Unix second.
std::string rfc3339(std::int64_t secs, const char* fraction = "") {
    // gmtime_r breaks the second down in UTC, which is what makes the closing "Z" true whatever
    // the time zone of the machine. The fraction goes between the seconds and the "Z": kNow + 60
    // with ".9" gives "2027-01-15T08:01:00.9Z".
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + fraction + "Z";
}

// What a companion prepares for the request: the statement of the person's
// task, signed at `signed_at`.
Json prepared_for(const Json& request, const std::string& signed_at) {
    // The title and acceptance are copied from the request as posted, so the statement holds the
    // cleaned text and not what the test passed to propose().
    Json statement = {{"schema", "corvex.cloud.task-propose/v1"},
                      {"title", request["title"]},
                      {"acceptance", request["acceptance"]}};
    // Without a goal the key stays out of the statement altogether; it is not written as null.
    if (request.contains("goal")) statement["goal"] = request["goal"];
    statement["origin"] = {{"kind", "person"}};
    statement["session_ref"] = "corvex-code";
    statement["signed_at"] = signed_at;
    statement["instance_id"] = kInstance;
    statement["vault_id"] = kVault;
    // A copy of the same statement without the two ids becomes body_b64, while the signing input
    // keeps them. Both come from one object, so their shared fields agree until a test edits one
    // side.
    Json shown = statement;
    shown.erase("instance_id");
    shown.erase("vault_id");
    // The signing input is the prefix followed by the canonical text, encoded as a whole. The
    // instance and vault ids are repeated in the clear, so a test can alter the outer copy while
    // the encoded one stays as it was.
    return {{"contract", "local-read/1"},
            {"kind", "tasks.propose.prepare"},
            {"signed", true},
            {"signing_input_b64", base64::encode_url(std::string(chat_key::kTaskProposeSignPrefix) +
                                                     chat_key::canonical(statement))},
            {"body_b64", base64::encode_url(chat_key::canonical(shown))},
            {"instance_id", kInstance},
            {"project_root", request["project_root"]},
            {"vault_id", kVault}};
}

// The success answer to the final post. Tests expect it back unchanged under "doc".
const Json kProposed = {{"contract", "local-read/1"}, {"kind", "tasks.propose"}, {"task_id", "t1"}};

// Plays the companion's side of propose(). A prepare request is answered by a statement built from
// that very request, unless a test has queued an answer of its own; the other kinds are answered
// from the queues in `posts`. The clock, the signing time and the edit can be changed one at a
// time, so a test can break a single thing in an otherwise good exchange.
class ScriptedLink final : public Link {
public:
    test::ScriptedPosts posts;
    // Kept apart from signed_at: the window test moves only the signing time and leaves this clock
    // where it is.
    std::int64_t now = kNow;
    std::string signed_at = rfc3339(kNow);
    // Runs on the finished prepare answer just before it is returned. The default changes nothing.
    std::function<void(Json&)> edit = [](Json&) {};

    instance::Posted post(std::string_view kind, const Json& body) override {
        // A queued prepare answer wins over the built one. The unsigned and not-offered tests rely
        // on this to replace the signed document.
        if (kind == "tasks.propose.prepare" && posts.answers["tasks.propose.prepare"].empty()) {
            // This branch does not go through posts.next(), so it has to log the request itself;
            // otherwise bodies("tasks.propose.prepare") would miss it.
            posts.posted.emplace_back(std::string(kind), body);
            Json doc = prepared_for(body, signed_at);
            edit(doc);
            return answered(doc);
        }
        return posts.next(kind, body);
    }
    std::optional<std::string> instance() override { return std::string(kInstance); }
    std::int64_t now_secs() override { return now; }
};

// Records what propose() reports about the key instead of storing anything: the ids it signed
// with, in order, and how often it asked for the key to be dropped.
class MemoryKeys final : public Keys {
public:
    std::vector<std::string> signed_ids;
    int unbinds = 0;
    // The same seed gives the same key, so a test can work out the expected id with
    // seeded_key(9).key_id().
    Result<chat_key::TaskProposeKey> key() override { return chat_key::TaskProposeKey(test::seeded_key(9)); }
    void signed_proposal(std::string_view key_id) override { signed_ids.emplace_back(key_id); }
    void unbound() override { ++unbinds; }
};

// The shared link and keys serve tests with one exchange. Tests that loop over rows build their
// own pair for each row, so that logs and counts start empty.
struct TaskProposals : ::testing::Test {
    ScriptedLink link;
    MemoryKeys keys;
    Json run(std::string_view title = "Fix the login", std::optional<std::string> goal = std::nullopt,
             std::string_view acceptance = "Tests pass") {
        return propose(link, keys, "/work/app", title, goal, acceptance);
    }
};

TEST_F(TaskProposals, SignedProposalIsPostedWithTheKeyAndRecordedFirst) {
    // One answer is queued for one final post; the prepare step needs none, since ScriptedLink
    // builds it.
    link.posts.answers["tasks.propose"] = {answered(kProposed)};
    EXPECT_EQ(run(), (Json{{"ok", true}, {"doc", kProposed}, {"signed", true}}));
    const auto sent = link.posts.bodies("tasks.propose");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["project_root"], "/work/app");
    EXPECT_EQ(sent[0]["key_id"], test::seeded_key(9).key_id());
    ASSERT_EQ(keys.signed_ids, std::vector<std::string>{test::seeded_key(9).key_id()});
    EXPECT_EQ(keys.unbinds, 0);

    // An unconfirmed final post keeps the record and is not sent again.
    MemoryKeys again;
    // The same link is used again, so its log still holds the first proposal's post. The new
    // MemoryKeys starts empty, so its single id belongs to this second proposal.
    link.posts.answers["tasks.propose"] = {test::unconfirmed("closed")};
    const Json out = propose(link, again, "/work/app", "Fix the login", std::nullopt, "Tests pass");
    EXPECT_EQ(out["code"], "unknown");
    EXPECT_EQ(again.signed_ids.size(), 1u);
    // One post from each proposal. A repeat after the unconfirmed answer would make it three.
    EXPECT_EQ(link.posts.bodies("tasks.propose").size(), 2u);
}

TEST_F(TaskProposals, ClockWindowEnds) {
    // The window runs from 180 seconds back to 60 seconds ahead, both ends included. Fractions are
    // dropped, not rounded: 60.9 seconds ahead counts as 60 and passes, while kNow - 181 with ".5"
    // is 180.5 seconds old, counts as 181 and is refused.
    const struct Row {
        std::string signed_at;
        bool accepted;
    } rows[] = {
        {rfc3339(kNow - 180), true},        {rfc3339(kNow + 60), true},  {rfc3339(kNow + 60, ".9"), true},
        {rfc3339(kNow - 181), false},       {rfc3339(kNow + 61), false}, {rfc3339(kNow - 181, ".5"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signed_at);
        ScriptedLink l;
        l.signed_at = row.signed_at;
        l.posts.answers["tasks.propose"] = {answered(kProposed)};
        MemoryKeys k;
        const Json out = propose(l, k, "/work/app", "Fix the login", std::nullopt, "Tests pass");
        if (row.accepted) {
            EXPECT_EQ(out["ok"], true) << out.dump();
        } else {
            // The whole answer is compared, so the refusal must carry the clock's own text and not
            // the general mismatch. No key id may have been recorded by then.
            EXPECT_EQ(out, (Json{{"ok", false}, {"code", "signing_refused"}, {"error", kClock}}));
            EXPECT_TRUE(k.signed_ids.empty());
        }
    }
}

TEST_F(TaskProposals, PreparedStatementMismatches) {
    // Each row spoils one thing in a document that would otherwise be signed. The project root is
    // compared as text, so a trailing slash is enough to differ, and base64 padding is refused
    // although the decoded bytes would be the same.
    const struct Row {
        const char* name;
        std::function<void(Json&)> edit;
        std::string_view error;
    } rows[] = {
        {"another project", [](Json& d) { d["project_root"] = "/work/app/"; }, kMismatch},
        {"padded input", [](Json& d) { d["signing_input_b64"] = d["signing_input_b64"].get<std::string>() + "="; },
         kMismatch},
        {"another vault", [](Json& d) { d["vault_id"] = "ffffffffffffffffffffffffffffffff"; }, kMismatch},
        {"no vault", [](Json& d) { d.erase("vault_id"); }, kMismatch},
        {"signed_at not RFC 3339",
         [](Json& d) {
             // The text is decoded, changed and encoded again, so the encoding stays valid and the
             // refusal must come from the content.
             std::string s = *base64::decode_url(d["signing_input_b64"].get<std::string>());
             // The search text, quotes and colon included, is 13 characters long, so the offset
             // lands on the first digit of the year: "2027-01-15" becomes "year-01-15".
             s.replace(s.find("\"signed_at\":\"") + 13, 4, "year");
             d["signing_input_b64"] = base64::encode_url(s);
         },
         kMismatch},
        {"another instance", [](Json& d) { d["instance_id"] = "ffffffff-0123-4567-89ab-0123456789ab"; }, kMismatch},
        {"a statement the person did not write",
         [](Json& d) {
             std::string s = *base64::decode_url(d["signing_input_b64"].get<std::string>());
             // Both titles have 13 characters, so only the words change. The answer then differs
             // from the person's request and gets its own message instead of kMismatch.
             s.replace(s.find("Fix the login"), 13, "Drop the data");
             d["signing_input_b64"] = base64::encode_url(s);
         },
         chat_key::kNotYourProposal},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLink l;
        l.edit = row.edit;
        MemoryKeys k;
        const Json out = propose(l, k, "/work/app", "Fix the login", std::nullopt, "Tests pass");
        EXPECT_EQ(out, (Json{{"ok", false}, {"code", "signing_refused"}, {"error", row.error}}));
        EXPECT_TRUE(k.signed_ids.empty());
        // A refusal must come before the final post, so the only request on the link is the
        // prepare one.
        EXPECT_TRUE(l.posts.bodies("tasks.propose").empty());
    }
}

TEST_F(TaskProposals, CleaningAndTheInvalidArgument) {
    link.posts.answers["tasks.propose"] = {answered(kProposed)};
    // The input has 170 + 1 + 26 = 197 characters. The tab is removed first, then the title is cut
    // to 180, leaving room for ten letters, "abcdefghij". Cutting before cleaning would leave only
    // nine.
    const std::string long_title = std::string(170, 'x') + "\tabcdefghijklmnopqrstuvwxyz";
    // The blank goal is dropped from the request, and the line break in the acceptance is removed
    // without a space in its place, hence "Donewhen green".
    EXPECT_EQ(run(long_title, "   ", "Done\nwhen green")["ok"], true);
    const Json request = link.posts.bodies("tasks.propose.prepare").at(0);
    EXPECT_EQ(request["title"], std::string(170, 'x') + "abcdefghij");
    EXPECT_EQ(request["acceptance"], "Donewhen green");
    EXPECT_FALSE(request.contains("goal"));

    // Each pair has one bad half. "  abcd  " trims to four characters, one short of the minimum,
    // and the second acceptance is empty once cleaned.
    for (auto [title, acceptance] : {std::pair<std::string, std::string>{"  abcd  ", "ok"}, {"A title", " \n\t "}}) {
        ScriptedLink l;
        MemoryKeys k;
        EXPECT_EQ(propose(l, k, "/p", title, std::nullopt, acceptance),
                  (Json{{"ok", false},
                        {"code", "invalid_argument"},
                        {"error", "A task needs a title (5 characters or more) and what counts as done."}}));
        // The arguments are checked before the link is used, so not even the prepare request goes
        // out.
        EXPECT_TRUE(l.posts.posted.empty());
    }
}

TEST_F(TaskProposals, UnsignedPathPostsThePrepareRequest) {
    // An unsigned answer may come with a reason or without one. The null case leaves the key out
    // of the document, and propose() then reports "not_offered".
    for (Json reason : {Json("no_task_key_yet"), Json(nullptr)}) {
        ScriptedLink l;
        Json doc = {{"contract", "local-read/1"}, {"kind", "tasks.propose.prepare"}, {"signed", false}};
        if (!reason.is_null()) doc["reason"] = reason;
        l.posts.answers["tasks.propose.prepare"] = {answered(doc)};
        l.posts.answers["tasks.propose"] = {answered(kProposed)};
        MemoryKeys k;
        const Json out = propose(l, k, "/p", "Fix the login", "Make it fast", "Tests pass");
        EXPECT_EQ(out, (Json{{"ok", true},
                             {"doc", kProposed},
                             {"signed", false},
                             {"reason", reason.is_null() ? Json("not_offered") : reason}}));
        // The final post is the prepare request unchanged, so no key id or signature field is
        // added on this path.
        EXPECT_EQ(l.posts.bodies("tasks.propose").at(0), l.posts.bodies("tasks.propose.prepare").at(0));
        EXPECT_TRUE(k.signed_ids.empty());
    }
}

TEST_F(TaskProposals, TeamRefusalWordsTableOrderAndUnbinding) {
    const auto reply = [](Json body) { return answered(body, false); };
    // The first row has two known words: "proposal_expired" chooses the message although
    // "task_key_missing" is the code, yet the code is passed on and the key is still unbound. The
    // second finds its word in a reason beside the error object, not inside it. The last has no
    // message of its own and gives an empty error, but its code alone unbinds the key.
    const struct Row {
        const char* name;
        Json body;
        Json want;
        int unbinds;
    } rows[] = {
        {"table order, not answer order",
         Json{{"contract", "local-read/1"}, {"kind", "error"},
              {"error", {{"code", "task_key_missing"}, {"reason", "proposal_expired"}}}},
         Json{{"ok", false},
              {"code", "task_key_missing"},
              {"error", "Corvex no longer holds this task, so it was not proposed. Propose it again."},
              {"reason", "proposal_expired"}},
         1},
        {"key word under reason",
         Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "refused"}}},
              {"reason", "signature_invalid"}},
         Json{{"ok", false},
              {"code", "refused"},
              {"error", "Your team does not know this computer's task proposal key yet, so the task was not proposed. "
                        "Connect this computer again, then propose the task."},
              {"reason", "signature_invalid"}},
         1},
        {"app only",
         Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "app_only"}}}},
         Json{{"ok", false},
              {"code", "app_only"},
              {"error", "Corvex did not recognise this app, so the task was not proposed. Quit and reopen Corvex "
                        "Code, then propose it again."}},
         0},
        {"unknown word passed on",
         Json{{"contract", "local-read/1"}, {"kind", "error"},
              {"error", {{"code", "rate_limited"}, {"message", "Slow down."}}}},
         Json{{"ok", false}, {"code", "rate_limited"}, {"error", "Slow down."}}, 0},
        {"unknown word, key code",
         Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "no_task_key"}}}},
         Json{{"ok", false}, {"code", "no_task_key"}, {"error", ""}}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLink l;
        l.posts.answers["tasks.propose"] = {reply(row.body)};
        MemoryKeys k;
        // Comparing whole objects also proves that no "reason" appears where the row expects none.
        EXPECT_EQ(propose(l, k, "/p", "Fix the login", std::nullopt, "Tests pass"), row.want);
        EXPECT_EQ(k.unbinds, row.unbinds);
    }
}

TEST_F(TaskProposals, OtherKeyExpectedUnbindsBeforeSigning) {
    // The companion expects a key id other than the seeded key's. The key is unbound once and
    // nothing is signed, because signing with it could only be turned down.
    link.edit = [](Json& d) { d["key_id_expected"] = "0000000000000000"; };
    EXPECT_EQ(run()["code"], "signature_invalid");
    EXPECT_EQ(keys.unbinds, 1);
    EXPECT_TRUE(keys.signed_ids.empty());
    ScriptedLink l;
    // The counterpart that must pass: an empty expected id counts as no expectation, and a missing
    // outer instance_id is accepted, whereas a missing vault_id is a mismatch.
    l.edit = [](Json& d) {
        d["key_id_expected"] = "";
        d.erase("instance_id");
    };
    l.posts.answers["tasks.propose"] = {answered(kProposed)};
    MemoryKeys k;
    EXPECT_EQ(propose(l, k, "/work/app", "Fix the login", std::nullopt, "Tests pass")["ok"], true);
}

TEST_F(TaskProposals, NothingOffered) {
    ScriptedLink l;
    l.posts.answers["tasks.propose.prepare"] = {test::not_offered()};
    MemoryKeys k;
    EXPECT_EQ(propose(l, k, "/p", "Fix the login", std::nullopt, "Tests pass"),
              (Json{{"ok", false}, {"code", "not_offered"}, {"error", ""}}));
    // The single post is the prepare request. When that is not offered, no unsigned proposal is
    // tried in its place.
    EXPECT_EQ(l.posts.posted.size(), 1u);
}

}  // namespace
}  // namespace corvex::task_propose_signer
