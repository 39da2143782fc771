#include "forges/pr_forges.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

#include "forges/forge_gitea.hpp"
#include "forges/tea_login.hpp"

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

TEST(PrForgesWip, MarkerAfterLeadingSpaceInAnyCase) {
    for (auto yes : {"wip: x", "  WIP:x", "[Wip] x", "\xE2\x80\x83WIP: x", "WIP:"}) EXPECT_TRUE(is_wip(yes)) << yes;
    for (auto no : {"WIP x", "x WIP:", "[WIP x", "", "W IP:"}) EXPECT_FALSE(is_wip(no)) << no;
}

TEST(PrForgesCreateRequest, BodiesAndRulesPerForge) {
    const Forge cloud = *parse("git@bitbucket.org:team/app.git");
    const Forge server = *parse("https://code.example.com/scm/PROJ/repo.git");
    const Forge azure_dev = *parse("https://dev.azure.com/org/proj/_git/repo");
    const Forge gitea_srv = *parse("https://gitea.example.com/o/r.git");

    auto no_base = cloud.create_request("topic", std::nullopt, "T", "B", false);
    ASSERT_TRUE(no_base);
    EXPECT_EQ(no_base->first, "https://api.bitbucket.org/2.0/repositories/team/app/pullrequests");
    EXPECT_EQ(no_base->second.dump(), R"({"title":"T","description":"B","source":{"branch":{"name":"topic"}},"draft":false})");
    for (const Forge* f : {&server, &azure_dev, &gitea_srv}) {
        auto refused = f->create_request("topic", std::nullopt, "T", "B", true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Name the base branch: Corvex does not know this remote's default branch.");
    }

    EXPECT_EQ(server.create_request("topic", "main", "T", "B", false)->second.dump(),
              R"({"title":"T","description":"B","fromRef":{"id":"refs/heads/topic"},"toRef":{"id":"refs/heads/main"}})");

    // The Azure DevOps description is cut at 4000 characters, not bytes.
    std::string long_body;
    for (int i = 0; i < 5000; ++i) long_body += i % 2 ? "\xC3\xBC" : "a";
    auto azure_req = azure_dev.create_request("topic", "main", "T", long_body, false);
    ASSERT_TRUE(azure_req);
    EXPECT_EQ(azure_req->first, "https://dev.azure.com/org/proj/_apis/git/repositories/repo/pullrequests?api-version=7.1");
    const std::string cut = azure_req->second["description"].get<std::string>();
    EXPECT_EQ(utf8::count(cut), 4000u);
    EXPECT_TRUE(long_body.starts_with(cut));

    // Gitea marks a draft in its title, once.
    const std::pair<std::pair<const char*, bool>, const char*> titles[] = {
        {{"Fix login", true}, "WIP: Fix login"},
        {{"  [wip] Fix login", true}, "  [wip] Fix login"},
        {{"Fix login", false}, "Fix login"},
        {{"WIP Fix", true}, "WIP: WIP Fix"},
    };
    for (const auto& [in, out] : titles) {
        EXPECT_EQ(gitea_srv.create_request("topic", "main", in.first, "B", in.second)->second["title"], out) << in.first;
    }
}

TEST(PrForgesSummary, NumberStateTitleDraftAndLinkPerForge) {
    const Forge cloud = *parse("git@bitbucket.org:team/app.git");
    const Forge server = *parse("https://code.example.com/bb/scm/PROJ/repo.git");
    const Forge legacy = *parse("https://org.visualstudio.com/proj/_git/repo");
    const Forge gitea_srv = *parse("http://gitea.example.com:3000/o/r");
    struct SummaryCase {
        const Forge* forge;
        const char* answer;
        const char* summary;  // nullptr: none
    };
    const SummaryCase cases[] = {
        {&cloud, R"({"id":3,"state":"DECLINED","title":"T","draft":true})",
         R"({"url":"https://bitbucket.org/team/app/pull-requests/3","number":3,"state":"DECLINED","title":"T","draft":true})"},
        {&server, R"({"id":4,"state":"OPEN","draft":"yes"})",
         R"({"url":"https://code.example.com/bb/projects/PROJ/repos/repo/pull-requests/4","number":4,"state":"OPEN","title":"","draft":false})"},
        {&legacy, R"({"pullRequestId":5,"status":"completed","title":"T","isDraft":false})",
         R"({"url":"https://dev.azure.com/org/proj/_git/repo/pullrequest/5","number":5,"state":"MERGED","title":"T","draft":false})"},
        {&legacy, R"({"pullRequestId":6,"status":"active"})",
         R"({"url":"https://dev.azure.com/org/proj/_git/repo/pullrequest/6","number":6,"state":"OPEN","title":"","draft":false})"},
        {&legacy, R"({"pullRequestId":6,"status":"abandoned"})",
         R"({"url":"https://dev.azure.com/org/proj/_git/repo/pullrequest/6","number":6,"state":"ABANDONED","title":"","draft":false})"},
        {&gitea_srv, R"({"number":7,"state":"closed","merged":true,"title":"[WIP] x"})",
         R"({"url":"http://gitea.example.com:3000/o/r/pulls/7","number":7,"state":"MERGED","title":"[WIP] x","draft":true})"},
        {&gitea_srv, R"({"number":8,"merged":true})",
         R"({"url":"http://gitea.example.com:3000/o/r/pulls/8","number":8,"state":"MERGED","title":"","draft":false})"},
        {&gitea_srv, R"({"number":9,"state":"closed","merged":false,"draft":true})",
         R"({"url":"http://gitea.example.com:3000/o/r/pulls/9","number":9,"state":"CLOSED","title":"","draft":true})"},
        {&gitea_srv, R"({"number":10,"state":"open"})",
         R"({"url":"http://gitea.example.com:3000/o/r/pulls/10","number":10,"state":"OPEN","title":"","draft":false})"},
        {&cloud, R"({"id":"3"})", nullptr},
        {&cloud, R"({"id":-1})", nullptr},
        {&cloud, R"({"id":1.5})", nullptr},
        {&cloud, R"({"number":3})", nullptr},
        {&gitea_srv, R"([{"number":3}])", nullptr},
        {&legacy, "null", nullptr},
    };
    for (const auto& c : cases) {
        auto summary = c.forge->pr_of(Json::parse(c.answer));
        if (!c.summary) {
            EXPECT_FALSE(summary) << c.answer;
        } else {
            ASSERT_TRUE(summary) << c.answer;
            EXPECT_EQ(summary->dump(), c.summary);
        }
    }
}

}  // namespace
}  // namespace corvex::pr_forges
