// Relations, anchor previews and the Orchestrator's memory on a host,
// through a real ssh connection and the host file service, with the shared
// fake companion on the host's PATH.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "graph/anchor.hpp"
#include "graph/reader.hpp"
#include "graph/relations.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "memory/memory.hpp"
#include "remote/master.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::graph {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Runs the same readers against a folder reached over ssh. A test scripts the companion by writing
// cor-vex.json on the host, makes the call, and then reads cor-vex.log to see which argument
// vectors arrived there. The relations and memory caches live in this process, so they are emptied
// on both sides of a test; otherwise a kept answer could stand in for a run that the test expects
// to count.
class KnowledgeOnHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        testing::clear();
        memory::drop_cache();
        // The resolved spelling is needed because previews answer with real paths and the cache
        // keys below contain this text.
        folder = (fs::canonical(sshd->host_home()) / "src/app").string();
        fs::create_directories(folder);
    }
    void TearDown() override {
        testing::clear();
        memory::drop_cache();
        CompanionHostTest::TearDown();
    }
    // A later call replaces the whole script, so entries from an earlier scenario no longer
    // answer.
    void scenario(const Json& cli) const { test::write_file(host("cor-vex.json"), Json{{"cli", cli}}.dump()); }
    std::vector<Words> runs() const {
        std::vector<Words> out;
        std::ifstream in(host("cor-vex.log"));
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions turns a damaged or half-written line into a discarded
            // value, which the object test then skips. Log entries of types other than "cli" are
            // left out of the count.
            const Json e = Json::parse(line, nullptr, false);
            if (e.is_object() && e.value("type", "") == "cli") out.push_back(e["argv"].get<Words>());
        }
        return out;
    }
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    std::string folder;
};

TEST_F(KnowledgeOnHost, RelationsRunTheHostsCompanionWithTheIdAsOneArgument) {
    const std::string spaced = "decisions/use sqlite #2";
    // The script lists the exact words expected on the host: the id without its outer blanks and
    // depth 3, although the call passes 7. The "warming up" line comes before the document and
    // must not spoil it.
    scenario(Json::array({Json{{"args", {"knowledge", "related", spaced, "--json", "--depth", "3"}},
                               {"stdout", "warming up\n"},
                               {"json", {{"kind", "graph"}, {"edges", Json::array({Json{{"from", spaced}, {"to", "b/2"}}})}}}}}));
    const Json d = related(at(), folder, " " + spaced + " ", 7, false);
    ASSERT_EQ(d["ok"], true) << d;
    EXPECT_EQ(d["root"], spaced);
    EXPECT_EQ(d["edges"].dump(), R"([{"from":"decisions/use sqlite #2","to":"b/2","rel":"related_to"}])");
    // The id contains a blank and a "#", both of which a shell would treat specially, yet it has
    // to arrive as a single word.
    EXPECT_EQ(runs(), (std::vector<Words>{{"knowledge", "related", spaced, "--json", "--depth", "3"}}));
    // The key joins alias, folder, trimmed id and clamped depth with newlines. An id with a
    // newline is refused earlier, so the parts cannot run into each other.
    EXPECT_TRUE(testing::cached(sshd->alias() + "\n" + folder + "\n" + spaced + "\n3"));

    // The host service hands its companion only ids of its own safe set; any
    // other id is its refusal, never kept.
    const Json odd = related(at(), folder, "it's; $HOME", 2, false);
    // This id passes the checks made on this side, having no control characters and no leading
    // dash, so the refusal comes from the host.
    EXPECT_EQ(odd, fail("cor-vex knowledge related is not offered"));
    // The count is still 1, so the refusal came without starting the companion.
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(testing::cache_size(), 1u);

    EXPECT_EQ(related(at(), folder + "/gone", "a/1", 2, false), fail("folder not found on the host"));
    scenario(Json::array({Json{{"args", {"knowledge", "related", "a/1", "--json", "--depth", "2"}},
                               {"stderr", "error: unrecognized subcommand 'related'"}, {"exit", 2}}}));
    EXPECT_EQ(related(at(), folder, "a/1", 2, false), fail("Relations need a newer Corvex."));
}

TEST_F(KnowledgeOnHost, AnchorPreviewsStayInTheProject) {
    test::write_file(fs::path(folder) / "src/main.rs", "fn main() {}\n");
    fs::create_directories(sshd->host_home() / "src/other");
    test::write_file(sshd->host_home() / "src/other/secret.txt", "secret\n");
    // The link sits inside the project while its target is in the sibling folder src/other, so the
    // path has to be resolved on the host to be refused.
    fs::create_symlink(sshd->host_home() / "src/other/secret.txt", fs::path(folder) / "out");
    const std::string f = folder + "/src/main.rs";
    EXPECT_EQ(anchor_file(at(), folder, "src/main.rs").dump(),
              R"({"ok":true,"path":")" + f + R"(","content":"fn main() {}\n"})");
    // An absolute path is accepted as long as it lies in the project, and gives the same answer as
    // the relative one.
    EXPECT_EQ(anchor_file(at(), folder, f).dump(), R"({"ok":true,"path":")" + f + R"(","content":"fn main() {}\n"})");
    EXPECT_EQ(anchor_file(at(), folder, "out").dump(), R"({"ok":false,"reason":"Outside the project folder."})");
    EXPECT_EQ(anchor_file(at(), folder, "../other/secret.txt").dump(),
              R"({"ok":false,"reason":"Outside the project folder."})");
    EXPECT_EQ(anchor_file(at(), folder, "src").dump(), R"({"ok":false,"reason":"Not a file."})");
    EXPECT_EQ(anchor_file(at(), folder, "src/gone.rs")["missing"], true);

    // A folder on the way swapped for a link after the checks: the real path
    // the host read is not in the project, so nothing of it is shown.
    fs::create_directories(sshd->host_home() / "src/other/src");
    test::write_file(sshd->host_home() / "src/other/src/main.rs", "stolen\n");
    testing::set_before_read([&] {
        fs::remove_all(fs::path(folder) / "src");
        fs::create_symlink(sshd->host_home() / "src/other/src", fs::path(folder) / "src");
    });
    const Json swapped = anchor_file(at(), folder, "src/main.rs");
    // Cleared by hand before anything is checked, since the hook refers to this fixture and
    // TearDown here does not reset it by name.
    testing::set_before_read({});
    // The answer names the path that was asked for and checked, not the place the link led to.
    EXPECT_EQ(swapped.dump(), R"({"ok":false,"path":")" + f + R"(","reason":"Outside the project folder."})");
}

TEST_F(KnowledgeOnHost, AHostThatCannotBeReachedHasNoFolder) {
    sshd->stop();
    // A failed connection gives the same document as a missing folder, so a caller cannot tell the
    // two apart from the reason.
    EXPECT_EQ(anchor_file(at(), folder, "src/main.rs").dump(), R"({"ok":false,"reason":"folder not found"})");
}

// The full list is withheld, so the reader has to piece an answer together from narrower
// questions. The script covers the full list, the handoff category (which fails with exit 1), the
// same category queried for "h", and a plain list of 200. A failing step must not end the
// recovery, and the fact that two of the replies contain appears once in the result.
TEST_F(KnowledgeOnHost, TheMemoryListIsReadAndRecoveredOnTheHost) {
    const Json held = {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "withheld"}}}};
    const Json list = {{"contract", "local-read/1"}, {"kind", "knowledge.list"},
                       {"facts", Json::array({Json{{"category", "handoff"}, {"key", "h"}}})}};
    scenario(Json::array({
        Json{{"args", {"knowledge", "list", "--json", "--limit", "1000"}}, {"json", held}},
        Json{{"args", {"knowledge", "list", "--json", "--limit", "200", "--category", "handoff"}}, {"exit", 1}},
        Json{{"args", {"knowledge", "list", "--json", "--limit", "50", "--category", "handoff", "--query", "h"}},
             {"json", list}},
        Json{{"args", {"knowledge", "list", "--json", "--limit", "200"}}, {"json", list}},
    }));
    const Json got = memory::list_at(sshd->alias(), folder, false, "h");
    EXPECT_EQ(got["ok"], true) << got;
    EXPECT_EQ(got["facts"].dump(), R"([{"category":"handoff","key":"h"}])");
    // One run for each scripted entry.
    EXPECT_EQ(runs().size(), 4u);
    EXPECT_EQ(memory::testing::slot_key(), sshd->alias() + ":" + folder);
    EXPECT_EQ(memory::list_at(sshd->alias(), folder, false, "h"), got);
    // The repeated request is answered from the slot, so the count of runs does not move.
    EXPECT_EQ(runs().size(), 4u);
}

}  // namespace
}  // namespace corvex::graph
