// The knowledge and docs views on a host, through a real ssh connection and
// the host file service, with the shared fake companion on the host's PATH:
// a list, a page, the knowledge document and previews of files a page names.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/account_scope.hpp"
#include "docs/reads.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "knowledge/project.hpp"
#include "media/withheld.hpp"
#include "remote/master.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::docs {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Gives each test a project folder in the home of the test ssh server and starts it with empty
// caches, because the tests count how often the companion ran on the host.
class ViewsOnHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        testing::clear_cache();
        knowledge::testing::clear_cache();
        // canonical() needs an existing path, so the home is resolved first and src/app, which is
        // created only on the next line, is added afterwards.
        folder = (fs::canonical(sshd->host_home()) / "src/app").string();
        fs::create_directories(folder);
    }
    void TearDown() override {
        testing::clear_cache();
        knowledge::testing::clear_cache();
        CompanionHostTest::TearDown();
    }
    // Dereferenced without a check, so it may only be called once the base SetUp has started the
    // server and its alias is known.
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    void scenario(const Json& cli) const { test::write_file(host("cor-vex.json"), Json{{"cli", cli}}.dump()); }
    // Reads back the argument lists that the fake logged, one JSON object to a line, in the order
    // they ran. With exceptions turned off, a line that does not parse gives a value that is no
    // object and is skipped. A log that does not exist yet gives an empty list.
    std::vector<Words> runs() const {
        std::vector<Words> out;
        std::ifstream in(host("cor-vex.log"));
        std::string line;
        while (std::getline(in, line)) {
            const Json e = Json::parse(line, nullptr, false);
            if (e.is_object() && e.value("type", "") == "cli") out.push_back(e["argv"].get<Words>());
        }
        return out;
    }
    std::string folder;
};

// The cloud answer exits with 1 but still prints a document, so its error must be read from there.
// Because it says no_vault, the local list is asked next, and its one page turns the code into
// not_synced.
TEST_F(ViewsOnHost, ListWithTheLocalVerdictPageAndKnowledge) {
    scenario({{{"args", {"cloud", "docs", "list", "--json"}},
               {"json", {{"error", {{"code", "no_vault"}, {"message", "No vault."}}}}},
               {"exit", 1}},
              {{"args", {"docs", "list", "--json"}}, {"json", {{"pages", {{{"id", "local"}}}}}}},
              {{"args", {"cloud", "docs", "show", "guide one", "--json"}},
               {"json", {{"contract", "local-read/1"}, {"page", {{"id", "guide one"}, {"body", "## Setup\nrun it"}}}}}},
              {{"args", {"knowledge", "export", "--format", "json"}},
               {"stdout", "warning: old index\n"},
               {"json", {{"project_root", folder}, {"facts", {{{"value", "Builds with make"}}}}}}}});
    const Json list = pages_at(at(), folder, false);
    EXPECT_EQ(list.dump(),
              R"({"ok":false,"needs_update":false,"reason":"No vault.","pages":[],"code":"not_synced","linked":true})");
    // The id has a space, so it must be quoted for the shell on the host. Unquoted, it would
    // arrive as two arguments and miss the scenario; the log below confirms that it came as one.
    const Json page = show_at(at(), folder, "guide one", false);
    EXPECT_EQ(page["page"]["sections"][0]["heading"], "Setup") << page;
    // The scenario prints a warning line ahead of this document, so the reader has to find the
    // JSON behind it.
    const Json knowledge = knowledge::project_at(at(), folder, false);
    EXPECT_EQ(knowledge["facts"][0]["text"], "Builds with make") << knowledge;
    EXPECT_EQ(knowledge["project_root"], folder);
    EXPECT_EQ(knowledge::project_at(at(), folder, false), knowledge);

    // The log is read before the refusals below, so this check says nothing about whether they
    // reached the companion.
    const auto ran = runs();
    EXPECT_EQ(ran, (std::vector<Words>{{"cloud", "docs", "list", "--json"},
                                      {"docs", "list", "--json"},
                                      {"cloud", "docs", "show", "guide one", "--json"},
                                      {"knowledge", "export", "--format", "json"}}))
        << "each once: the second knowledge read was kept";

    // An id that starts with a dash could be taken as an option by the command, so it is refused
    // as an id.
    EXPECT_EQ(show_at(at(), folder, "-rf", false)["reason"], "not a page id");
    EXPECT_EQ(pages_at(at(), folder + "/missing", false)["reason"], "folder not found on the host");
    EXPECT_EQ(knowledge::project_at(at(), folder + "/missing", false)["reason"], "folder not found on the host");
}

// A folder, a missing file and a file that is too large are answers with their own kind. Leaving
// the project, a withheld name, something that is no regular file and a missing project folder are
// errors.
TEST_F(ViewsOnHost, FilesInsideTheHostProjectOnly) {
    test::write_file(fs::path(folder) / "docs" / "a.md", "# on the host\n");
    test::write_file(fs::path(folder) / ".env", "KEY=1");
    // One byte more than 1 MiB. The answer still gives the full size although the content is not
    // sent.
    test::write_file(fs::path(folder) / "big.md", std::string((1 << 20) + 1, 'm'));
    test::write_file(sshd->host_home() / "src" / "outside.md", "outside");
    // The link lies inside the project but its target does not, so checking the text of the path
    // is not enough; the link has to be followed before the decision.
    fs::create_symlink(sshd->host_home() / "src" / "outside.md", fs::path(folder) / "docs" / "out.md");

    auto a = file_at(at(), folder, "./docs/a.md");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(session_data::to_json(*a).dump(), R"({"kind":"text","mime":"md","content":"# on the host\n","size":14})");
    EXPECT_EQ(file_at(at(), folder, "docs")->kind, "dir");
    EXPECT_EQ(file_at(at(), folder, "docs/none.md")->kind, "missing");
    auto big = file_at(at(), folder, "big.md");
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->kind, "too_large");
    EXPECT_EQ(big->size, (1u << 20) + 1);
    EXPECT_EQ(file_at(at(), folder, "docs/out.md").error().message, kOutside);
    // This file really exists one level above the project, so the refusal cannot come from it
    // being missing.
    EXPECT_EQ(file_at(at(), folder, "../outside.md").error().message, kOutside);
    EXPECT_EQ(file_at(at(), folder, ".env").error().message, media::kSecret);
    EXPECT_EQ(file_at(at(), folder + "/nope", "a.md").error().message, "folder not found");

    // Opening a pipe to read normally waits until something opens it for writing. Nothing does
    // here, so a plain open would hang instead of giving this error.
    ASSERT_EQ(::mkfifo((fs::path(folder) / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(file_at(at(), folder, "pipe").error().message, kNotAFile);
    // Images have a higher limit than text: exactly 8 MiB is still served, and one byte more is
    // not.
    test::write_file(fs::path(folder) / "edge.png", std::string(8 << 20, 'p'));
    test::write_file(fs::path(folder) / "over.png", std::string((8 << 20) + 1, 'p'));
    auto edge = file_at(at(), folder, "edge.png");
    ASSERT_TRUE(edge) << edge.error().message;
    EXPECT_EQ(edge->kind, "image");
    // The content is base64, four characters for each three bytes, rounded up: 8,388,608 bytes
    // make 2,796,203 groups and so 11,184,812 characters.
    EXPECT_EQ(edge->content.size(), ((8u << 20) + 2) / 3 * 4);
    auto over = file_at(at(), folder, "over.png");
    ASSERT_TRUE(over) << over.error().message;
    EXPECT_EQ(over->kind, "too_large");
    // The type is still reported when the image itself is held back.
    EXPECT_EQ(over->mime, "image/png");
}

}  // namespace
}  // namespace corvex::docs
