// The forge runner on this computer and on a host, with the shared fake
// clients: the environment each kind gets, where a client is found and
// where it never is, the time limit, tea's login and answers, and the
// builders' lists against the host program's own check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>

#include "forges/client_read.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/pipelines.hpp"
#include "forges/review_argv.hpp"
#include "git/git_fixture.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::pipelines {
namespace runner_test {

namespace t = corvex::test;

const hostfs::At kHere = *hostfs::At::of(std::nullopt);
const Origin kGithub{"github.com", "o/r", ForgeKind::GitHub};
const std::string kSha(40, 'a');

std::vector<Json> calls(const fs::path& folder) {
    std::vector<Json> out;
    std::ifstream in(folder / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}

class ForgeRunnerTest : public t::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(clients());
        fs::create_directories(project());
        fs::create_directories(state());
    }
    fs::path clients() const { return root() / "clients"; }
    fs::path project() const { return root() / "project"; }
    fs::path state() const { return root() / "fake-state"; }
    void install(const std::string& name, const fs::path& dir) const {
        fs::create_directories(dir);
        fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes" / name, dir / name);
    }
    void scenario(const Json& s) const { t::write_file(state() / "scenario.json", s.dump()); }
    shellenv::EnvMap login(std::initializer_list<std::pair<const std::string, std::string>> extra) const {
        shellenv::EnvMap env{{"PATH", clients().string()}, {"CORVEX_FAKE_GH", state().string()},
                             {"CORVEX_FAKE_GLAB", state().string()}, {"CORVEX_FAKE_TEA", state().string()}};
        for (const auto& [k, v] : extra) env[k] = v;
        return env;
    }
};

TEST_F(ForgeRunnerTest, GithubRunsWithPromptsOffItsHostAndNoEnterpriseVariables) {
    install("gh", clients());
    scenario({{"pr list", {{"stdout", "[1]\n"}, {"stderr", "  warn  \n"}, {"exit", 3}}}});
    const auto env = login({{"GH_ENTERPRISE_TOKEN", "e1"}, {"GITHUB_ENTERPRISE_TOKEN", "e2"}, {"GITLAB_URI", "u"},
                            {"GITLAB_API_HOST", "h"}, {"NO_COLOR", "0"}});
    const auto ran = run_in(&env, kHere, project(), argv::gh_list("o/r"), kGithub);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, "[1]\n");
    EXPECT_EQ(ran->err, "warn");
    EXPECT_EQ(ran->code, 3);
    const auto log = calls(state());
    ASSERT_EQ(log.size(), 1u);
    const Words list = argv::gh_list("o/r");
    EXPECT_EQ(log[0]["argv"], Json(Words(list.begin() + 1, list.end())));
    EXPECT_EQ(log[0]["cwd"], project().string());
    EXPECT_EQ(log[0]["env"], (Json{{"GH_HOST", "github.com"}, {"GH_PROMPT_DISABLED", "1"}, {"GLAB_NO_PROMPT", "1"},
                                   {"NO_COLOR", "1"}, {"PATH", clients().string() + ":/usr/local/bin"}}));
}

TEST_F(ForgeRunnerTest, GitlabTokensReachGlabOnlyForThePersonsOwnGitlab) {
    install("glab", clients());
    const fs::path glab_dir = root() / "glab-config";
    t::write_file(glab_dir / "config.yml", "hosts:\n  gitlab.mine.io:\n    token: t\n");
    // The same configuration under a relative name must not count.
    const fs::path rel_dir = root() / "rel-glab";
    t::write_file(rel_dir / "config.yml", "hosts:\n  gitlab.rel.io:\n    token: t\n");
    const std::string relative = fs::relative(rel_dir, fs::current_path()).string();
    ASSERT_FALSE(fs::path(relative).is_absolute());
    struct Case {
        std::string host;
        std::optional<std::string> config_dir, gitlab_host;
        bool kept;
    };
    const Case cases[] = {
        {"gitlab.mine.io", glab_dir.string(), std::nullopt, true},
        {"gitlab.other.io", glab_dir.string(), std::nullopt, false},
        {"gitlab.own.io", std::nullopt, " HTTPS://GitLab.Own.IO:8443/api ", true},
        {"gitlab.other.io", std::nullopt, "gitlab.own.io", false},
        {"gitlab.rel.io", relative, std::nullopt, false},
    };
    for (const auto& c : cases) {
        fs::remove(state() / "calls.jsonl");
        auto env = login({{"GITLAB_TOKEN", "t1"}, {"GITLAB_ACCESS_TOKEN", "t2"}, {"OAUTH_TOKEN", "t3"}});
        if (c.config_dir) env["GLAB_CONFIG_DIR"] = *c.config_dir;
        if (c.gitlab_host) env["GITLAB_HOST"] = *c.gitlab_host;
        const Origin origin{c.host, "g/p", ForgeKind::GitLab};
        ASSERT_TRUE(run_in(&env, kHere, project(), argv::gl_list("g/p"), origin)) << c.host;
        const Json seen = calls(state()).at(0)["env"];
        EXPECT_EQ(seen.value("GITLAB_HOST", ""), c.host);
        for (const char* k : {"GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN"})
            EXPECT_EQ(seen.contains(k), c.kept) << c.host << " " << k;
    }
    const auto env = login({{"GLAB_CONFIG_DIR", relative}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}, {"USERPROFILE", ""}});
    EXPECT_EQ(glab_config_text(&env), "");
    EXPECT_TRUE(config_dirs(env_lookup(&env), "glab-cli").empty());
}

TEST_F(ForgeRunnerTest, ClientsAreFoundOnlyInAbsoluteFoldersAsExecutableFiles) {
    // A client in the project folder, reached by an empty or a relative
    // entry, and a folder named like the client: none of them runs.
    install("gh", project());
    install("gh", root() / "rel-bin");
    fs::create_directories(root() / "dir-bin/gh");
    const std::string relative = fs::relative(root() / "rel-bin", fs::current_path()).string();
    scenario(Json::object());
    for (const std::string& path : {std::string(":") + relative + "::.:" + (root() / "dir-bin").string(), std::string()}) {
        auto env = login({});
        env["PATH"] = path;
        const auto ran = run_in(&env, kHere, project(), argv::gh_list("o/r"), kGithub);
        ASSERT_FALSE(ran) << path;
        EXPECT_EQ(ran.error().message, "missing");
    }
    EXPECT_TRUE(calls(state()).empty());
    // Past the folder of that name, the real one is used.
    install("gh", clients());
    auto env = login({});
    env["PATH"] = (root() / "dir-bin").string() + ":" + relative + ":" + clients().string();
    EXPECT_EQ(find_client(&env, "gh"), clients() / "gh");
    ASSERT_TRUE(run_in(&env, kHere, project(), argv::gh_list("o/r"), kGithub));
    EXPECT_EQ(calls(state()).size(), 1u);
}

TEST_F(ForgeRunnerTest, AClientPastTheLimitIsEndedWithItsChild) {
    install("gh", clients());
    scenario({{"pr list", {{"sleep", 60}, {"child", true}}}});
    const auto env = login({});
    const auto ran = run_in(&env, kHere, project(), argv::gh_list("o/r"), kGithub, std::chrono::seconds(3));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "gh did not answer in time");
    const std::string pid_text = t::read_file(state() / "child.pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t child = std::stoi(pid_text);
    // The group was killed: the child is gone or a zombie awaiting its new parent.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        ended = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
        if (!ended) ::usleep(25000);
    }
    EXPECT_TRUE(ended) << "child " << child << " still runs";
}

TEST_F(ForgeRunnerTest, TeaRunsWithItsLoginAndSettlesTheAnswer) {
    install("tea", clients());
    t::write_file(config_home() / "tea/config.yml", "logins:\n  - name: work\n    url: https://git.example.net\n");
    scenario({{"api -i user", {{"http", 404}, {"stdout", R"({"message": "no such user"})"}}},
              {"api -i repos/o/r", {{"http", 200}, {"stdout", R"({"default_branch": "main"})"}}}});
    const auto env = login({{"XDG_CONFIG_HOME", config_home().string()}, {"GITEA_SERVER_URL", "x"},
                            {"GITEA_SERVER_TOKEN", "y"}});
    const Origin origin{"git.example.net", "o/r", ForgeKind::Gitea};
    const auto refused = run_in(&env, kHere, project(), forge_gitea::argv::user(), origin);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->code, 404);
    EXPECT_EQ(refused->err, "404: no such user");
    EXPECT_EQ(refused->out, "");
    const auto fine = run_in(&env, kHere, project(), forge_gitea::argv::repo("o/r"), origin);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->code, 0);
    EXPECT_EQ(fine->err, "");
    EXPECT_EQ(json_of(fine->out)->at("default_branch"), "main");
    const auto log = calls(state());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["argv"], Json({"api", "--login", "work", "-i", "user"}));
    EXPECT_FALSE(log[0]["env"].contains("GITEA_SERVER_URL"));
    EXPECT_FALSE(log[0]["env"].contains("GITEA_SERVER_TOKEN"));

    const Origin stranger{"gitea.corp.io", "o/r", ForgeKind::Gitea};
    const auto none = run_in(&env, kHere, project(), forge_gitea::argv::user(), stranger);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "tea has no login for gitea.corp.io (sign in with tea login add)");
    EXPECT_EQ(calls(state()).size(), 2u);
    // The client word must be the origin's.
    EXPECT_EQ(run_in(&env, kHere, project(), argv::gh_list("o/r"), origin).error().message,
              "gh does not match the folder's origin");
}

TEST_F(ForgeRunnerTest, StatusLookupRunsOnlyForFullHexIds) {
    EXPECT_FALSE(forge_gitea::status_lookup(kHere, project(), {"git.example.net", "o/r", ForgeKind::Gitea})(
        std::string(39, 'a')));
    EXPECT_FALSE(forge_gitea::status_lookup(kHere, project(), {"git.example.net", "o/r", ForgeKind::Gitea})(
        std::string(39, 'a') + "g"));
    EXPECT_TRUE(calls(state()).empty());
}

// The GitLab one-request read, through the login shell's environment.
class ForgeLoginTest : public t::GitTest {};

TEST_F(ForgeLoginTest, GitlabOneRequestReadsGlabsAnswerAndDropsFailures) {
    install_fake("glab");
    const fs::path state = root() / "glab-state";
    fs::create_directories(state);
    t::ScopedEnv fake("CORVEX_FAKE_GLAB", state.string());
    t::write_file(state / "scenario.json",
                  Json{{"mr view 7", {{"stdout", "notice: new version\n{\"iid\": 7, \"title\": \"T\"}\n"}}},
                       {"mr view 8", {{"stdout", "{\"iid\": 8}"}, {"exit", 1}}},
                       {"mr view 9", {{"stdout", "{\"iid\": 9} and more"}}}}
                      .dump());
    const Origin origin{"gitlab.com", "g/p", ForgeKind::GitLab};
    const auto got = gitlab_one(kHere, root(), origin, 7);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ref, "!7");
    EXPECT_EQ(got->title, "T");
    EXPECT_FALSE(gitlab_one(kHere, root(), origin, 8));
    EXPECT_FALSE(gitlab_one(kHere, root(), origin, 9));
    std::ifstream in(state / "calls.jsonl");
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    EXPECT_EQ(Json::parse(first)["argv"], Json({"mr", "view", "7", "-R", "g/p", "-F", "json"}));
}

// On a host everything goes to its file service, which checks the lists.
class ForgeHostTest : public t::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
    }
    void TearDown() override {
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        SshdTest::TearDown();
    }
    std::string repo(const std::string& name, const std::string& url) const {
        const fs::path dir = fs::canonical(sshd->host_home()) / "src" / name;
        fs::create_directories(dir);
        t::sh("git init -q . && git remote add origin '" + url + "'", dir);
        return dir.string();
    }
};

TEST_F(ForgeHostTest, EveryBuilderIsOfferedByTheHostProgramAndOneRuns) {
    // The host service starts with the fake gh on the host user's PATH.
    fs::create_directories(sshd->host_bin());
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/gh", sshd->host_bin() / "gh");
    const fs::path state = sshd->host_home() / ".fake-gh";
    fs::create_directories(state);
    t::write_file(state / "scenario.json", Json{{"pr list", {{"stdout", "[{\"number\": 4}]"}}}}.dump());
    const std::string gh = repo("gh", "git@github.com:o/r.git");
    const std::string gl = repo("gl", "https://gitlab.com/g/sub/p.git");
    const std::string tea = repo("tea", "https://codeberg.org/o/r.git");
    const std::string verdict = "Review verdict: ACCEPT (head " + kSha + ")";
    const std::string gp = "g/sub/p", host = "gitlab.com";
    const std::pair<std::string, Words> table[] = {
        {gh, argv::gh_list("o/r")},
        {gh, argv::gh_merge("o/r", 12, kSha)},
        {gh, argv::gh_checks("o/r", kSha)},
        {gh, argv::gh_log("o/r", 99)},
        {gh, pr_review::argv::gh_view("o/r", 12)},
        {gh, pr_review::argv::gh_diff("o/r", 12)},
        {gh, pr_review::argv::gh_comment("o/r", 12, verdict)},
        {gh, pr_review::argv::gh_from("o/r", "feat/x")},
        {gh, pr_review::argv::gh_repo("o/r")},
        {gh, pr_review::argv::gh_user()},
        {gl, argv::gl_list(gp)},
        {gl, argv::gl_view(gp, 12)},
        {gl, argv::gl_merge(gp, 12, kSha)},
        {gl, argv::gl_jobs(host, gp, 77)},
        {gl, argv::gl_trace(host, gp, 78)},
        {gl, argv::gl_diffs(host, gp, 12, 2)},
        {gl, pr_review::argv::gl_note(gp, 12, verdict)},
        {gl, pr_review::argv::gl_notes(host, gp, 12)},
        {gl, pr_review::argv::gl_project(host, gp)},
        {gl, pr_review::argv::gl_from(host, gp, "feat/a+b")},
        {gl, pr_review::argv::gl_user(host)},
        {gl, pr_review::argv::gl_upload(host, gp, std::string(32, 'c'), "shot.png")},
        {tea, forge_gitea::argv::list("o/r")},
        {tea, forge_gitea::argv::view("o/r", 12)},
        {tea, forge_gitea::argv::diff("o/r", 12)},
        {tea, forge_gitea::argv::files("o/r", 12, 2)},
        {tea, forge_gitea::argv::comments("o/r", 12, 3)},
        {tea, forge_gitea::argv::status("o/r", kSha)},
        {tea, forge_gitea::argv::repo("o/r")},
        {tea, forge_gitea::argv::user()},
        {tea, forge_gitea::argv::merge("o/r", 12, kSha)},
        {tea, forge_gitea::argv::comment("o/r", 12, verdict)},
    };
    for (const auto& [cwd, argv] : table) {
        auto reply = hostfs::call(sshd->alias(), Json{{"op", "exec"}, {"cwd", cwd}, {"argv", argv}, {"dry", true}}, {},
                                  false);
        ASSERT_TRUE(reply) << argv.back() << ": " << reply.error();
        EXPECT_EQ(reply->head.value("offered", Json(false)), Json(true)) << argv.back();
    }

    // One real run afterwards: the fake gh on the host user's PATH.
    const hostfs::At place = *hostfs::At::of(sshd->alias());
    const auto origin = origin_of(place, gh);
    ASSERT_TRUE(origin) << origin.error().message;
    EXPECT_EQ(*origin, kGithub);
    const auto ran = run(place, gh, argv::gh_list("o/r"), *origin);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->code, 0) << ran->err;
    const auto mrs = parse_github(*json_of(ran->out));
    ASSERT_EQ(mrs.size(), 1u);
    EXPECT_EQ(mrs[0].ref, "#4");
    const auto log = calls(state);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["env"].value("GH_HOST", ""), "github.com");
    // A list the host does not offer comes back as its refusal.
    const auto refused = run(place, gh, Words{"gh", "repo", "delete", "o/r"}, *origin);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(transient(refused)) << refused.error().message;
}

}  // namespace runner_test
}  // namespace corvex::pipelines
