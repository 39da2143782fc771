// The command-line forges' pure parts: origin detection, glab's hosts, the
// argument lists, the open-request record and its GitHub and GitLab
// readers, and the reading of a finished client run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "forges/client_read.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/pipelines.hpp"
#include "forges/review_argv.hpp"
#include "forges/tea_login.hpp"

namespace corvex::pipelines {
namespace pure_test {

const std::string kSha(40, 'a');

Json J(std::string_view text) { return Json::parse(text); }

TEST(ForgeOrigin, UrlsGiveTheirForgeOrTheirSentence) {
    const std::string not_url = "origin is not a forge URL", no_host = "origin has no valid host",
                      no_path = "origin has no group/project path";
    const std::string other = "origin (git.example.net) is not GitLab, GitHub, Gitea or Forgejo (for another Gitea or "
                              "Forgejo server, sign in with tea login add)";
    struct Case {
        std::string url;
        std::optional<Origin> origin;
        std::string error;
    };
    const std::string label64(64, 'a'), seg101(101, 'a');
    std::string host254;
    while (host254.size() < 254) host254 += "a.";
    host254 = host254.substr(0, 253) + "b";
    const Case cases[] = {
        {"git@github.com:owner/repo.git", Origin{"github.com", "owner/repo", ForgeKind::GitHub}, ""},
        {"git@github.com:owner/repo/extra.git", std::nullopt, "a GitHub origin is exactly owner/repo"},
        {"  HTTPS://Me@GitLab.COM:8443/g/sub/proj.git\t", Origin{"gitlab.com", "g/sub/proj", ForgeKind::GitLab}, ""},
        {"https://gitlab.com:/g/p", std::nullopt, not_url},
        {"https://gitlab.com:12a/g/p", std::nullopt, not_url},
        {"https://gitlab.com/g /p", std::nullopt, not_url},
        {"https://gitlab.com/g\t/p", std::nullopt, not_url},
        {"https://gitlab.com/g\u0085/p", std::nullopt, not_url},
        {"ftp://gitlab.com/g/p", std::nullopt, not_url},
        {"https://gitlab.com", std::nullopt, not_url},
        {"gitlab.com/g/p", std::nullopt, not_url},
        {"-x@github.com:o/r", std::nullopt, not_url},
        {"", std::nullopt, not_url},
        {"https://github.com/o/r.git.git", Origin{"github.com", "o/r.git", ForgeKind::GitHub}, ""},
        {"https://gitlab.com/o/r.git.git", Origin{"gitlab.com", "o/r.git", ForgeKind::GitLab}, ""},
        {"https://github.com/o/r.git/", Origin{"github.com", "o/r", ForgeKind::GitHub}, ""},
        {"https://github.com/o/r.GIT", Origin{"github.com", "o/r.GIT", ForgeKind::GitHub}, ""},
        {"https://gitlab.com/g//p", std::nullopt, no_path},
        {"https://gitlab.com/g/" + seg101, std::nullopt, no_path},
        {"https://gitlab.com/g/_p", std::nullopt, no_path},
        {"https://gitlab.com/a/b/c/d/e/f/g", std::nullopt, no_path},
        {"https://gitlab.com/a/b/c/d/e/f", Origin{"gitlab.com", "a/b/c/d/e/f", ForgeKind::GitLab}, ""},
        {"https://gitlab.com/a", std::nullopt, no_path},
        {"https://gitlab-eu.corp.io/a/b", Origin{"gitlab-eu.corp.io", "a/b", ForgeKind::GitLab}, ""},
        {"https://mygitlab.corp.io/a/b", std::nullopt,
         "origin (mygitlab.corp.io) is not GitLab, GitHub, Gitea or Forgejo (for another Gitea or Forgejo server, "
         "sign in with tea login add)"},
        {"https://gitlab.com/gitlab.com/p", std::nullopt, "origin's path starts with a host-like name"},
        {"https://" + label64 + ".io/a/b", std::nullopt, no_host},
        {"https://" + host254 + "/a/b", std::nullopt, no_host},
        {"https://gitlab.com./a/b", std::nullopt, no_host},
        {"https://gitlab-.io/a/b", std::nullopt, no_host},
        {"https://forgejo.corp.io/a/b", Origin{"forgejo.corp.io", "a/b", ForgeKind::Gitea}, ""},
        {"ssh://git@codeberg.org:22/a/b/c", std::nullopt, "a Gitea or Forgejo origin is exactly owner/repo"},
        {"https://git.example.net/a/b", std::nullopt, other},
    };
    for (const auto& c : cases) {
        const auto got = forge_of_with(c.url, {});
        if (c.origin) {
            ASSERT_TRUE(got) << c.url << ": " << got.error().message;
            EXPECT_EQ(*got, *c.origin) << c.url;
        } else {
            ASSERT_FALSE(got) << c.url;
            EXPECT_EQ(got.error().message, c.error) << c.url;
        }
    }
    // A server known only from a tea login.
    const auto known = forge_of_with("https://git.example.net/a/b", {"git.example.net"});
    ASSERT_TRUE(known);
    EXPECT_EQ(known->kind, ForgeKind::Gitea);
}

TEST(ForgeOrigin, SegmentsAndNames) {
    const std::pair<std::string, bool> segments[] = {
        {"a", true}, {"9x_.-", true}, {std::string(100, 'a'), true}, {std::string(101, 'a'), false}, {"", false},
        {"_a", false}, {".a", false}, {"a/b", false}, {"a b", false}, {"é", false}};
    for (const auto& [s, ok] : segments) EXPECT_EQ(segment_ok(s), ok) << s;
    const std::pair<std::string, bool> names[] = {
        {"codeberg.org", true}, {"gitea.com", true}, {"gitea", true}, {"forgejo-1.corp", true},
        {"gitea-x.corp", true}, {"mygitea.corp", false}, {"git.gitea.io", false}, {"forgejox.io", false}};
    for (const auto& [h, ok] : names) EXPECT_EQ(forge_gitea::named(h), ok) << h;
}

TEST(ForgeConfig, GlabHostsAreTheKeysAtTheFirstIndentUnderHosts) {
    const std::string text =
        "# comment\n"
        "git_protocol: ssh\n"
        "hosts:\n"
        "    gitlab.com:\n"
        "        token: secret\n"
        "        nested:\n"
        "    'GitLab.Mine.IO':   \n"
        "      # a note\n"
        "    \"q.io\":\n"
        "  odd.io:\n"
        "other:\n"
        "    not.a.host:\n";
    EXPECT_EQ(glab_hosts(text), (std::vector<std::string>{"gitlab.com", "gitlab.mine.io", "q.io"}));
    EXPECT_TRUE(glab_hosts("  hosts:\n    x.io:\n").empty());
}

TEST(ForgeCommandLines, EveryBuilderGivesItsListWordForWord) {
    using W = Words;
    const std::string p = "g/a/b/c", gp = "g%2Fa%2Fb%2Fc";
    const std::string list = std::string(kGhListFields), view = std::string(kGhViewFields),
                      from = std::string(kGhFromFields);
    EXPECT_EQ(list.size(), 165u);
    EXPECT_EQ(view.size(), 174u);
    EXPECT_EQ(from.size(), 84u);
    const std::pair<Words, Words> table[] = {
        {argv::gh_list("o/r"), W{"gh", "pr", "list", "-R", "o/r", "--state", "open", "--limit", "50", "--json", list}},
        {argv::gh_merge("o/r", 7, kSha),
         W{"gh", "pr", "merge", "7", "-R", "o/r", "--merge", "--match-head-commit", kSha, "--delete-branch"}},
        {argv::gh_checks("o/r", kSha),
         W{"gh", "api", "--hostname", "github.com", "repos/o/r/commits/" + kSha + "/check-runs?per_page=100"}},
        {argv::gh_log("o/r", 99), W{"gh", "api", "--hostname", "github.com", "repos/o/r/actions/jobs/99/logs"}},
        {argv::gl_list(p), W{"glab", "mr", "list", "-R", p, "-F", "json", "-P", "50"}},
        {argv::gl_view(p, 3), W{"glab", "mr", "view", "3", "-R", p, "-F", "json"}},
        {argv::gl_merge(p, 3, kSha), W{"glab", "mr", "merge", "3", "-R", p, "--sha", kSha, "--remove-source-branch",
                                       "--auto-merge=false", "--yes"}},
        {argv::gl_jobs("gl.io", p, 18446744073709551615ull),
         W{"glab", "api", "--hostname", "gl.io", "projects/" + gp + "/pipelines/18446744073709551615/jobs?per_page=100"}},
        {argv::gl_trace("gl.io", p, 5), W{"glab", "api", "--hostname", "gl.io", "projects/" + gp + "/jobs/5/trace"}},
        {argv::gl_diffs("gl.io", p, 3, 2),
         W{"glab", "api", "--hostname", "gl.io", "projects/" + gp + "/merge_requests/3/diffs?per_page=100&page=2"}},
        {pr_review::argv::gh_view("o/r", 4), W{"gh", "pr", "view", "4", "-R", "o/r", "--json", view}},
        {pr_review::argv::gh_diff("o/r", 4), W{"gh", "pr", "diff", "4", "-R", "o/r", "--color", "never"}},
        {pr_review::argv::gh_comment("o/r", 4, "a \"b\"\nc"),
         W{"gh", "pr", "comment", "4", "-R", "o/r", "--body", "a \"b\"\nc"}},
        {pr_review::argv::gh_from("o/r", "feat/x"), W{"gh", "pr", "list", "-R", "o/r", "--head", "feat/x", "--state",
                                                      "open", "--limit", "20", "--json", from}},
        {pr_review::argv::gh_repo("o/r"), W{"gh", "api", "--hostname", "github.com", "repos/o/r"}},
        {pr_review::argv::gh_user(), W{"gh", "api", "--hostname", "github.com", "user"}},
        {pr_review::argv::gl_note(p, 4, "x\ny"), W{"glab", "mr", "note", "4", "-R", p, "-m", "x\ny"}},
        {pr_review::argv::gl_notes("gl.io", p, 4),
         W{"glab", "api", "--hostname", "gl.io",
           "projects/" + gp + "/merge_requests/4/notes?per_page=100&sort=desc&order_by=created_at"}},
        {pr_review::argv::gl_project("gl.io", p), W{"glab", "api", "--hostname", "gl.io", "projects/" + gp}},
        {pr_review::argv::gl_from("gl.io", p, "feat/a+b"),
         W{"glab", "api", "--hostname", "gl.io",
           "projects/" + gp + "/merge_requests?state=opened&source_branch=feat%2Fa%2Bb&per_page=20"}},
        {pr_review::argv::gl_user("gl.io"), W{"glab", "api", "--hostname", "gl.io", "user"}},
        {pr_review::argv::gl_upload("gl.io", p, "s3cr", "a.png"),
         W{"glab", "api", "--hostname", "gl.io", "projects/" + gp + "/uploads/s3cr/a.png"}},
        {forge_gitea::argv::list("o/r"), W{"tea", "api", "-i", "repos/o/r/pulls?state=open&sort=recentupdate&limit=50"}},
        {forge_gitea::argv::view("o/r", 12), W{"tea", "api", "-i", "repos/o/r/pulls/12"}},
        {forge_gitea::argv::diff("o/r", 12), W{"tea", "api", "-i", "repos/o/r/pulls/12.diff"}},
        {forge_gitea::argv::files("o/r", 12, 3), W{"tea", "api", "-i", "repos/o/r/pulls/12/files?limit=50&page=3"}},
        {forge_gitea::argv::comments("o/r", 12, 4), W{"tea", "api", "-i", "repos/o/r/issues/12/comments?limit=50&page=4"}},
        {forge_gitea::argv::status("o/r", kSha), W{"tea", "api", "-i", "repos/o/r/commits/" + kSha + "/status"}},
        {forge_gitea::argv::repo("o/r"), W{"tea", "api", "-i", "repos/o/r"}},
        {forge_gitea::argv::user(), W{"tea", "api", "-i", "user"}},
        {forge_gitea::argv::merge("o/r", 12, kSha),
         W{"tea", "api", "-i", "-X", "POST", "-d",
           R"({"Do":"merge","head_commit_id":")" + kSha + R"(","delete_branch_after_merge":true})",
           "repos/o/r/pulls/12/merge"}},
        {forge_gitea::argv::comment("o/r", 12, "ok"),
         W{"tea", "api", "-i", "-X", "POST", "-d", R"({"body":"ok"})", "repos/o/r/issues/12/comments"}},
    };
    for (const auto& [got, want] : table) EXPECT_EQ(got, want) << (want.size() > 4 ? want[4] : want[1]);
}

TEST(ForgeCommandLines, QueryEncodingAndTeaBodies) {
    EXPECT_EQ(pr_review::query_enc("aZ09-._~/+% é"), "aZ09-._~%2F%2B%25%20%C3%A9");
    // Quotes, backslashes and controls escaped; other characters as they
    // are; invalid UTF-8 replaced rather than thrown on.
    EXPECT_EQ(forge_gitea::comment_body("a\"b\\c\nd\te\x01/\u00e9\x7f"),
              "{\"body\":\"a\\\"b\\\\c\\nd\\te\\u0001/\u00e9\x7f\"}");
    EXPECT_EQ(forge_gitea::comment_body("x\xff"), "{\"body\":\"x\xef\xbf\xbd\"}");
}

TEST(ForgeRecord, JsonKeepsItsOrderNullsAndOmissions) {
    Mr m;
    m.number = 5;
    m.ref = "#5";
    m.author = "ann";
    m.file_changes = std::vector<change_size::FileChange>{{"a", 1, 2, false, false}};
    EXPECT_EQ(to_json(m).dump(),
              R"({"number":5,"ref":"#5","title":"","url":"","branch":"","labels":[],"draft":false,"conflicts":null,)"
              R"("sha":"","pipeline":null,"squash":false,"target":"","author":"ann"})");
    m.conflicts = false;
    m.pipeline = Pipeline{"7", "failed", "s", {{"build", "", "exit 1", "", std::nullopt}}, "gone"};
    m.merge_refused = "r";
    m.fork = true;
    m.update_conflict = std::vector<std::string>{"x"};
    change_size::Size size;
    size.lines = 500;
    size.over = true;
    size.split = "split";
    m.size = size;
    m.agent = true;
    m.author_name = "Ann";
    m.agent_name = "Claude";
    m.review = "approved";
    m.created = "c";
    EXPECT_EQ(to_json(m).dump(),
              R"({"number":5,"ref":"#5","title":"","url":"","branch":"","labels":[],"draft":false,"conflicts":false,)"
              R"("sha":"","pipeline":{"id":"7","status":"failed","sha":"s","failed_jobs":[{"name":"build",)"
              R"("reason":"exit 1"}],"jobs_error":"gone"},"merge_refused":"r","squash":false,"target":"","fork":true,)"
              R"("update_conflict":["x"],"size":{"lines":500,"added":0,"deleted":0,"cap":400,"files":0,)"
              R"("excluded_lines":0,"over":true,"split":"split"},"author":"ann","created":"c","agent":true,)"
              R"("author_name":"Ann","agent_name":"Claude","review":"approved"})");
}

TEST(ForgeReaders, GithubListElements) {
    const Json answer = J(R"([
        {"number": 0, "title": "t", "url": "u", "headRefName": "b", "headRefOid": "ABCDEF0123", "baseRefName": "main",
         "isCrossRepository": true, "isDraft": true, "labels": [{"name": "x"}, 3, {"name": 4}, {"name": "y"}],
         "mergeable": "CONFLICTING", "reviewDecision": "CHANGES_REQUESTED", "author": {"login": "ann", "name": "Ann"},
         "createdAt": "c", "updatedAt": "u2", "files": [{"path": "a", "additions": 3, "deletions": -1}, {"x": 1}],
         "body": "text\r\n- Co-Authored-By: GitHub Copilot <c@x>"},
        {"number": -1}, {"number": 3.5}, {"number": "4"}, {"title": "none"},
        {"number": 8, "mergeable": "mergeable", "reviewDecision": "REVIEW_REQUIRED", "statusCheckRollup": []},
        {"number": 9, "mergeable": "MERGEABLE", "reviewDecision": "APPROVED", "files": null}
    ])");
    const auto mrs = parse_github(answer);
    ASSERT_EQ(mrs.size(), 3u);
    const Mr& a = mrs[0];
    EXPECT_EQ(a.ref, "#0");
    EXPECT_EQ(a.labels, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(a.draft && a.fork && a.agent);
    EXPECT_EQ(a.conflicts, std::optional<bool>(true));
    EXPECT_EQ(a.sha, "ABCDEF0123");
    EXPECT_EQ(a.review, std::optional<std::string>("changes"));
    EXPECT_EQ(a.agent_name, "GitHub Copilot");
    EXPECT_EQ(a.author_name, "Ann");
    ASSERT_TRUE(a.file_changes);
    EXPECT_EQ(*a.file_changes, (std::vector<change_size::FileChange>{{"a", 3, 0, false, false}}));
    EXPECT_FALSE(a.pipeline);
    EXPECT_EQ(mrs[1].number, 8u);
    EXPECT_FALSE(mrs[1].conflicts);
    EXPECT_FALSE(mrs[1].review);
    EXPECT_FALSE(mrs[1].pipeline);
    EXPECT_EQ(mrs[2].conflicts, std::optional<bool>(false));
    EXPECT_EQ(mrs[2].review, std::optional<std::string>("approved"));
    EXPECT_FALSE(mrs[2].file_changes);
    for (const char* not_list : {"{}", "\"x\"", "null"}) EXPECT_TRUE(parse_github(J(not_list)).empty()) << not_list;
}

TEST(ForgeReaders, GithubRollupGivesItsPipeline) {
    const std::string head = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string rollup;
        std::string id, status;
    };
    const Case cases[] = {
        {R"([{"status": "IN_PROGRESS"}])", "01234567", "running"},
        {R"([{"status": "COMPLETED", "conclusion": "TIMED_OUT"}])", "01234567", "failed"},
        {R"([{"status": "completed", "conclusion": "CANCELLED"}])", "01234567", "canceled"},
        {R"([{"status": "Completed", "conclusion": "NEUTRAL"}, {"status": "COMPLETED", "conclusion": "skipped"}])",
         "01234567", "success"},
        {R"([{"status": "COMPLETED", "conclusion": "FAILURE"}, {"state": "PENDING"}])", "01234567", "running"},
        {R"([{"state": "error"}, {"state": "SUCCESS"}])", "01234567", "failed"},
        {R"([{"state": "expected"}])", "01234567", "running"},
        // Full upper-casing: the ligature reads as "FI".
        {R"([{"status": "COMPLETED", "conclusion": "startup_\ufb01lure"}])", "01234567", "success"},
        {R"([{"status": "COMPLETED", "conclusion": "action_required"}])", "01234567", "failed"},
        {R"([{"status": "COMPLETED ", "conclusion": "SUCCESS"}])", "01234567", "running"},
        {R"([{"detailsUrl": "https://x/actions/runs/x", "status": "COMPLETED", "conclusion": "SUCCESS"},
            {"detailsUrl": 5, "targetUrl": "https://x/o/r/actions/runs/123456/job/9", "state": "SUCCESS"}])",
         "123456", "success"},
    };
    for (const auto& c : cases) {
        const auto mrs = parse_github(J(R"([{"number": 1, "headRefOid": ")" + head + R"(", "statusCheckRollup": )" +
                                        c.rollup + "}]"));
        ASSERT_EQ(mrs.size(), 1u);
        ASSERT_TRUE(mrs[0].pipeline) << c.rollup;
        EXPECT_EQ(mrs[0].pipeline->id, c.id) << c.rollup;
        EXPECT_EQ(mrs[0].pipeline->status, c.status) << c.rollup;
        EXPECT_EQ(mrs[0].pipeline->sha, head);
    }
    const auto short_head = parse_github(J(R"([{"number": 1, "headRefOid": "abc", "statusCheckRollup": [{"state": "SUCCESS"}]}])"));
    EXPECT_EQ(short_head[0].pipeline->id, "abc");
}

TEST(ForgeReaders, GitlabObjects) {
    const auto m = parse_gitlab(J(R"({"iid": 4, "title": "t", "web_url": "w", "source_branch": "s",
        "labels": ["a", 1, "b"], "draft": false, "work_in_progress": true, "has_conflicts": false, "sha": "S",
        "head_pipeline": {"id": 77, "status": "\u0130DLE", "sha": "p"}, "squash": false, "squash_on_merge": true,
        "target_branch": "main", "source_project_id": 1, "target_project_id": 2,
        "author": {"username": "bo", "name": "Bo"}, "detailed_merge_status": "requested_changes", "approved": true,
        "description": "> Generated with Cursor"})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ref, "!4");
    EXPECT_EQ(m->labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(m->draft);
    EXPECT_EQ(m->conflicts, std::optional<bool>(false));
    ASSERT_TRUE(m->pipeline);
    EXPECT_EQ(m->pipeline->id, "77");
    EXPECT_EQ(m->pipeline->status, "i\u0307dle");
    EXPECT_TRUE(m->squash);
    EXPECT_TRUE(m->fork);
    EXPECT_EQ(m->review, std::optional<std::string>("changes"));
    EXPECT_EQ(m->agent_name, "Cursor");

    const auto n = parse_gitlab(J(R"({"iid": 5, "work_in_progress": true, "has_conflicts": "yes",
        "head_pipeline": {"id": "x", "status": "Success"}, "source_project_id": 3, "target_project_id": 3,
        "approved": true})"));
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->draft);
    EXPECT_FALSE(n->conflicts);
    EXPECT_EQ(n->pipeline->id, "");
    EXPECT_EQ(n->pipeline->status, "success");
    EXPECT_FALSE(n->fork);
    EXPECT_EQ(n->review, std::optional<std::string>("approved"));
    EXPECT_FALSE(parse_gitlab(J(R"({"iid": 6, "head_pipeline": null, "source_project_id": 3})"))->pipeline);
    EXPECT_FALSE(parse_gitlab(J(R"({"iid": 6, "source_project_id": 3})"))->fork);
    for (const char* bad : {R"({"iid": -1})", R"({"iid": "1"})", R"({"iid": 1.5})", "[]", "null"})
        EXPECT_FALSE(parse_gitlab(J(bad))) << bad;
}

TEST(ForgeReaders, AgentTrailers) {
    struct Case {
        std::string body;
        bool made;
        std::string name;
    };
    const Case cases[] = {
        {"🤖 Generated with [Claude Code](https://x)", true, "Claude Code"},
        {"Co-Authored-By: Claude <noreply@x>", true, "Claude"},
        {"Generated with love and coffee", false, ""},
        {"Co-authored-by: Jane Doe <jane@x>", false, ""},
        {"Generated with my tool (claude)", true, ""},
        {"Generated with aider-chat (v1)", true, "aider-chat"},
        {"* generated with devin\r\nmore", true, "devin"},
        {"I used claude here", false, ""},
        {"Generated with [Codex but the name runs on and on for quite a while longer", true,
         "Codex but the name runs on and on for…"},
        {"Generated with nothing\nCo-authored-by: Gemini Bot <g@x>", true, "Gemini Bot"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_made(c.body), c.made) << c.body;
        EXPECT_EQ(agent_named(c.body), c.name) << c.body;
    }
}

TEST(ForgeResults, ReasonTransientAndJson) {
    using hostfs::Ran;
    const std::pair<Ran, std::string> reasons[] = {
        {Ran{"out", "error\n\n   real text  \nmore", 1}, "real text"},
        {Ran{"\nfirst out\n", "  \n ", 1}, "first out"},
        {Ran{"bad \xff byte", "", 1}, "bad \xef\xbf\xbd byte"},
        {Ran{"", "", 1}, "failed"},
        {Ran{"text", "ERROR", 1}, "failed"},
        {Ran{"", std::string(500, 'x'), 1}, std::string(300, 'x')},
    };
    for (const auto& [ran, want] : reasons) EXPECT_EQ(reason(ran), want) << ran.err;
    std::string letters;
    for (int i = 0; i < 400; ++i) letters += "\u00e9";
    EXPECT_EQ(reason(Ran{"", letters, 1}), letters.substr(0, 600));

    EXPECT_EQ(transient(fail("ssh: connect to host h: Connection refused")),
              std::optional<std::string>("ssh: connect to host h: Connection refused"));
    EXPECT_FALSE(transient(fail("path is OUTSIDE THE JAIL")));
    EXPECT_FALSE(transient(fail("tea has no login for x (sign in with tea login add)")));
    EXPECT_EQ(transient(Ran{"", "HTTP 503 Service Unavailable", 1}), std::optional<std::string>("HTTP 503 Service Unavailable"));
    EXPECT_FALSE(transient(Ran{"", "merge conflict in a.txt", 1}));
    EXPECT_FALSE(transient(Ran{"", "", 1}));

    EXPECT_FALSE(json_of("no json here"));
    EXPECT_FALSE(json_of(""));
    EXPECT_EQ(json_of("notice: update available\n[1, {\"a\": 2}]\n  "), J(R"([1, {"a": 2}])"));
    EXPECT_FALSE(json_of("{\"a\": 1} trailing"));
    std::string deep(300, '[');
    EXPECT_FALSE(json_of(deep + std::string(300, ']')));
}

TEST(ChangeSize, DiffLinesAndGithubFiles) {
    EXPECT_EQ(change_size::diff_lines("--- a/x\n+++ b/x\n@@ -1,2 +1,3 @@\n ctx\n-old\n+new\n+more\r\n\\ No newline\n@@ x\n+z"),
              (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
    EXPECT_EQ(change_size::diff_lines("+++ b\n--- a\n+x"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_FALSE(change_size::parse_github_files(J("{}")));
    EXPECT_EQ(change_size::parse_github_files(J("[]")), std::optional<std::vector<change_size::FileChange>>(
                                                            std::vector<change_size::FileChange>{}));
}

}  // namespace pure_test
}  // namespace corvex::pipelines
