/*
 * Checks how a role and the facts of a session become the rights document, and how that document
 * reaches the disk. The RightsRecord cases fill in the facts by hand and look at the JSON alone.
 * The LocalRights cases read the facts from a real git repository with a bare origin, then write
 * the file into a data folder. Both halves test the rule that the rights file must lie outside the
 * folders bound to the session, and a start that breaks it is refused with a message.
 */
#include "rights/rights_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "roles/builtin.hpp"
#include "roles/catalogue.hpp"
#include "support/fixtures.hpp"

namespace corvex::rights {
namespace {

// The id must exist in the default catalogue, because the result is dereferenced without a check.
// The copy lets a case change the role freely.
roles::Role builtin(const std::string& id) { return *roles::defaults().get(id); }

// Leaves the task, features, base and build unset, so each case adds only the facts it is about.
Facts facts_at(std::string top) {
    Facts f;
    f.top = std::move(top);
    f.sandbox = "/d/sandbox";
    f.review = "/d/review";
    f.scratch = {"/tmp/claude-0/-w/ab", "/var/tmp/claude-0/-w/ab"};
    return f;
}

TEST(RightsRecord, ADeveloperWithATask) {
    Facts f = facts_at("/w");
    f.task = 12;
    // Of these entries only "t/a.rs" and "t/b.rs" survive. The part from "::" on is cut, which
    // makes the first two one file; the path with "..", the blank, the absolute path and the
    // number are dropped. A feature whose tests are no list, or that is no object, is passed over
    // without spoiling the rest.
    f.features = R"({"features":[{"tests":["t/a.rs::one","t/a.rs::two","../x.rs"," ","/abs.rs",5,"t/b.rs"]},
                                  {"tests":"not a list"},7]})";
    f.base_ref = "origin/main";
    // Upper-case digits go in and lower-case ones come out at the end of the document.
    f.base_commit = std::string(40, 'A');
    f.build = "/d/builds/w-0123456789abcdef";
    auto doc = record(builtin("coder"), f);
    ASSERT_TRUE(doc);
    // Comparing the dumped text also fixes the order of the keys. The "coder" role yields the
    // profile id "developer", and own_worktree lists the top folder, the scratch folders, the
    // sandbox and the build folder, in that order.
    EXPECT_EQ(doc->dump(), R"({"schema":"corvex.session-rights/v1","process":"1.0",)"
                           R"("profile":{"id":"developer","name":"Developer","stages":["build"],)"
                           R"("delivers":"commits in its own worktree","read":["repo","vault"],"write":["own_worktree"],)"
                           R"("deny_write":["locked","spec","tests"],"may_stop":false,"availability":"now"},)"
                           R"("bindings":{"own_worktree":["/w","/tmp/claude-0/-w/ab","/var/tmp/claude-0/-w/ab",)"
                           R"("/d/sandbox","/d/builds/w-0123456789abcdef"],"spec":["/w/specs/12"],)"
                           R"("sandbox":["/d/sandbox"],"review_records":["/d/review"],)"
                           R"("docs":["/w/docs","/w/README.md","/w/CHANGELOG.md"],"design":["/w/design","/w/docs/design"],)"
                           R"("decisions":["/w/docs/adr","/w/docs/decisions"],)"
                           R"("release_notes":["/w/CHANGELOG.md","/w/RELEASE_NOTES.md","/w/docs/releases"],)"
                           R"("tests":["/w/t/a.rs","/w/t/b.rs"]},"denied_tools":[],)"
                           R"("feature_list":"specs/12/features.json","base_ref":"origin/main",)"
                           R"("base_commit":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
}

TEST(RightsRecord, WhatOtherRolesAndFactsGive) {
    Facts f = facts_at("/w");
    auto tester = record(builtin("tester"), f);
    ASSERT_TRUE(tester);
    // The tester gets the top folder alone, although the same facts hold a sandbox and scratch
    // folders. Without a task the spec binding is the whole specs folder instead of one numbered
    // folder.
    EXPECT_EQ((*tester)["bindings"]["own_worktree"], Json::array({"/w"}));
    EXPECT_EQ((*tester)["bindings"]["spec"], Json::array({"/w/specs"}));
    EXPECT_FALSE(tester->contains("feature_list") || (*tester)["bindings"].contains("tests"));
    EXPECT_EQ((*tester)["profile"]["may_stop"], true);

    auto writer = record(builtin("spec_writer"), f);
    std::string last_key;
    // The loop leaves the key visited last, so this checks that write_until closes the profile.
    for (const auto& [key, value] : (*writer)["profile"].items()) last_key = key;
    EXPECT_EQ(last_key, "write_until");

    f.task = 3;
    // Unreadable features cost only the tests binding; the path of the feature list follows from
    // the task number and stays.
    f.features = "{not json";
    // "HEAD" is not accepted as a base, and then the commit is left out as well.
    f.base_ref = "HEAD";
    f.base_commit = "abc1234";
    auto doc = record(builtin("developer"), f);
    EXPECT_EQ((*doc)["feature_list"], "specs/3/features.json");
    EXPECT_FALSE((*doc)["bindings"].contains("tests"));
    EXPECT_FALSE(doc->contains("base_ref") || doc->contains("base_commit"));
    f.base_ref = "origin/main";
    // With a good base_ref the commit is still left out, as its 7 digits are not a full id.
    EXPECT_FALSE(record(builtin("developer"), f)->contains("base_commit"));

    roles::Role odd = builtin("housekeeper");
    // A name of white space only falls back to the profile's id. A longer one is cut, here from 70
    // to 64 characters.
    odd.name = "  \t ";
    // Only bare tool names reach denied_tools: the rule with parentheses and the empty string are
    // dropped.
    odd.deny = {"Edit", "Bash(git push:*)", "", "mcp__x"};
    auto housekeeper = record(odd, f);
    EXPECT_EQ((*housekeeper)["profile"]["name"], "housekeeper");
    EXPECT_EQ((*housekeeper)["profile"]["deletes_by_rule_only"], true);
    EXPECT_EQ((*housekeeper)["denied_tools"], Json::array({"Edit", "mcp__x"}));
    odd.name = std::string(70, 'n');
    EXPECT_EQ((*record(odd, f))["profile"]["name"], std::string(64, 'n'));

    EXPECT_FALSE(record(builtin("check"), f));  // a profile, but not a stage role
    roles::Role bare = builtin("developer");
    bare.profile.reset();
    EXPECT_FALSE(record(bare, f));
    EXPECT_TRUE(profiled(builtin("coder")));
    // Of the three flag pairs tried here, only false with true yields a role for the start.
    EXPECT_FALSE(roles::for_start(true, true, builtin("developer")));
    EXPECT_FALSE(roles::for_start(false, false, builtin("developer")));
    EXPECT_TRUE(roles::for_start(false, true, builtin("developer")));
}

TEST(RightsRecord, TheFileMayNotLieInABoundFolder) {
    Json doc = *record(builtin("developer"), facts_at("/w"));
    EXPECT_EQ(outside_scope(doc, "/w/.data/rights/ab/rights.json"),
              "The rights file would lie inside the session's own_worktree folder (/w), so the session was not "
              "started.");
    // This folder is bound as the sandbox and within own_worktree; the message names own_worktree,
    // which comes first in the document.
    EXPECT_EQ(outside_scope(doc, "/d/sandbox/x/rights.json"),
              "The rights file would lie inside the session's own_worktree folder (/d/sandbox), so the session was not "
              "started.");
    // "/wx" shares its first letters with "/w" but is a sibling, so whole path components have to
    // be compared.
    EXPECT_FALSE(outside_scope(doc, "/wx/rights.json"));
    EXPECT_FALSE(outside_scope(Json{{"bindings", "none"}}, "/w/rights.json"));
}

class LocalRights : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(root() / "origin.git");
        test::sh("git init -q --bare -b main origin.git", root());
        repo = std::make_unique<test::GitRepo>(root() / "work");
        first = repo->commit_file("a.txt", "a");
        repo->git({"remote", "add", "origin", (root() / "origin.git").string()});
        repo->git({"push", "-q", "origin", "main"});
        // The checkout stays on release, whose tip is second. A base equal to first therefore
        // can't come from the current HEAD.
        repo->git({"checkout", "-q", "-b", "release"});
        second = repo->commit_file("b.txt", "b");
        repo->git({"push", "-q", "origin", "release"});
        // Adding a remote and pushing to it does not create origin/HEAD, so it is set by hand for
        // the fallback.
        repo->git({"remote", "set-head", "origin", "main"});
    }
    fs::path data() const { return root() / "data"; }
    std::unique_ptr<test::GitRepo> repo;
    std::string first, second;
    // Both variables are unset for the whole case, because a target folder from the caller's
    // environment would suppress the build folder.
    test::ScopedEnv no_target{"CARGO_TARGET_DIR", std::nullopt};
    test::ScopedEnv no_build_target{"CARGO_BUILD_TARGET_DIR", std::nullopt};
};

TEST_F(LocalRights, TheBaseComesFromTheConfiguredBranchOrOriginsHead) {
    const std::string w = repo->path().string();
    // The trailing slash must vanish from top, or the paths derived from it would differ from
    // those of a start without it.
    Facts f = local_facts(w + "/", std::nullopt, "s", "r", "ab");
    EXPECT_EQ(f.top, w);
    EXPECT_EQ(f.base_ref, "origin/main");
    EXPECT_EQ(f.base_commit, first);
    // The scratch path holds the user id and the top folder with each character other than a
    // letter or digit turned into "-": "/w/a.b" becomes "-w-a-b". The cast matters because isalnum
    // is undefined for negative values.
    EXPECT_EQ(f.scratch.at(0), "/tmp/claude-" + std::to_string(::getuid()) + "/" + [&] {
        std::string s = w;
        for (char& c : s) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        return s;
    }() + "/ab");

    repo->git({"config", "corvex.baseBranch", "release"});
    f = local_facts(w, std::nullopt, "s", "r", "ab");
    EXPECT_EQ(f.base_ref, "origin/release");
    EXPECT_EQ(f.base_commit, second);

    repo->git({"config", "corvex.baseBranch", "gone"});  // no remote-tracking branch: origin's HEAD
    EXPECT_EQ(local_facts(w, std::nullopt, "s", "r", "ab").base_ref, "origin/main");

    test::write_file(repo->path() / "specs" / "9" / "features.json", R"({"features":[]})");
    // The text is handed on as it stands in the file, and a task without such a file gives no
    // features.
    EXPECT_EQ(local_facts(w, 9, "s", "r", "ab").features, R"({"features":[]})");
    EXPECT_FALSE(local_facts(w, 8, "s", "r", "ab").features);

    fs::create_directories(root() / "plain");
    Facts none = local_facts((root() / "plain").string(), std::nullopt, "s", "r", "ab");
    // A folder outside a repository is no error: the base and the build folder are just absent.
    EXPECT_FALSE(none.base_ref || none.base_commit || none.build);
}

TEST_F(LocalRights, AStartWritesThePrivateFileWithItsBuildFolder) {
    const std::string w = repo->path().string();
    auto written = local_rights_file(data(), "ab-12", builtin("developer"), w, std::nullopt, "cafe");
    ASSERT_TRUE(written) << written.error().message;
    const auto& [file, facts] = *written;
    EXPECT_EQ(file, data() / "rights" / "ab-12" / "rights.json");
    EXPECT_EQ(test::mode_of(file) & 0777, 0600u);
    EXPECT_EQ(test::mode_of(file.parent_path()) & 0777, 0700u);
    ASSERT_TRUE(facts.build);
    Json doc = Json::parse(test::read_file(file));
    // The build folder is the last entry of own_worktree, so the session may write there.
    EXPECT_EQ(doc["bindings"]["own_worktree"].back(), *facts.build);
    EXPECT_EQ(doc["bindings"]["sandbox"][0], (data() / "session-folders" / "ab-12" / "sandbox").string());
    EXPECT_EQ(doc["base_ref"], "origin/main");
    EXPECT_FALSE(test::read_file(file).ends_with("\n"));

    // A target folder of the person's own: no shared build folder.
    test::ScopedEnv own("CARGO_TARGET_DIR", "/somewhere");
    // A second start with the same session id succeeds although the file already exists.
    auto again = local_rights_file(data(), "ab-12", builtin("developer"), w, std::nullopt, "cafe");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->second.build);
}

TEST_F(LocalRights, RefusedStarts) {
    const std::string w = repo->path().string();
    EXPECT_EQ(local_rights_file(data(), "not_hex", builtin("developer"), w, std::nullopt, "").error().message,
              "invalid session id");
    EXPECT_EQ(local_rights_file(data(), "ab", builtin("check"), w, std::nullopt, "").error().message,
              "This role has no rights profile.");

    // The data folder inside the session's folder, spelled plainly and through a link.
    const fs::path inner = repo->path() / ".data";
    EXPECT_EQ(local_rights_file(inner, "ab", builtin("developer"), w, std::nullopt, "").error().message,
              "The rights file would lie inside the session's own_worktree folder (" + w +
                  "), so the session was not started.");
    // By its text this path lies outside the worktree, so the refusal requires links to be
    // resolved before the comparison.
    fs::create_directory_symlink(inner, root() / "data-link");
    EXPECT_EQ(local_rights_file(root() / "data-link", "ab", builtin("tester"), w, std::nullopt, "").error().message,
              "The rights file would lie inside the session's own_worktree folder (" + w +
                  "), so the session was not started.");

    // A folder in the file's place makes the write fail with "is a directory", error 21 on Linux.
    // The start is then refused instead of going on without rights.
    fs::create_directories(data() / "rights" / "cd" / "rights.json");
    auto blocked = local_rights_file(data(), "cd", builtin("tester"), w, std::nullopt, "");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message.starts_with("The role's rights file could not be written: "));
    EXPECT_TRUE(blocked.error().message.ends_with("(os error 21). The session was not started."))
        << blocked.error().message;
}

}  // namespace
}  // namespace corvex::rights
