// Anchor previews on a temporary project on this computer: the outcomes in
// their order, links and "..", FIFOs, secret names, the size limit, and the
// read after the checks (a link swapped in, a file that grew).
#include "graph/anchor.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "graph_fixture.hpp"

namespace corvex::graph {
namespace {

namespace fs = std::filesystem;

// Puts each test in a project holding src/main.rs, with outside.txt one level above it as the
// target that must not be shown. Most checks go through preview, which asks about this computer;
// the race tests first install a hook that changes the tree between the path checks and the read.
// Expected answers are built from the resolved project path and compared as dumped text, so key
// order and escaping count too.
class Anchor : public test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        // The request is made with project as spelled, but answers carry resolved paths, so
        // expectations need the canonical form in case the temporary folder is reached through a
        // link.
        real = fs::canonical(project).string();
        test::write_file(fs::path(project) / "src/main.rs", "fn main() {}\n");
        test::write_file(root() / "outside.txt", "secret stuff\n");
    }
    void TearDown() override {
        // The hooks capture by reference. One left installed would run in a later test against
        // variables that no longer exist.
        testing::set_before_read({});
        GraphTest::TearDown();
    }
    Json preview(const std::string& path) { return anchor_file(*hostfs::At::of(std::nullopt), project, path); }
    std::string real;
};

TEST_F(Anchor, OutcomesInTheirOrder) {
    fs::create_directories(fs::path(project) / "sub");
    fs::create_symlink(root() / "outside.txt", fs::path(project) / "out-link");
    test::write_file(fs::path(project) / "exact", std::string(kPreviewMax, 'a'));
    // One byte over kPreviewMax; together with "exact" this pins the limit as inclusive.
    test::write_file(fs::path(project) / "over", std::string(kPreviewMax + 1, 'a'));
    // The explicit length 5 keeps the bytes after the NUL; built from the literal alone, the
    // string would end at "ab".
    test::write_file(fs::path(project) / "nul", std::string("ab\0cd", 5));
    // A lone e9 byte is not valid UTF-8. The preview still succeeds, with that byte replaced by
    // U+FFFD, which is ef bf bd in the expected text.
    test::write_file(fs::path(project) / "latin", "caf\xe9\n");
    test::write_file(fs::path(project) / "empty", "");
    test::write_file(fs::path(project) / ".ENV.local", "KEY=1\n");
    test::write_file(fs::path(project) / "x.env", "ok\n");
    fs::create_directories(root() / "project2");
    // The name project2 begins with "project", so a containment check that compared bare text
    // prefixes would let "../project2/f" through.
    test::write_file(root() / "project2/f", "x");
    ASSERT_EQ(::mkfifo((fs::path(project) / "pipe").c_str(), 0600), 0);
    const std::string f = real + "/src/main.rs";
    // The rows also fix which check wins. "../gone.txt" is reported missing although it points
    // outside, so existence is settled before containment. Blanks are trimmed first, which turns "
    // " into an empty path and "Not a file.". The size and file type refusals carry the resolved
    // path, while the earlier refusals do not. ".ENV.local" is secret whatever its case, but
    // "x.env" is shown.
    const struct {
        std::string path;
        std::string want;
    } cases[] = {
        {"src/main.rs", R"({"ok":true,"path":")" + f + R"(","content":"fn main() {}\n"})"},
        {" \n src/main.rs \t", R"({"ok":true,"path":")" + f + R"(","content":"fn main() {}\n"})"},
        {f, R"({"ok":true,"path":")" + f + R"(","content":"fn main() {}\n"})"},
        {"   ", R"({"ok":false,"reason":"Not a file."})"},
        {"sub", R"({"ok":false,"reason":"Not a file."})"},
        {"pipe", R"({"ok":false,"reason":"Not a file."})"},
        {"../outside.txt", R"({"ok":false,"reason":"Outside the project folder."})"},
        {"../gone.txt", R"({"ok":false,"missing":true,"reason":"This file no longer exists."})"},
        {"src/gone.rs", R"({"ok":false,"missing":true,"reason":"This file no longer exists."})"},
        {(root() / "outside.txt").string(), R"({"ok":false,"reason":"Outside the project folder."})"},
        {"../project2/f", R"({"ok":false,"reason":"Outside the project folder."})"},
        {"../", R"({"ok":false,"reason":"Outside the project folder."})"},
        {"out-link", R"({"ok":false,"reason":"Outside the project folder."})"},
        {"exact", R"({"ok":true,"path":")" + real + R"(/exact","content":")" + std::string(kPreviewMax, 'a') + "\"}"},
        {"over", R"({"ok":false,"path":")" + real + R"(/over","reason":"Too large to preview here. Open it instead."})"},
        {"nul", R"({"ok":false,"path":")" + real + R"(/nul","reason":"No preview for this file type. Open it instead."})"},
        {"latin", R"({"ok":true,"path":")" + real + "/latin\",\"content\":\"caf\xef\xbf\xbd\\n\"}"},
        {"empty", R"({"ok":true,"path":")" + real + R"(/empty","content":""})"},
        {".ENV.local", R"({"ok":false,"reason":"Secret files stay out of view."})"},
        {"x.env", R"({"ok":true,"path":")" + real + R"(/x.env","content":"ok\n"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview(c.path).dump(), c.want) << c.path;

    EXPECT_EQ(anchor_file(*hostfs::At::of(std::nullopt), (root() / "gone").string(), "src/main.rs").dump(),
              R"({"ok":false,"reason":"folder not found"})");
    // Here the project argument is itself a regular file. The empty path would give "Not a file."
    // in a valid project, so the folder is checked first.
    EXPECT_EQ(anchor_file(*hostfs::At::of(std::nullopt), f, "").dump(), R"({"ok":false,"reason":"folder not found"})");
}

TEST_F(Anchor, ALinkSwappedInAfterTheChecksDoesNotLeadOut) {
    const fs::path file = fs::path(project) / "src/main.rs";
    // The file itself becomes a link to a file outside.
    testing::set_before_read([&] {
        fs::remove(file);
        fs::create_symlink(root() / "outside.txt", file);
    });
    // The lower-case reason and the path show that this refusal comes from the read: the earlier
    // check says "Not a file." and gives no path.
    EXPECT_EQ(preview("src/main.rs").dump(),
              R"({"ok":false,"path":")" + real + R"(/src/main.rs","reason":"not a file"})");

    // A folder on the way becomes a link to a folder outside.
    fs::remove(file);
    test::write_file(file, "fn main() {}\n");
    fs::create_directories(root() / "elsewhere");
    test::write_file(root() / "elsewhere/main.rs", "stolen\n");
    testing::set_before_read([&] {
        // The old folder has to go first, because a link cannot be created over an existing name.
        fs::remove_all(fs::path(project) / "src");
        fs::create_symlink(root() / "elsewhere", fs::path(project) / "src");
    });
    // The last component is a regular file this time, so refusing links at the end of the path
    // would not be enough; the folder leading to it has to be judged as well.
    EXPECT_EQ(preview("src/main.rs").dump(),
              R"({"ok":false,"path":")" + real + R"(/src/main.rs","reason":"Outside the project folder."})");

    // A FIFO swapped in is refused without blocking.
    fs::remove(fs::path(project) / "src");
    test::write_file(fs::path(project) / "src/main.rs", "fn main() {}\n");
    testing::set_before_read([&] {
        fs::remove(file);
        // A failed assertion here leaves the lambda and not the test, so the preview below would
        // still run.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    });
    EXPECT_EQ(preview("src/main.rs")["reason"], "not a file");
}

// The file has 13 bytes when its size is checked and kPreviewMax + 4096 when it is read, so the
// read has to apply the limit itself. Its "too large" differs from the text of the earlier size
// check.
TEST_F(Anchor, AFileThatGrowsPastTheLimitAfterItsCheckIsNotShown) {
    testing::set_before_read([&] {
        test::write_file(fs::path(project) / "src/main.rs", std::string(kPreviewMax + 4096, 'g'));
    });
    EXPECT_EQ(preview("src/main.rs").dump(),
              R"({"ok":false,"path":")" + real + R"(/src/main.rs","reason":"too large"})");
}

TEST_F(Anchor, TheCommandAnswersADocumentInEveryCase) {
    EXPECT_EQ(call("knowledge_anchor_file", {{"cwd", project}, {"path", "src/main.rs"}, {"host", " local "}})["ok"], true);
    // The leading dash makes the host invalid before the path is looked at; ssh would take such a
    // word as an option.
    EXPECT_EQ(call("knowledge_anchor_file", {{"cwd", project}, {"path", "x"}, {"host", "-box"}}).dump(),
              R"({"ok":false,"reason":"invalid host"})");
    // A missing key fails while the arguments are decoded, so the answer is a rejection, which
    // call returns as a string starting with "!".
    EXPECT_EQ(call("knowledge_anchor_file", {{"cwd", project}}).dump(),
              "\"!invalid args `path` for command `knowledge_anchor_file`: command knowledge_anchor_file missing "
              "required key path\"");
}

}  // namespace
}  // namespace corvex::graph
