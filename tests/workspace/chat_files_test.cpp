/*
 * Checks how a chat message and its attached files become the blocks sent to an agent, and how
 * files are copied into a staging folder. Each call yields the text first and then one block per
 * file, either a link or inline image data, or an error for the whole call. The files are real
 * ones in a temporary home, because sizes, links, pipes and permissions are what is judged.
 * Expected blocks are compared as text, so the order of their members counts.
 */
#include "workspace/chat_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "support/fixtures.hpp"

namespace corvex::chat_files {
namespace {

namespace fs = std::filesystem;

class AcpBlocks : public test::TempHomeTest {
protected:
    // A file of `size` bytes (sparse beyond its first bytes).
    std::string sized(const std::string& name, std::uintmax_t size, const std::string& head = "") {
        // Writing the head first and then resizing fills the rest with zeros without storing them,
        // so large sizes cost little. A size below the head's length would cut it.
        fs::path p = root() / name;
        test::write_file(p, head);
        fs::resize_file(p, size);
        return p.string();
    }
};

TEST_F(AcpBlocks, TextFirstThenALinkPerFileWithoutALimit) {
    // 30 MiB is above the inline limit, but a text file goes as a link, and a link only names the
    // file.
    const std::string log = sized("big log.txt", 30u << 20);
    fs::create_directories(root() / "folder");
    auto blocks = acp_blocks("", {log, (root() / "folder").string()}, true);
    ASSERT_TRUE(blocks) << blocks.error().message;
    Json want = Json::array();
    // The text block is there even when the text is empty, so files start at index 1.
    want.push_back(Json{{"type", "text"}, {"text", ""}});
    want.push_back(Json{{"type", "resource_link"},
                        {"uri", file_uri(log)},
                        {"name", "big log.txt"},
                        {"size", 30u << 20}});
    // A folder is linked like a file but carries no size.
    want.push_back(Json{{"type", "resource_link"}, {"uri", file_uri(root() / "folder")}, {"name", "folder"}});
    EXPECT_EQ(blocks->dump(), want.dump());
}

TEST_F(AcpBlocks, ImagesGoInlineOnlyWhenTheAgentTakesThem) {
    // The head is exactly five bytes long, so the resize adds nothing and the encoded data can be
    // compared in full.
    const std::string png = sized("shot.png", 5, "\x89PNG\n");
    auto linked = acp_blocks("look", {png}, false);
    ASSERT_TRUE(linked);
    EXPECT_EQ((*linked)[1].dump(), Json({{"type", "resource_link"},
                                         {"uri", file_uri(png)},
                                         {"name", "shot.png"},
                                         {"size", 5},
                                         {"mimeType", "image/png"}})
                                       .dump());

    auto inline_ = acp_blocks("look", {png}, true);
    ASSERT_TRUE(inline_);
    EXPECT_EQ((*inline_)[1].dump(), Json({{"type", "image"},
                                          {"mimeType", "image/png"},
                                          {"data", base64::encode("\x89PNG\n")},
                                          {"uri", file_uri(png)}})
                                        .dump());
}

TEST_F(AcpBlocks, InlineImagesUpTo20MiB) {
    auto at_limit = acp_blocks("", {sized("a.jpg", kMaxFileBytes)}, true);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    // Base64 writes four characters for every three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) =
    // 8. The length shows that the whole file was encoded, not a cut part.
    EXPECT_EQ((*at_limit)[1]["data"].get<std::string>().size(), 4 * ((kMaxFileBytes + 2) / 3));

    auto over = acp_blocks("", {sized("b.jpg", kMaxFileBytes + 1)}, true);
    ASSERT_FALSE(over);
    // One byte over the limit is refused, though both sizes in the message round to 20.0 MB.
    EXPECT_EQ(over.error().message, "b.jpg is 20.0 MB: files up to 20.0 MB can be attached.");
    // A link carries any size.
    EXPECT_TRUE(acp_blocks("", {(root() / "b.jpg").string()}, false));
}

// The first file is fine, yet no partial list comes back: the caller gets either all blocks or the
// error.
TEST_F(AcpBlocks, AMissingFileFailsTheWholeCall) {
    auto r = acp_blocks("hi", {sized("here.txt", 1), (root() / "gone.txt").string()}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "gone.txt: the file is not there (moved or deleted?).");
}

// The name is the time stamp, a dash and the file name with its space turned into a dash. When
// that is taken, a counter goes in after the stamp: 1700-shot-1.png, then 1700-1-shot-1.png.
TEST_F(AcpBlocks, StagedCopiesOfOneNameInOneMillisecondAllSurvive) {
    const fs::path stage = root() / "stage";
    const std::string contents[] = {"first", "second", "third"};
    const char* names[] = {"1700-shot-1.png", "1700-1-shot-1.png", "1700-2-shot-1.png"};
    for (int i = 0; i < 3; ++i) {
        const fs::path source = root() / fmt::format("dir {}", i) / "shot 1.png";
        test::write_file(source, contents[i]);
        auto staged = stage_copy_at(source, "shot 1.png", stage, 1700);
        ASSERT_TRUE(staged) << staged.error().message;
        EXPECT_EQ(*staged, (stage / names[i]).string());
    }
    // Read back only after all three copies are made, so that a later one overwriting an earlier
    // one would show.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(test::read_file(stage / names[i]), contents[i]) << names[i];
    EXPECT_EQ(test::mode_of(stage / names[0]) & 0777, 0600u);

    // A link planted under the next name is not written through.
    fs::create_symlink(root() / "victim", stage / "1800-x.png");
    test::write_file(root() / "victim", "keep");
    test::write_file(root() / "x.png", "new");
    auto beside = stage_copy_at(root() / "x.png", "x.png", stage, 1800);
    ASSERT_TRUE(beside) << beside.error().message;
    // The link counts as a taken name, so the copy moves on to the next counter and the link's
    // target keeps its text.
    EXPECT_EQ(*beside, (stage / "1800-1-x.png").string());
    EXPECT_EQ(test::read_file(root() / "victim"), "keep");

    // A pipe is refused without blocking.
    ASSERT_EQ(::mkfifo((root() / "pipe.png").c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, and there is none here; a blocking
    // open would hang the test.
    auto piped = stage_copy_at(root() / "pipe.png", "pipe.png", stage, 1900);
    ASSERT_FALSE(piped);
    EXPECT_TRUE(piped.error().message.starts_with("pipe.png: could not copy it for the session (")) << piped.error().message;
}

// Letters, digits, slash, dot, dash, underscore and tilde stay as they are. Encoding works on
// bytes, so the two-byte é becomes %C3%A9; the percent sign itself becomes %25, which keeps the
// result unambiguous.
TEST(FileUri, PercentEncodesEveryByteButThePlainOnes) {
    struct Case {
        std::string path, uri;
    } cases[] = {
        {"/home/user/a b.txt", "file:///home/user/a%20b.txt"},
        {"/x/caf\xC3\xA9:1~_-.txt", "file:///x/caf%C3%A9%3A1~_-.txt"},
        {"/a\\b%", "file:///a%5Cb%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

}  // namespace
}  // namespace corvex::chat_files
