#include "forges/pr_forges.hpp"

#include <gtest/gtest.h>

#include "forges/forge_gitea.hpp"

namespace corvex::pr_forges {
namespace {

struct Case {
    const char* remote;
    std::optional<Forge> expected;
};

Forge cloud(const char* w, const char* r) { return Forge{BitbucketCloud{w, r}}; }
Forge server(const char* base, const char* host, const char* p, const char* r) {
    return Forge{BitbucketServer{base, host, p, r}};
}
Forge gitea(const char* base, const char* host, const char* o, const char* r) { return Forge{Gitea{base, host, o, r}}; }

TEST(PrForgesParse, ClassifiesRemotesByHostSchemeAndPath) {
    const std::string seg200(200, 'a');
    const std::string seg201(201, 'a');
    const Case cases[] = {
        {" git@bitbucket.org:team/app.git\n", cloud("team", "app")},
        {"https://user@bitbucket.org/team/app", cloud("team", "app")},
        {"ssh://git@altssh.bitbucket.org:443/team/app.git", cloud("team", "app")},
        {"HTTPS://BitBucket.org/Team/App.git", cloud("Team", "App")},
        {"https://bitbucket.org/team/App.GIT", cloud("team", "App.GIT")},
        {"https://bitbucket.org/team", std::nullopt},
        {"https://bitbucket.org/a/b/c", std::nullopt},  // never falls through to the rows below
        {"https://bitbucket.org", std::nullopt},
        {"https://bitbucket.org/", std::nullopt},
        {"ftp://bitbucket.org/team/app", std::nullopt},
        {"file:///srv/team/app", std::nullopt},
        {"git://bitbucket.org/team/app", std::nullopt},
        {"://bitbucket.org/team/app", std::nullopt},
        {"https://bitbucket.org/te am/app", std::nullopt},
        {"https://bitbucket.org/team/\tapp", std::nullopt},
        {"https://org@dev.azure.com/org/Web%20Site/_git/site", azure("org", "Web%20Site", "site", "dev.azure.com")},
        {"https://dev.azure.com/org/_git/site", azure("org", "site", "site", "dev.azure.com")},
        {"git@ssh.dev.azure.com:v3/org/proj/repo", azure("org", "proj", "repo", "dev.azure.com")},
        {"git@vs-ssh.visualstudio.com:v3/org/proj/repo", azure("org", "proj", "repo", "dev.azure.com")},
        {"git@ssh.dev.azure.com:org/proj/repo", std::nullopt},
        {"https://ssh.dev.azure.com/v3/org/proj/repo", std::nullopt},
        {"git@dev.azure.com:org/_git/site", std::nullopt},
        {"https://org.visualstudio.com/DefaultCollection/proj/_git/repo",
         azure("org", "proj", "repo", "org.visualstudio.com")},
        {"https://org.visualstudio.com/_git/repo", azure("org", "repo", "repo", "org.visualstudio.com")},
        {"ssh://org.visualstudio.com/proj/_git/repo", std::nullopt},
        {"https://a.b.visualstudio.com/proj/_git/repo", std::nullopt},
        {"ssh://git@gitea.example.com:2222/owner/repo.git",
         gitea("https://gitea.example.com", "gitea.example.com", "owner", "repo")},
        {"http://forgejo-main.example.com:3000/owner/repo",
         gitea("http://forgejo-main.example.com:3000", "forgejo-main.example.com:3000", "owner", "repo")},
        {"https://codeberg.org/owner/repo/extra", std::nullopt},
        {"ssh://git@bitbucket.example.com:7999/PROJ/repo.git",
         server("https://bitbucket.example.com", "bitbucket.example.com", "PROJ", "repo")},
        {"ssh://git@code.example.com:7999/PROJ/repo.git",
         server("https://code.example.com", "code.example.com", "PROJ", "repo")},
        {"git@code.example.com:PROJ/repo.git", std::nullopt},
        {"https://code.example.com/bitbucket/scm/PROJ/repo.git",
         server("https://code.example.com/bitbucket", "code.example.com", "PROJ", "repo")},
        {"https://code.example.com:8443/scm/PROJ/repo",
         server("https://code.example.com:8443", "code.example.com:8443", "PROJ", "repo")},
        {"https://code.example.com/scm/PROJ/sub/repo", std::nullopt},
        {"https://code.example.com/SCM/PROJ/repo", std::nullopt},
        {"https://code.example.com:/scm/o/r", std::nullopt},
        {"https://code.example.com:123456/scm/o/r", std::nullopt},
        {"ssh://git@gitea.example.com:owner/repo", std::nullopt},  // "owner" read as a port
        {"https://-gitea.example.com/o/r", std::nullopt},
        {"https://.gitea.example.com/o/r", std::nullopt},
        {"https://gitea_x.example.com/o/r", std::nullopt},
        {"https://codeberg.org/o/..", std::nullopt},
        {"https://codeberg.org/o/.", std::nullopt},
        {"https://codeberg.org/o/a%2Fb", std::nullopt},
        {"https://codeberg.org/o/a%5cb", std::nullopt},
        {"https://codeberg.org/o/a%2eb", std::nullopt},
        {"https://codeberg.org/o//r", std::nullopt},
        {"https://github.com/o/r", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.remote), c.expected) << c.remote;
    }
    EXPECT_TRUE(parse("https://codeberg.org/o/" + seg200));
    EXPECT_FALSE(parse("https://codeberg.org/o/" + seg201));
}

TEST(PrForgesParse, PullRequestCollectionOfEachForge) {
    EXPECT_EQ(parse("git@bitbucket.org:team/app.git")->api(),
              "https://api.bitbucket.org/2.0/repositories/team/app/pullrequests");
    EXPECT_EQ(parse("https://code.example.com/bb/scm/PROJ/repo.git")->api(),
              "https://code.example.com/bb/rest/api/1.0/projects/PROJ/repos/repo/pull-requests");
    EXPECT_EQ(parse("https://org.visualstudio.com/proj/_git/repo")->api(),
              "https://dev.azure.com/org/proj/_apis/git/repositories/repo/pullrequests");
    EXPECT_EQ(parse("http://gitea.example.com:3000/o/r")->api(), "http://gitea.example.com:3000/api/v1/repos/o/r/pulls");
}

TEST(ForgeGitea, NamedByPublicHostOrFirstLabel) {
    for (auto yes : {"codeberg.org", "gitea.com", "gitea", "gitea.example.com", "forgejo-1.example.com"})
        EXPECT_TRUE(forge_gitea::named(yes)) << yes;
    for (auto no : {"git.gitea.com", "giteax.example.com", "Gitea.example.com", "example.com"})
        EXPECT_FALSE(forge_gitea::named(no)) << no;
}

}  // namespace
}  // namespace corvex::pr_forges
