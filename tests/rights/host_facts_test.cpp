/*
 * Checks how facts about a session's folder on a host are gathered in one shell run and read back.
 * One function builds a script that prints marked sections, another splits the output at the
 * markers, and a third turns the sections into paths, a base commit and a verdict on the rights
 * hook. The last test joins them on a real repository, with a fake companion program answering the
 * probe.
 */
#include "rights/host_facts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attach/hook_check.hpp"
#include "platform/off_main.hpp"
#include "rights/builds.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::rights {
namespace {

// Later markers start with a line break, so output that lacks its own cannot swallow them. @@end
// is printed only if git gave the prefix, which tells an empty prefix at the repository's top from
// a failed command. A base of origin/HEAD is resolved to the branch it points to, and its commit
// follows on the next line.
TEST(HostFacts, TheScriptWordForWord) {
    EXPECT_EQ(remote_script("/usr/local/bin/cor-vex", "/home/u/src/app", 5),
              "printf '@@probe\\n'; printf '%s' '" + std::string(attach::kProbeRequest) +
                  "' | COR_VEX_RIGHTS_FILE='/nonexistent/cloud-rights-probe/rights.json' '/usr/local/bin/cor-vex' hook "
                  "rights 2>/dev/null\n"
                  "printf '\\n@@base\\n'; baseline_v() {\n"
                  "_bl=; if [ $# -ge 3 ]; then _bb=$3; else _bb=$(git -C \"$1\" config --get corvex.baseBranch "
                  "2>/dev/null); fi\n"
                  "if [ -n \"$_bb\" ] && git check-ref-format --branch \"$_bb\" >/dev/null 2>&1 && git -C \"$1\" "
                  "rev-parse -q --verify \"refs/remotes/origin/$_bb^{commit}\" >/dev/null 2>&1; then "
                  "_bl=\"origin/$_bb\"; return 0; fi\n"
                  "if [ $# -ge 2 ]; then [ -z \"$2\" ] || _bl=origin/HEAD; return 0; fi\n"
                  "git -C \"$1\" rev-parse -q --verify 'refs/remotes/origin/HEAD^{commit}' >/dev/null 2>&1 && "
                  "_bl=origin/HEAD\n"
                  "true\n"
                  "}\n"
                  "baseline() { baseline_v \"$@\"; [ -z \"$_bl\" ] || echo \"$_bl\"; }\n"
                  "__b=$(baseline '/home/u/src/app'); case \"$__b\" in ''|origin/HEAD) __b=$(git -C '/home/u/src/app' "
                  "symbolic-ref -q --short refs/remotes/origin/HEAD 2>/dev/null) ;; esac; [ -n \"$__b\" ] && { echo "
                  "\"$__b\"; git -C '/home/u/src/app' rev-parse -q --verify \"$__b^{commit}\" 2>/dev/null; }\n\n"
                  "printf '\\n@@uid\\n'; id -u\n"
                  "printf '\\n@@tmp\\n'; printf '%s\\n' \"${TMPDIR:-/tmp}\"\n"
                  "printf '\\n@@common\\n'; (cd '/home/u/src/app' && cd \"$(git rev-parse --git-common-dir "
                  "2>/dev/null)\" && pwd -P) 2>/dev/null\n"
                  "printf '\\n@@top\\n'; (cd '/home/u/src/app' && git rev-parse --show-prefix && echo @@end) "
                  "2>/dev/null\n"
                  "printf '\\n@@features\\n'; cat '/home/u/src/app/specs/5/features.json' 2>/dev/null\n");
    // Without a task number there is no features file to name, so the section is left out.
    EXPECT_EQ(remote_script("c", "/w", std::nullopt).find("@@features"), std::string::npos);
}

TEST(HostFacts, SectionsOfTheAnswer) {
    // Only known names open a section, so @@unknown and @@end stay in the text as content. A
    // second @@base adds to the first, a carriage return after a marker is ignored, and text
    // before the first marker is dropped.
    auto all = sections("before\n@@base\norigin/main\n@@unknown\n@@uid\r\n1000\n@@base\nmore\n@@end\n");
    EXPECT_EQ(all["base"], "origin/main\n@@unknown\nmore\n@@end\n");
    EXPECT_EQ(all["uid"], "1000\n");
    EXPECT_FALSE(all.contains("before"));
}

TEST(HostFacts, WhatTheAnswerGives) {
    const std::string sha(40, 'c');
    const std::string answer = "@@probe\nhook says hello\n" + Json{{"hookSpecificOutput", {{"permissionDecision", "deny"}}}}.dump() +
                               "\n@@base\norigin/dev\n" + sha +
                               "\n@@uid\n+1000\n@@tmp\n/var/tmp/\n@@common\n\n  /home/u/src/app/.git \n"
                               "@@top\nsub/\n@@end\n@@features\n  {\"features\":[]}  \n";
    // The verdict comes from the JSON line with "deny", past the hook's other output. "+1000"
    // reads as 1000, and each scratch path is a temp folder, claude-1000, the session's folder
    // with its slashes turned to dashes, then "cafe". Taking the prefix sub/ off the folder gives
    // /home/u/src/app, which goes into the build key with the git folder. The sccache key uses the
    // git folder alone, so worktrees of one repository share that cache.
    auto [ok, f] = remote_facts(answer, "/home/u/src/app/sub/", 4, "/home/u/.local/share/cloud-remote/", "ab", "cafe");
    EXPECT_TRUE(ok);
    EXPECT_EQ(f.top, "/home/u/src/app/sub");
    EXPECT_EQ(f.task, 4u);
    EXPECT_EQ(f.features, "{\"features\":[]}");
    EXPECT_EQ(f.base_ref, "origin/dev");
    EXPECT_EQ(f.base_commit, sha);
    EXPECT_EQ(f.scratch, (std::vector<std::string>{"/tmp/claude-1000/-home-u-src-app-sub/cafe",
                                                   "/var/tmp/claude-1000/-home-u-src-app-sub/cafe"}));
    EXPECT_EQ(f.sandbox, "/home/u/.local/share/cloud-remote/sandbox-ab");
    EXPECT_EQ(f.review, "/home/u/.local/share/cloud-remote/review-ab");
    EXPECT_EQ(f.build, "/home/u/.local/share/cloud-remote/build-" +
                           *worktree_build_key("/home/u/src/app/.git", "/home/u/src/app"));
    EXPECT_EQ(f.sccache, "/home/u/.local/share/cloud-remote/sccache-" + *build_key("/home/u/src/app/.git"));
}

TEST(HostFacts, MissingOrOddSectionsLeaveFactsEmpty) {
    // The hash after a plain HEAD is not taken either, so a base never comes by halves. Without
    // @@end the prefix is not believed, and without @@common there is nothing to make the build
    // and sccache keys from.
    auto [ok, f] = remote_facts("@@uid\n-5\n@@top\nsub/\n@@base\nHEAD\n" + std::string(40, 'a') + "\n", "/w", std::nullopt,
                                "/r", "ab", "cafe");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(f.scratch.empty());
    EXPECT_FALSE(f.base_ref || f.base_commit || f.build || f.sccache || f.features);
    EXPECT_EQ(f.top, "/w");
    // 4294967296 is one past the largest 32-bit number, and the largest itself, tested below, is
    // still taken. A user id that cannot be read gives no scratch folders rather than wrong ones.
    for (const char* uid : {"12x", "4294967296", ""}) {
        EXPECT_TRUE(remote_facts(std::string("@@uid\n") + uid + "\n", "/w", std::nullopt, "/r", "ab", "c").second.scratch.empty())
            << uid;
    }
    EXPECT_FALSE(remote_facts("@@uid\n4294967295\n", "/w", std::nullopt, "/r", "ab", "c").second.scratch.empty());

    // Build folders that are the session folder, a parent of it or below it are dropped.
    auto drop = [](const std::string& app_folder) {
        return remote_facts("@@common\n/w/.git\n", "/w", std::nullopt, app_folder, "ab", "c").second.build;
    };
    EXPECT_FALSE(drop("/w/cache"));
    EXPECT_TRUE(drop("/r"));
}

class HostScript : public test::TempHomeTest {};

TEST_F(HostScript, RunByALocalShellOnARealRepository) {
    test::FakeCorvex fake(bin(), root());
    fs::create_directories(root() / "origin.git");
    test::sh("git init -q --bare -b main origin.git", root());
    // The quote and the space in the folder's name show that the script quotes its paths.
    test::GitRepo repo(root() / "it's app");
    const std::string head = repo.commit_file("a", "a");
    repo.git({"remote", "add", "origin", (root() / "origin.git").string()});
    repo.git({"push", "-q", "origin", "main"});
    // This creates refs/remotes/origin/HEAD, from which the script learns origin/main, as no base
    // branch is configured.
    repo.git({"remote", "set-head", "origin", "main"});
    fs::create_directories(repo.path() / "sub");
    // The features file lies under the session's folder, not at the top of the repository.
    test::write_file(repo.path() / "sub" / "specs" / "2" / "features.json", R"({"features":[{"tests":["t.rs"]}]})");

    const std::string folder = (repo.path() / "sub").string();
    process::Command bash("bash", {"-s"});
    bash.env["HOME"] = home().string();
    // A temp folder other than /tmp gives two scratch paths, one for each.
    bash.env["TMPDIR"] = (root() / "tmp").string();
    auto ran = off_main::output_within(std::move(bash), std::chrono::seconds(15),
                                       off_main::Options{.input = remote_script(fake.program().string(), folder, 2)});
    ASSERT_TRUE(ran) << ran.error().message;
    auto [ok, f] = remote_facts(ran->out, folder, 2, (home() / ".local/share/cloud-remote").string(), "ab", "cafe");
    EXPECT_TRUE(ok) << ran->out;
    EXPECT_EQ(f.base_ref, "origin/main");
    EXPECT_EQ(f.base_commit, head);
    EXPECT_EQ(f.features, R"({"features":[{"tests":["t.rs"]}]})");
    EXPECT_EQ(f.scratch.size(), 2u);
    ASSERT_TRUE(f.build);
    // The git folder is canonical because the script prints it with pwd -P, while the checkout's
    // path is the given folder without its prefix.
    EXPECT_EQ(*f.build, (home() / ".local/share/cloud-remote").string() + "/build-" +
                            *worktree_build_key(fs::canonical(repo.path() / ".git").string(), repo.path().string()));
    auto stdin_seen = fake.run_entries().at(0)["stdin"];
    EXPECT_EQ(stdin_seen, std::string(attach::kProbeRequest));

    // A companion that does not enforce gives a false verdict.
    fake.scenario({{"cli", Json::array({{{"args", {"hook", "rights"}}, {"stdout", "ok\n"}}})}});
    auto again = off_main::output_within(process::Command("bash", {"-s"}), std::chrono::seconds(15),
                                         off_main::Options{.input = remote_script(fake.program().string(), folder, std::nullopt)});
    ASSERT_TRUE(again);
    EXPECT_FALSE(remote_facts(again->out, folder, std::nullopt, "/r", "ab", "cafe").first);
}

}  // namespace
}  // namespace corvex::rights
