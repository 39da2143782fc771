/*
 * Checks what a grant does to a worktree beyond making it: naming merge drivers that are not
 * registered, and filling a new worktree with node_modules and cargo output. Each test publishes
 * files to origin's main, so that a new branch starts with them, and then asks for a grant.
 * Warnings are read from the parsed grant, warming results from the raw script output. Marker
 * files such as ran-make and pwned would show that repository content had been executed.
 */
#include "rights/warming.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "rights/grant_fixture.hpp"
#include "rights/script_run.hpp"
#include "rights/spelling.hpp"
#include "rights/worktrees.hpp"

namespace corvex::rights {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::sh;
using test::write_file;

class Warming : public test::GrantTest {
protected:
    // Commits files to origin's main through the main checkout.
    void publish(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, text] : files) write_file(proj() / path, text);
        // The last fetch matters: new worktrees start from the origin refs known to this checkout.
        sh("git add -A && git commit -qm files && git push -q origin main && git fetch -q origin", proj());
    }
    // The raw answer of the worktree script for a new branch.
    std::string grant_lines(const std::string& branch) {
        // Runs the script directly instead of through local_worktree, because the parsed Grant has
        // no place for the @@warm lines. On failure the test is marked failed and an empty text is
        // returned, so the caller's searches still run.
        auto out = run_local(worktree_script(sh_word(proj().string()), branch, Holder::here("abc1", "A")), 120s);
        EXPECT_TRUE(out) << out.error().message;
        return out.value_or("");
    }
};

TEST_F(Warming, MissingMergeDriversAreNamedAndNoRepositoryCodeRuns) {
    // Git splits attributes at blanks, so the third value ends at the opening of $(touch. The name
    // is then cut at the dollar sign and reported as the bare corvex-, and the command must not
    // run in either folder.
    publish({{".gitattributes", "*.gen merge=corvex-gen\n*.x merge=corvex-x_1\n*.y merge=corvex-$(touch pwned)\n"},
             {"Makefile", "setup-merge-drivers:\n\ttouch ran-make\n"}});
    auto grant = local_worktree(proj(), "feat/m", Holder::here("abc1", "A"));
    ASSERT_TRUE(grant) << grant.error().message;
    EXPECT_EQ(grant->warn, "Merge drivers missing in " + grant->path +
                               " (.gitattributes names corvex- corvex-gen corvex-x_1): Corvex runs no repository code "
                               "to register them. Merges of generated files will conflict; run make "
                               "setup-merge-drivers there once (all worktrees share the setting).");
    EXPECT_FALSE(fs::exists(fs::path(grant->path) / "ran-make"));
    EXPECT_FALSE(fs::exists(fs::path(grant->path) / "pwned"));
    EXPECT_FALSE(fs::exists(proj() / "pwned"));

    // Registered (once, for every worktree), the warning goes.
    for (const char* n : {"corvex-", "corvex-gen", "corvex-x_1"})
        sh(std::string("git config merge.") + n + ".driver true", proj());
    // The second grant takes the existing worktree, so this also shows that the drivers are looked
    // up again on every grant and not just at creation.
    auto again = local_worktree(proj(), "feat/m", Holder::here("abc1", "A"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->warn);
}

TEST_F(Warming, TheFixNamesWhatTheRepositoryOffers) {
    publish({{".gitattributes", "*.gen merge=corvex-gen\n"}});
    auto plain = local_worktree(proj(), "feat/p", Holder::here("abc1", "A"));
    // Both the grant and its warning are dereferenced below, so both must be there.
    ASSERT_TRUE(plain && plain->warn);
    EXPECT_TRUE(plain->warn->ends_with(
        "; register them there with git config merge.<name>.driver once (all worktrees share the setting)."));
    // With neither a Makefile nor this script, the advice was plain git config. Adding the script
    // changes the advice, and the script would write ran-python if the grant executed it.
    publish({{"scripts/derivations.py", "open('ran-python', 'w')\n"}});
    auto py = local_worktree(proj(), "feat/q", Holder::here("abc1", "A"));
    ASSERT_TRUE(py && py->warn);
    EXPECT_NE(py->warn->find("; run python3 scripts/derivations.py install there once"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(py->path) / "ran-python"));
}

TEST_F(Warming, NewWorktreesGetMatchingNodeModulesAndSeededCargoOutput) {
    publish({{"package-lock.json", "{\"lock\": 1}\n"},
             {"web/package-lock.json", "{\"lock\": 2}\n"},
             {"kept/package-lock.json", "{}\n"},
             {"kept/node_modules/.keep", ""},
             {"Cargo.lock", "# lock\n"},
             {"rust-toolchain.toml", "[toolchain]\n"},
             {"crates/a/Cargo.lock", "# other\n"}});
    // The main checkout's node_modules: the top one matches, web's lock differs.
    write_file(proj() / "node_modules" / "left-pad" / "index.js", "pad\n");
    // Cache folders such as .vite stay behind: the new worktree must get left-pad but not this.
    write_file(proj() / "node_modules" / ".vite" / "cache", "v\n");
    write_file(proj() / "node_modules" / ".package-lock.json", "{}\n");
    write_file(proj() / "web" / "node_modules" / ".package-lock.json", "{}\n");
    // Both lock files are set an hour back, so they are older than the .package-lock.json files
    // just written under node_modules. web's lock is set back a second time after the edit, which
    // leaves its content as the difference and not its age.
    sh("touch -d '1 hour ago' package-lock.json web/package-lock.json && echo changed > web/package-lock.json && "
       "touch -d '1 hour ago' web/package-lock.json",
       proj());
    // A seed for the top Cargo.lock only.
    const fs::path seed = root() / "seed-target";
    write_file(seed / "_" / "target" / "debug" / "app", "bin\n");
    // The stamp ties the seed to the git blob ids of Cargo.lock and rust-toolchain.toml.
    // crates/a/Cargo.lock has other text and so another id.
    write_file(seed / "_" / "corvex-warm.stamp", "lock=" + sh("git hash-object Cargo.lock", proj()) +
                                                     "\ntoolchain=" + sh("git hash-object rust-toolchain.toml", proj()) +
                                                     "\n");
    sh("git config corvex.warmTarget '" + seed.string() + "'", proj());

    const std::string out = grant_lines("feat/warm");
    const fs::path wt = wt_of("feat/warm");
    const std::string main_top = fs::canonical(proj()).string();
    // One line is expected per lock file: the top node_modules is linked from the main checkout,
    // web is clean because its lock differs, kept already has a committed node_modules, the top
    // cargo output is seeded and crates/a starts cold.
    for (const std::string& line : {"@@warm\nnpm . linked " + main_top + "\n", std::string("@@warm\nnpm web clean\n"),
                                   std::string("@@warm\nnpm kept kept\n"), std::string("@@warm\ncargo . seeded\n"),
                                   std::string("@@warm\ncargo crates/a cold\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    EXPECT_NE(out.find("@@wt\n" + wt.string() + "\n@@new\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(wt / "node_modules" / "left-pad" / "index.js"), "pad\n");
    EXPECT_FALSE(fs::exists(wt / "node_modules" / ".vite"));
    // For web, clean means that no node_modules was made at all, rather than one that does not fit
    // the lock.
    EXPECT_FALSE(fs::exists(wt / "web" / "node_modules"));
    EXPECT_EQ(read_file(wt / "target" / "debug" / "app"), "bin\n");
    EXPECT_FALSE(fs::exists(wt / "crates" / "a" / "target"));

    // Taking an existing worktree warms nothing; nor does a new one with warming off.
    EXPECT_EQ(grant_lines("feat/warm").find("@@warm"), std::string::npos);
    // The next grant needs a new branch: taking feat/warm again would warm nothing whatever this
    // setting says.
    sh("git config corvex.warm false", proj());
    EXPECT_EQ(grant_lines("feat/cold").find("@@warm"), std::string::npos);
    EXPECT_FALSE(fs::exists(wt_of("feat/cold") / "node_modules"));
}

}  // namespace
}  // namespace corvex::rights
