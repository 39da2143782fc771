// Drafts are checked, then created new and never replace anything: on this
// computer through the no-follow writer, on a host through the host
// program's create-only write.
#include "decisions/drafts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hostfs/link.hpp"
#include "hostfs/program.hpp"
#include "platform/process.hpp"
#include "remote/master.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::decisions {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdSentence = "The id must start with dec- and use lowercase words joined by hyphens.";
constexpr const char* kNoIdLine = "The draft does not carry its id.";

// The refusal's sentence; a save that went through shows as "<saved>".
std::string draft_refusal(const Result<Json>& saved) { return saved ? std::string("<saved>") : saved.error().message; }

// A small valid draft. The id stands on the second line, so a check that looked only at the first
// line would refuse it.
std::string draft_text(const std::string& id) { return "title = \"x\"\nid = \"" + id + "\"\n"; }

// An id is dec- followed by words of lowercase letters or digits with single hyphens between them.
// The longest one is 4 + 76 = 80 characters, and one more is refused. An empty word, as in
// dec-a--b or dec-a-, and a letter outside ASCII are refused too.
TEST(DraftIds, TheRuleByTable) {
    const std::string longest = "dec-" + std::string(76, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"dec-a", true},       {"dec-2024-q1", true}, {"dec-use-sqlite", true}, {longest, true},
        {longest + "a", false}, {"dec-", false},      {"DEC-a", false},         {"dec-Use", false},
        {"dec-a--b", false},   {"dec-a-", false},     {"dec_a", false},         {"dec--a", false},
        {"dec-é", false},      {"dec-a b", false},    {"", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(valid_draft_id(id), ok) << id;
}

// The line is compared as text and not parsed as TOML. Spaces, tabs and a carriage return around
// it are ignored, but the rest must be exactly id = "dec-a". The forms without spaces or with
// single quotes are therefore refused, though TOML reads them as the same value, and so is a line
// with a note after it.
TEST(DraftIds, TheIdLineByTable) {
    const std::pair<std::string, bool> cases[] = {
        {"id = \"dec-a\"", true},
        {"x = 1\n   id = \"dec-a\"  \r\ny = 2", true},
        {"\tid = \"dec-a\"\r\n", true},
        {"id=\"dec-a\"\n", false},
        {"id = 'dec-a'\n", false},
        {"id = \"dec-b\"\n", false},
        {"# id = \"dec-a\"\n", false},
        {"id = \"dec-a\" # note\n", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(carries_id(text, "dec-a"), ok) << text;
}

class DraftsHere : public test::TempHomeTest {
protected:
    // No host name means this computer.
    hostfs::At here() const { return *hostfs::At::of(std::nullopt); }
    fs::path project() const { return root() / "project"; }
    fs::path drafts() const { return project() / ".corvex/decisions/drafts"; }
    // Does not create the project folder; a test that needs it makes it first.
    Result<Json> save(const std::string& id, const std::string& text) {
        return save_draft(here(), project().string(), id, text);
    }
    std::string refusal(const std::string& id, const std::string& text) {
        return draft_refusal(save(id, text));
    }
};

// The checks run in the order id, length, id line. The first draft breaks all three rules, so the
// sentence that comes back shows which one is judged first.
TEST_F(DraftsHere, ChecksInOrderAndWritesNothingWhenOneFails) {
    fs::create_directories(project());
    EXPECT_EQ(refusal("dec-Bad", std::string(40'000, 'x')), kIdSentence) << "the id is checked first";
    std::string exact = draft_text("dec-a");
    // The text ends with a newline, so the padding forms a comment line of its own and the id line
    // stays whole. This draft is exactly at the limit of 32,768 bytes, and one more byte makes it
    // too long.
    exact.resize(32'768, '#');
    std::string over = exact + "#";
    EXPECT_EQ(refusal("dec-a", over), "The draft is too long.");
    EXPECT_EQ(refusal("dec-a", draft_text("dec-b")), kNoIdLine);
    EXPECT_FALSE(fs::exists(project() / ".corvex"));
    // The project folder itself is never made by a save; a missing one is an error and stays
    // missing.
    EXPECT_EQ(draft_refusal(save_draft(here(), (root() / "gone").string(), "dec-a", draft_text("dec-a"))),
              "folder not found");
    EXPECT_FALSE(fs::exists(root() / "gone"));

    // The draft at the limit goes through and must come back byte for byte.
    auto saved = save("dec-a", exact);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->dump(), R"({"ok":true,"path":".corvex/decisions/drafts/dec-a.toml"})");
    EXPECT_EQ(test::read_file(drafts() / "dec-a.toml"), exact);
    EXPECT_EQ(test::mode_of(drafts() / "dec-a.toml") & 0777, 0644u);
}

TEST_F(DraftsHere, ATakenIdIsNamedAndNothingIsReplaced) {
    const fs::path decisions = project() / ".corvex/decisions";
    // Only a draft has this id so far, so the refusal names the path in the drafts folder. Once an
    // accepted file exists as well, the same save names that one instead.
    test::write_file(drafts() / "dec-d.toml", "old draft");
    EXPECT_EQ(refusal("dec-d", draft_text("dec-d")),
              ".corvex/decisions/drafts/dec-d.toml is already there. Pick another id.");
    EXPECT_EQ(test::read_file(drafts() / "dec-d.toml"), "old draft");

    // An accepted decision wins over a draft of the same id; a link or a
    // folder of that name counts as taken.
    test::write_file(decisions / "dec-d.toml", "accepted");
    // The link points at nothing. A check that followed it would report the name as free, so the
    // entry itself has to count.
    fs::create_symlink(root() / "nowhere", decisions / "dec-l.toml");
    fs::create_directories(decisions / "dec-f.toml");
    for (const char* id : {"dec-d", "dec-l", "dec-f"})
        EXPECT_EQ(refusal(id, draft_text(id)),
                  std::string(".corvex/decisions/") + id + ".toml is already there. Pick another id.");
    EXPECT_FALSE(fs::exists(drafts() / "dec-l.toml"));
    EXPECT_FALSE(fs::exists(root() / "nowhere"));

    // A dangling link in the drafts folder is not followed either.
    fs::create_symlink(root() / "target.toml", drafts() / "dec-t.toml");
    // Opening this name for writing through the link would create target.toml outside the drafts
    // folder, which is why the target is checked afterwards.
    EXPECT_EQ(refusal("dec-t", draft_text("dec-t")),
              ".corvex/decisions/drafts/dec-t.toml is already there. Pick another id.");
    EXPECT_FALSE(fs::exists(root() / "target.toml"));
}

// The folders on the way to the draft are judged one at a time, and the refusal names the step
// that failed.
TEST_F(DraftsHere, ALinkOrAFileInTheWayIsRefusedAtItsStep) {
    fs::create_directories(project());
    test::write_file(project() / ".corvex", "a file");
    EXPECT_EQ(refusal("dec-a", draft_text("dec-a")),
              ".corvex is a link or not a folder, so The draft is not written there.");
    // Clears the first obstacle so that the next case gets as far as the drafts folder.
    fs::remove(project() / ".corvex");

    fs::create_directories(project() / ".corvex/decisions");
    fs::create_directories(root() / "outside");
    // The link leads to a real, writable folder, so a save that followed it would succeed and
    // leave a file outside the project.
    fs::create_symlink(root() / "outside", project() / ".corvex/decisions/drafts");
    EXPECT_EQ(refusal("dec-a", draft_text("dec-a")),
              ".corvex/decisions/drafts is a link or not a folder, so The draft is not written there.");
    EXPECT_TRUE(fs::is_empty(root() / "outside"));
}

TEST_F(DraftsHere, AFolderThatCannotBeMadeIsAnInputOutputFailure) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes through permission bits";
    fs::create_directories(project());
    // The folder can be read and entered but not written, so making .corvex inside it fails.
    fs::permissions(project(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(refusal("dec-a", draft_text("dec-a")), "The draft could not be written (PermissionDenied).");
    // Gives the write permission back, so that nothing after the check meets a read-only folder.
    fs::permissions(project(), fs::perms::owner_all);
}

TEST_F(DraftsHere, TwoSavesOfOneIdWriteOnce) {
    fs::create_directories(project());
    // Holds both threads until each is ready, so that the saves overlap as closely as possible.
    std::barrier start(2);
    // The placeholders are failures with a text of their own, so a slot that was never filled
    // cannot pass for a save or for the expected refusal.
    std::array<Result<Json>, 2> outcomes{fail("unset"), fail("unset")};
    std::vector<std::thread> savers;
    for (int i = 0; i < 2; ++i)
        savers.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own slot, so no lock is needed, and the slots are read after
            // both joins. The number in the text tells later whose draft was kept.
            outcomes[i] = save("dec-race", draft_text("dec-race") + "# by " + std::to_string(i) + "\n");
        });
    for (auto& t : savers) t.join();
    const int written = (outcomes[0] ? 1 : 0) + (outcomes[1] ? 1 : 0);
    ASSERT_EQ(written, 1);
    const auto& lost = outcomes[0] ? outcomes[1] : outcomes[0];
    // The loser must hear that the id is taken, whether it was stopped by the look beforehand or
    // by the create itself.
    EXPECT_EQ(draft_refusal(lost), ".corvex/decisions/drafts/dec-race.toml is already there. Pick another id.");
    const int winner = outcomes[0] ? 0 : 1;
    // The file holds the winner's whole text, with nothing of the other draft mixed in.
    EXPECT_EQ(test::read_file(drafts() / "dec-race.toml"),
              draft_text("dec-race") + "# by " + std::to_string(winner) + "\n");
}

class DraftsHost : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
        // The home is resolved first because canonical needs a path that exists; the project
        // folder is made afterwards.
        project = fs::canonical(sshd->host_home()) / "src/project";
        fs::create_directories(project);
    }
    void TearDown() override {
        // The connection is closed while sshd still exists to give its alias.
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        SshdTest::TearDown();
    }
    Result<Json> save(const std::string& id) {
        return save_draft(*hostfs::At::of(sshd->alias()), project.string(), id, draft_text(id));
    }
    fs::path project;
};

// A host must give the same paths, file mode and refusal sentences as this computer.
TEST_F(DraftsHost, WritesNewDraftsAndNamesTakenIds) {
    auto saved = save("dec-h");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ((*saved)["path"], ".corvex/decisions/drafts/dec-h.toml");
    const fs::path file = project / ".corvex/decisions/drafts/dec-h.toml";
    EXPECT_EQ(test::read_file(file), draft_text("dec-h"));
    EXPECT_EQ(test::mode_of(file) & 0777, 0644u);
    EXPECT_EQ(draft_refusal(save("dec-h")), ".corvex/decisions/drafts/dec-h.toml is already there. Pick another id.");

    // An accepted decision alone, with no draft of that id, is enough to refuse the save.
    test::write_file(project / ".corvex/decisions/dec-g.toml", "accepted");
    EXPECT_EQ(draft_refusal(save("dec-g")), ".corvex/decisions/dec-g.toml is already there. Pick another id.");

    // Replaces the drafts folder with a plain file, so the refusal now concerns the step on the
    // way and not the id.
    fs::remove_all(project / ".corvex/decisions/drafts");
    test::write_file(project / ".corvex/decisions/drafts", "a file");
    EXPECT_EQ(draft_refusal(save("dec-i")),
              ".corvex/decisions/drafts is a link or not a folder, so The draft is not written there.");
}

// A host whose program cannot list the decisions folder: the checks by
// listing are passed by, and only the create-only write stands between the
// draft and a file of that name.
class DraftsBlindHost : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        hostfs::testing::reset();
        project = fs::canonical(home()) / "src/project";
        fs::create_directories(project);
        hostfs::testing::Hooks hooks;
        // Starts the host program as a local python3 process in place of a connection. The host
        // name is ignored, so "h1" need not exist. The home path is captured by value because the
        // hook runs after SetUp has returned.
        hooks.start = [home = home()](const std::string&) -> Result<process::Command> {
            // The loader reads exactly the program's length from standard input, which leaves what
            // follows for the program itself. It then adds a line to op_list that refuses a path
            // ending in /decisions, and runs the result. Listing the drafts folder is not
            // affected, since its path ends differently. The replacement depends on the exact text
            // of the op_list line; if that line changes, nothing is replaced and listing works
            // again.
            const std::string loader = fmt::format(
                "import sys;s=sys.stdin.buffer.read({}).decode();"
                "s=s.replace('def op_list(q, body):\\n','def op_list(q, body):\\n"
                "    if q[\\'path\\'].endswith(\\'/decisions\\'): raise Refused(\\'cannot list\\')\\n',1);"
                "exec(compile(s,'hostfs_helper','exec'))",
                hostfs::program_text().size());
            // With -I Python ignores its environment variables and the user's packages, and with
            // -u its output is not held back in a buffer.
            process::Command c("python3", {"-I", "-u", "-c", loader});
            c.set_env("HOME", home.string());
            return c;
        };
        hostfs::testing::set_hooks(hooks);
    }
    void TearDown() override {
        // Drops the hook as well, so that later tests do not start this altered program.
        hostfs::testing::reset();
        TempHomeTest::TearDown();
    }
    fs::path project;
};

TEST_F(DraftsBlindHost, AnExistingDraftIsRefusedNotReplaced) {
    const hostfs::At host = *hostfs::At::of(std::string("h1"));
    const fs::path decisions = project / ".corvex/decisions";
    test::write_file(decisions / "dec-k.toml", "accepted");
    test::write_file(decisions / "drafts/dec-k.toml", "kept");
    // Stops the test if the change to op_list did not take hold, because the listing would then
    // catch the id before the write was tried.
    ASSERT_FALSE(host.list(decisions.string())) << "the listing must fail for this test to mean anything";
    auto saved = save_draft(host, project.string(), "dec-k", draft_text("dec-k"));
    // Both files exist, and normally the accepted one would be named. Naming the draft shows that
    // the accepted file went unseen and that the existing draft still held.
    EXPECT_EQ(draft_refusal(saved), ".corvex/decisions/drafts/dec-k.toml is already there. Pick another id.");
    EXPECT_EQ(test::read_file(decisions / "drafts/dec-k.toml"), "kept");

    // A folder that cannot be listed does not block a free id: the save goes on to the write and
    // succeeds.
    auto fresh = save_draft(host, project.string(), "dec-n", draft_text("dec-n"));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(test::read_file(decisions / "drafts/dec-n.toml"), draft_text("dec-n"));
}

}  // namespace
}  // namespace corvex::decisions
