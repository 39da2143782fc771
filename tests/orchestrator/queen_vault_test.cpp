/*
 * Pins the two things the vault code hands out: a shell line that links and connects a team, and a
 * JSON state built from a status document and a folder. The state tests write real files into a
 * fresh temporary folder, call state_of on it and compare the fields. Nothing is shared between
 * cases, so each one sees just the files it made.
 */
#include "orchestrator/queen_vault.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::queen_vault {
namespace {

TEST(QueenVault, ShareScriptTakesOnlyTeamIds) {
    const std::string posix = "cor-vex cloud link acme/queen && cor-vex cloud connect --yes";
    EXPECT_EQ(share_script("acme", false), posix);
    // With true the second command hangs on `if ($?)`, which in PowerShell does the work of &&:
    // connect runs only after a link that succeeded.
    EXPECT_EQ(share_script("acme", true), "cor-vex cloud link acme/queen; if ($?) { cor-vex cloud connect --yes }");
    EXPECT_EQ(share_script("team-1", false), "cor-vex cloud link team-1/queen && cor-vex cloud connect --yes");
    EXPECT_EQ(share_script("team_1", true), "cor-vex cloud link team_1/queen; if ($?) { cor-vex cloud connect --yes }");
    for (const std::string& good : std::vector<std::string>{"a_b-9", "9lives", std::string(64, 'a')}) EXPECT_TRUE(share_script(good, false)) << good;
    // The id stands unquoted in the command, so a space, semicolon or line break would change what
    // the shell runs. Lowercase letters, digits, - and _ pass, but - and _ may not come first; 64
    // characters pass and 65 do not.
    for (const std::string& bad : std::vector<std::string>{"Acme", "Team", "-acme", "_acme", "acme/queen", "team/x", "", "team id", "acme;rm -rf ~",
                            "acme\nx", "\xc3\xa9quipe", std::string(65, 'a')}) {
        EXPECT_EQ(share_script(bad, false), std::nullopt) << bad;
        EXPECT_EQ(share_script(bad, true), std::nullopt) << bad;
    }
}

TEST(QueenVault, StateCopiesTheStatusAndReadsTheLinkFile) {
    struct LinkCase {
        std::optional<std::string> link_file;  // none: no file
        Json linked;
    };
    // A string vault wins; with 7 in its place the repo decides, giving acme/queen, and that needs
    // both ns and name as strings. The last text is 12 bytes over the limit, as the JSON around
    // the x's adds 10 and 2.
    const std::vector<LinkCase> cases = {
        {std::nullopt, nullptr},
        {"not json", nullptr},
        {R"({"vault":"team/vault x"})", "team/vault x"},
        {R"({"vault":7,"repo":{"ns":"acme","name":"queen"}})", "acme/queen"},
        {R"({"repo":{"ns":"acme","name":"queen"}})", "acme/queen"},
        {R"({"repo":{"ns":"acme"}})", nullptr},
        {R"({"repo":{"ns":"acme","name":3}})", nullptr},
        {R"(["acme"])", nullptr},
        {R"({"vault":")" + std::string(kMaxLinkFileBytes, 'x') + R"("})", nullptr},
    };
    const Json status = Json::parse(R"({"ok":true,"connected":false,"workspace":{"id":"w"},"extra":1,"capture":null})");
    for (const auto& c : cases) {
        test::TempDir dir;
        if (c.link_file) test::write_file(dir / ".cor-vex-cloud.json", *c.link_file);
        Json doc = state_of(dir.path(), status);
        std::vector<std::string> keys;
        for (const auto& [k, v] : doc.items()) keys.push_back(k);
        // Order counts here, and it is not alphabetical, so Json has to keep insertion order. The
        // unknown key extra is dropped; plan, absent from the status, still appears as null.
        EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "connected", "workspace", "plan", "last_contact",
                                                  "project", "capture", "linked", "identity", "folder"}));
        EXPECT_EQ(doc["ok"], true);
        EXPECT_EQ(doc["error"], nullptr);
        EXPECT_EQ(doc["workspace"], status["workspace"]);
        EXPECT_EQ(doc["plan"], nullptr);
        EXPECT_EQ(doc["linked"], c.linked) << c.link_file.value_or("(none)").substr(0, 60);
        EXPECT_EQ(doc["identity"], false);
        EXPECT_EQ(doc["folder"], dir.path().string());
    }
    // A link in the link file's place is not followed.
    test::TempDir dir;
    test::write_file(dir / "elsewhere.json", R"({"vault":"x/y"})");
    std::filesystem::create_symlink(dir / "elsewhere.json", dir / ".cor-vex-cloud.json");
    // The target holds a usable vault, so null can come only from refusing the link.
    EXPECT_EQ(state_of(dir.path(), Json::object())["linked"], nullptr);
}

TEST(QueenVault, IdentityIsAnIdFileOrAnyGitEntry) {
    struct IdCase {
        bool id_folder, id_file, git_file, git_folder, want;
    };
    // A folder named .cor-vex-id does not count, while .git counts as a file too, the form git
    // uses in worktrees.
    for (const auto& c : std::vector<IdCase>{{false, false, false, false, false},
                                             {true, false, false, false, false},
                                             {false, true, false, false, true},
                                             {true, false, true, false, true},
                                             {false, false, false, true, true}}) {
        test::TempDir dir;
        if (c.id_folder) std::filesystem::create_directory(dir / ".cor-vex-id");
        if (c.id_file) test::write_file(dir / ".cor-vex-id", "id");
        if (c.git_file) test::write_file(dir / ".git", "gitdir: x");
        if (c.git_folder) std::filesystem::create_directory(dir / ".git");
        EXPECT_EQ(state_of(dir.path(), Json::object())["identity"], c.want)
            << c.id_folder << c.id_file << c.git_file << c.git_folder;
    }
}

}  // namespace
}  // namespace corvex::queen_vault
