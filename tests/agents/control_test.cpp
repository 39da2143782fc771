/*
 * Drives the session steering commands by name against a fake driver and a fake Orchestrator, and
 * checks their answers, their order of work and their threads. A session is tied to a driver with
 * note_running; each command then looks that driver up, after the Orchestrator's gate has had its
 * say on cards. State that must last from one command to the next sits in the driver and running
 * registries and in the fixture, because the command registry is rebuilt for each run. Stops
 * finish in the background, so the tests call await_stop before they check what the driver's stop
 * has done. The last test sends the same commands through the real dispatcher.
 */
#include "agents/control.hpp"
#include "app/command_modules.hpp"
#include "attach/registers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "agents/command_runner.hpp"
#include "agents/fake_driver.hpp"
#include "agents/neighbours.hpp"
#include "callers/registry.hpp"
#include "command/dispatch.hpp"

namespace corvex::agents {
namespace {

using fakes::FakeDriver;
using fakes::run_command;

// An Orchestrator with real approval cards and pending briefs, recording
// every call in one shared log so that order can be checked: its gate goes to
// the steering commands, its link to the start and the stop.
class FakeOrchestrator : public OrchestratorLink {
public:
    // The log is held by reference, so the vector must outlive this object.
    explicit FakeOrchestrator(std::vector<std::string>& log) : m_log(log) {}

    // Cards are keyed by request id alone; opening the same id for a second session would move the
    // card to that session.
    void open_card(const std::string& session, const std::string& request_id) {
        std::lock_guard lock(m_mutex);
        m_cards[request_id] = session;
    }
    // Pends both kinds of brief, so one prompt can show that both are added and in which order.
    void pend_briefs(const std::string& session) {
        std::lock_guard lock(m_mutex);
        m_queen_brief.insert(session);
        m_worker_brief.insert(session);
    }
    // Looks at the queen brief alone; a worker brief that is still pending does not show here.
    bool brief_pending(const std::string& session) {
        std::lock_guard lock(m_mutex);
        return m_queen_brief.contains(session);
    }

    // The prefix is tested first, since NotACard is what lets agent_respond go on to the driver. A
    // card that is gone and a card that belongs to another session give the same AlreadyAnswered,
    // so the caller cannot tell them apart. Erasing the card is what makes a second answer to it
    // fail.
    queen_agent::Answer answer_card(const std::string& session, const std::string& request_id,
                                    const std::string& option_id) {
        std::lock_guard lock(m_mutex);
        if (!request_id.starts_with("cloud-gate-")) return queen_agent::Answer::NotACard;
        auto it = m_cards.find(request_id);
        if (it == m_cards.end() || it->second != session) return queen_agent::Answer::AlreadyAnswered;
        m_cards.erase(it);
        // Exactly "allow" allows; any other option, "Allow" included, is logged as a denial.
        m_log.push_back("card " + request_id + (option_id == "allow" ? " allowed" : " denied"));
        return queen_agent::Answer::Answered;
    }
    // The deny_open line is written even when the session has no card, so a test can see that the
    // gate was asked. Denials then follow in order of request id, the order of the map.
    void deny_open_cards(const std::string& session) {
        std::lock_guard lock(m_mutex);
        m_log.push_back("deny_open " + session);
        // The predicate also writes the log: each card it selects for removal gets its denied line
        // in the same pass.
        std::erase_if(m_cards, [&](const auto& card) {
            if (card.second != session) return false;
            m_log.push_back("card " + card.first + " denied");
            return true;
        });
    }
    // The three functions capture this, so the fake must live as long as any copy of the gate.
    session_start::Gate gate() {
        return session_start::Gate{
            .answer = [this](const std::string& s, const std::string& r, const std::string& o) {
                return answer_card(s, r, o);
            },
            .deny_open = [this](const std::string& s) { deny_open_cards(s); },
            .brief = [this](const std::string& s, std::string text) {
                // The queen brief is added first and the worker brief goes in front of it, which
                // gives "[worker] [brief] go" for the text "go". Each call takes and releases the
                // mutex by itself, so the nesting does not lock it twice.
                return with_worker_brief(s, with_brief(s, std::move(text)));
            },
        };
    }
    void forget_conversation(const std::string& session) override { note("forget_conversation " + session); }
    std::string with_brief(const std::string& session, std::string text) override {
        std::lock_guard lock(m_mutex);
        // erase returns how many entries it removed, so the test for a pending brief also uses it
        // up, and the next prompt goes out plain.
        if (m_queen_brief.erase(session)) return "[brief] " + text;
        return text;
    }
    std::string with_worker_brief(const std::string& session, std::string text) override {
        std::lock_guard lock(m_mutex);
        if (m_worker_brief.erase(session)) return "[worker] " + text;
        return text;
    }
    void forget_worker(const std::string& session) override { note("forget_worker " + session); }
    void registration(const std::string& session, SessionEvent event, bool orchestrator) override {
        // Every event other than Ended is logged as started.
        note("registration " + session + (event == SessionEvent::Ended ? " ended" : " started") +
             (orchestrator ? " queen" : ""));
    }

private:
    // Takes the mutex itself, and std::mutex is not recursive. Methods that already hold it, such
    // as answer_card and deny_open_cards, therefore write to m_log directly.
    void note(std::string line) {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(line));
    }

    std::vector<std::string>& m_log;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_cards;  // request id -> session
    std::set<std::string> m_queen_brief;
    std::set<std::string> m_worker_brief;
};

class SessionControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A new fake and driver are made for each test; registering the driver replaces an earlier
        // one under the same id.
        orchestrator = std::make_shared<FakeOrchestrator>(log);
        acp = std::make_shared<FakeDriver>("acp");
        register_driver(acp);
    }

    // A command run as the dispatcher runs it, with this fixture's gate.
    Result<Json> run(const std::string& name, Json payload) {
        // The empty attachment makes run_command supply a default AgentsLink to the agents
        // commands. The gate and the link come from the same fake, so card answers, briefs and
        // stop notices meet in one log.
        return run_command(name, std::move(payload), {}, {}, orchestrator->gate(), orchestrator);
    }
    // Despite the name this checks success, not null; callers that care about null add is_null()
    // themselves. After an error it returns the string "failed", so that check fails too instead
    // of reading a value that is not there.
    static Json null_answer(const Result<Json>& r) {
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : Json("failed");
    }
    // Returns an empty string when the command succeeded, so a comparison with an expected message
    // fails as well.
    static std::string error_of(const Result<Json>& r) {
        EXPECT_FALSE(r) << "answered " << (r ? r->dump() : "");
        return r ? std::string() : r.error().message;
    }

    // Declared before the orchestrator, which refers to it: members are destroyed in reverse
    // order, so the fixture lets go of the orchestrator first.
    std::vector<std::string> log;
    std::shared_ptr<FakeOrchestrator> orchestrator;
    std::shared_ptr<FakeDriver> acp;
};

TEST_F(SessionControlTest, PromptReachesTheDriverOffTheCallingThread) {
    note_running("s1", "acp");
    EXPECT_TRUE(null_answer(run("agent_prompt", Json{{"id", "s1"}, {"text", "hi"}, {"files", {"/a", "/b"}}}))
                    .is_null());
    auto ops = acp->ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].what, "prompt");
    // The fake records the session, the text and then each file as one flat list.
    EXPECT_EQ(ops[0].args, (std::vector<std::string>{"s1", "hi", "/a", "/b"}));
    // The ops are read without any wait, so the command must answer after the driver call has
    // ended although that call ran on another thread.
    EXPECT_NE(ops[0].thread, std::this_thread::get_id());
}

TEST_F(SessionControlTest, PromptWithoutFilesOrWithNullFilesSendsNone) {
    note_running("s1", "acp");
    null_answer(run("agent_prompt", Json{{"id", "s1"}, {"text", "one"}}));
    // An explicit null for files must be read like a missing key, not refused as a wrong type.
    null_answer(run("agent_prompt", Json{{"id", "s1"}, {"text", "two"}, {"files", nullptr}}));
    auto ops = acp->ops();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].args, (std::vector<std::string>{"s1", "one"}));
    EXPECT_EQ(ops[1].args, (std::vector<std::string>{"s1", "two"}));
}

TEST_F(SessionControlTest, PromptCarriesPendingBriefsOnceAndKeepsThemWithoutADriver) {
    orchestrator->pend_briefs("s1");
    EXPECT_EQ(error_of(run("agent_prompt", Json{{"id", "s1"}, {"text", "go"}})),
              "This session's agent is not running.");
    // The driver has to be found before the brief is taken; in the other order this failed prompt
    // would have used the brief up and the agent would never see it.
    EXPECT_TRUE(orchestrator->brief_pending("s1"));

    note_running("s1", "acp");
    null_answer(run("agent_prompt", Json{{"id", "s1"}, {"text", "go"}}));
    null_answer(run("agent_prompt", Json{{"id", "s1"}, {"text", "again"}}));
    auto ops = acp->ops();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].args[1], "[worker] [brief] go");
    EXPECT_EQ(ops[1].args[1], "again");
}

TEST_F(SessionControlTest, DriverErrorsComeBackUnchanged) {
    note_running("s1", "acp");
    acp->error = "The agent is busy with another turn.";
    EXPECT_EQ(error_of(run("agent_prompt", Json{{"id", "s1"}, {"text", "x"}})), acp->error);
    // The request id "r" lacks the card prefix, so the gate passes it on and the driver's error is
    // what comes back.
    EXPECT_EQ(error_of(run("agent_respond", Json{{"id", "s1"}, {"requestId", "r"}, {"optionId", "o"}})),
              acp->error);
    EXPECT_EQ(error_of(run("agent_cancel", Json{{"id", "s1"}})), acp->error);
    EXPECT_EQ(error_of(run("agent_set_mode", Json{{"id", "s1"}, {"mode", "yolo"}})), acp->error);
}

TEST_F(SessionControlTest, ADriverThatThrowsIsReportedNotFatal) {
    note_running("s1", "acp");
    // The exception must be turned into an error answer. Just a fragment is compared, so the
    // wording around the driver's text is free.
    acp->throws = true;
    std::string error = error_of(run("agent_set_mode", Json{{"id", "s1"}, {"mode", "plan"}}));
    EXPECT_NE(error.find("driver blew up"), std::string::npos) << error;
}

TEST_F(SessionControlTest, CommandsWithoutADriverAnswerNotRunning) {
    // The id "perm-1" is no card id; a card id would be settled by the gate and would not reach
    // the driver lookup.
    for (const auto& [name, payload] : std::vector<std::pair<std::string, Json>>{
             {"agent_prompt", Json{{"id", "t1"}, {"text", "x"}}},
             {"agent_respond", Json{{"id", "t1"}, {"requestId", "perm-1"}, {"optionId", "allow"}}},
             {"agent_cancel", Json{{"id", "t1"}}},
             {"agent_set_mode", Json{{"id", "t1"}, {"mode", "plan"}}},
         }) {
        EXPECT_EQ(error_of(run(name, payload)), "This session's agent is not running.") << name;
    }
    EXPECT_TRUE(acp->ops().empty());
}

TEST_F(SessionControlTest, UnregisteredOrDamagedLookupsReachTheCommands) {
    // An entry may name a driver that is not registered; the lookup then gives the driver's error
    // rather than "not running".
    note_running("s1", "terminal");
    EXPECT_EQ(error_of(run("agent_cancel", Json{{"id", "s1"}})),
              "The terminal driver is not available in this build.");
    try {
        // The guard is destroyed while the exception unwinds, and that marks the registry as
        // poisoned. Lookups made afterwards report it.
        auto held = running().lock();
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(error_of(run("agent_set_mode", Json{{"id", "s1"}, {"mode", "plan"}})),
              "poisoned lock: another task failed inside");
    // Stopping still answers null.
    EXPECT_TRUE(null_answer(run("agent_stop", Json{{"id", "s1"}})).is_null());
}

TEST_F(SessionControlTest, RespondAnswersTheDriver) {
    note_running("s1", "acp");
    null_answer(run("agent_respond", Json{{"id", "s1"}, {"requestId", "perm-7"}, {"optionId", "allow_once"}}));
    auto ops = acp->ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].what, "respond");
    EXPECT_EQ(ops[0].args, (std::vector<std::string>{"s1", "perm-7", "allow_once"}));
}

TEST_F(SessionControlTest, RespondSettlesApprovalCardsWithoutTheDriver) {
    orchestrator->open_card("q1", "cloud-gate-1");
    orchestrator->open_card("q1", "cloud-gate-2");
    orchestrator->open_card("other", "cloud-gate-3");
    // Session q1 is not noted as running, so a success here shows that the gate answers cards
    // before any driver lookup.
    null_answer(run("agent_respond", Json{{"id", "q1"}, {"requestId", "cloud-gate-1"}, {"optionId", "allow"}}));
    // "Allow" with a capital is not the option "allow", so this card is denied, yet the command
    // itself succeeds.
    null_answer(run("agent_respond", Json{{"id", "q1"}, {"requestId", "cloud-gate-2"}, {"optionId", "Allow"}}));
    EXPECT_EQ(log, (std::vector<std::string>{"card cloud-gate-1 allowed", "card cloud-gate-2 denied"}));
    EXPECT_EQ(error_of(run("agent_respond",
                                   Json{{"id", "q1"}, {"requestId", "cloud-gate-1"}, {"optionId", "allow"}})),
              "This question was already answered.");
    // A card of another session is not this session's to answer.
    EXPECT_EQ(error_of(run("agent_respond",
                                   Json{{"id", "q1"}, {"requestId", "cloud-gate-3"}, {"optionId", "allow"}})),
              "This question was already answered.");
    EXPECT_TRUE(acp->ops().empty());
}

TEST_F(SessionControlTest, CancelDeniesOpenCardsFirstEvenWithoutADriver) {
    orchestrator->open_card("q1", "cloud-gate-1");
    // The command fails for want of a driver, but the cards were denied before that lookup, as the
    // log shows.
    EXPECT_EQ(error_of(run("agent_cancel", Json{{"id", "q1"}})), "This session's agent is not running.");
    EXPECT_EQ(log, (std::vector<std::string>{"deny_open q1", "card cloud-gate-1 denied"}));
    // The cancel has removed the card, so a late answer is told so instead of hearing that the
    // agent is not running.
    EXPECT_EQ(error_of(run("agent_respond",
                                   Json{{"id", "q1"}, {"requestId", "cloud-gate-1"}, {"optionId", "allow"}})),
              "This question was already answered.");

    log.clear();
    note_running("q1", "acp");
    orchestrator->open_card("q1", "cloud-gate-2");
    null_answer(run("agent_cancel", Json{{"id", "q1"}}));
    EXPECT_EQ(log, (std::vector<std::string>{"deny_open q1", "card cloud-gate-2 denied"}));
    ASSERT_EQ(acp->count("cancel"), 1);
}

TEST_F(SessionControlTest, SetModeHandsTheModeToTheDriver) {
    note_running("s1", "acp");
    null_answer(run("agent_set_mode", Json{{"id", "s1"}, {"mode", "plan"}}));
    auto ops = acp->ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].args, (std::vector<std::string>{"s1", "plan"}));
}

TEST_F(SessionControlTest, StopClearsEverythingAndEndsTheSessionOnce) {
    note_running("s1", "acp");
    // The ticket stands for a start under way. Stopping must make it out of date, which is checked
    // below.
    std::uint64_t before = attach::bump("s1");
    EXPECT_TRUE(null_answer(run("agent_stop", Json{{"id", "s1"}})).is_null());
    // Wait first: the driver's stop runs in the background, and its count is checked below.
    await_stop("s1");

    EXPECT_EQ(log, (std::vector<std::string>{"forget_conversation s1", "forget_worker s1",
                                             "registration s1 ended"}));
    EXPECT_FALSE(attach::ticket_current("s1", before));  // a start in progress is cancelled
    EXPECT_EQ(acp->count("stop"), 1);
    EXPECT_EQ(error_of(run("agent_prompt", Json{{"id", "s1"}, {"text", "x"}})),
              "This session's agent is not running.");

    log.clear();
    // The second stop finds no running entry, so there is no driver call and no second "ended"
    // line. Forgetting is repeated, as it does no harm to do it twice.
    EXPECT_TRUE(null_answer(run("agent_stop", Json{{"id", "s1"}})).is_null());
    await_stop("s1");
    EXPECT_EQ(acp->count("stop"), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"forget_conversation s1", "forget_worker s1"}));
}

TEST_F(SessionControlTest, StopOfASessionThatIsNotRunningStillCancelsAndClears) {
    std::uint64_t before = attach::bump("t9");
    EXPECT_TRUE(null_answer(run("agent_stop", Json{{"id", "t9"}})).is_null());
    // A start may be in progress before any running entry exists, so the ticket has to be
    // cancelled without one.
    EXPECT_FALSE(attach::ticket_current("t9", before));
    EXPECT_EQ(log, (std::vector<std::string>{"forget_conversation t9", "forget_worker t9"}));
    EXPECT_TRUE(acp->ops().empty());
}

TEST_F(SessionControlTest, StopForgetsTheSessionInTheCallerRegistry) {
    // Here nullopt is the answer of a call that went through; the next line confirms that the kind
    // was stored.
    ASSERT_EQ(caller::expect("abc1", caller::Kind::Worker), std::nullopt);
    ASSERT_EQ(caller::expected_kind("abc1"), caller::Kind::Worker);
    EXPECT_TRUE(null_answer(run("agent_stop", Json{{"id", "abc1"}})).is_null());
    EXPECT_EQ(caller::expected_kind("abc1"), std::nullopt);
}

TEST_F(SessionControlTest, StopWithAnUnregisteredDriverRemovesTheEntry) {
    note_running("s1", "terminal");
    EXPECT_TRUE(null_answer(run("agent_stop", Json{{"id", "s1"}})).is_null());
    // The changed message is the proof: with the entry still there, this would name the missing
    // terminal driver instead.
    EXPECT_EQ(error_of(run("agent_cancel", Json{{"id", "s1"}})), "This session's agent is not running.");
}

TEST_F(SessionControlTest, StopAnswersBeforeTheDriverHasEndedTheSession) {
    note_running("s1", "acp");
    // Set before the command, so that the driver's stop blocks until release_stop.
    acp->hold_stop = true;
    EXPECT_TRUE(null_answer(run("agent_stop", Json{{"id", "s1"}})).is_null());
    // Without this wait the stop might not have begun yet, and the checks below would prove
    // nothing about a stop under way.
    ASSERT_TRUE(acp->wait_stop_entered(std::chrono::seconds(30)));
    EXPECT_EQ(acp->stops_done(), 0);  // the answer came while the stop was still under way
    EXPECT_NE(acp->ops().back().thread, std::this_thread::get_id());

    // await_stop blocks this thread, so another one has to release the driver. The short sleep
    // gives the wait time to begin before the release.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        acp->release_stop();
    });
    await_stop("s1");  // a new start of s1 waits here
    EXPECT_EQ(acp->stops_done(), 1);
    // A std::thread that is still joinable when destroyed ends the program, so no check that
    // returns early may stand between its start and this join.
    releaser.join();
}

}  // namespace
}  // namespace corvex::agents

namespace corvex::agents {
namespace {

// Drops every event; the dispatcher is given a host, but this test looks at answers alone.
class NullHost : public command::Host {
public:
    void deliver(command::Event, const Json&) override {}
};

// Through the real dispatcher: the table's kinds reach these functions, and a
// driver's answer comes back as the call's answer.
TEST(SessionCommandsThroughTheDispatcher, PromptAnswersOnATaskAndStopAnswersAtOnce) {
    auto acp = std::make_shared<FakeDriver>("acp");
    register_driver(acp);
    note_running("s1", "acp");
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    NullHost host;
    command::Dispatcher dispatcher(registry, &host);

    // The answer may arrive on another thread, so it is handed over through a promise, and the
    // wait below has a time limit.
    std::promise<Result<Json>> prompted;
    ASSERT_TRUE(dispatcher.dispatch("agent_prompt", Json{{"id", "s1"}, {"text", "hello"}},
                                    [&](Result<Json> r) { prompted.set_value(std::move(r)); }));
    auto answer = prompted.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto prompt_result = answer.get();
    ASSERT_TRUE(prompt_result) << prompt_result.error().message;
    EXPECT_TRUE(prompt_result->is_null());
    EXPECT_EQ(acp->count("prompt"), 1);

    acp->hold_stop = true;
    // A plain optional is enough here, because the callback must have run before dispatch returns.
    std::optional<Result<Json>> stopped;
    ASSERT_TRUE(dispatcher.dispatch("agent_stop", Json{{"id", "s1"}}, [&](Result<Json> r) { stopped = std::move(r); }));
    ASSERT_TRUE(stopped);  // synchronous: answered before dispatch returned, while the stop still runs
    EXPECT_TRUE(stopped->has_value() && (*stopped)->is_null());
    // The driver must be released before await_stop, which would otherwise wait on a stop that
    // cannot end.
    acp->release_stop();
    await_stop("s1");
    EXPECT_EQ(acp->stops_done(), 1);
}

}  // namespace
}  // namespace corvex::agents
