/*
 * Drives secret requests from an agent's call to a value ready to be read or a refusal, with fakes
 * on both sides. A call's arguments are checked first, then the app is asked about the session,
 * then a grant either serves the value or a card event goes out and the request waits for an
 * answer by id. The fixture plays the app through a canned JSON reply and the person through a
 * detached thread that answers the card 50 ms later. Session grants live outside the fixture, so
 * tests must clear the sessions they use. Answers, grants and refusals are then checked in the
 * vault, the events and the logbook.
 */
#include "secret_request/request.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "secret_request/grants.hpp"
#include "support/fixtures.hpp"
#include "support/leftovers.hpp"
#include "support/memory_vault.hpp"

namespace corvex::secret_request {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A text that nothing else writes, so finding it anywhere means the value itself got there.
constexpr std::string_view kMarker = "MARKER-secret-9d2f";

// Plays the app's side of the check. Each question is recorded before the outcome is decided, so a
// test can inspect the payload even when the ask fails. With no answer set it fails as a silent
// app would; otherwise the text must be valid JSON, because Json::parse throws on anything else.
class FakeAsker final : public Asker {
public:
    Result<std::pair<Json, std::string>> ask(command::Event event, const Json& payload,
                                             std::chrono::seconds) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(event, payload);
        if (!answer) return fail("The app did not answer in time.");
        return std::pair<Json, std::string>{Json::parse(*answer), *answer};
    }
    std::mutex mutex;
    // The default session is untrusted, so a value kept for the project does not serve it and a
    // card is needed.
    std::optional<std::string> answer = R"({"label": "Build", "project": "/p", "trusted": false})";
    std::vector<std::pair<std::string, Json>> asked;
};

class SecretFlow : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The test and the flow share this one vault, so a value the flow stores can be read back
        // directly.
        vault = std::make_shared<test::MemoryVault>();
        flow.asker = &asker;
        flow.env.data = root() / "data";
        flow.env.logbook = root() / "data" / "logbook";
        flow.env.ttl = 20s;
        flow.env.vault = vault;
        flow.env.note = [](const std::string&) {};
        // The person's answer comes 50 ms after the card; a loaded machine
        // must not turn that into no answer.
        flow.card_limit = 60s;
        // Called by the flow for each event. It must return at once, because the request only
        // starts to wait for the card's answer afterwards; that is why the answer comes from
        // another thread.
        flow.emit = [this](const std::string& event, const Json& payload) -> Status {
            {
                std::lock_guard lock(mutex);
                events.emplace_back(event, payload);
            }
            if (event == "secret-request" && card_answer) {
                const std::uint64_t id = payload["id"].get<std::uint64_t>();
                // The thread is detached and may outlive this call, so it takes the id and the
                // answer text by copy and touches no fixture member.
                std::thread([id, text = *card_answer] {
                    std::this_thread::sleep_for(50ms);
                    (void)give_answer(id, *Answer::read(Json::parse(text)));
                }).detach();
            }
            return {};
        };
        // Session grants outlast a fixture, and one left by an earlier test would serve the call
        // without a card.
        forget_session("s-1");
    }
    // A delivery's writer and expiry live until their deadline: the test
    // ends those it started rather than leave them.
    void TearDown() override {
        (void)test::end_all_of(root().string());
        TempHomeTest::TearDown();
    }
    // Asks as session s-1 of kind worker, the two values that the app then sees in the check's
    // payload.
    Result<std::string> ask(const Json& args) { return request(flow, args, Caller{"s-1", "worker"}); }
    std::vector<std::string> event_names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [e, p] : events) out.push_back(e);
        return out;
    }
    // Joins all logbook files into one text. A directory that does not exist sets ec and gives an
    // empty string, so a test that expects a line fails on its own check instead of on an
    // exception.
    std::string logbook_text() const {
        std::string all;
        std::error_code ec;
        for (fs::directory_iterator it(flow.env.logbook, ec), end; !ec && it != end; it.increment(ec))
            all += test::read_file(it->path());
        return all;
    }
    // Leaves scope out of the arguments altogether unless one is given, which lets tests reach the
    // default.
    static Json call(std::string name, std::string purpose = "to publish", std::optional<std::string> scope = {}) {
        Json args = {{"name", std::move(name)}, {"purpose", std::move(purpose)}};
        if (scope) args["scope"] = *scope;
        return args;
    }
    // Builds the person's reply as raw JSON. The extra text goes in right after the source's
    // closing quote, so it must be empty or begin with a comma: source paste, extra , "value":
    // "abcd" and scope session give {"allow": true, "scope": "session", "source": "paste",
    // "value": "abcd"}.
    static std::string answer(const std::string& source, const std::string& extra = "", const std::string& scope = "") {
        return R"({"allow": true, "scope": ")" + scope + R"(", "source": ")" + source + "\"" + extra + "}";
    }

    // The flow holds a plain pointer to this, so it is declared before the flow and destroyed
    // after it.
    FakeAsker asker;
    std::shared_ptr<test::MemoryVault> vault;
    Flow flow;
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
    // While this is unset nobody answers, and a card stays open until card_limit runs out.
    std::optional<std::string> card_answer;
};

// The length cases sit one past their limits: 65 characters for a name of at most 64, 301 for a
// purpose of at most 300. A purpose of blanks counts as missing. None of the refusals may reach
// the app or raise an event, which the last two checks prove for all of them together.
TEST_F(SecretFlow, ArgumentsAreCheckedBeforeAnything) {
    const std::string kName = "name must be an environment variable name: letters, digits and _, starting with a "
                              "letter or _, at most 64.";
    const std::vector<std::pair<Json, std::string>> cases = {
        {call(std::string(65, 'A')), kName},
        {call("1ABC"), kName},
        {call("MY-TOKEN"), kName},
        {call("TOKEN", " \n\t "), "purpose is required: one sentence the person reads before they decide."},
        {call("TOKEN", std::string(301, 'p')), "purpose is longer than 300 characters; say it in one sentence."},
        {call("TOKEN", "p", "always"), "scope is once, session or project."},
    };
    for (const auto& [args, sentence] : cases) EXPECT_EQ(ask(args).error().message, sentence) << args.dump();
    // An empty session id is refused even though the arguments are good, since there is no session
    // to check or to grant to.
    EXPECT_EQ(request(flow, call("TOKEN"), Caller{"", "external"}).error().message,
              "Only a session this app started can ask for a secret.");
    EXPECT_TRUE(asker.asked.empty());
    EXPECT_TRUE(event_names().empty());
}

TEST_F(SecretFlow, AFailedCheckForgetsTheSessionsGrants) {
    // A grant may not survive a check that failed, whether the app was silent or its reply had a
    // field of the wrong type. The grant is put back before the second case because the first one
    // has already removed it.
    put_session_grant("s-1", "TOKEN", Source::pasted(Secret("abcd-1")));
    asker.answer.reset();
    EXPECT_EQ(ask(call("TOKEN")).error().message, "The app did not answer in time.");
    EXPECT_FALSE(session_grant("s-1", "TOKEN"));
    put_session_grant("s-1", "TOKEN", Source::pasted(Secret("abcd-1")));
    asker.answer = R"({"trusted": "yes"})";
    EXPECT_EQ(ask(call("TOKEN")).error().message, "The app could not check this call.");
    EXPECT_FALSE(session_grant("s-1", "TOKEN"));
    asker.answer = R"({"host": "-bad host"})";
    EXPECT_EQ(ask(call("TOKEN")).error().message, "The session's host is not a valid host name.");
    // The held list names the sessions that have grants. It is empty here because the failure
    // before this one dropped the grant of s-1. Comparing the dump also fixes the order of the
    // keys.
    EXPECT_EQ(asker.asked.back().second.dump(), R"({"session":"s-1","kind":"worker","held":[]})");
}

TEST_F(SecretFlow, GrantsServeWithoutACard) {
    put_session_grant("s-1", "TOKEN", Source::pasted(Secret("abcd-1")));
    put_session_grant("s-2", "OTHER", Source::pasted(Secret("abcd-2")));
    // The name is trimmed before the lookup, so " TOKEN " finds the grant stored under TOKEN, and
    // a purpose may span lines.
    auto served = ask(call(" TOKEN ", "line one\nline two"));
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_TRUE(served->starts_with("Allowed. TOKEN is ready for one read at "));
    EXPECT_EQ(asker.asked[0].second["held"], Json::array({"s-1", "s-2"}));
    // A session grant serves without any event, unlike a project's kept item, which reports
    // secret-served further down.
    EXPECT_EQ(event_names(), std::vector<std::string>{});

    // Reported gone, the asking session loses its grant: a card follows.
    asker.answer = R"({"project": "/p", "gone": ["s-1"]})";
    card_answer = R"({"allow": false})";
    EXPECT_EQ(ask(call("TOKEN")).error().message,
              "The person denied TOKEN. Do not ask for it again in this task unless they say so.");
    EXPECT_EQ(event_names(), std::vector<std::string>{"secret-request"});
    // SetUp clears only s-1. Left in place, s-2 would appear in the held list of another test in
    // the same process.
    forget_session("s-2");

    // A project's kept item serves a trusted session; an untrusted one gets a card.
    ASSERT_TRUE(vault->set(item_key("/p", "KEPT"), "kept-value-1"));
    ASSERT_TRUE(save_project_grant(flow.env.data, "/p", "KEPT", Source::vault(item_key("/p", "KEPT"))));
    asker.answer = R"({"label": "Build", "project": "/p", "trusted": true})";
    // The person's answer is still the denial set above, so success here means that no card was
    // needed.
    ASSERT_TRUE(ask(call("KEPT")));
    EXPECT_EQ(event_names().back(), "secret-served");
    asker.answer = R"({"label": "Build", "project": "/p", "trusted": false})";
    // The same denial now applies, because an untrusted session has to go through the card.
    EXPECT_FALSE(ask(call("KEPT")));
    EXPECT_EQ(event_names().back(), "secret-request");
}

TEST_F(SecretFlow, CardAnswers) {
    // Scope session turns the pasted value into a grant for s-1, which can be read back straight
    // after the request.
    card_answer = answer("paste", R"(, "value": "pasted-value-1")", "session");
    ASSERT_TRUE(ask(call("TOKEN")));
    EXPECT_EQ(session_grant("s-1", "TOKEN")->value.reveal(), "pasted-value-1");
    Json card;
    {
        std::lock_guard lock(mutex);
        card = events.back().second;
    }
    EXPECT_EQ(card["name"], "TOKEN");
    // The card shows the scope the agent asked for, once by default, and not the session scope the
    // person chose.
    EXPECT_EQ(card["scope"], "once");
    EXPECT_EQ(card["host"], "");

    card_answer = answer("paste", R"(, "value": "project-value-1")", "project");
    ASSERT_TRUE(ask(call("KEEP")));
    EXPECT_EQ(vault->get(item_key("/p", "KEEP")), "project-value-1");
    EXPECT_EQ(list_items(flow.env.data, "/p"), std::vector<std::string>{"KEEP"});
    EXPECT_EQ(project_grant(flow.env.data, "/p", "KEEP")->key, item_key("/p", "KEEP"));
    // The session is untrusted, so the kept item does not serve it and a second card comes.
    // Without replace, the new value is refused and the stored one must stay as it was.
    card_answer = answer("paste", R"(, "value": "another-value")", "project");
    EXPECT_EQ(ask(call("KEEP")).error().message,
              "This project already keeps a value for KEEP in the system keyring; the card did not say to replace it.");
    EXPECT_EQ(vault->get(item_key("/p", "KEEP")), "project-value-1");
    card_answer = answer("paste", R"(, "value": "another-value", "replace": true)", "project");
    ASSERT_TRUE(ask(call("KEEP")));
    EXPECT_EQ(vault->get(item_key("/p", "KEEP")), "another-value");

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {answer("keychain", R"(, "reference": "NOPE")"), "Pick an item this project keeps in the system keyring."},
        {answer("op", R"(, "reference": "op://v/i")"), "A 1Password reference looks like op://vault/item/field."},
        {answer("", ""), "Pick where the value comes from."},
        {answer("paste", R"(, "value": "abc")"), "The value is shorter than 4 characters."},
        {answer("paste", R"(, "value": "abcd")", "forever"), "Pick how long the agent may use it."},
    };
    // Every round asks for the same name. An answer that left a session grant behind before being
    // refused would serve the next round without a card, and that round would have no error to
    // compare.
    for (const auto& [text, sentence] : refusals) {
        card_answer = text;
        EXPECT_EQ(ask(call("OTHER")).error().message, sentence) << text;
    }
    // An empty project leaves nothing to keep the value for, so scope project is refused although
    // the value has the required four characters.
    asker.answer = R"({"label": "Build", "project": ""})";
    card_answer = answer("paste", R"(, "value": "abcd")", "project");
    EXPECT_EQ(ask(call("OTHER")).error().message,
              "This session has no project to keep it for; pick Once or This session.");
    const std::string log = logbook_text();
    EXPECT_NE(log.find("\"kind\":\"secret.requested\""), std::string::npos);
    EXPECT_NE(log.find("\"kind\":\"secret.allowed\""), std::string::npos);
    // Both pasted-value-1 and project-value-1 end in this text, so one search covers the two.
    EXPECT_EQ(log.find("value-1"), std::string::npos);
}

TEST_F(SecretFlow, NoAnswerClosesTheCard) {
    flow.card_limit = 1s;
    // The sentence is fixed: it says 10 minutes although the limit here is 1 s.
    EXPECT_EQ(ask(call("TOKEN")).error().message, "No one answered the request for TOKEN in 10 minutes.");
    EXPECT_EQ(event_names(), (std::vector<std::string>{"secret-request", "secret-request-closed"}));
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex);
        // The closing event carries the id of its card. Answering with that id shows that a closed
        // card takes no answer.
        id = events.back().second["id"].get<std::uint64_t>();
    }
    EXPECT_EQ(give_answer(id, Answer{}).error().message, kAnswerTooLate);
    EXPECT_NE(logbook_text().find("TOKEN \u00b7 no answer within 10 minutes"), std::string::npos);
}

// Sends the answer close to the 1 s limit and checks that both sides agree: either give_answer
// succeeds and the request reports the denial, or it fails and the request reports the time-out.
TEST_F(SecretFlow, AnAnswerRacingTheTimeOutIsTakenOrRefusedNeverBoth) {
    flow.card_limit = 1s;
    for (int round = 0; round < 8; ++round) {
        // Holds -1 until the thread has answered, then 1 if the answer was taken and 0 if it was
        // refused.
        std::atomic<int> given{-1};
        flow.emit = [&](const std::string& event, const Json& payload) -> Status {
            if (event != "secret-request") return {};
            const std::uint64_t id = payload["id"].get<std::uint64_t>();
            std::thread([id, round, &given] {
                // Rounds 0 to 7 answer after 960 to 1030 ms in steps of 10, so the tries fall on
                // both sides of the limit.
                std::this_thread::sleep_for(std::chrono::milliseconds(960 + 10 * round));
                given = give_answer(id, *Answer::read(Json::parse(R"({"allow": false})"))) ? 1 : 0;
            }).detach();
            return {};
        };
        // The thread writes to given by reference, so the round must wait for its result before
        // given goes out of scope.
        auto r = ask(call("TOKEN"));
        while (given < 0) std::this_thread::sleep_for(5ms);
        const bool denied = !r && r.error().message.starts_with("The person denied");
        const bool timed_out = !r && r.error().message.starts_with("No one answered");
        EXPECT_TRUE(denied != timed_out) << round;
        EXPECT_EQ(given == 1, denied) << round;
    }
}

TEST_F(SecretFlow, AMarkerValueShowsNowhere) {
    ::testing::internal::CaptureStderr();
    // The two requests use different names because TOKEN, once granted for the session, would be
    // served without a second card and the project path would not run.
    card_answer = answer("paste", R"(, "value": ")" + std::string(kMarker) + R"(")", "session");
    auto first = ask(call("TOKEN"));
    ASSERT_TRUE(first);
    card_answer = answer("paste", R"(, "value": ")" + std::string(kMarker) + R"(")", "project");
    auto second = ask(call("KEEP"));
    ASSERT_TRUE(second);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first->find(kMarker), std::string::npos);
    EXPECT_EQ(second->find(kMarker), std::string::npos);
    EXPECT_EQ(err.find(kMarker), std::string::npos);
    for (const auto& [e, p] : events) EXPECT_EQ(p.dump().find(kMarker), std::string::npos) << e;
    std::error_code ec;
    // The logbook lies under the data directory, so this walk covers it along with the project's
    // grant files.
    for (fs::recursive_directory_iterator it(flow.env.data, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            EXPECT_EQ(test::read_file(it->path()).find(kMarker), std::string::npos);
        }
    }
    EXPECT_EQ(Source::pasted(Secret(std::string(kMarker))).label(), "pasted");
}

TEST(SecretTool, Definition) {
    const Json t = tool();
    EXPECT_EQ(t["name"], "cloud_request_secret");
    // Pins the length of the description, so any edit that changes its size has to be matched
    // here.
    EXPECT_EQ(t["description"].get<std::string>().size(), 749u);
    EXPECT_EQ(t["inputSchema"]["required"], Json::array({"name", "purpose"}));
    EXPECT_EQ(t["inputSchema"]["properties"]["scope"].dump(),
              R"x({"type":"string","enum":["once","session","project"],"description":"How long you ask to use it (default once)"})x");
}

}  // namespace
}  // namespace corvex::secret_request
