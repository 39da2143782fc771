#include "workspace/chat_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/fixtures.hpp"

namespace corvex::chat_files {
namespace {

namespace fs = std::filesystem;

class AcpBlocks : public test::TempHomeTest {
protected:
    // A file of `size` bytes (sparse beyond its first bytes).
    std::string sized(const std::string& name, std::uintmax_t size, const std::string& head = "") {
        fs::path p = root() / name;
        test::write_file(p, head);
        fs::resize_file(p, size);
        return p.string();
    }
};

TEST_F(AcpBlocks, TextFirstThenALinkPerFileWithoutALimit) {
    const std::string log = sized("big log.txt", 30u << 20);
    fs::create_directories(root() / "folder");
    auto blocks = acp_blocks("", {log, (root() / "folder").string()}, true);
    ASSERT_TRUE(blocks) << blocks.error().message;
    Json want = Json::array();
    want.push_back(Json{{"type", "text"}, {"text", ""}});
    want.push_back(Json{{"type", "resource_link"},
                        {"uri", file_uri(log)},
                        {"name", "big log.txt"},
                        {"size", 30u << 20}});
    want.push_back(Json{{"type", "resource_link"}, {"uri", file_uri(root() / "folder")}, {"name", "folder"}});
    EXPECT_EQ(blocks->dump(), want.dump());
}

TEST_F(AcpBlocks, ImagesGoInlineOnlyWhenTheAgentTakesThem) {
    const std::string png = sized("shot.png", 5, "\x89PNG\n");
    auto linked = acp_blocks("look", {png}, false);
    ASSERT_TRUE(linked);
    EXPECT_EQ((*linked)[1].dump(), Json({{"type", "resource_link"},
                                         {"uri", file_uri(png)},
                                         {"name", "shot.png"},
                                         {"mimeType", "image/png"},
                                         {"size", 5}})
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
    EXPECT_EQ((*at_limit)[1]["data"].get<std::string>().size(), 4 * ((kMaxFileBytes + 2) / 3));

    auto over = acp_blocks("", {sized("b.jpg", kMaxFileBytes + 1)}, true);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "b.jpg is 20.0 MB: files up to 20.0 MB can be attached.");
    // A link carries any size.
    EXPECT_TRUE(acp_blocks("", {(root() / "b.jpg").string()}, false));
}

TEST_F(AcpBlocks, AMissingFileFailsTheWholeCall) {
    auto r = acp_blocks("hi", {sized("here.txt", 1), (root() / "gone.txt").string()}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "gone.txt: the file is not there (moved or deleted?).");
}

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
