/*
 * Checks how a machine's worker book is read and how its workers are retired, for this computer
 * and for ssh hosts. machine() gives both kinds the same two steps: read yields the book's text
 * and whether the companion can retire, and retire yields the ids that failed with their reasons.
 * The local tests go straight to the fake companion; the host tests run the generated scripts in a
 * local bash, so the scripts and the parsing of their marker lines are exercised together.
 */
#include "hygiene/machines.hpp"

#include <gtest/gtest.h>

#include "hygiene/hygiene_fixture.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::hygiene {
namespace {

using namespace std::chrono_literals;
using test::HygieneTest;

// Text that is no usable book gives an empty list, not an error.
TEST(WorkerBook, OnlyWorkersWithValidIdsAreRead) {
    const char* cases[] = {"not json", "[]", R"({"workers":{}})", R"({"other":[]})", R"({"workers":[1,"x",null]})"};
    for (const char* text : cases) EXPECT_TRUE(book(text).empty()) << text;

    auto workers = book(R"({"workers":[
        {"worker_id":"wkr_a","host_app":"codex","role":"r","last_attached":5,"registered_at":1},
        {"worker_id":"wkr_b","last_attached":5.5,"registered_at":2},
        {"worker_id":"wkr_c","host_app":7,"last_attached":-1,"registered_at":3},
        {"worker_id":"wkr_d"},
        {"worker_id":"wkr_E"},
        {"worker_id":"wkr_"},
        {"worker_id":12}]})");
    // Fields of the wrong type fall back instead of costing the worker its entry. wkr_b's 5.5 and
    // wkr_c's -1 are not whole unsigned numbers, so registered_at gives 2 and 3; wkr_d has neither
    // time and gets 0. Entries with an invalid id are left out.
    EXPECT_EQ(workers, (std::vector<BookWorker>{{"wkr_a", "codex", "r", 5},
                                                {"wkr_b", "", "", 2},
                                                {"wkr_c", "", "", 3},
                                                {"wkr_d", "", "", 0}}));
}

TEST(WorkerBook, WorkerIds) {
    // After the prefix come 1 to 36 lower-case letters or digits; 37 is one too many.
    const std::pair<std::string, bool> cases[] = {
        {"wkr_a", true},   {"wkr_0a9z", true}, {"wkr_", false},   {"wkr_A", false}, {"wkr-a", false},
        {"wkr_a b", false}, {"wkr_" + std::string(36, 'a'), true}, {"wkr_" + std::string(37, 'a'), false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(valid_id(id), ok) << id;
}

using LocalMachine = HygieneTest;

TEST_F(LocalMachine, TheBookIsReadUpTo262144Bytes) {
    auto here = machine(std::nullopt);
    EXPECT_EQ(here->key(), "");
    EXPECT_EQ(machine("local")->key(), "");
    EXPECT_EQ(machine("")->key(), "");
    companion(true);
    // No book has been written yet, and a missing file reads as empty text rather than as an
    // error.
    auto empty = here->read();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->text, "");

    std::string full = R"({"workers":[]})";
    // Spaces pad the JSON to exactly kBookMax bytes, the largest size still read; one more space
    // turns the read into an error.
    full += std::string(kBookMax - full.size(), ' ');
    test::write_file(book_path(), full);
    auto read = here->read();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->text.size(), kBookMax);
    test::write_file(book_path(), full + " ");
    auto large = here->read();
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "workers.json is larger than a book can be");
}

// Asking the companion starts it, so the answer is kept for 1800 s.
TEST_F(LocalMachine, RetireSupportIsProbedAndKeptFor1800Seconds) {
    auto here = machine(std::nullopt);
    companion(false);
    EXPECT_FALSE(here->read()->retire);
    companion(true);
    // The companion could retire by now, but the kept answer still says no, and the count of one
    // shows that it was not asked again.
    EXPECT_FALSE(here->read()->retire);
    EXPECT_EQ(fake->count({"cloud", "--help"}), 1);
    // At exactly 1800 s the kept answer has run out, so the next read asks a second time.
    advance(1800s);
    EXPECT_TRUE(here->read()->retire);
    EXPECT_EQ(fake->count({"cloud", "--help"}), 2);
}

TEST_F(LocalMachine, ARetireIsTriedTwiceBeforeItFails) {
    // The reason reported is the last line that is not empty: "worker is busy", not "working" or
    // the blank line at the end.
    Json fail = {{"stdout", "working\nworker is busy\n\n"}, {"exit", 1}};
    Json ok = {{"stdout", "retired\n"}};
    // wkr_once fails once, wkr_twice always; an invalid id is never sent.
    Json help = {{"args", {"cloud", "--help"}}, {"stdout", "cloud worker retire\n"}};
    Json once = fail;
    once["args"] = {"cloud", "worker", "retire", "wkr_once"};
    once["then"] = Json::array({ok});
    Json twice = fail;
    twice["args"] = {"cloud", "worker", "retire", "wkr_twice"};
    fake->scenario(Json{{"cli", {help, once, twice}}});

    auto failures = machine(std::nullopt)->retire({"wkr_once", "wkr_Bad", "wkr_twice"});
    ASSERT_TRUE(failures);
    // wkr_once succeeds on its second attempt and so is no failure. wkr_Bad is neither sent nor
    // reported.
    EXPECT_EQ(*failures, (Failures{{"wkr_twice", "worker is busy"}}));
    EXPECT_EQ(retire_runs(), (std::vector<std::string>{"wkr_once", "wkr_once", "wkr_twice", "wkr_twice"}));
}

TEST_F(LocalMachine, AFailureTextIsCutTo160Characters) {
    companion(true, Json{{"stdout", std::string(200, 'e') + "\n"}, {"exit", 1}});
    auto failures = machine(std::nullopt)->retire({"wkr_a"});
    ASSERT_TRUE(failures);
    EXPECT_EQ(*failures, (Failures{{"wkr_a", std::string(160, 'e')}}));
    companion(true, Json{{"exit", 3}});
    // With no output to quote, the reason falls back to a fixed word.
    EXPECT_EQ(*machine(std::nullopt)->retire({"wkr_a"}), (Failures{{"wkr_a", "failed"}}));
}

TEST(HostAnswers, TheBookFollowsItsMarkerAndSupportPrecedesIt) {
    // A marker counts with a carriage return or spaces around it. Everything after @@book is the
    // book's text, even a line that looks like a marker, so support must be announced before it.
    auto both = host_read_answer("@@retire\r\n@@book\n{\"workers\":[]}\n@@retire\n");
    EXPECT_TRUE(both.retire);
    EXPECT_EQ(both.text, "{\"workers\":[]}\n@@retire\n");
    auto none = host_read_answer("  @@retire  \nno marker\n");
    EXPECT_TRUE(none.retire);
    EXPECT_EQ(none.text, "");
    auto after = host_read_answer("@@book\n@@retire\n");
    EXPECT_FALSE(after.retire);

    // wkr_b fails with its reason and wkr_c with an empty one. The bare @@ok names no worker and
    // is ignored, and the later @@ok for wkr_d overrides its failure. wkr_e was asked for but has
    // no line, so it gets "no answer", while wkr_X is not a valid id and is left out.
    auto failures = host_retire_answer("@@ok wkr_a\n@@fail wkr_b gone away\n@@fail wkr_c\n@@ok\n@@fail wkr_d x\n"
                                       "@@ok wkr_d\n",
                                       {"wkr_a", "wkr_b", "wkr_c", "wkr_d", "wkr_e", "wkr_X"});
    EXPECT_EQ(failures, (Failures{{"wkr_b", "gone away"}, {"wkr_c", ""}, {"wkr_e", "no answer"}}));
}

class HostMachine : public HygieneTest {
protected:
    // Host scripts run by a local bash, as the host's would.
    void local_host() {
        // Each alias is recorded, so a test can count the trips to the host. A script that cannot
        // be run gives empty output with a code of 0.
        remote::testing::set_runner([this](const std::string& alias, const std::string& script, std::chrono::milliseconds) {
            aliases.push_back(alias);
            process::Command c("bash", {"-c", script});
            auto r = off_main::output_within(std::move(c), 30s);
            return remote::Out{.out = r ? r->out : "", .err = "", .code = 0, .ok = true};
        });
    }
    std::vector<std::string> aliases;
};

TEST_F(HostMachine, ItsScriptsReadTheBookAndRetireThroughTheCompanion) {
    local_host();
    companion(true);
    write_book(Json::array({worker("wkr_a", 1)}));
    auto host = machine("build-1");
    EXPECT_EQ(host->key(), "build-1");
    auto read = host->read();
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->retire);
    EXPECT_EQ(book(read->text).size(), 1u);

    Json busy = {{"stdout", "worker is busy\n"}, {"exit", 1}};
    Json retry = busy;
    retry["args"] = {"cloud", "worker", "retire", "wkr_b"};
    Json help = {{"args", {"cloud", "--help"}}, {"stdout", "cloud worker retire\n"}};
    Json retire = {{"args", {"cloud", "worker", "retire"}}, {"match", "prefix"}, {"stdout", "ok\n"}};
    // wkr_b has an entry of its own that fails on every attempt; the prefix entry answers for the
    // other workers.
    fake->scenario(Json{{"cli", {help, retry, retire}}});
    auto failures = host->retire({"wkr_a", "wkr_b", "wkr_NO"});
    ASSERT_TRUE(failures) << failures.error();
    EXPECT_EQ(*failures, (Failures{{"wkr_b", "worker is busy"}}));
    EXPECT_EQ(retire_runs(), (std::vector<std::string>{"wkr_a", "wkr_b", "wkr_b"}));
    // Two trips in all, one for the read and one for the retire: the second attempt at wkr_b
    // happens inside the same script, without a new connection.
    EXPECT_EQ(aliases, (std::vector<std::string>{"build-1", "build-1"}));
}

TEST_F(HostMachine, UnreachableOrInvalidHostsAreErrors) {
    // A name with a leading dash would be taken by ssh as an option. It is refused with an error
    // of its own, not with the runner's answer.
    auto bad = machine("-oProxyCommand=x")->read();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid host");
    auto far = machine("build-1")->read();
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error(), unreachable("build-1"));
    // An unreachable host fails the retire as a whole, so there is no list of failures for single
    // workers.
    auto retire = machine("build-1")->retire({"wkr_a"});
    ASSERT_FALSE(retire);
    EXPECT_EQ(retire.error(), unreachable("build-1"));
}

}  // namespace
}  // namespace corvex::hygiene
