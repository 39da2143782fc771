/*
 * Checks side conversations: questions put to a copy of a session's conversation by running the
 * claude program. The first tests call the rules directly, such as the arguments, the reading of
 * answers and what is remembered for each side id. The SideChatTest cases then run whole questions
 * against a fake claude, which plays a set scenario and logs what it was given. What is remembered
 * is shared state of the process, reached through known, remember_base, keep_fork and stop, so the
 * order of calls within a test matters. Tests that stop a running question ask it on a second
 * thread and first wait until the fake has read it.
 */
#include "claude/side_chat.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "claude/commands.hpp"
#include "command/registry.hpp"
#include "support/fake_claude.hpp"
#include "support/fixtures.hpp"

namespace corvex::side_chat {
namespace {

using namespace std::chrono_literals;

// The session's conversation is given in capitals throughout and expected back in lower case, so
// that a comparison or an argument that misses the conversion shows up.
constexpr const char* kBase = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr const char* kBaseLower = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Pads the number with zeros to the 12 digits of the last group, so each small number gives a
// different, well-formed id in lower case.
std::string uuid(int n) { return fmt::format("00000000-0000-0000-0000-{:012}", n); }

class SideChatTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeClaude>(root() / "fake");
        for (const auto& [name, value] : fake->env()) m_env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    void TearDown() override {
        // Running questions are ended first, while the fake's variables and the temporary home
        // still exist. The rest is undone in the reverse order of SetUp.
        stop_all();
        m_env.clear();
        test::TempHomeTest::TearDown();
    }

    // Puts the fake on the login shell's PATH as `claude`.
    void install() {
        // The program is looked up by the name claude on the PATH that a login shell sets, hence
        // both the link and the .profile. A test that does not call install finds no claude.
        std::filesystem::create_symlink(test::FakeClaude::program(), bin() / "claude");
        test::write_file(home() / ".profile", "export PATH=" + bin().string() + ":\"$PATH\"\n");
    }
    void answer_with(const Json& print) const { fake->scenario({{"print", print}}); }
    // Waits until the fake has read `n` questions in all.
    std::size_t questions_read_now() const {
        std::size_t read = 0;
        // A run logs its argv, cwd, env and stdin as separate entries, so counting those with
        // stdin counts questions and not runs that have merely started.
        for (const auto& entry : fake->log()) read += entry.contains("stdin") ? 1 : 0;
        return read;
    }
    bool questions_read(std::size_t n) const {
        // The deadline makes a question that never arrives fail the test instead of hanging it.
        // The count is total for the test, so a second question is waited for with 2.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            if (questions_read_now() >= n) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::expected<SideAnswer, SideError> ask_fork(const std::string& side, std::uint64_t turn,
                                                  const std::string& question = "What changed?") {
        // Always forks from kBase in the home folder, so tests that use it differ only in side id,
        // turn and question.
        return ask(side, turn, home().string(), kBase, true, question);
    }

    std::unique_ptr<test::FakeClaude> fake;
    std::vector<std::unique_ptr<test::ScopedEnv>> m_env;
};

// The blanks around the text check that it is trimmed. The fake replaces $sid with the id of the
// conversation it ran: a new one for a fork, the resumed one for a follow-up.
const Json kResult = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "  The answer.  "},
                      {"session_id", "$sid"}};

TEST(SideChatRules, IdsAndArguments) {
    EXPECT_FALSE(valid_side_id(""));
    EXPECT_FALSE(valid_side_id(std::string(65, 'a')));
    EXPECT_FALSE(valid_side_id("a.b"));
    // 60 letters and 4 more characters make 64, the longest id allowed; the 65 above are one too
    // many. Dashes, underscores, digits and capitals are all accepted.
    EXPECT_TRUE(valid_side_id(std::string(60, 'a') + "-_9Z"));
    EXPECT_TRUE(uuid_form(kBase));
    EXPECT_FALSE(uuid_form(""));
    EXPECT_FALSE(uuid_form("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg"));
    // A digit stands where the first dash belongs. The length is still 36, so only a check of the
    // dash positions refuses it.
    EXPECT_FALSE(uuid_form("0a1b2c3d04e5f-6071-8293-a4b5c6d7e8f9"));

    EXPECT_EQ(side_args(kBase, true),
              (std::vector<std::string>{"-p", "--output-format", "json", "--permission-mode", "plan",
                                        "--tools=Read,Grep,Glob", "--strict-mcp-config",
                                        R"(--mcp-config={"mcpServers":{}})", "--permission-prompts", "none",
                                        "--disallowedTools=Edit,Write,MultiEdit,NotebookEdit,Bash",
                                        "--disable-slash-commands", std::string("--resume=") + kBaseLower,
                                        "--fork-session"}));
    // The resume argument is now the last one, so `--fork-session` is gone and the conversation
    // named is itself continued.
    EXPECT_EQ(side_args(kBase, false).back(), std::string("--resume=") + kBaseLower);
}

TEST(SideChatRules, ReadingTheAnswer) {
    struct Case {
        const char* what;
        std::string out;
        std::expected<SideAnswer, std::string> expected;
    };
    const std::string sid = uuid(7);
    // An id that is missing or malformed costs only the id, not the answer. Empty text is accepted
    // if the output reports an error, but otherwise counts as a failure, and valid JSON that is
    // neither an object nor an array, such as 42, counts as no answer.
    const Case cases[] = {
        {"one object", R"({"result":" hi ","is_error":false,"session_id":")" + uuid(7) + "\"}", SideAnswer{"hi", sid, false}},
        {"an id in capitals", R"({"result":"hi","session_id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})",
         SideAnswer{"hi", kBaseLower, false}},
        {"an id that is no UUID", R"({"result":"hi","session_id":"abc"})", SideAnswer{"hi", std::nullopt, false}},
        {"the last result of an array",
         R"([{"type":"result","result":"old"},{"type":"assistant"},{"type":"result","result":"new"},{"type":"system"}])",
         SideAnswer{"new", std::nullopt, false}},
        {"log lines before the JSON", "warming up\n{\"result\":\"hi\"}\r\nbye\n", SideAnswer{"hi", std::nullopt, false}},
        {"an error without text", R"({"is_error":true,"result":""})", SideAnswer{"", std::nullopt, true}},
        {"an error subtype", R"({"is_error":false,"subtype":"error_max_turns","result":"x"})",
         SideAnswer{"x", std::nullopt, true}},
        {"nothing", "", std::unexpected("The side conversation gave no answer.")},
        {"an array without a result", R"([{"type":"assistant"}])", std::unexpected("The side conversation gave no answer.")},
        {"a number", "42", std::unexpected("The side conversation gave no answer.")},
        {"an empty answer", R"({"result":"   "})", std::unexpected("The side conversation gave an empty answer.")},
    };
    for (const auto& c : cases) {
        auto got = parse_answer(c.out);
        // This has to end the test on a mismatch, since the lines below read the value or the
        // error of both sides.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->to_json(), c.expected->to_json()) << c.what;
        } else {
            EXPECT_EQ(got.error(), c.expected.error()) << c.what;
        }
    }
}

TEST(SideChatRules, FailureWords) {
    struct Case {
        const char* err;
        int code;
        const char* message;
    };
    // Known phrases are found anywhere in the error output and in any case, and they decide the
    // message whatever the exit code. The code is named only when no phrase matches, and -1 is
    // passed on as it is.
    const Case cases[] = {
        {"Error: No conversation found with session ID x", 1,
         "The session's conversation is not on this computer any more, so a side conversation cannot start from it."},
        {"Invalid API key · Please run /login", 1, "Claude Code is not signed in on this computer."},
        {"PLEASE RUN /LOGIN", 1, "Claude Code is not signed in on this computer."},
        {"Claude AI usage limit reached", 1, "Claude Code's usage limit is reached. Try again later."},
        {"segfault", 3, "Claude Code ended without an answer (exit code 3)."},
        {"", -1, "Claude Code ended without an answer (exit code -1)."},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text(c.err, c.code), c.message) << c.err;
}

TEST(SideChatRules, WhatASideIdRemembers) {
    // A ninth fork pushes the oldest out; an id given again moves to the end.
    for (int i = 1; i <= 9; ++i) {
        // Eight forks are kept, so after the ninth uuid(1) is gone and 2 to 9 remain. Giving 2
        // again below moves it behind 9 instead of adding it twice.
        SideAnswer a{"x", uuid(i), false};
        keep_fork("s", kBase, false, a);
        EXPECT_EQ(a.session_id, uuid(i));
    }
    SideAnswer again{"x", uuid(2), false};
    keep_fork("s", kBase, false, again);
    auto k = known("s");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->forks, (std::vector<std::string>{uuid(3), uuid(4), uuid(5), uuid(6), uuid(7), uuid(8), uuid(9), uuid(2)}));

    // Forking from one of its forks makes it a base: it is continued only by forking again.
    remember_base("s", uuid(9));
    EXPECT_EQ(known("s")->bases, std::vector<std::string>{uuid(9)});
    EXPECT_EQ(known("s")->forks.size(), 7u);
    SideAnswer base_again{"x", uuid(9), false};
    // uuid(9) is a base by now, so the answer loses its id and the caller is given nothing it
    // could continue.
    keep_fork("s", uuid(5), false, base_again);
    EXPECT_EQ(base_again.session_id, std::nullopt);

    // A ninth distinct base empties the forks first.
    for (int i = 20; i < 27; ++i) remember_base("s", uuid(i));
    // uuid(9) and uuid(20) to uuid(26) make eight bases, which still fit. The forks are the eight
    // from before without uuid(9).
    EXPECT_EQ(known("s")->forks.size(), 7u);
    remember_base("s", uuid(27));
    EXPECT_TRUE(known("s")->forks.empty());
    // The ninth base is taken in, yet the number stays at eight, so one of the others has made
    // room.
    EXPECT_EQ(known("s")->bases.size(), 8u);

    // Errors and ids equal to the forked one are never kept.
    SideAnswer failed{"", uuid(40), true};
    keep_fork("t", kBase, false, failed);
    EXPECT_EQ(failed.session_id, std::nullopt);
    SideAnswer same{"x", kBaseLower, false};
    keep_fork("t", kBase, true, same);
    EXPECT_EQ(same.session_id, std::nullopt);
    // Nothing was kept for this side id, but it is known all the same, with an empty list.
    EXPECT_TRUE(known("t")->forks.empty());
}

TEST(SideChatRules, SixtyFourSideIdsAtMost) {
    // Filling all 64 places also pushes out side ids that other tests in the same process may have
    // left, so the result does not depend on them.
    for (int i = 0; i < 64; ++i) remember_base("side-" + std::to_string(i), kBase);
    remember_base("side-0", kBase);  // used again: side-1 is now the least recent
    remember_base("side-64", kBase);
    EXPECT_TRUE(known("side-0"));
    EXPECT_FALSE(known("side-1"));
    EXPECT_TRUE(known("side-64"));
}

TEST(SideChatRules, StopsBeforeAndAfterRegistering) {
    auto sleeper = [] {
        // Sleeps far longer than the test takes, so the child ends early only if it is ended by
        // the code under test.
        process::Command c("sleep", {"30"});
        auto child = process::Child::start(std::move(c));
        EXPECT_TRUE(child);
        return std::move(*child);
    };
    // Nothing runs yet, hence false, but turn 5 is remembered as stopped. That is why registering
    // a child for it below is refused.
    EXPECT_FALSE(stop("q", 5));
    process::Child late = sleeper();
    const pid_t late_pid = late.pid();
    EXPECT_FALSE(register_child("q", 5, std::move(late)));
    // Signal 0 only asks whether the pid exists. It would still succeed for a child that has ended
    // but was not waited for, so a failure shows both.
    EXPECT_NE(::kill(late_pid, 0), 0);  // ended and reaped

    EXPECT_FALSE(stop("q", 5));
    EXPECT_TRUE(register_child("q", 6, sleeper()));  // turn 5's stop does not touch turn 6 ...
    EXPECT_TRUE(known("q")->stopped_turns.empty());  // ... and registering 6 forgets it
    // A stop that names a turn ends only that turn: 6 is running, so this returns false. The next
    // line names none and ends it, and the one after finds nothing left to end.
    EXPECT_FALSE(stop("q", 7));
    EXPECT_TRUE(stop("q", std::nullopt));
    EXPECT_FALSE(stop("q", std::nullopt));
    // An id that is not valid is turned down before anything is remembered under it.
    EXPECT_FALSE(stop("bad id", 3));
    EXPECT_FALSE(known("bad id"));
}

TEST_F(SideChatTest, RefusalsRunNothing) {
    struct Case {
        const char* what;
        std::string side, resume, question, cwd;
        bool fork;
        std::string message;
    };
    const std::string here = home().string();
    // Each case breaks a single rule. No claude is installed here, so a refusal instead of a
    // failure also shows that these checks come before the program is looked for. The long
    // question is one byte over the limit of 65'536.
    const Case cases[] = {
        {"an empty side id", "", kBase, "q", here, true, "This side conversation has no valid id."},
        {"a side id with a dot", "a.b", kBase, "q", here, true, "This side conversation has no valid id."},
        {"no conversation yet", "s", "", "q", here, true,
         "This session has no Claude Code conversation to start from yet."},
        {"a follow-up of an unknown side id", "s", kBase, "q", here, false,
         "A side conversation only continues its own copy of the session, never the session itself."},
        {"only blanks", "s", kBase, " \n\t ", here, true, "Write a question first."},
        {"too long", "s", kBase, std::string(65'537, 'q'), here, true,
         "The question is too long for a side conversation."},
        {"a folder that is gone", "s", kBase, "q", here + "/gone", true,
         "The session's folder is gone: " + here + "/gone"},
    };
    for (const auto& c : cases) {
        auto r = ask(c.side, 1, c.cwd, c.resume, c.fork, c.question);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_json(), (Json{{"kind", "refused"}, {"message", c.message}})) << c.what;
    }
    EXPECT_TRUE(fake->log().empty());
    // A refused question leaves no trace: the base is not recorded and the side id stays unknown.
    EXPECT_FALSE(known("s"));
}

TEST_F(SideChatTest, AForkAndItsFollowUp) {
    install();
    answer_with({{"answer", kResult}});
    // With its blanks the question has 65'539 bytes and would be over the limit. It is accepted
    // because it is trimmed before it is measured.
    const std::string question = "  " + std::string(65'536, 'q') + "\n";
    auto first = ask("side", 1, home().string(), kBase, true, question);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->text, "The answer.");
    ASSERT_TRUE(first->session_id);
    EXPECT_TRUE(uuid_form(*first->session_id));
    EXPECT_EQ(fake->first("argv"), Json(side_args(kBaseLower, true)));
    EXPECT_EQ(fake->first("stdin"), std::string(65'536, 'q'));  // the question only there, trimmed
    EXPECT_EQ(fake->first("cwd"), home().string());
    EXPECT_EQ(known("side")->bases, std::vector<std::string>{kBaseLower});

    // The follow-up resumes the fork itself.
    auto next = ask("side", 2, home().string(), *first->session_id, false, "And then?");
    ASSERT_TRUE(next) << next.error().message;
    // A follow-up does not fork again, so the id stays the same and can be used for the next
    // question too.
    EXPECT_EQ(next->session_id, first->session_id);
    EXPECT_EQ(fake->log().size(), 8u);  // argv, cwd, env and stdin of each run

    // The session's own conversation is never continued.
    auto own = ask("side", 3, home().string(), kBase, false, "Sneaky?");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, SideError::Kind::Refused);
}

TEST_F(SideChatTest, TheEnvironmentOfAQuestion) {
    install();
    answer_with({{"answer", kResult}});
    // The first two mark a process as started from within Claude Code and must not reach the
    // child. The third says where the conversations are kept, so it has to be passed on.
    test::ScopedEnv a("CLAUDECODE", "1"), b("CLAUDE_CODE_SSE_PORT", "9"), c("CLAUDE_CONFIG_DIR", "/cfg");
    ASSERT_TRUE(ask_fork("side", 1));
    auto env = fake->first("env");
    EXPECT_FALSE(env->contains("CLAUDECODE"));
    EXPECT_FALSE(env->contains("CLAUDE_CODE_SSE_PORT"));
    EXPECT_EQ(env->value("CLAUDE_CONFIG_DIR", ""), "/cfg");
    // The child gets the PATH of the login shell, where .profile puts the fake's folder first, and
    // not the one of this test process.
    EXPECT_TRUE(env->value("PATH", "").starts_with(bin().string() + ":"));
}

TEST_F(SideChatTest, HowARunEnds) {
    install();
    struct Case {
        const char* what;
        Json print;
        std::expected<Json, Json> expected;
    };
    // An error that claude reports as its answer comes back as a value, while a run without an
    // answer comes back as an error. When the id returned is the base itself, the text is kept and
    // the id dropped, as continuing it would continue the session.
    const Case cases[] = {
        {"an error answer is an answer", {{"answer", {{"is_error", true}, {"result", ""}}}},
         Json{{"text", ""}, {"session_id", nullptr}, {"is_error", true}}},
        {"no fork made", {{"answer", {{"result", "ok"}, {"session_id", kBase}}}},
         Json{{"text", "ok"}, {"session_id", nullptr}, {"is_error", false}}},
        {"signed out", {{"stderr", "Invalid API key · Please Run /login"}, {"exit", 1}},
         std::unexpected(Json{{"kind", "failed"}, {"message", "Claude Code is not signed in on this computer."}})},
        {"nothing said", {{"stdout", ""}},
         std::unexpected(Json{{"kind", "failed"}, {"message", "The side conversation gave no answer."}})},
        {"an unknown failure", {{"stderr", "boom"}, {"exit", 3}},
         std::unexpected(Json{{"kind", "failed"}, {"message", "Claude Code ended without an answer (exit code 3)."}})},
    };
    // The turn rises with each case, so every question is a newer one for the same side id.
    std::uint64_t turn = 0;
    for (const auto& c : cases) {
        answer_with(c.print);
        auto r = ask_fork("side", ++turn);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.what;
        if (r) {
            EXPECT_EQ(r->to_json(), *c.expected) << c.what;
        } else {
            EXPECT_EQ(r.error().to_json(), c.expected.error()) << c.what;
        }
    }
    // None of the five runs gave a fork: one answered with an error, one with the base's own id,
    // and three failed.
    EXPECT_TRUE(known("side")->forks.empty());
}

TEST_F(SideChatTest, StoppedQuestions) {
    install();
    // The fake reads its question and then sleeps longer than the tests wait, so the questions
    // below end through a stop and not by being answered.
    answer_with({{"sleep", 30}, {"answer", kResult}});

    // A stop without a turn ends the running question.
    auto running = std::async(std::launch::async, [&] { return ask_fork("side", 1); });
    // Only once the question has been read is a child sure to be registered. An earlier stop
    // without a turn would find nothing to end and return false.
    ASSERT_TRUE(questions_read(1));
    EXPECT_TRUE(stop("side", std::nullopt));
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), (Json{{"kind", "stopped"}, {"message", "Stopped before an answer."}}));

    // A newer question of the same side id ends the older one.
    auto older = std::async(std::launch::async, [&] { return ask_fork("side", 2); });
    ASSERT_TRUE(questions_read(2));
    auto newer = std::async(std::launch::async, [&] { return ask_fork("side", 3); });
    EXPECT_EQ(older.get().error().kind, SideError::Kind::Stopped);
    // The third question overall. Turn 3 is stopped by its number here, whereas turn 2 was ended
    // by turn 3 starting.
    ASSERT_TRUE(questions_read(3));
    EXPECT_TRUE(stop("side", 3));
    EXPECT_EQ(newer.get().error().kind, SideError::Kind::Stopped);

    // A stop that comes before the question registers.
    EXPECT_FALSE(stop("side", 4));
    // The stop above returned false but is remembered for turn 4, so this question ends as stopped
    // although it came later.
    auto early = ask_fork("side", 4);
    EXPECT_EQ(early.error().kind, SideError::Kind::Stopped);
}

TEST_F(SideChatTest, TheWatchEndsALongQuestionAndStopAllEndsTheRest) {
    install();
    answer_with({{"sleep", 30}, {"answer", kResult}});
    // The watch is cut to 300 ms so that the test is quick. The message still says 1 minutes, so a
    // time below one minute is not reported as 0.
    auto r = ask("side", 1, home().string(), kBase, true, "q", Limits{.watch = 300ms, .poll = 20ms, .output_wait = 1s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(),
              (Json{{"kind", "failed"}, {"message", "The side conversation took longer than 1 minutes and was ended."}}));

    // On a busy machine the watch can end the first process before it read its question.
    const std::size_t before = questions_read_now();
    auto left = std::async(std::launch::async, [&] { return ask_fork("other", 1); });
    // Counting from the number read so far makes this hold whether or not the first process got to
    // read its question.
    ASSERT_TRUE(questions_read(before + 1));
    stop_all();
    EXPECT_EQ(left.get().error().kind, SideError::Kind::Stopped);
}

TEST_F(SideChatTest, ArrayAnswers) {
    install();
    answer_with({{"answer", Json::array({{{"type", "system"}}, {{"type", "result"}, {"result", "From the array"}, {"session_id", "$sid"}},
                                         {{"type", "assistant"}}})}});
    auto r = ask_fork("side", 1);
    ASSERT_TRUE(r) << r.error().message;
    // The result is found between entries of other types, and $sid is filled in inside an array as
    // well.
    EXPECT_EQ(r->text, "From the array");
    EXPECT_TRUE(r->session_id);
}

TEST_F(SideChatTest, NoClaudeOnThePath) {
    auto r = ask_fork("side", 1);
    ASSERT_FALSE(r);
    // The kind is failed and not refused, because the question itself passed the checks and only
    // the program is missing.
    EXPECT_EQ(r.error().to_json(),
              (Json{{"kind", "failed"},
                    {"message", "Claude Code is not installed on this computer (claude is not on the PATH)."}}));
    EXPECT_EQ(known("side")->bases, std::vector<std::string>{kBaseLower});  // the base was recorded first
}

TEST_F(SideChatTest, TheCommandsAnswerRecordsAndRejectWithOne) {
    command::Registry registry;
    claude_stream::register_commands(registry);
    auto run = [&](const char* name, Json args) {
        command::Call call(name, command::Payload(std::move(args)), nullptr, nullptr);
        return (*registry.find(name))(call);
    };
    auto refused = run("side_ask", {{"sideId", "a.b"}, {"turn", 1}, {"cwd", "/"}, {"resumeSid", kBase}, {"fork", true},
                                    {"question", "q"}});
    ASSERT_FALSE(refused);
    // The rejection is a record with kind and message, so a caller can tell a refusal from a
    // failure without reading the text.
    EXPECT_EQ(refused.error().rejection_value(),
              (Json{{"kind", "refused"}, {"message", "This side conversation has no valid id."}}));
    EXPECT_FALSE(run("side_ask", {{"sideId", "a"}}));
    EXPECT_EQ(*run("side_stop", {{"sideId", "a"}}), Json(false));
    EXPECT_EQ(*run("side_stop", {{"sideId", "a"}, {"turn", 2}}), Json(false));
    // Only the stop that named a turn is remembered. The one without a turn found nothing running
    // and left nothing behind.
    EXPECT_EQ(known("a")->stopped_turns, std::vector<std::uint64_t>{2});
}

}  // namespace
}  // namespace corvex::side_chat
