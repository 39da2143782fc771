// Opening and finding pull requests on the REST forges, end to end through
// the git driver's commands: real git, the fake credential helper, real curl
// and TLS, the fake forges.
#include "forges/pr_forges.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "command/registry.hpp"
#include "forges/rest_fixture.hpp"
#include "git/commands.hpp"

namespace corvex::pr_forges {
namespace {

class RestPullRequests : public test::RestForgeTest {
protected:
    void SetUp() override {
        RestForgeTest::SetUp();
        if (HasFatalFailure()) return;
        app::register_all_commands(registry);
        start_forges(make_cert("forges", forge_names()));
        credential_scenario({{"*", {{"stdout", "username=u\npassword=p\n"}}}});
    }
    Result<Json> call(const std::string& name, Json payload) {
        const command::Handler* handler = registry.find(name);
        if (!handler) return fail("no such command " + name);
        command::Call c(name, std::move(payload), nullptr, nullptr);
        return (*handler)(c);
    }
    Result<Json> open_pr(const std::string& kind, Json extra = Json::object()) {
        Json args{{"cwd", repo().string()}, {"kind", kind}, {"title", "Fix login"}, {"body", "Body"}, {"base", "main"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return call("git_pr_create", args);
    }
    Json pr_status(const std::string& kind) {
        auto r = call("git_pr_status", {{"cwd", repo().string()}, {"kind", kind}});
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : Json("failed");
    }
    // Points "origin" at `url`.
    void use_remote(const std::string& url) {
        m_repo->git({"remote", m_has_origin ? "set-url" : "add", "origin", url});
        m_has_origin = true;
    }
    command::Registry registry;
    bool m_has_origin = false;
};

struct Forge4 {
    const char* remote;
    const char* kind;
    const char* path;
    const char* web;  // the web link of request 42 without its number
};
const Forge4 kForges[] = {
    {"https://bitbucket.org/team/app.git", "bitbucket", "/2.0/repositories/team/app/pullrequests",
     "https://bitbucket.org/team/app/pull-requests/"},
    {"https://bitbucket.example.test/scm/PROJ/repo.git", "bitbucket",
     "/rest/api/1.0/projects/PROJ/repos/repo/pull-requests",
     "https://bitbucket.example.test/projects/PROJ/repos/repo/pull-requests/"},
    {"https://dev.azure.com/org/proj/_git/repo", "azure", "/org/proj/_apis/git/repositories/repo/pullrequests",
     "https://dev.azure.com/org/proj/_git/repo/pullrequest/"},
    {"https://gitea.example.test:3000/owner/repo.git", "gitea", "/api/v1/repos/owner/repo/pulls",
     "https://gitea.example.test:3000/owner/repo/pulls/"},
};

TEST_F(RestPullRequests, OpensARequestOnEachForgeWithItsOwnBody) {
    const char* bodies[] = {
        R"({"title":"Fix login","description":"Body","source":{"branch":{"name":"topic"}},"draft":true,)"
        R"("destination":{"branch":{"name":"main"}}})",
        R"({"title":"Fix login","description":"Body","fromRef":{"id":"refs/heads/topic"},)"
        R"("toRef":{"id":"refs/heads/main"},"draft":true})",
        R"({"sourceRefName":"refs/heads/topic","targetRefName":"refs/heads/main","title":"Fix login",)"
        R"("description":"Body","isDraft":true})",
        R"({"head":"topic","base":"main","title":"WIP: Fix login","body":"Body"})",
    };
    forge_scenario({{"number", 42}});
    for (size_t i = 0; i < std::size(kForges); ++i) {
        const auto& f = kForges[i];
        use_remote(f.remote);
        auto opened = open_pr(f.kind, {{"draft", true}});
        ASSERT_TRUE(opened) << f.remote << ": " << opened.error().message;
        const std::string url = std::string(f.web) + "42";
        EXPECT_EQ(opened->dump(), Json({{"url", url}, {"output", "Pull request #42 opened: " + url}}).dump());

        auto seen = requests();
        ASSERT_EQ(seen.size(), i + 1);
        const Json& r = seen.back();
        EXPECT_EQ(r["method"], "POST") << f.remote;
        EXPECT_EQ(r["path"], f.path);
        EXPECT_EQ(r["query"], f.kind == std::string("azure") ? "api-version=7.1" : "");
        EXPECT_EQ(r["headers"]["Authorization"], "Basic dTpw");
        EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
        EXPECT_EQ(body_of(r), bodies[i]) << f.remote;
    }
    ASSERT_TRUE(std::filesystem::exists(argv_log()));
    EXPECT_EQ(test::read_file(argv_log()).find("Basic"), std::string::npos);
    EXPECT_EQ(test::read_file(argv_log()).find("dTpw"), std::string::npos);
}

TEST_F(RestPullRequests, RefusalsBecomeOneSentence) {
    struct RefusalCase {
        const char* remote;
        const char* kind;
        Json scenario;
        std::string sentence;
    };
    const std::string long_said = "Refused: " + std::string(500, 'w');
    const RefusalCase cases[] = {
        {"https://gitea.example.test:3000/owner/repo.git", "gitea", {{"mode", "unauthorized"}},
         "HTTP 401: authentication failed at gitea.example.test:3000."},
        {"https://bitbucket.org/team/app.git", "bitbucket", {{"mode", "conflict"}},
         "HTTP 409: Only one pull request may be open for a given source and target branch"},
        {"https://bitbucket.org/team/app.git", "bitbucket", {{"mode", "bad_gateway"}}, "HTTP 502 from bitbucket.org"},
        {"https://bitbucket.example.test/scm/PROJ/repo.git", "bitbucket", {{"mode", "not_found"}},
         "HTTP 404: Not Found"},
        {"https://dev.azure.com/org/proj/_git/repo", "azure",
         {{"mode", "conflict"}, {"message", "see https://bot:hunter2@dev.azure.com/x for why"}},
         "HTTP 409: see https://***@dev.azure.com/x for why"},
        {"https://dev.azure.com/org/proj/_git/repo", "azure", {{"mode", "conflict"}, {"message", long_said}},
         "HTTP 409: " + long_said.substr(0, 400)},
    };
    for (const auto& c : cases) {
        use_remote(c.remote);
        forge_scenario(c.scenario);
        auto opened = open_pr(c.kind);
        ASSERT_FALSE(opened) << c.remote << " " << c.scenario.dump();
        EXPECT_EQ(opened.error().message, c.sentence) << c.scenario.dump();
    }
}

TEST_F(RestPullRequests, ASuccessWithoutANumberIsStillSuccess) {
    forge_scenario({{"mode", "no_number"}});
    for (const auto& f : kForges) {
        use_remote(f.remote);
        auto opened = open_pr(f.kind);
        ASSERT_TRUE(opened) << f.remote << ": " << opened.error().message;
        EXPECT_EQ(opened->dump(),
                  R"({"url":"","output":"Pull request opened; the forge did not give its number or address."})");
    }
    EXPECT_EQ(requests().size(), std::size(kForges));
}

TEST_F(RestPullRequests, NoSignInMeansNoRequest) {
    use_remote(kForges[0].remote);
    credential_scenario({{"*", {{"stdout", "username=u\n"}}}});
    auto opened = open_pr("bitbucket");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message.starts_with("No sign-in for bitbucket.org: authentication required."))
        << opened.error().message;
    EXPECT_EQ(pr_status("bitbucket"), nullptr);
    EXPECT_TRUE(requests().empty());
}

TEST_F(RestPullRequests, BaseIsNeededEverywhereButBitbucketCloud) {
    // No base named and none known for the remote: only Bitbucket Cloud asks
    // without a destination; the others send nothing.
    for (size_t i = 1; i < std::size(kForges); ++i) {
        use_remote(kForges[i].remote);
        auto opened = call("git_pr_create",
                           {{"cwd", repo().string()}, {"kind", kForges[i].kind}, {"title", "T"}, {"body", ""}});
        ASSERT_FALSE(opened) << kForges[i].remote;
        EXPECT_EQ(opened.error().message, "Name the base branch: Corvex does not know this remote's default branch.");
    }
    EXPECT_TRUE(requests().empty());
    use_remote(kForges[0].remote);
    auto cloud = call("git_pr_create", {{"cwd", repo().string()}, {"kind", "bitbucket"}, {"title", "T"}, {"body", ""}});
    ASSERT_TRUE(cloud) << cloud.error().message;
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(body_of(requests()[0]), R"({"title":"T","description":"","source":{"branch":{"name":"topic"}},"draft":false})");
}

TEST_F(RestPullRequests, FindsTheOpenRequestOfTheBranchOnEachForge) {
    const char* queries[] = {
        "state=OPEN&pagelen=1&q=source.branch.name%3D%22topic%22",
        "state=OPEN&direction=OUTGOING&limit=1&at=refs%2Fheads%2Ftopic",
        "searchCriteria.sourceRefName=refs%2Fheads%2Ftopic&searchCriteria.status=active&%24top=1&api-version=7.1",
        "state=open&sort=recentupdate&limit=50",
    };
    forge_scenario({{"pulls",
                     {{{"number", 5}, {"branch", "other"}, {"title", "Other"}, {"full_name", "owner/repo"}},
                      {{"number", 7}, {"branch", "topic"}, {"title", "Fix"}, {"draft", true}, {"full_name", "owner/repo"}}}}});
    for (size_t i = 0; i < std::size(kForges); ++i) {
        const auto& f = kForges[i];
        use_remote(f.remote);
        const Json found = pr_status(f.kind);
        // Gitea has no draft flag in its answer here; the other three carry it.
        const bool draft = i != 3;
        EXPECT_EQ(found.dump(), Json({{"url", std::string(f.web) + "7"},
                                      {"number", 7},
                                      {"state", "OPEN"},
                                      {"title", "Fix"},
                                      {"draft", draft}})
                                    .dump())
            << f.remote;
        auto seen = requests();
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back()["method"], "GET");
        EXPECT_EQ(seen.back()["path"], f.path);
        EXPECT_EQ(seen.back()["query"], queries[i]);
        EXPECT_EQ(body_of(seen.back()), "");
    }
}

TEST_F(RestPullRequests, GiteaTakesTheRequestFromThisRepositoryOnly) {
    use_remote(kForges[3].remote);
    struct PullsCase {
        Json pulls;
        Json number;
    };
    const PullsCase cases[] = {
        // A fork's request from a branch of the same name is skipped; owner
        // and repository compare without regard to ASCII case.
        {{{{"number", 1}, {"branch", "topic"}, {"full_name", "fork/repo"}},
          {{"number", 2}, {"branch", "topic"}, {"full_name", "OWNER/Repo"}}},
         2},
        // Without a full_name the branch alone decides.
        {{{{"number", 3}, {"branch", "topic"}}}, 3},
        {{{{"number", 4}, {"branch", "Topic"}}}, nullptr},
        {Json::array(), nullptr},
    };
    for (const auto& c : cases) {
        forge_scenario({{"pulls", c.pulls}});
        const Json found = pr_status("gitea");
        EXPECT_EQ(found.is_null() ? Json(nullptr) : found["number"], c.number) << c.pulls.dump();
    }
}

TEST_F(RestPullRequests, StatusIsNullForEveryFailure) {
    use_remote(kForges[2].remote);
    forge_scenario({{"mode", "not_found"}});
    EXPECT_EQ(pr_status("azure"), nullptr);
    forge_scenario({{"mode", "bad_gateway"}});
    EXPECT_EQ(pr_status("azure"), nullptr);
    forge_scenario({{"pulls", {{{"number", 1}, {"branch", "main"}}}}});
    EXPECT_EQ(pr_status("azure"), nullptr);
    point_at_closed_port();
    EXPECT_EQ(pr_status("azure"), nullptr);
}

}  // namespace
}  // namespace corvex::pr_forges
