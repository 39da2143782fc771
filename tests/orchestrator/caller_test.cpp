// Caller identification: every sentence of `establish` over a scripted world,
// the rights of each caller kind, the host-proof store, the workers'
// starting chains and the refusal records.
#include "orchestrator/caller.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "orchestrator/lead.hpp"
#include "support/fixtures.hpp"

namespace corvex::caller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string Q = "aaaa1111";  // an Orchestrator conversation, root 100
const std::string W = "bbbb2222";  // a worker, root 200
const std::string D = "dddd4444";  // an Orchestrator conversation with no live process

// A World answered from plain maps instead of real processes. The fields are public so that a test
// can change the world between two calls, for example move Q's root to 300 or make the host check
// fail, and then see how a token given out earlier fares.
class ScriptedWorld final : public World {
public:
    std::map<std::string, Pid> roots{{Q, 100}, {W, 200}};
    // Pairs of (process, root). Ancestry is not walked: `descends` accepts only a listed pair or
    // the root itself, so 101 is below 100 and 201 below 200, while 555 or a changed root such as
    // 300 matches nothing.
    std::set<std::pair<Pid, Pid>> below{{101, 100}, {201, 200}};
    // A pid listed here stands for the channel from a host rather than for a process of a session.
    // That is what sends pid 900 down the host path; any other pid gets nullopt and is treated as
    // local.
    std::map<Pid, std::string> masters{{900, "hostA"}};
    // The first number becomes the caller's pid ("pid 4242 (host)"). The second tells which pane
    // answered: a token is tied to it, and changing 77 to 78 later makes that token invalid.
    std::pair<Pid, Pid> host_answer{4242, 77};
    std::optional<std::string> host_error;
    std::vector<std::string> challenges;

    std::optional<Pid> local_root(const std::string& s) override {
        auto it = roots.find(s);
        return it == roots.end() ? std::nullopt : std::optional<Pid>(it->second);
    }
    bool descends(Pid pid, Pid root) override { return pid == root || below.contains({pid, root}); }
    std::optional<std::string> master_alias(Pid pid) override {
        auto it = masters.find(pid);
        return it == masters.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::expected<std::pair<Pid, Pid>, std::string> host_check(const std::string&, const std::string&,
                                                               const std::string& c) override {
        // Recorded before the scripted error is looked at, so a failed check also leaves its
        // challenge here. An empty list therefore proves that the host was not asked at all.
        challenges.push_back(c);
        if (host_error) return std::unexpected(*host_error);
        return host_answer;
    }
    // Where remote sessions run, for the hook tests. Q, W and D are missing on purpose, so a hook
    // event that names Q over hostA's channel is refused.
    std::map<std::string, std::string> hosts{{"eeee5555", "hostA"}, {"ffff6666", "hostB"}};
    std::optional<std::string> host_of(const std::string& s) override {
        auto it = hosts.find(s);
        return it == hosts.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// A well-formed proof as long as `c` is a hex digit. Different digits give different proofs, and
// repeating a digit within a test is a replay.
std::string proof(char c) { return std::string(64, c); }

// Base fixture with three expected sessions. Q and W have live roots in the scripted world and D
// has none, which lets tests tell "not equipped" from "equipped but not running".
class Callers : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Caller and lead state live outside the fixture object, so a new fixture alone does not
        // clear them. Both are reset before and after each test to keep tokens and expectations
        // from leaking into the next one.
        reset_for_tests();
        lead::reset_for_tests();
        // `expect` returns an error text or nothing, so a false result means the session was
        // accepted.
        ASSERT_FALSE(caller::expect(Q, Kind::Queen));
        ASSERT_FALSE(caller::expect(W, Kind::Worker));
        ASSERT_FALSE(caller::expect(D, Kind::Queen));
    }
    void TearDown() override {
        reset_for_tests();
        lead::reset_for_tests();
        TempHomeTest::TearDown();
    }
    // The token of a proven initialize of `session`.
    std::string token_of(const std::string& session, Pid pid, bool queen_route) {
        auto out = establish(Knock{.session = session, .queen_route = queen_route, .initialize = true}, pid, world);
        auto* id = std::get_if<Identified>(&out);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void. After a failure the helper goes on and returns an empty string, and the caller's
        // own checks then fail too.
        EXPECT_TRUE(id && id->token) << session;
        return id && id->token ? *id->token : std::string();
    }
    ScriptedWorld world;
};

// Runs a table through `establish`. Many rows break just one condition, and some would fit several
// refusals, so the exact sentence also pins the order of the checks: a worker's id on the queen
// route is refused for its kind although its process, 201, is the right one.
TEST_F(Callers, EveryOutcomeOfIdentification) {
    struct Row {
        const char* name;
        std::string session, token, lead;
        bool queen_route = false, initialize = false, calls_tool = false;
        // Empty means that the process behind the connection could not be found, which is not the
        // same as a known process that belongs to no session, such as 555.
        std::optional<Pid> pid;
        std::string reason;  // empty: identified
        bool gone = false;
        std::optional<Kind> kind = std::nullopt;  // the identified kind, or the refusal's subject kind
        bool issues = false;
    };
    // Placeholder: a real token exists only after an initialize, so rows carry this mark and the
    // loop replaces it with a freshly issued token of Q.
    const std::string qtok = "<Q>";
    const std::string lead_token = "cloud-lead-" + std::string(64, '0');
    // Rows leave out trailing fields that keep their defaults: not gone, no kind, no token issued.
    // A row with an empty reason must set the kind, because the loop dereferences it. Compare
    // "token without a tool call" with "token, no pid": the same unknown process passes in the
    // first and is refused in the second, since the process is checked for a tool call.
    const std::vector<Row> rows = {
        {"lead on the queen route", "", "", "cloud-lead-x", true, false, false, {},
         "A Lead token is for the agent endpoint, not for a Derar conversation's."},
        {"lead with a session", Q, "", "cloud-lead-x", false, false, false, {},
         "A Lead token stands alone: this connection also names a session or carries a session's token."},
        {"lead not issued", "", "", lead_token, false, false, true, {},
         "This connection's Lead token is not the one the person issued, or it was revoked. Only the person can "
         "issue a new one (Settings \u203a Lead token)."},
        {"external", "", "", "", false, false, true, 7, "", false, Kind::External},
        {"no session on the queen route", "", "", "", true, true, false, {},
         "This connection names no session: the app did not start it as a Derar conversation."},
        {"session too long", std::string(65, 'a'), "", "", true, true, false, {}, "This connection names no valid session."},
        {"session with g", "aaag", "", "", true, true, false, {}, "This connection names no valid session."},
        {"not expected", "cccc3333", "", "", true, true, false, 101,
         "Session cccc3333 is not one this app equipped with the cloud's tools."},
        {"worker on the queen route", W, "", "", true, true, false, 201,
         "Session " + W + " is a worker of this app, not a queen."},
        {"no live root", D, "", "", true, true, false, 101, "Session " + D + " has no live process on this machine."},
        {"no pid at initialize", Q, "", "", true, true, false, {}, "The process of this connection is unknown."},
        {"stranger at initialize", Q, "", "", true, true, false, 555,
         "This connection names session " + Q + ", but its process (555) is not that session's."},
        {"proven initialize", Q, "", "", true, true, false, 101, "", false, Kind::Queen, true},
        {"proven worker", W, "", "", false, true, false, 201, "", false, Kind::Worker, true},
        {"unknown token", "", std::string(64, 'f'), "", true, false, true, 101,
         "This connection's token is not one the app gave out, or its session has ended. Start the connection again.",
         true},
        {"token of another session", W, qtok, "", true, false, true, 101,
         "This connection names session " + W + " but belongs to session " + Q + "."},
        {"token on the other route", "", qtok, "", false, false, true, 101,
         "This connection's token is for another endpoint.", false, Kind::Queen},
        {"token without a tool call", Q, qtok, "", true, false, false, {}, "", false, Kind::Queen},
        {"local token over a host channel", "", qtok, "", true, false, true, 900,
         "This token belongs to a session on this machine, not to one on a host.", false, Kind::Queen},
        {"token, no pid", "", qtok, "", true, false, true, {}, "The process of this connection is unknown.", false,
         Kind::Queen},
        {"token, stranger", "", qtok, "", true, false, true, 555,
         "This connection carries the token of session " + Q + ", but its process (555) is not that session's.", false,
         Kind::Queen},
        {"token, the session's process", "", qtok, "", true, false, true, 101, "", false, Kind::Queen},
        {"session without token", Q, "", "", true, false, true, 101,
         "This connection names session " + Q +
             " but carries no token: the app gives one only in the answer to that session's own initialize."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a clean state, so a token issued for one row cannot affect the
        // next and rows can be added or moved freely. The three sessions have to be registered
        // again after the reset.
        reset_for_tests();
        ASSERT_FALSE(caller::expect(Q, Kind::Queen));
        ASSERT_FALSE(caller::expect(W, Kind::Worker));
        ASSERT_FALSE(caller::expect(D, Kind::Queen));
        // For marked rows this performs a proven initialize of Q from process 101 first, so the
        // row's own knock is the second contact. Other rows send their text unchanged, including
        // tokens that were never issued.
        const std::string token = row.token == qtok ? token_of(Q, 101, true) : row.token;
        // A row without a session sends only a blank and a tab, which must count as naming none.
        // The "external" row would otherwise be refused for an invalid session.
        const std::string session = " " + row.session + "\t";  // trimmed by identification
        auto out = establish(Knock{.session = session, .token = token, .lead = row.lead, .queen_route = row.queen_route,
                                   .initialize = row.initialize, .calls_tool = row.calls_tool},
                             row.pid, world);
        if (row.reason.empty()) {
            auto* id = std::get_if<Identified>(&out);
            // The streamed text is evaluated only when the assertion fails. At that point `out`
            // holds a Refusal, so the `get` does not throw.
            ASSERT_TRUE(id) << std::get<Refusal>(out).reason;
            EXPECT_EQ(id->caller.kind, *row.kind);
            // Only the two proven initialize rows issue a token; a later call that presents a
            // token is identified without getting a new one.
            EXPECT_EQ(id->token.has_value(), row.issues);
            if (id->token) {
                EXPECT_EQ(id->token->size(), 64u);
            }
            continue;
        }
        auto* r = std::get_if<Refusal>(&out);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->reason, row.reason);
        EXPECT_EQ(r->gone, row.gone);
        // A refusal has a subject when the presented token was recognised and the fault lies
        // elsewhere, as on the wrong route or from a stranger's process. With "token of another
        // session" the token and the named session disagree, and no subject is given.
        EXPECT_EQ(r->subject.has_value(), row.kind.has_value());
        if (r->subject) {
            EXPECT_EQ(r->subject->kind, *row.kind);
        }
        // An empty optional never equals 900, so only the host channel row gets here. Its label
        // names the host and leaves out 900, which is the channel's pid and not the caller's.
        if (row.pid == 900u) {
            EXPECT_EQ(r->pid_label, "pid unknown (host hostA)");
        }
    }
}

TEST_F(Callers, AnIssuedTokenWorksUntilItsSessionIsForgottenOrReplaced) {
    const std::string first = token_of(Q, 101, true);
    // Names no session: the token alone must lead back to Q. The same knock is sent again after
    // the second initialize to show that the first token has died.
    const Knock call{.token = first, .queen_route = true, .calls_tool = true};
    auto ok = establish(call, 101, world);
    ASSERT_TRUE(std::holds_alternative<Identified>(ok));
    // The pid is that of the connecting process, 101, and not of the root, 100. The keys are
    // compared in insertion order, which a sorted JSON object would not keep.
    EXPECT_EQ(std::get<Identified>(ok).caller.to_json().dump(),
              R"({"session":"aaaa1111","kind":"queen","pid":101,"pid_source":"socket"})");
    // A second initialize replaces the first token.
    const std::string second = token_of(Q, 101, true);
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::get<Refusal>(establish(call, 101, world)).gone);
    // The root process changed: revoked and gone.
    world.roots[Q] = 300;
    // The token was bound to root 100 and the root is now 300. Process 101 is not below 300
    // either, so the expected sentence also shows that the changed root is noticed before the
    // process is judged a stranger.
    auto ended = establish(Knock{.token = second, .queen_route = true, .calls_tool = true}, 101, world);
    EXPECT_EQ(std::get<Refusal>(ended).reason, "Session " + Q + "'s process has ended; its token is revoked.");
    EXPECT_TRUE(std::get<Refusal>(ended).gone);
    world.roots[Q] = 100;
    // Putting the old root back does not revive the token: the revocation is final. The knock
    // calls no tool, so the answer does not depend on the process check.
    EXPECT_TRUE(std::get<Refusal>(establish(Knock{.token = second, .queen_route = true}, 101, world)).gone);
    // After forget the session is no longer equipped.
    const std::string third = token_of(Q, 101, true);
    forget(Q);
    EXPECT_TRUE(std::get<Refusal>(establish(Knock{.token = third, .queen_route = true}, 101, world)).gone);
    // `forget` removes the expectation along with the tokens, so even a proper initialize from the
    // right process is refused until `expect` is called again.
    auto again = establish(Knock{.session = Q, .queen_route = true, .initialize = true}, 101, world);
    EXPECT_EQ(std::get<Refusal>(again).reason, "Session " + Q + " is not one this app equipped with the cloud's tools.");
}

TEST_F(Callers, RevokeRootKeepsOtherRootsAndExpectOfAnotherKindDropsTokens) {
    const std::string t = token_of(Q, 101, true);
    // Q's token is bound to root 100, so revoking root 999 must leave it alone. This lets a late
    // notice about an old root arrive without harming the tokens of a newer one.
    revoke_root(Q, 999);
    // No pid and no tool call: the process is not checked, so the result depends only on whether
    // the token still exists.
    EXPECT_TRUE(std::holds_alternative<Identified>(establish(Knock{.token = t, .queen_route = true}, {}, world)));
    revoke_root(Q, 100);
    EXPECT_TRUE(std::get<Refusal>(establish(Knock{.token = t, .queen_route = true}, {}, world)).gone);
    const std::string w = token_of(W, 201, false);
    ASSERT_FALSE(caller::expect(W, Kind::Worker));  // same kind: the token stays
    EXPECT_TRUE(std::holds_alternative<Identified>(establish(Knock{.token = w}, {}, world)));
    // A token carries the rights of the kind it was issued for, so registering W as another kind
    // drops it instead of letting it change its rights.
    ASSERT_FALSE(caller::expect(W, Kind::Queen));
    EXPECT_TRUE(std::get<Refusal>(establish(Knock{.token = w}, {}, world)).gone);
    EXPECT_EQ(caller::expect("xyz", Kind::Queen), "invalid session id");
    // Q is a valid id, so here the kind is what gets refused: a Lead is known by its own token and
    // is not an expected session. The message is the same as for a malformed id.
    EXPECT_EQ(caller::expect(Q, Kind::Lead), "invalid session id");
}

TEST_F(Callers, HostBoundTokensAreProvedOnEveryToolCall) {
    // Pid 900 has the alias hostA, so the proof goes to the host check, and the local ancestry of
    // 900 plays no part.
    auto init = establish(Knock{.session = Q, .proof = proof('a'), .body = "{}", .queen_route = true, .initialize = true},
                          900, world);
    ASSERT_TRUE(std::holds_alternative<Identified>(init)) << std::get<Refusal>(init).reason;
    const auto& id = std::get<Identified>(init);
    EXPECT_EQ(id.caller.pid_label(), "pid 4242 (host)");
    // The host is given a value derived from proof and body together, not the raw proof.
    EXPECT_EQ(world.challenges.back(), challenge(proof('a'), "{}"));
    const std::string t = *id.token;
    // The body stays the same in all these calls, so the outcomes differ only by proof, by channel
    // and by what the scripted host answers.
    auto call = [&](std::string p, std::optional<Pid> pid) {
        return establish(Knock{.token = t, .proof = p, .body = "[1]", .queen_route = true, .calls_tool = true}, pid,
                         world);
    };
    EXPECT_TRUE(std::holds_alternative<Identified>(call(proof('b'), 900)));
    // Process 101 does belong to Q on this machine, yet the token was bound to hostA and may not
    // be used from here.
    auto other = std::get<Refusal>(call(proof('c'), 101));
    EXPECT_TRUE(other.reason.starts_with("This token belongs to a session on hostA, but the call did not come over"));
    EXPECT_EQ(std::get<Refusal>(call(proof('b'), 900)).reason, "This call's proof was used already.");
    // Another pane answers for the same session. The next call revokes the token, and the one
    // after it finds no token at all, so both report `gone`.
    world.host_answer.second = 78;
    auto moved = std::get<Refusal>(call(proof('d'), 900));
    EXPECT_EQ(moved.reason, "Session " + Q + "'s pane on hostA is not the one its token was given to; the token is revoked.");
    EXPECT_TRUE(moved.gone);
    EXPECT_TRUE(std::get<Refusal>(call(proof('e'), 900)).gone);
}

TEST(CallerRights, EachKindMayCallItsTools) {
    // The expected refusals are tails: `authorize` puts the tool's name in front, so each one
    // starts with a blank.
    const std::string derar =
        " is a Derar tool: only a Derar conversation of this app may call it. This call was refused and logged. Ask "
        "the Derar on the agent bus (ctx_agent post to_agent \"queen\").";
    const std::string closed = " is not open to this caller. This call was refused and logged.";
    const std::string lead_text =
        " is not open to the Lead: the Lead token covers messages, reminders, notifications and starting sessions, "
        "never what the person decides in the app (approvals, plan scope, budget, task decisions, merges, verify). "
        "This call was refused and logged.";
    struct Case {
        Kind kind;
        std::string tool;
        // Empty means that the call is allowed.
        std::optional<std::string> tail;
    };
    // Rows that are easy to break: a Queen passes even with an unknown name, so the catalogue is
    // not checked for her; names are case-sensitive, so "Cloud_overview" is closed; a worker may
    // request a secret while an external caller may not; and the Lead gets its own text for a
    // read-only tool such as "cloud_reminders".
    const std::vector<Case> cases = {
        {Kind::Queen, "no_such_tool", std::nullopt},
        {Kind::External, "cloud_overview", std::nullopt},
        {Kind::Lead, "cloud_roles", std::nullopt},
        {Kind::Lead, "cloud_reminders", lead_text},
        {Kind::External, "cloud_memory", derar},
        {Kind::Worker, "cloud_request_secret", std::nullopt},
        {Kind::Lead, "cloud_request_secret", lead_text},
        {Kind::External, "cloud_request_secret", derar},
        {Kind::Worker, "cloud_resume_session", derar},
        {Kind::Worker, "cloud_message_session", derar},
        {Kind::Worker, "no_such_tool", closed},
        {Kind::External, "", closed},
        {Kind::Worker, "Cloud_overview", closed},
        {Kind::Lead, "cloud_start_session", std::nullopt},
        {Kind::Lead, "cloud_close_session", lead_text},
        {Kind::Lead, "cloud_notify", std::nullopt},
        {Kind::External, "cloud_start_session", derar},
    };
    for (const auto& c : cases) {
        auto got = caller::authorize(c.kind, c.tool);
        SCOPED_TRACE(std::string(label(c.kind)) + " " + c.tool);
        if (!c.tail) {
            EXPECT_FALSE(got) << *got;
        } else {
            // An empty optional never equals a string, so a call that is wrongly allowed fails
            // here as well.
            EXPECT_EQ(got, c.tool + *c.tail);
        }
    }
    // The catalogue's 40 names: the read-only and the Orchestrator's tools, none twice.
    std::set<std::string_view> all(kReadOnlyTools.begin(), kReadOnlyTools.end());
    all.insert(kOrchestratorTools.begin(), kOrchestratorTools.end());
    // Adding a tool to either list, or removing one, changes this number, so it has to be updated
    // with the catalogue.
    EXPECT_EQ(all.size(), 40u);
}

// Adds a clock moved by hand and very small limits, so that a handful of calls reaches each limit
// and half an hour passes at once.
class HostProofs : public Callers {
protected:
    void SetUp() override {
        // The base set-up comes first because it resets the shared state; the clock and the limits
        // are then set on top of it.
        Callers::SetUp();
        set_clock([this] { return t; });
        set_proof_limits({.window = 1800s, .per_holder = 3, .queen = 4, .others = 100, .per_host = 2});
    }
    // `counted` is true for a call charged to its session from the start, and false for an
    // initialize, whose claim to the session is unproven until the host confirms it.
    std::expected<std::pair<Pid, Pid>, std::string> prove(const std::string& session, Kind kind, bool counted,
                                                          const std::string& p, const std::string& body = "b") {
        return host_prove("hostA", session, kind, counted, p, body,
                          [this](const std::string& a, const std::string& s, const std::string& c) {
                              return world.host_check(a, s, c);
                          });
    }
    // Starts well past the clock's zero point, so going back by the 1800 second window stays
    // positive.
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 100000s;
};

TEST_F(HostProofs, MalformedProofsAreRefusedBeforeAnythingIsRecorded) {
    // One digit short, one too long, right length but with a non-hex letter, and empty.
    for (const std::string& p : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        EXPECT_EQ(prove(Q, Kind::Queen, true, p).error(), "This call from a host carries no proof of its process.");
    }
    EXPECT_TRUE(world.challenges.empty());
    // Surrounding white space is trimmed, capitals are digits.
    EXPECT_TRUE(prove(Q, Kind::Queen, true, "  " + std::string(64, 'A') + "\n"));
}

TEST_F(HostProofs, ReplayExpiryAndFailedChecks) {
    ASSERT_TRUE(prove(Q, Kind::Queen, true, proof('1')));
    EXPECT_EQ(prove(Q, Kind::Queen, true, proof('1')).error(), "This call's proof was used already.");
    // A failed check leaves no trace: the same proof can come again at once.
    world.host_error = "the host did not answer the check";
    EXPECT_EQ(prove(Q, Kind::Queen, true, proof('2')).error(), "the host did not answer the check");
    world.host_error.reset();
    EXPECT_TRUE(prove(Q, Kind::Queen, true, proof('2')));
    // After 30 minutes (expired by the next call) the first proof is new again.
    t += 1800s;
    // Exactly 1800 seconds old already counts as expired. Q's two earlier records are dropped
    // here, so proofs 3 and 1 fit under the limit of three; with the old ones kept, the last call
    // would be the fourth.
    ASSERT_TRUE(prove(Q, Kind::Queen, true, proof('3')));
    EXPECT_TRUE(prove(Q, Kind::Queen, true, proof('1')));
    // The challenge binds the body.
    EXPECT_NE(challenge(proof('4'), "a"), challenge(proof('4'), "b"));
    EXPECT_NE(challenge(proof('4'), "a"), challenge(proof('5'), "a"));
}

TEST_F(HostProofs, HolderKindAndHostLimits) {
    // A worker started by Q is charged to Q; its own refusal names the chain.
    record_root(W, Q);
    // Three calls use up `per_holder`. They are W's calls, but they are charged to Q, so Q is
    // refused below without having made a single call itself.
    for (char c : {'1', '2', '3'}) ASSERT_TRUE(prove(W, Kind::Worker, true, proof(c)));
    EXPECT_EQ(prove(W, Kind::Worker, true, proof('4')).error(),
              "Session " + W + " and the worker that started it (" + Q +
                  ") made more than 3 host calls in the last 30 minutes; its calls are refused until older ones expire.");
    // Q's own calls count against the same holder.
    EXPECT_EQ(prove(Q, Kind::Queen, true, proof('5')).error(),
              "Session " + Q + " made more than 3 host calls in the last 30 minutes; its calls are refused until older "
                               "ones expire.");
    // No counted queen record yet: nobody is the biggest holder at a zero limit.
    set_proof_limits({.window = 1800s, .per_holder = 3, .queen = 0, .others = 100, .per_host = 2});
    // The limit of zero is hit at once. The three records from above came from a worker and do not
    // make Q a queen holder, so there is no name to give.
    EXPECT_EQ(prove(D, Kind::Queen, true, proof('6')).error(),
              "The app's store of host proofs is full; this call of session " + D +
                  " is refused. The biggest holder is session nobody.");
    // `per_holder` is raised to 10 so that the limit on queen records is the one reached: one from
    // D and two from eeee make three. D's next call is refused, and the message names eeee, which
    // holds the most, not the caller.
    set_proof_limits({.window = 1800s, .per_holder = 10, .queen = 3, .others = 100, .per_host = 2});
    ASSERT_TRUE(prove(D, Kind::Queen, true, proof('7')));
    ASSERT_TRUE(prove("eeee", Kind::Queen, true, proof('8')));
    ASSERT_TRUE(prove("eeee", Kind::Queen, true, proof('9')));
    EXPECT_EQ(prove(D, Kind::Queen, true, proof('a')).error(),
              "The app's store of host proofs is full; this call of session " + D +
                  " is refused. The biggest holder is session eeee.");
    // Initializes in their check: a failed check gives its place back.
    set_proof_limits({.window = 1800s, .per_holder = 10, .queen = 100, .others = 100, .per_host = 0});
    // With no places per host even the first unproven initialize is refused, before any host check
    // runs.
    EXPECT_EQ(prove(Q, Kind::Queen, false, proof('b')).error(),
              "0 unproven calls from host hostA are in their check already; this initialize naming session " + Q +
                  " is refused.");
}

TEST_F(HostProofs, AnInitializeCountsOnlyOnceTheHostConfirmedIt) {
    // Both limits are one, so a single leftover record would show: a failed initialize that kept
    // its place would block the second through `per_host`, and one charged to Q would block it
    // through `per_holder`.
    set_proof_limits({.window = 1800s, .per_holder = 1, .queen = 100, .others = 100, .per_host = 1});
    world.host_error = "the host's check answered nothing usable";
    EXPECT_FALSE(prove(Q, Kind::Queen, false, proof('1')));
    world.host_error.reset();
    // The failed one left no unproven record behind, so the host may check again.
    ASSERT_TRUE(prove(Q, Kind::Queen, false, proof('2')));
    // Confirmed, it now counts against Q.
    EXPECT_TRUE(prove(Q, Kind::Queen, true, proof('3')).error().starts_with("Session " + Q + " made more than 1"));
}

TEST_F(HostProofs, APoisonedStateRefusesHostCalls) {
    // Each entry point reports the broken state in its own way: an error text from the proof,
    // "busy" from `expect`, a refusal from `establish`. The reset between tests has to clear it,
    // or the `expect` calls in the next set-up would fail.
    poison_for_tests();
    EXPECT_EQ(prove(Q, Kind::Queen, true, proof('1')).error(), "The app's caller state is unavailable.");
    EXPECT_EQ(caller::expect(Q, Kind::Queen), "busy");
    auto out = establish(Knock{.token = std::string(64, 'a'), .queen_route = true}, {}, world);
    EXPECT_TRUE(std::get<Refusal>(out).gone);
    forget(Q);  // does nothing, and does not stop the app
}

TEST_F(Callers, AForgottenWorkersChainLivesThirtyMinutes) {
    auto t = std::chrono::steady_clock::time_point{} + 50000s;
    set_clock([&t] { return t; });
    // W was started by Q, so Q is the root of its chain. The helper that W starts next is stored
    // directly under Q, and its entry does not need W's to stay resolvable.
    record_root(W, Q);
    record_root("cccc", W);  // a helper of a helper is recorded under the first lead
    EXPECT_EQ(roots()->at("cccc").root, Q);
    forget(W);
    // Forgetting a worker only stamps the end time; the entry stays for the window, so that its
    // chain can still be looked up.
    EXPECT_EQ(roots()->at(W).ended, t);
    t += 1799s;
    // The id is unknown on purpose: any `forget` also clears out old chains, and this one changes
    // nothing else. At 1799 seconds W stays, and one second later, at exactly 1800, it goes.
    forget("ffff");
    ASSERT_TRUE(roots()->contains(W));
    t += 1s;
    forget("ffff");
    EXPECT_FALSE(roots()->contains(W));
    // The helper was never forgotten, so it has no end time and does not age, even though the
    // worker that started it is gone.
    EXPECT_TRUE(roots()->contains("cccc"));
}

// A hook event counts for the session it names only when that session's own
// processes posted it: here, from below its root; from a host, over that
// host's channel.
TEST(HookOrigin, OnlyTheSessionsOwnProcessesPostItsEvents) {
    // Needs no fixture: the verdict is taken from the world passed in, and no session has to be
    // expected first.
    ScriptedWorld world;
    struct Row {
        const char* what;
        std::optional<Pid> pid;
        std::string session;
        std::optional<std::string> refusal;
    };
    // Pid 900 is hostA's channel, so its rows are judged by where the session runs: eeee5555 runs
    // on hostA and passes, ffff6666 runs on hostB and is refused. For local pids a missing root is
    // reported before ancestry is looked at, as D's row shows.
    const std::vector<Row> rows{
        {"its own process", 101, Q, std::nullopt},
        {"its root itself", 100, Q, std::nullopt},
        {"another session's process", 201, Q,
         "This hook event names session " + Q + ", but its process (201) is not that session's."},
        {"a process of no session", 555, W, "This hook event names session " + W + ", but its process (555) is not that session's."},
        {"an unknown process", std::nullopt, Q, "The process that posted this hook event is unknown."},
        {"a session with no live process", 101, D, "Session " + D + " has no live process on this computer."},
        {"its host's channel", 900, "eeee5555", std::nullopt},
        {"another host's channel", 900, "ffff6666",
         "This hook event names session ffff6666, which does not run on hostA, the host it came from."},
        {"a host's channel for a session here", 900, Q,
         "This hook event names session " + Q + ", which does not run on hostA, the host it came from."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(hook_refusal(r.pid, r.session, world), r.refusal);
    }
    EXPECT_EQ(hook_refusal_event(Q, "Stop", 201, "Why.").dump(),
              R"({"kind":"hook.refused","session":")" + Q +
                  R"(","by":"pid 201","state":"refused","summary":"Stop was not taken: Why."})");
    // Without an event name the summary falls back to general words instead of starting with a
    // blank.
    EXPECT_EQ(hook_refusal_event(Q, "", std::nullopt, "Why.")["summary"], "A hook event was not taken: Why.");
}

TEST(CallerRecords, RefusalRecordsAreBuiltInTheirOrder) {
    // The number is read back from the label, so "pid unknown" gives null. An empty session and a
    // missing subject leave out their keys instead of writing empty ones.
    EXPECT_EQ(refusal_event("cloud_post", "", std::nullopt, "pid unknown", "No.").dump(),
              R"({"pid":null,"kind":"cloud.refused","tool":"cloud_post","by":"unknown caller","summary":"No."})");
    EXPECT_EQ(refusal_event("initialize", "s1", Subject{"aa", Kind::Worker}, "pid 42 (socket)", "No.").dump(),
              "{\"pid\":42,\"kind\":\"cloud.refused\",\"tool\":\"initialize\",\"by\":\"worker \u00b7 pid 42 "
              "(socket)\",\"summary\":\"No.\",\"key\":\"aa\",\"session\":\"s1\"}");
    // 99999999999 does not fit in 32 bits and becomes null rather than a cut-off number. A Lead
    // appears by its kind alone, without the pid label, and its empty key is left out.
    EXPECT_EQ(refusal_event("t", "", Subject{"", Kind::Lead}, "pid 99999999999 (socket)", "x").dump(),
              R"({"pid":null,"kind":"cloud.refused","tool":"t","by":"Lead","summary":"x"})");
    EXPECT_EQ(Caller{}.pid_label(), "pid unknown");
}

}  // namespace
}  // namespace corvex::caller
