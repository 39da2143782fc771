// What the poll attaches to each request: the failed jobs of head
// pipelines (the log tail as a terminal showed it, picking and ranking per
// forge, the cache with its expiry on an injected clock) and the size cap
// (the hand-written glob, .gitattributes reading, also from origin/T of a
// real repository, counting and the split advice, the gate's sentences, the
// forge pages with their limits and cache). The forge is a runner that
// answers by argument list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "base/text.hpp"
#include "forges/failed_jobs.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/size_cap.hpp"
#include "git/git_fixture.hpp"

namespace corvex::pipeline_jobs {
namespace failed_jobs_test {

namespace fs = std::filesystem;
using pipelines::ForgeKind;
using pipelines::Mr;
using pipelines::Origin;
using pipelines::Pipeline;
using pipelines::Words;

const hostfs::At kLocal = *hostfs::At::of(std::nullopt);
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

std::string joined(const Words& w) {
    std::string out;
    for (const auto& x : w) out += (out.empty() ? "" : " ") + x;
    return out;
}

// A forge answering by the whole argument list; anything else is an error.
struct FakeForge {
    std::map<std::string, Result<hostfs::Ran>> answers;
    std::vector<std::string> asked;
    void answer(const Words& w, std::string out, int code = 0, std::string err = {}) {
        answers.insert_or_assign(joined(w), hostfs::Ran{std::move(out), std::move(err), code});
    }
    void refuse(const Words& w, std::string error) { answers.insert_or_assign(joined(w), fail(std::move(error))); }
    Runner runner() {
        return [this](const Words& w) -> Result<hostfs::Ran> {
            asked.push_back(joined(w));
            const auto it = answers.find(joined(w));
            if (it == answers.end()) return fail("unexpected " + joined(w));
            return it->second;
        };
    }
};

std::vector<Mr> one_request(std::string id, std::string status, std::string sha = kSha) {
    Mr mr;
    mr.number = 7;
    mr.sha = sha;
    mr.pipeline = Pipeline{std::move(id), std::move(status), std::move(sha), {}, std::nullopt};
    return {mr};
}

class FailedJobs : public ::testing::Test {
protected:
    void SetUp() override {
        testing::forget_cache();
        testing::set_clock([this] { return m_now; });
    }
    void TearDown() override {
        testing::set_clock(nullptr);
        testing::forget_cache();
    }
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};

TEST(FailedJobLog, KeepsWhatATerminalShowedOfTheFailures) {
    const std::string esc = "\x1b";
    const struct {
        const char* name;
        std::string trace;
        std::string log;
    } cases[] = {
        {"progress rewritten", "10% error\r50% error\r100% error done\n", "100% error done"},
        {"empty last version", "first error\r \r\n", "first error"},
        {"colour", esc + "[31;1mERROR:" + esc + "[0m build\tbroke\n", "ERROR: build broke"},
        {"title and link", esc + "]0;title\a" + esc + "]8;;u" + esc + "\\failed here" + esc + "(B\n", "failed hereB"},
        {"escape only", esc + "[31m" + esc + "[0m\nerror\n", "error"},
        {"controls and C1", std::string("a\x01 error\x7f") + "\xc2\x85" + "x  \n", "a errorx"},
        {"not an error", "all good\nwarning: fine\n", ""},
        {"Unicode case", "Permission DENIED\nZUGRIFF FAILED für dich\n", "Permission DENIED\nZUGRIFF FAILED für dich"},
        {"token masked", "error: https://bot:s3cret@git.example.com/x failed\n",
         "error: https://[redacted]@git.example.com/x failed"},
        {"invalid UTF-8", "error \xff\n", "error \xef\xbf\xbd"},
        {"leading space kept", "   error indented   \n", "   error indented"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_of(c.trace), c.log) << c.name;
}

TEST(FailedJobLog, KeepsTheLastFifteenLinesWithinTheByteBudget) {
    std::string trace;
    for (int i = 1; i <= 40; ++i) trace += "error " + std::to_string(i) + "\n";
    std::string want;
    for (int i = 26; i <= 40; ++i) want += (want.empty() ? "" : "\n") + ("error " + std::to_string(i));
    EXPECT_EQ(log_of(trace), want);

    const std::string long_line = "error " + std::string(494, 'x');
    EXPECT_EQ(log_of(long_line), "error " + std::string(293, 'x') + "…");

    // Ten lines of 299 characters and "…" (302 bytes): six fit in 2048.
    std::string big;
    for (int i = 0; i < 10; ++i) big += std::to_string(i) + " error " + std::string(500, 'y') + "\n";
    const std::string log = log_of(big);
    EXPECT_LE(log.size(), 2048u);
    EXPECT_EQ(log.substr(0, 2), "4 ");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
}

TEST(FailedJobLog, ShortTextsLoseControlsAndStayShort) {
    EXPECT_EQ(s(Json("  build\n\tjob  ")), "buildjob");
    EXPECT_EQ(s(Json(std::string(250, 'z'))), std::string(200, 'z'));
    EXPECT_EQ(s(Json(3)), "");
    EXPECT_EQ(s(Json(nullptr)), "");
}

TEST_F(FailedJobs, GitLabRanksFailuresAndReadsTraces) {
    const Origin origin{"gitlab.example.com", "team/app", ForgeKind::GitLab};
    FakeForge forge;
    forge.answer(pipelines::argv::gl_jobs(origin.host, origin.path, 55), R"([
        {"id": 1, "name": "cancel-a", "stage": "s", "status": "canceled"},
        {"id": 2, "name": "allowed", "stage": "s", "status": "failed", "allow_failure": true},
        {"id": 3, "name": "unit", "stage": "test", "status": "failed", "failure_reason": "script_failure"},
        {"id": 4, "name": "ok", "status": "success"},
        {"id": 0, "name": "lint", "stage": "test", "status": "failed"},
        {"id": 5, "name": "allowed-2", "status": "failed", "allow_failure": true},
        {"id": 6, "name": "cancel-b", "status": "canceled"}])");
    forge.answer(pipelines::argv::gl_trace(origin.host, origin.path, 3), "compile\nerror: token=glpat-abcdefghijklmnopqrst\n");
    forge.answer(pipelines::argv::gl_trace(origin.host, origin.path, 2), "", 1, "HTTP 403 Forbidden");
    forge.answer(pipelines::argv::gl_trace(origin.host, origin.path, 5), "failed\n");
    forge.answer(pipelines::argv::gl_trace(origin.host, origin.path, 1), "error\n");
    auto mrs = one_request("55", "failed");
    attach(kLocal, "/p", origin, mrs, forge.runner());
    const auto& jobs = mrs[0].pipeline->failed_jobs;
    ASSERT_EQ(jobs.size(), 5u);
    std::vector<std::string> names;
    for (const auto& j : jobs) names.push_back(j.name);
    EXPECT_EQ(names, (std::vector<std::string>{"unit", "lint", "allowed", "allowed-2", "cancel-a"}));
    EXPECT_EQ(jobs[0].reason, "script_failure");
    EXPECT_EQ(jobs[0].stage, "test");
    EXPECT_EQ(jobs[0].log.find("glpat-"), std::string::npos) << jobs[0].log;
    EXPECT_EQ(jobs[1].reason, "failed");
    EXPECT_FALSE(jobs[1].log_error) << "a job without an id has no log";
    EXPECT_EQ(jobs[2].log_error, "HTTP 403 Forbidden");
    EXPECT_FALSE(mrs[0].pipeline->jobs_error);

    // Missing rights make the entry expire after ten minutes.
    forge.asked.clear();
    attach(kLocal, "/p", origin, mrs, forge.runner());
    EXPECT_TRUE(forge.asked.empty());
    m_now += std::chrono::seconds(599);
    attach(kLocal, "/p", origin, mrs, forge.runner());
    EXPECT_TRUE(forge.asked.empty());
    m_now += std::chrono::seconds(1);
    attach(kLocal, "/p", origin, mrs, forge.runner());
    EXPECT_FALSE(forge.asked.empty()) << "read again at 600 s";
}

TEST_F(FailedJobs, GitHubChecksOfOtherAppsHaveNoLog) {
    const Origin origin{"github.com", "o/r", ForgeKind::GitHub};
    FakeForge forge;
    forge.answer(pipelines::argv::gh_checks(origin.path, kSha), R"({"check_runs": [
        {"id": 9, "name": "ci", "conclusion": "cancelled", "app": {"slug": "github-actions"}},
        {"id": 8, "name": "scan", "conclusion": "failure", "app": {"slug": "other-app"}},
        {"id": 7, "name": "build", "conclusion": "timed_out", "app": {"slug": "github-actions"}},
        {"id": 6, "name": "fine", "conclusion": "success", "app": {"slug": "github-actions"}}]})");
    forge.answer(pipelines::argv::gh_log(origin.path, 7), "step\n##[error]Process completed with exit code 1.\n");
    forge.answer(pipelines::argv::gh_log(origin.path, 9), "", 1, "connection reset by peer");
    auto mrs = one_request("x", "canceled", "0123456789ABCDEF0123456789abcdef01234567");
    mrs[0].pipeline->sha = "0123456789ABCDEF0123456789abcdef01234567";
    attach(kLocal, "/p", origin, mrs, forge.runner());
    const auto& jobs = mrs[0].pipeline->failed_jobs;
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].name, "scan");
    EXPECT_EQ(jobs[0].reason, "failure");
    EXPECT_TRUE(jobs[0].log.empty());
    EXPECT_FALSE(jobs[0].log_error);
    EXPECT_EQ(jobs[1].log, "##[error]Process completed with exit code 1.");
    EXPECT_EQ(jobs[2].log_error, "connection reset by peer");
    // A passing log failure keeps the result out of the cache.
    EXPECT_EQ(testing::cache_size(), 0u);
}

TEST_F(FailedJobs, ErrorsStatusesAndTheCacheBound) {
    const Origin gitea{"codeberg.org", "o/r", ForgeKind::Gitea};
    FakeForge forge;
    forge.answer(forge_gitea::argv::status(gitea.path, kSha), R"({"statuses": [
        {"context": "ci/a", "status": "failure", "description": ""},
        {"context": "ci/b", "state": "error", "description": "boom"},
        {"context": "ci/c", "status": "success"}]})");
    auto mrs = one_request("1", "failed");
    attach(kLocal, "/g", gitea, mrs, forge.runner());
    ASSERT_EQ(mrs[0].pipeline->failed_jobs.size(), 2u);
    EXPECT_EQ(mrs[0].pipeline->failed_jobs[0].reason, "failure");
    EXPECT_EQ(mrs[0].pipeline->failed_jobs[1].reason, "boom");

    // A green pipeline drops the entry of its key.
    EXPECT_EQ(testing::cache_size(), 1u);
    auto green = one_request("1", "success");
    attach(kLocal, "/g", gitea, green, forge.runner());
    EXPECT_EQ(testing::cache_size(), 0u);
    EXPECT_TRUE(green[0].pipeline->failed_jobs.empty());

    const Origin lab{"gitlab.example.com", "t/a", ForgeKind::GitLab};
    const struct {
        const char* id;
        std::optional<std::string> answer_err;  // runner error text for the job list
        int code;
        std::string out;
        std::string want;
        bool cached;
    } cases[] = {
        {"abc", std::nullopt, 0, "", "no pipeline id", true},
        {"0", std::nullopt, 0, "", "no pipeline id", true},
        {"11", std::nullopt, 1, "", "failed jobs not readable: HTTP 500 https://[redacted]@h", true},
        {"12", "glab did not answer in time", 0, "", "failed jobs not readable: glab did not answer in time", false},
        {"13", std::nullopt, 0, "Not JSON", "failed jobs not readable: the job list was not JSON", true},
        {"14", std::nullopt, 0, R"({"jobs": []})", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        testing::forget_cache();
        const auto id = text::parse_u64(c.id);
        if (id && *id != 0) {
            const Words list = pipelines::argv::gl_jobs(lab.host, lab.path, *id);
            if (c.answer_err) forge.refuse(list, *c.answer_err);
            else forge.answer(list, c.out, c.code, "HTTP 500 https://u:p@h");
        }
        auto m = one_request(c.id, "failed");
        attach(kLocal, "/l", lab, m, forge.runner());
        EXPECT_EQ(m[0].pipeline->jobs_error.value_or(""), c.want);
        EXPECT_EQ(testing::cache_size(), c.cached ? 1u : 0u);
    }

    testing::forget_cache();
    for (int i = 0; i < 256; ++i) {
        auto m = one_request("abc", "failed");
        m[0].pipeline->sha = std::to_string(i);
        attach(kLocal, "/n", lab, m, forge.runner());
    }
    EXPECT_EQ(testing::cache_size(), 256u);
    auto m = one_request("abc", "failed");
    attach(kLocal, "/other", lab, m, forge.runner());
    EXPECT_EQ(testing::cache_size(), 1u) << "emptied before the 257th entry";
}

}  // namespace failed_jobs_test
}  // namespace corvex::pipeline_jobs

namespace corvex::change_size {
namespace size_cap_test {

namespace t = corvex::test;
namespace fs = std::filesystem;
using pipelines::ForgeKind;
using pipelines::Mr;
using pipelines::Origin;
using pipelines::Words;

const hostfs::At kLocal = *hostfs::At::of(std::nullopt);

FileChange file(std::string path, std::uint64_t added, std::uint64_t deleted = 0) {
    return {std::move(path), added, deleted, false, false};
}

TEST(SizeCapGlob, MatchesAsGitAttributesPatterns) {
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } rows[] = {
        {"*.pb.go", "api.pb.go", true},      {"*.pb.go", "x/api.pb.go", false},  {"gen/*.ts", "gen/a.ts", true},
        {"gen/*.ts", "gen/sub/a.ts", false}, {"gen/**/*.ts", "gen/a.ts", true},  {"gen/**/*.ts", "gen/s/t/a.ts", true},
        {"**/dist/x", "dist/x", true},       {"**/dist/x", "a/b/dist/x", true},  {"**/dist/x", "adist/x", false},
        {"vendor/**", "vendor/a/b", true},   {"vendor/**", "vendor/", true},     {"vendor/**", "vendorx", false},
        {"a?c", "abc", true},                {"a?c", "a/c", false},              {"[ab].txt", "a.txt", false},
        {"[ab].txt", "[ab].txt", true},      {"*", "", true},                    {"CAPS", "caps", false},
        {"a**b", "ab", true},                {"a**b", "ax/b", true},             {"a**b", "axb", false},
    };
    for (const auto& r : rows) EXPECT_EQ(glob(r.pattern, r.text), r.match) << r.pattern << " ~ " << r.text;
    // Many stars against a long path end quickly.
    EXPECT_FALSE(glob("*a*a*a*a*a*a*a*a*a*a*b", std::string(3000, 'a')));
}

TEST(SizeCapGlob, DerivedPatternsComeFromTheirTokens) {
    const std::string text =
        "# comment\r\n"
        "  *.gen.ts   linguist-generated=true  \n"
        "docs/** -diff binary\n"
        "lock.txt merge=corvex-lock\n"
        "a.txt linguist-generated=false\n"
        "b.txt -linguist-generated\n"
        "c.txt text eol=lf\n"
        "d.txt\u00a0binary\n"
        "\n";
    EXPECT_EQ(derived_patterns(text), (std::vector<std::string>{"*.gen.ts", "docs/**", "lock.txt", "d.txt"}));
}

TEST(SizeCapCount, CountsAgainstTheCapAndAdvisesASplit) {
    const std::vector<std::string> none;
    EXPECT_FALSE(measure({file("a", 400)}, none, {}).over);
    EXPECT_TRUE(measure({file("a", 200, 201)}, none, {}).over);
    FileChange withheld = file("big.bin", 0);
    withheld.unmeasured = true;
    EXPECT_FALSE(measure({withheld}, none, {}).over);
    const Size one_more = measure({withheld, file("b", 1)}, none, {});
    EXPECT_TRUE(one_more.over);
    EXPECT_EQ(one_more.lines, 401u);
    EXPECT_EQ(one_more.unmeasured, (std::vector<std::string>{"big.bin"}));

    FileChange generated = file("gen/x.go", 30);
    generated.generated = true;
    const Size excluded = measure({file("deep/Cargo.lock", 100, 5), generated, file("ui/a.gen.ts", 7), file("src/a.go", 3)},
                                  {"/*.gen.ts"}, {});
    EXPECT_EQ(excluded.lines, 3u);
    EXPECT_EQ(excluded.excluded_lines, 142u);
    EXPECT_EQ(excluded.excluded, (std::vector<std::string>{"deep/Cargo.lock", "gen/x.go", "ui/a.gen.ts"}));
    EXPECT_EQ(excluded.files, 1u);

    // Labels: only the exact override label counts, and only over the cap.
    EXPECT_FALSE(measure({file("a", 10)}, none, {"large-change"}).override_label);
    EXPECT_FALSE(measure({file("a", 500)}, none, {"Large-Change"}).override_label);
    EXPECT_TRUE(measure({file("a", 500)}, none, {"large-change"}).override_label);

    std::vector<FileChange> files;
    for (int i = 0; i < 4; ++i) files.push_back(file("src/c/f" + std::to_string(i), 125));
    files.push_back(file("src/a/x", 300));
    files.push_back(file("src/b/y", 150));
    files.push_back(file("docs/r.md", 60));
    files.push_back(file("top", 10));
    const Size big = measure(files, none, {});
    ASSERT_TRUE(big.split);
    EXPECT_EQ(*big.split,
              "Split it into 3 MRs of at most 400 changed lines, each reviewable on its own (tests with their code); "
              "1) src/c (500 lines, 4 files: over the cap on its own, split it by concern); "
              "2) src/a (300), docs (60), . (10); 3) src/b (150). A justified large change (a mechanical rename, "
              "moved files, vendored code) stays one MR: label it large-change and say why in its description; "
              "its merge is recorded as an override.");
}

TEST(SizeCapCount, TheGateSaysAllowOverrideOrRefuse) {
    EXPECT_FALSE(gate(std::nullopt).refused);
    EXPECT_FALSE(gate(std::nullopt).override_lines);
    Size size;
    size.lines = 400;
    EXPECT_FALSE(gate(size).refused);
    size.lines = 512;
    size.over = true;
    EXPECT_EQ(gate(size).refused, "512 changed lines, over the cap of 400 (derived files and lockfiles not counted): "
                                  "split it, or label it large-change with a reason");
    size.override_label = true;
    EXPECT_EQ(gate(size).override_lines, 512u);
    EXPECT_FALSE(gate(size).refused);
}

std::string joined_words(const Words& w) {
    std::string out;
    for (const auto& x : w) out += (out.empty() ? "" : " ") + x;
    return out;
}

class SizeCapForge : public t::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        testing::forget_cache();
    }
    void TearDown() override {
        testing::forget_cache();
        GitTest::TearDown();
    }
    Runner runner() {
        return [this](const Words& w) -> Result<hostfs::Ran> {
            const std::string key = joined_words(w);
            asked.push_back(key);
            const auto it = pages.find(key);
            if (it == pages.end()) return fail("unexpected " + key);
            return hostfs::Ran{it->second, "", 0};
        };
    }
    std::map<std::string, std::string> pages;
    std::vector<std::string> asked;
};

Json gitlab_page(int count, int lines_each) {
    Json page = Json::array();
    std::string diff = "--- a\n+++ b\n@@ -1 +1 @@\n";
    for (int i = 0; i < lines_each; ++i) diff += "+x\n";
    for (int i = 0; i < count; ++i) page.push_back({{"new_path", "f" + std::to_string(i)}, {"diff", diff}});
    return page;
}

TEST_F(SizeCapForge, GitLabPagesGiteaPagesAndFailures) {
    const Origin lab{"gitlab.example.com", "t/a", ForgeKind::GitLab};
    pages[joined_words(pipelines::argv::gl_diffs(lab.host, lab.path, 3, 1))] = gitlab_page(100, 1).dump();
    pages[joined_words(pipelines::argv::gl_diffs(lab.host, lab.path, 3, 2))] = "warning\n[]";
    Mr mr;
    mr.number = 3;
    mr.sha = "abc";
    mr.target = "-odd";
    Mr draft = mr;
    draft.draft = true;
    Mr headless = mr;
    headless.sha.clear();
    Mr broken = mr;
    broken.number = 4;
    std::vector<Mr> mrs{mr, draft, headless, broken};
    fs::create_directories(root() / "p");
    t::sh("git init -q", root() / "p");
    attach(kLocal, root() / "p", lab, mrs, runner());
    ASSERT_TRUE(mrs[0].size);
    EXPECT_EQ(mrs[0].size->lines, 100u);
    EXPECT_FALSE(mrs[1].size || mrs[1].size_unknown);
    EXPECT_FALSE(mrs[2].size || mrs[2].size_unknown);
    EXPECT_EQ(mrs[3].size_unknown, "the forge did not give the diff");
    EXPECT_EQ(testing::cache_size(), 1u) << "a failed measurement is not kept";
    asked.clear();
    std::vector<Mr> again{mr};
    attach(kLocal, root() / "p", lab, again, runner());
    EXPECT_TRUE(asked.empty()) << "the same head is measured once";
    EXPECT_EQ(again[0].size, mrs[0].size);

    // Ten full pages and no more.
    for (std::uint32_t p = 1; p <= 11; ++p)
        pages[joined_words(pipelines::argv::gl_diffs(lab.host, lab.path, 5, p))] = gitlab_page(100, 0).dump();
    Mr many = mr;
    many.number = 5;
    std::vector<Mr> big{many};
    asked.clear();
    attach(kLocal, root() / "p", lab, big, runner());
    EXPECT_EQ(asked.size(), 10u);
    EXPECT_EQ(big[0].size->files, 1000u);

    const Origin tea{"codeberg.org", "o/r", ForgeKind::Gitea};
    Json full = Json::array();
    for (int i = 0; i < 50; ++i) full.push_back({{"filename", "g" + std::to_string(i)}, {"additions", 1}, {"deletions", 1}});
    pages[joined_words(forge_gitea::argv::files(tea.path, 8, 1))] = full.dump();
    pages[joined_words(forge_gitea::argv::files(tea.path, 8, 2))] = R"([{"filename": "last", "additions": 5}])";
    Mr pull = mr;
    pull.number = 8;
    std::vector<Mr> pulls{pull};
    attach(kLocal, root() / "p", tea, pulls, runner());
    ASSERT_TRUE(pulls[0].size);
    EXPECT_EQ(pulls[0].size->lines, 105u);

    // GitHub takes the list answer's files, and without them has no size.
    const Origin hub{"github.com", "o/r", ForgeKind::GitHub};
    Mr listed = mr;
    listed.number = 9;
    listed.file_changes = std::vector<FileChange>{file("a", 2, 2)};
    Mr bare = mr;
    bare.number = 10;
    std::vector<Mr> hubs{listed, bare};
    attach(kLocal, root() / "p", hub, hubs, runner());
    EXPECT_EQ(hubs[0].size->lines, 4u);
    EXPECT_FALSE(hubs[0].file_changes);
    EXPECT_EQ(hubs[1].size_unknown, "the forge did not give the diff");
}

TEST_F(SizeCapForge, DerivedFilesComeFromTheTargetOnOrigin) {
    make_origin_and_clone();
    // The target marks gen/ derived; the checked-out main does not.
    in_work({"checkout", "-q", "-b", "release"});
    t::write_file(work() / ".gitattributes", "gen/** linguist-generated\n");
    in_work({"add", "-A"});
    in_work({"commit", "-q", "-m", "attributes"});
    in_work({"push", "-q", "origin", "release"});
    in_work({"checkout", "-q", "main"});
    t::write_file(work() / ".gitattributes", "*.md -diff\n");
    in_work({"add", "-A"});
    in_work({"commit", "-q", "-m", "main attributes"});

    const Origin hub{"github.com", "o/r", ForgeKind::GitHub};
    const auto request = [&](std::uint64_t n, std::string target) {
        Mr mr;
        mr.number = n;
        mr.sha = "s";
        mr.target = std::move(target);
        mr.file_changes = std::vector<FileChange>{file("gen/a.go", 50), file("README.md", 7), file("src/b.go", 1)};
        return mr;
    };
    std::vector<Mr> mrs{request(1, "release"), request(2, "-release"), request(3, "")};
    attach(kLocal, work(), hub, mrs, runner());
    EXPECT_EQ(mrs[0].size->excluded, (std::vector<std::string>{"gen/a.go"}));
    EXPECT_EQ(mrs[0].size->lines, 8u);
    // A target that could be an option, and no target, read HEAD's file.
    EXPECT_EQ(mrs[1].size->excluded, (std::vector<std::string>{"README.md"}));
    EXPECT_EQ(mrs[2].size->excluded, (std::vector<std::string>{"README.md"}));
}

}  // namespace size_cap_test
}  // namespace corvex::change_size
