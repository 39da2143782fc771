// A project's local tasks on this computer: the plain and linked reads and
// the choice between them, the old-companion and silent-companion answers,
// and what is remembered of the installed companion.
#include "tasks/local_tasks.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"

namespace corvex::tasks {
namespace {

namespace fs = std::filesystem;

// The fake companion answers by the exact argument list, so these words must match what the code
// under test passes.
const std::vector<std::string> kLtPlain = {"tasks", "list", "--json"};
// Differs from the plain read by `--local` alone, which lets one scenario script the two reads
// separately.
const std::vector<std::string> kLtLinked = {"tasks", "list", "--json", "--local"};

// Takes the answer by value and adds the arguments to that copy, so one answer can be scripted
// under either list.
Json lt_entry(const std::vector<std::string>& args, Json answer) {
    answer["args"] = args;
    return answer;
}

// A null `vault` stands for a project without a link, a string for a linked one. The task list
// stays empty because these tests look at the choice of read, not at the tasks.
Json lt_doc(Json vault) {
    return Json{{"json", {{"contract", "local-read/1"}, {"vault", std::move(vault)}, {"tasks", Json::array()}}}};
}

// Carries the right contract but an `error` in place of `tasks`, and sets no exit code, so the
// failure has to be seen in the document.
Json lt_refusal() {
    return Json{{"json", {{"contract", "local-read/1"}, {"error", {{"code", "offline"}, {"message", "down"}}}}}};
}

class LocalTasks : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = (root() / "project").string();
        // The folder has to exist, or `local_list_at` answers "folder not found" before it runs
        // anything.
        fs::create_directories(project);
    }
    // Scripts both reads even where one is expected, so a needless second run shows up in the run
    // count.
    void answers(const Json& plain, const Json& linked) const {
        fake->scenario(Json{{"cli", {lt_entry(kLtPlain, plain), lt_entry(kLtLinked, linked)}}});
    }
    hostfs::At here() const { return *hostfs::At::of(std::nullopt); }
    std::string project;
};

TEST_F(LocalTasks, AMissingFolderOrAFileRunsNothing) {
    // Both reads would succeed if they ran, so the empty run list at the end comes from the folder
    // check.
    answers(lt_doc(nullptr), lt_doc(nullptr));
    test::write_file(root() / "file", "x");
    for (const auto& cwd : {(root() / "gone").string(), (root() / "file").string()}) {
        EXPECT_EQ(local_list_at(here(), cwd, false).dump(), R"({"ok":false,"error":"folder not found","tasks":[]})");
    }
    EXPECT_TRUE(fake->runs().empty());
}

// A plain answer with a null vault ends the choice after one run. A vault, or a refusal, leads to
// the linked read. If both fail, the plain answer is kept although two runs were made. An
// unsupported command ends it after one run, since the linked read needs the same subcommand.
TEST_F(LocalTasks, ThePlainAndLinkedReadsAreChosenAsTheAnswersSay) {
    const struct {
        const char* name;
        Json plain;
        Json linked;
        int runs;
        std::string want;  // "plain", "linked", or the answer itself
    } cases[] = {
        {"plain without vault", lt_doc(nullptr), lt_doc(nullptr), 1, "plain"},
        {"plain with vault, linked fails", lt_doc("t/v"), lt_refusal(), 2, "linked"},
        {"plain fails, linked answers", lt_refusal(), lt_doc(""), 2, "linked"},
        {"both fail", lt_refusal(), Json{{"stdout", "?"}}, 2, "plain"},
        {"plain unsupported", Json{{"stderr", "error: unrecognized subcommand 'list'"}, {"exit", 2}}, lt_doc(nullptr),
         1, R"({"ok":false,"code":"unsupported","error":"Local tasks need a newer Corvex.","tasks":[]})"},
    };
    for (const auto& c : cases) {
        answers(c.plain, c.linked);
        // The run log grows over the cases, so each one counts from here. The comparisons below
        // run the companion again and therefore have to follow the count.
        const auto before = fake->runs().size();
        const Json got = local_list_at(here(), project, false);
        EXPECT_EQ(static_cast<int>(fake->runs().size() - before), c.runs) << c.name;
        if (c.want == "plain") {
            // The expected value is read afresh from the same fake, so this checks which read was
            // chosen, not its content.
            EXPECT_EQ(got, run_local_list(project)) << c.name;
        } else if (c.want == "linked") {
            EXPECT_EQ(got, both_lists(here(), project)) << c.name;
            EXPECT_TRUE(got.contains("in_linked")) << c.name;
        } else {
            // Comparing the dumped text also pins the order of the members.
            EXPECT_EQ(got.dump(), c.want) << c.name;
        }
    }
}

// Passing true takes the linked read although the plain one reports no vault, which would
// otherwise end the choice. A linked answer that still names a vault gives `no_local`; one with a
// null vault is accepted. Without a document, the first non-blank output line, trimmed, becomes
// the error.
TEST_F(LocalTasks, TheLinkedReadsFinish) {
    const struct {
        Json linked;
        std::string want;
    } cases[] = {
        {lt_doc("t/v"), R"({"ok":false,"code":"no_local","error":"Local tasks of a shared project need a newer Corvex.","tasks":[]})"},
        {lt_doc(nullptr), R"({"ok":true,"linked":true,"vault":null,"tasks":[],"local_not_shared":null,"more":null,"stale":null,"contract":"local-read/1","in_linked":true})"},
        {Json{{"stdout", "\n \r\n  first words \t\r\nsecond\n"}, {"exit", 1}},
         R"({"ok":false,"error":"first words","tasks":[],"in_linked":false})"},
        {Json{{"stdout", "   \n"}}, R"({"ok":false,"error":"Corvex gave no answer.","tasks":[],"in_linked":false})"},
        {Json{{"stderr", "unknown tasks subcommand"}},
         R"({"ok":false,"code":"unsupported","error":"Local tasks need a newer Corvex.","tasks":[],"in_linked":false})"},
    };
    for (const auto& c : cases) {
        answers(lt_doc(nullptr), c.linked);
        EXPECT_EQ(local_list_at(here(), project, true).dump(), c.want) << c.linked;
    }
}

// Unlike the linked read, the plain one does not pass on the companion's stray output.
TEST_F(LocalTasks, APlainReadWithoutADocumentGivesTheFixedSentence) {
    answers(Json{{"stdout", "Something odd happened\n"}}, lt_doc(nullptr));
    EXPECT_EQ(run_local_list(project).dump(), R"({"ok":false,"error":"Corvex gave no answer.","tasks":[]})");
}

// The tab inside "two\tparts" is dropped, not turned into a space, giving "twoparts". Text of
// blank lines takes the fallback, and 300 characters are cut to 240.
TEST_F(LocalTasks, NoAnswerTakesTheFirstNonBlankLineCleaned) {
    const std::pair<std::string, std::string> cases[] = {
        {"\n  \r\n  two\tparts \r\nnext", "twoparts"},
        {" \n\t\n", "fallback"},
        {std::string(300, 'z'), std::string(240, 'z')},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(no_answer(text, "fallback")["error"], want) << text;
    EXPECT_TRUE(needs_newer("x unknown command y"));
    // The phrase is found anywhere in the text, but its case has to match.
    EXPECT_FALSE(needs_newer("Unknown Command"));
}

TEST_F(LocalTasks, TheRememberedAnswerHoldsWhileTheExecutableIsUnchanged) {
    answers(lt_doc(nullptr), lt_doc(nullptr));
    (void)run_local_list(project);
    EXPECT_EQ(local_known(), Known::Yes);

    answers(Json{{"stdout", "error: unknown command 'tasks'"}, {"exit", 2}}, lt_doc(nullptr));
    (void)run_local_list(project);
    EXPECT_EQ(local_known(), Known::No);

    // A replaced companion: another file of another size at the same path.
    const std::string body = test::read_file(test::FakeCorvex::source());
    fs::remove(fake->program());
    // The added line changes the size, by which the replaced file can be told from the remembered
    // one.
    test::write_file(fake->program(), body + "\n# replaced\n");
    // The new file needs the execute right, or the next read could not start it.
    fs::permissions(fake->program(), fs::perms::owner_all);
    EXPECT_EQ(local_known(), Known::Unknown);
    (void)run_local_list(project);
    EXPECT_EQ(local_known(), Known::No) << "the next plain read records anew";

    // These answers would turn the record to Yes if the linked read wrote to it, so the No below
    // is a real check.
    answers(lt_doc(nullptr), lt_doc(nullptr));
    (void)both_lists(here(), project);
    EXPECT_EQ(local_known(), Known::No) << "a linked read records nothing";
}

TEST_F(LocalTasks, ARunThatCannotStartGivesTheRunnersSentence) {
    fs::remove(fake->program());
    EXPECT_EQ(local_list_at(here(), project, false)["error"], "cor-vex was not found on this computer");
}

}  // namespace
}  // namespace corvex::tasks
