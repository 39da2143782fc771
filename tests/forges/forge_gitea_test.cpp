// tea's logins, the settling of its HTTP answers, the inserted login, and
// the readers of Gitea and Forgejo answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "forges/forge_gitea.hpp"
#include "forges/tea_login.hpp"

namespace corvex::forge_gitea {
namespace readers_test {

Json J(std::string_view text) { return Json::parse(text); }

TEST(TeaConfig, LoginsByTheLineReader) {
    const std::string text =
        "preferences:\n"
        "  editor: false\n"
        "logins:   \n"
        "  - url: \"https://Me@Git.Example.NET:3000/base\"\n"
        "    name: work\n"
        "    token: secret\n"
        "  - name: -bad\n"
        "    url: https://bad1.io\n"
        "  - name: " + std::string(65, 'n') + "\n"
        "    url: https://bad2.io\n"
        "  - name: nourl\n"
        "    url: bad3.io\n"
        "  # comment\n"
        "  - name: 'second'\n"
        "    url: https://git.example.net\n"
        "  - name: codeberg\n"
        "    url: https://codeberg.org\r\n"
        "other:\n"
        "  - name: outside\n"
        "    url: https://outside.io\n";
    EXPECT_EQ(logins(text), (std::vector<Login>{{"work", "git.example.net"}, {"second", "git.example.net"},
                                                {"codeberg", "codeberg.org"}}));
    EXPECT_EQ(login_for("git.example.net", text), std::optional<std::string>("work"));
    EXPECT_EQ(login_for("GIT.example.net", text), std::nullopt);
    EXPECT_EQ(hosts(text), (std::vector<std::string>{"git.example.net", "git.example.net", "codeberg.org"}));
    // An indented "logins:" opens nothing.
    EXPECT_TRUE(logins("x:\n  logins:\n  - name: a\n    url: https://a.io\n").empty());
}

TEST(TeaRuns, WithLoginAndSettle) {
    EXPECT_EQ(with_login({"tea", "api", "-i", "user"}, "L"), (Words{"tea", "api", "--login", "L", "-i", "user"}));
    EXPECT_EQ(with_login({"tea"}, "L"), (Words{"tea", "--login", "L"}));

    struct Case {
        hostfs::Ran in, out;
    };
    const std::string long_msg(400, 'm');
    const Case cases[] = {
        {{"{\"id\":1}", "HTTP/1.1 201 Created\nX: y", 0}, {"{\"id\":1}", "", 0}},
        {{"noise {\"message\": \"  not found \"}", "Date: x\r\nHTTP/2 404 Not Found\r\n", 0}, {"", "404: not found", 404}},
        {{"<html>", "HTTP/1.1 403 Forbidden", 0}, {"", "403: the forge refused the call", 403}},
        {{"{\"message\": \"   \"}", "HTTP/1.1 409", 0}, {"", "409: the forge refused the call", 409}},
        {{"{\"message\": \"" + long_msg + "\"}", "HTTP/1.1 +422 x", 0}, {"", "422: " + long_msg.substr(0, 300), 422}},
        {{"out", "no status line", 0}, {"out", "no status line", 0}},
        {{"out", "HTTP/1.1 500", 1}, {"out", "HTTP/1.1 500", 1}},
        {{"out", "HTTP/1.1 99999", 0}, {"out", "HTTP/1.1 99999", 0}},
        {{"out", "HTTP/", 0}, {"out", "HTTP/", 0}},
        {{"out", "HTTP/1.1 0", 0}, {"", "0: the forge refused the call", -1}},
    };
    for (const auto& c : cases) {
        const auto got = settle(c.in);
        EXPECT_EQ(got.out, c.out.out) << c.in.err;
        EXPECT_EQ(got.code, c.out.code) << c.in.err;
        EXPECT_EQ(got.err, c.out.err) << c.in.err;
    }
}

TEST(GiteaReaders, PullObjects) {
    const std::string sha = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
    const Json pull = J(R"({"number": 12, "title": "  WIP: more words", "html_url": "h", "draft": false,
        "head": {"ref": "feat", "sha": ")" + sha + R"(", "repo": {"id": 4}}, "base": {"ref": "main", "repo": {"id": 4}},
        "labels": [{"name": "a"}, "b", {"name": "c"}], "mergeable": true, "user": {"login": "ann", "full_name": "Ann A"},
        "created_at": "c", "updated_at": "u", "body": "Co-authored-by: Claude <x>"})");
    const auto m = parse_pull(pull, J(R"({"state": "warning", "sha": "ABC", "total_count": 1})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ref, "#12");
    EXPECT_TRUE(m->draft);
    EXPECT_EQ(m->conflicts, std::optional<bool>(false));
    EXPECT_EQ(m->sha, "abcdef0123456789abcdef0123456789abcdef01");
    ASSERT_TRUE(m->pipeline);
    EXPECT_EQ(m->pipeline->id, "ABCDEF01");
    EXPECT_EQ(m->pipeline->status, "success");
    EXPECT_EQ(m->pipeline->sha, "abc");
    EXPECT_EQ(m->labels, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(m->fork);
    EXPECT_EQ(m->author_name, "Ann A");
    EXPECT_TRUE(m->agent);
    EXPECT_EQ(m->agent_name, "Claude");
    EXPECT_FALSE(m->file_changes);

    const std::pair<std::string, bool> titles[] = {
        {"  WIP: x", true}, {"[WiP] x", true}, {"wip x", false}, {"[wip x", false}, {" wi", false}, {"\u3000wip:", true}};
    for (const auto& [title, draft] : titles) {
        Json p = J(R"({"number": 1})");
        p["title"] = title;
        EXPECT_EQ(parse_pull(p, std::nullopt)->draft, draft) << title;
    }
    const std::pair<std::string, std::optional<bool>> merge[] = {
        {"true", false}, {"false", true}, {"null", std::nullopt}};
    for (const auto& [v, conflicts] : merge)
        EXPECT_EQ(parse_pull(J(R"({"number": 1, "mergeable": )" + v + "}"), std::nullopt)->conflicts, conflicts) << v;
    const std::pair<std::string, bool> forks[] = {
        {R"({"repo": null})", true}, {R"({"repo": {"id": 9}})", true}, {R"({"repo": {"id": "9"}})", false},
        {R"({"repo": {"id": 4}})", false}};
    for (const auto& [head, fork] : forks)
        EXPECT_EQ(parse_pull(J(R"({"number": 1, "head": )" + head + R"(, "base": {"repo": {"id": 4}}})"), std::nullopt)->fork,
                  fork)
            << head;
    const std::pair<std::string, std::optional<std::string>> statuses[] = {
        {R"({"total_count": 0, "statuses": [], "state": "success"})", std::nullopt},
        {R"({"statuses": [{}], "state": "error"})", "failed"},
        {R"({"total_count": 2, "state": "pending"})", "running"},
        {R"({"total_count": 2})", "running"},
        {R"({"total_count": 1, "state": "failure"})", "failed"}};
    for (const auto& [status, want] : statuses) {
        const auto got = parse_pull(J(R"({"number": 1})"), J(status));
        EXPECT_EQ(got->pipeline ? std::optional<std::string>(got->pipeline->status) : std::nullopt, want) << status;
    }
    for (const char* bad : {R"({"number": -1})", R"({"number": 12.5})", R"({"number": "12"})", "{}"})
        EXPECT_FALSE(parse_pull(J(bad), std::nullopt)) << bad;
}

TEST(GiteaReaders, ListAsksStatusPerLoweredHeadAndSkipsBadElements) {
    std::vector<std::string> asked;
    const auto mrs = pulls(J(R"([{"number": 2, "head": {"sha": "AB"}}, {"number": -1, "head": {"sha": "CD"}},
                                 {"number": 3}])"),
                           [&](const std::string& sha) -> std::optional<Json> {
                               asked.push_back(sha);
                               return J(R"({"total_count": 1, "state": "success"})");
                           });
    ASSERT_EQ(mrs.size(), 2u);
    EXPECT_EQ(mrs[0].number, 2u);
    EXPECT_EQ(mrs[1].number, 3u);
    EXPECT_EQ(mrs[0].pipeline->status, "success");
    EXPECT_EQ(asked, (std::vector<std::string>{"ab", "cd", ""}));
    EXPECT_TRUE(pulls(J("{}"), [](const std::string&) { return std::optional<Json>(); }).empty());
}

TEST(GiteaReaders, FilesPagesAndNotes) {
    EXPECT_FALSE(parse_files(J(R"({"message": "x"})")));
    EXPECT_EQ(*parse_files(J(R"([{"filename": "a", "additions": null, "deletions": 4}, {"additions": 1},
                                 {"filename": "b", "additions": 2}])")),
              (std::vector<change_size::FileChange>{{"a", 0, 4, false, false}, {"b", 2, 0, false, false}}));
    const std::pair<std::uint64_t, std::vector<std::uint64_t>> pages[] = {
        {0, {1}}, {50, {1}}, {51, {1, 2}}, {100, {1, 2}}, {101, {2, 3}}, {250, {4, 5}}};
    for (const auto& [count, want] : pages) EXPECT_EQ(comment_pages(count), want) << count;
    const Json got = notes({J(R"([{"id": 1, "body": "one", "user": {"login": "a"}, "created_at": "t1"},
                                  {"id": 2, "body": 5, "extra": true}])"),
                            J(R"({"message": "error body"})"), J(R"([{"id": 3, "user": "x"}])")});
    EXPECT_EQ(got.dump(),
              R"([{"id":3,"body":null,"author":{"login":null},"created_at":null},)"
              R"({"id":2,"body":5,"author":{"login":null},"created_at":null},)"
              R"({"id":1,"body":"one","author":{"login":"a"},"created_at":"t1"}])");
}

}  // namespace readers_test
}  // namespace corvex::forge_gitea
