// Doc lists and pages on this computer against the shared fake companion
// (service first, the cloud command line after, the local verdict for an
// unlinked project), their 30-second cache per account epoch, and the
// previews of files a page names, confined to the project.
#include "docs/reads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "docs/answers.hpp"
#include "media/withheld.hpp"

namespace corvex::docs {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// Both command lines are matched as whole argument lists, so a run of the cloud line never counts
// as a run of the local one, although they differ only in the first word.
const std::vector<std::string> kCloudList = {"cloud", "docs", "list", "--json"};
const std::vector<std::string> kLocalList = {"docs", "list", "--json"};

// The id doubles as the title, and each test gives every source its own id, so pages[0].id tells
// which source answered. The extra pair of braces makes pages an array of one object; with one
// pair fewer it would be a plain object and the index 0 would fail.
Json list_doc(const std::string& id) {
    return {{"contract", "local-read/1"}, {"pages", {{{"id", id}, {"title", id}}}}};
}

// Ties a scripted answer to one exact argument list. The answer is taken by value, so the tables
// of cases are left unchanged.
Json cli(const std::vector<std::string>& args, Json answer) {
    answer["args"] = args;
    return answer;
}

class DocsReads : public test::CompanionTest {
protected:
    // The base fixture has to be set up first, because its folders are used right after. The
    // profile puts the fake's bin folder at the front of PATH. The cache is cleared here as well
    // as in TearDown, since it lives outside the fixture and could hold entries from an earlier
    // test.
    void SetUp() override {
        CompanionTest::SetUp();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        dir = root() / "proj";
        fs::create_directories(dir);
        testing::clear_cache();
        // Time stands still unless a test calls after(), so the cache ages by exact seconds. The
        // function holds this fixture's pointer, which is why TearDown has to take it out again.
        account_scope::testing::set_clock([this] { return m_start + m_offset; });
    }
    void TearDown() override {
        testing::clear_cache();
        testing::set_before_read({});
        account_scope::testing::set_clock({});
        CompanionTest::TearDown();
    }
    void after(std::chrono::seconds by) { m_offset += by; }
    hostfs::At here() const { return *hostfs::At::of(std::nullopt); }
    // Describes one GET route of the fake service. The status becomes 200 only when the answer
    // names none, so a case can still script another one.
    static Json route(const char* kind, const char* path, Json answer) {
        answer["method"] = "GET";
        answer["path"] = path;
        answer["kind"] = kind;
        answer["params"] = {"project_root"};
        if (!answer.contains("status")) answer["status"] = 200;
        return answer;
    }
    fs::path dir;

private:
    account_scope::Clock::time_point m_start = account_scope::Clock::now();
    std::chrono::seconds m_offset{0};
};

// Each source lists a different id, so the answer shows who was asked. The second load_list
// follows at once, with the clock unmoved, and still sees the new source: load_list itself does
// not answer from the cache, unlike pages_at. The command line has to run in the project folder.
TEST_F(DocsReads, ServiceFirstThenTheCloudLine) {
    fake->scenario({{"service", {{"routes", {route("docs.list", "/v1/local/docs", {{"json", list_doc("svc")}})}}}},
                    {"cli", {cli(kCloudList, {{"json", list_doc("cli")}})}}});
    fake->start_service();
    EXPECT_EQ(load_list(dir.string())["pages"][0]["id"], "svc");
    EXPECT_EQ(fake->count(kCloudList), 0);
    fake->stop_services();
    EXPECT_EQ(load_list(dir.string())["pages"][0]["id"], "cli");
    EXPECT_EQ(fake->count(kCloudList), 1);
    EXPECT_EQ(fake->run_entries().back()["cwd"], dir.string());
}

// The space becomes %20 and the slash %2F, so the id stays one segment of the path instead of
// adding another. The service sends only a Markdown body; the heading "## One" has to come back as
// the first section.
TEST_F(DocsReads, APageFromTheServiceByItsEncodedId) {
    Json page_doc = {{"contract", "local-read/1"}, {"page", {{"id", "a b/c"}, {"body", "## One\nx"}}}};
    fake->scenario({{"service", {{"routes", {route("docs.page", "/v1/local/docs/{id}", {{"json", page_doc}})}}}}});
    fake->start_service();
    const Json a = show_at(here(), dir.string(), "a b/c", false);
    EXPECT_EQ(a["page"]["sections"][0]["heading"], "One") << a;
    const auto requests = fake->requests();
    ASSERT_FALSE(requests.empty());
    const std::string target = requests.back()["target"];
    EXPECT_TRUE(target.starts_with("/v1/local/docs/a%20b%2Fc?project_root=")) << target;
    EXPECT_TRUE(fake->runs().empty()) << "the service answered: no command line";
}

// A no_vault refusal, from the service or the cloud line, leads to one local run. A good local
// list turns the code into not_synced with linked true. A local command that is unknown keeps
// no_vault, with linked false and local needs_update. Any other refusal, such as rate_limited,
// starts no local run. In the first case the cloud line is scripted with the id "never", so a
// wrong fall-through would show in the answer.
TEST_F(DocsReads, UnlinkedAnswersFoldInTheLocalRun) {
    const Json no_vault = {{"contract", "local-read/1"}, {"error", {{"code", "no_vault"}, {"message", "No vault."}}}};
    const struct {
        const char* what;
        Json service;  // null: no service
        Json cloud;
        Json local;  // null: no local answer expected to run
        const char* expect;
    } cases[] = {
        {"a service no_vault runs only the local line", {{"json", no_vault}}, {{"json", list_doc("never")}},
         {{"json", list_doc("local")}},
         R"({"ok":false,"needs_update":false,"reason":"No vault.","pages":[],"code":"not_synced","linked":true})"},
        {"the cloud line's no_vault and a good local list", nullptr, {{"json", no_vault}, {"exit", 1}},
         {{"json", list_doc("local")}},
         R"({"ok":false,"needs_update":false,"reason":"No vault.","pages":[],"code":"not_synced","linked":true})"},
        {"an old local companion", nullptr, {{"json", no_vault}, {"exit", 1}},
         {{"stderr", "error: unrecognized subcommand 'docs'"}, {"exit", 2}},
         R"({"ok":false,"needs_update":false,"reason":"No vault.","pages":[],"code":"no_vault","linked":false,"local":"needs_update"})"},
        {"another refusal stays as it is", nullptr,
         {{"json", {{"error", {{"code", "rate_limited"}, {"message", "Slow down."}}}}}, {"exit", 1}}, nullptr,
         R"({"ok":false,"needs_update":false,"reason":"Slow down.","pages":[],"code":"rate_limited"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the service of an earlier case could answer in place of the command line.
        fake->stop_services();
        Json scenario = {{"cli", {cli(kCloudList, c.cloud)}}};
        if (!c.local.is_null()) scenario["cli"].push_back(cli(kLocalList, c.local));
        if (!c.service.is_null()) scenario["service"] = {{"routes", {route("docs.list", "/v1/local/docs", c.service)}}};
        fake->scenario(scenario);
        if (!c.service.is_null()) fake->start_service();
        // The fake keeps counting across scenarios, so each case compares the difference and not
        // the total.
        const int cloud_before = fake->count(kCloudList);
        const int local_before = fake->count(kLocalList);
        const Json a = load_list(dir.string());
        if (c.expect) {
            // The whole text is compared, so the order of the keys and any added key matter too.
            EXPECT_EQ(a.dump(), c.expect);
        }
        // A service that answers no_vault has still answered, so the cloud line must not run after
        // it.
        EXPECT_EQ(fake->count(kCloudList) - cloud_before, c.service.is_null() ? 1 : 0);
        EXPECT_EQ(fake->count(kLocalList) - local_before, c.local.is_null() ? 0 : 1);
    }
}

// The id holds both kinds of quotes, a semicolon, a command substitution and backticks. Only the
// white space around it is trimmed; everything inside has to reach the command unchanged.
TEST_F(DocsReads, APageIdWithShellCharactersArrivesAsOneArgument) {
    const std::string id = "it's; $(touch pwned) `x` \"q\"";
    fake->scenario({{"cli", {cli({"cloud", "docs", "show", id, "--json"},
                                 {{"json", {{"page", {{"id", "p"}, {"sections", {{{"text", "hello"}}}}}}}}})}}});
    const Json a = show_at(here(), dir.string(), "  " + id + "\t ", false);
    EXPECT_EQ(a["page"]["sections"][0]["text"], "hello") << a;
    EXPECT_EQ(fake->count({"cloud", "docs", "show", id, "--json"}), 1);
    // If a shell had expanded the id, touch would have left this file in the folder where the
    // command runs.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// The limit is 400 bytes: 400 pass and 401 do not. A leading dash is refused because the id would
// read as an option. The bytes c2 85 are the control character U+0085 in UTF-8, and ff alone is
// not UTF-8 at all.
TEST_F(DocsReads, PageIdsThatAreRefused) {
    const std::string ok400(400, 'a');
    fake->scenario({{"cli", {cli({"cloud", "docs", "show", ok400, "--json"},
                                 {{"json", {{"page", {{"id", "p"}, {"sections", {{{"text", "x"}}}}}}}}})}}});
    for (const std::string& bad : {std::string(401, 'a'), std::string("   "), std::string("a\tb"), std::string("-x"),
                                  std::string("--json"), std::string("a\xc2\x85z"), std::string("\xff")}) {
        EXPECT_EQ(show_at(here(), dir.string(), bad, false)["reason"], "not a page id") << bad;
    }
    // The refusals come before any command is started, not from its answer.
    EXPECT_TRUE(fake->runs().empty());
    EXPECT_EQ(show_at(here(), dir.string(), ok400, false)["ok"], true);
    EXPECT_EQ(show_at(here(), (root() / "gone").string(), ok400, false)["reason"], "folder not found");
}

// An entry made at second 0 still serves at 29 and is already stale at exactly 30. A forced read
// skips the entry but replaces it, so the next plain read gives "three" without a run. That makes
// three runs; the two failures after the new epoch each run again, which gives five.
TEST_F(DocsReads, ThirtySecondsPerEpochForceAndFailures) {
    fake->scenario({{"cli", {cli(kCloudList, {{"json", list_doc("one")}})}}});
    ASSERT_EQ(pages_at(here(), dir.string(), false)["pages"][0]["id"], "one");
    fake->scenario({{"cli", {cli(kCloudList, {{"json", list_doc("two")}})}}});
    after(29s);
    EXPECT_EQ(pages_at(here(), dir.string(), false)["pages"][0]["id"], "one");
    after(1s);
    EXPECT_EQ(pages_at(here(), dir.string(), false)["pages"][0]["id"], "two");
    fake->scenario({{"cli", {cli(kCloudList, {{"json", list_doc("three")}})}}});
    EXPECT_EQ(pages_at(here(), dir.string(), true)["pages"][0]["id"], "three");
    EXPECT_EQ(pages_at(here(), dir.string(), false)["pages"][0]["id"], "three");
    EXPECT_EQ(fake->count(kCloudList), 3);
    // A new epoch empties the cache at once, without waiting for the 30 seconds.
    account_scope::advance();
    EXPECT_EQ(testing::cache_size(), 0u);
    fake->scenario({{"cli", {cli(kCloudList, {{"stderr", "error: boom"}, {"exit", 1}})}}});
    EXPECT_EQ(pages_at(here(), dir.string(), false)["reason"], "error: boom");
    EXPECT_EQ(pages_at(here(), dir.string(), false)["reason"], "error: boom");
    EXPECT_EQ(fake->count(kCloudList), 5) << "a failure is never kept";
    EXPECT_EQ(pages_at(here(), (root() / "none").string(), false)["reason"], "folder not found");
}

// The scripted size is 16 bytes over 64 MiB (67,108,864). The reason has to name the size, not a
// JSON error from the cut text.
TEST_F(DocsReads, OutputPastTheRunnersCapIsAFailureNotHalfADocument) {
    fake->scenario({{"cli", {cli(kCloudList, {{"stdout", "{\"pages\":["}, {"bytes", (64 << 20) + 16}})}}});
    const Json a = load_list(dir.string());
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["reason"], "cor-vex printed more than 64 MiB, so its answer was dropped");
}

class DocFiles : public DocsReads {
protected:
    Result<session_data::FileView> view(const std::string& path) { return file_at(here(), dir.string(), path); }
    // ASSERT_FALSE leaves only this helper, which keeps error() from being read on a success; the
    // caller goes on with its next path. At most 200 characters of a wrongly served file are
    // printed.
    void expect_refused(const std::string& path, std::string_view sentence) {
        auto v = view(path);
        ASSERT_FALSE(v) << path << " gave " << session_data::to_json(*v).dump().substr(0, 200);
        EXPECT_EQ(v.error().message, sentence) << path;
    }
};

// Any ".." is refused, even in "docs/../a.md", which would end inside the project. The two links
// look like inside paths and are refused for where they lead. A path that names nothing but the
// project itself gets the same sentence.
TEST_F(DocFiles, PathsInsideTheProjectOnly) {
    test::write_file(dir / "docs" / "a.md", "# A\n");
    test::write_file(root() / "secret.txt", "outside");
    fs::create_directory_symlink(root(), dir / "up");
    fs::create_symlink(root() / "secret.txt", dir / "docs" / "out.md");
    for (const char* p : {"../secret.txt", "docs/../../x", "docs/../a.md", "/etc/hosts", "", "./", "  ./ ",
                          "docs/out.md", "up/secret.txt"}) {
        expect_refused(p, kOutside);
    }
    // White space around the path and repeated "./" are dropped before the lookup.
    auto a = view(" ./././docs/a.md ");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(session_data::to_json(*a).dump(), R"({"kind":"text","mime":"md","content":"# A\n","size":4})");
    // A missing file and a folder are ordinary views with their own kind; only a missing project
    // folder is an error.
    EXPECT_EQ(view("docs/none.md")->kind, "missing");
    EXPECT_EQ(view("docs")->kind, "dir");
    EXPECT_EQ(file_at(here(), (root() / "nope").string(), "a.md").error().message, "folder not found");
}

// Secret names match in any letter case, and a link is judged by its target: notes.md is refused
// because it leads to .env, although both lie in the project.
TEST_F(DocFiles, SecretsFifosAndSizeEdges) {
    test::write_file(dir / ".env", "KEY=1");
    test::write_file(dir / "conf" / ".ENV.local", "KEY=2");
    fs::create_symlink(dir / ".env", dir / "notes.md");
    expect_refused(".env", media::kSecret);
    expect_refused("conf/.ENV.local", media::kSecret);
    expect_refused("notes.md", media::kSecret);
    // This pipe has no writer, so a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    expect_refused("pipe", kNotAFile);

    // Both limits include their last byte: text passes at 1,048,576 bytes and images at 8,388,608,
    // and one byte more is too_large. An image is known by its extension in any letter case, while
    // big.md falls under the smaller text limit.
    test::write_file(dir / "one.txt", std::string(1 << 20, 'a'));
    test::write_file(dir / "over.txt", std::string((1 << 20) + 1, 'a'));
    test::write_file(dir / "bin.dat", std::string("\xff\xfe", 2));
    test::write_file(dir / "img.PNG", std::string(8 << 20, 'p'));
    test::write_file(dir / "big.png", std::string((8 << 20) + 1, 'p'));
    test::write_file(dir / "big.md", std::string(2 << 20, 'm'));
    const struct {
        const char* path;
        const char* kind;
        const char* mime;
        std::uint64_t size;
    } cases[] = {
        {"one.txt", "text", "txt", 1u << 20},
        {"over.txt", "too_large", "", (1u << 20) + 1},
        {"bin.dat", "binary", "dat", 2},
        {"img.PNG", "image", "image/png", 8u << 20},
        {"big.png", "too_large", "image/png", (8u << 20) + 1},
        {"big.md", "too_large", "", 2u << 20},
    };
    for (const auto& c : cases) {
        auto v = view(c.path);
        ASSERT_TRUE(v) << c.path << ": " << v.error().message;
        EXPECT_EQ(v->kind, c.kind) << c.path;
        EXPECT_EQ(v->mime, c.mime) << c.path;
        EXPECT_EQ(v->size, c.size) << c.path;
    }
    // Base64 turns each started group of 3 bytes into 4 characters: 8,388,608 bytes make 2,796,203
    // groups and so 11,184,812 characters.
    EXPECT_EQ(view("img.PNG")->content.size(), ((8u << 20) + 2) / 3 * 4) << "Base64 of the whole image";
}

// The hook runs after the path was checked and before the file is read, so the swap hits a path
// already found good. A file that became a link is refused as no file, a folder that became a link
// as outside.
TEST_F(DocFiles, ALinkSwappedInAfterTheCheckCannotLeadOut) {
    test::write_file(dir / "docs" / "a.md", "inside");
    test::write_file(root() / "elsewhere" / "a.md", "OUTSIDE");
    struct Swap {
        const char* what;
        std::function<void()> swap;
        std::string_view sentence;
    };
    const Swap swaps[] = {
        {"the file becomes a link",
         [&] {
             fs::remove(dir / "docs" / "a.md");
             fs::create_symlink(root() / "elsewhere" / "a.md", dir / "docs" / "a.md");
         },
         kNotAFile},
        {"its folder becomes a link",
         [&] {
             fs::remove_all(dir / "docs");
             fs::create_directory_symlink(root() / "elsewhere", dir / "docs");
         },
         kOutside},
    };
    for (const auto& s : swaps) {
        SCOPED_TRACE(s.what);
        // Each case starts from a real folder and file. remove_all deletes a link itself and not
        // what it points to, so the elsewhere folder outlives the swaps.
        fs::remove_all(dir / "docs");
        test::write_file(dir / "docs" / "a.md", "inside");
        int calls = 0;
        testing::set_before_read([&] {
            ++calls;
            s.swap();
        });
        expect_refused("docs/a.md", s.sentence);
        // Proves that the swap really took place; otherwise the refusal could have come from the
        // earlier check.
        EXPECT_EQ(calls, 1);
        // The hook refers to calls and s, which end with this round of the loop.
        testing::set_before_read({});
    }
}

}  // namespace
}  // namespace corvex::docs
