#include "workspace/chat_files.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::chat_files {
namespace {

class ContentBlocks : public test::TempHomeTest {
protected:
    std::string file(const std::string& name, std::size_t size, const std::string& content = {}) {
        auto path = root() / "files" / name;
        test::write_file(path, content);
        if (size > content.size()) std::filesystem::resize_file(path, size);
        return path.string();
    }
};

TEST(FileUris, PathsOfEveryKind) {
    struct Case {
        const char* path;
        const char* uri;
    };
    const Case cases[] = {
        {R"(C:\Work\My Pictures\shot 1.png)", "file:///C:/Work/My%20Pictures/shot%201.png"},
        {R"(\\?\C:\x\y.png)", "file:///C:/x/y.png"},
        {R"(\\?\UNC\server\share\f.txt)", "file://server/share/f.txt"},
        {"/home/user/a b.txt", "file:///home/user/a%20b.txt"},
        {"/home/user/caf\xC3\xA9~_.-", "file:///home/user/caf%C3%A9~_.-"},
        {"C:", "file://C%3A"},
        {R"(/odd\name)", "file:///odd%5Cname"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

TEST_F(ContentBlocks, TextThenOneBlockPerFile) {
    const std::string log = file("big.log", 30 * 1024 * 1024);
    const std::string png = file("a b.png", 0, "\x89PNG");
    auto linked = acp_blocks("", {log, png}, /*images=*/false);
    ASSERT_TRUE(linked) << linked.error().message;
    ASSERT_EQ(linked->size(), 3u);
    EXPECT_EQ((*linked)[0].dump(), R"({"type":"text","text":""})");
    EXPECT_EQ((*linked)[1].dump(), R"({"type":"resource_link","uri":")" + file_uri(log) +
                                       R"(","name":"big.log","size":31457280})");
    EXPECT_EQ((*linked)[2].dump(), R"({"type":"resource_link","uri":")" + file_uri(png) +
                                       R"(","name":"a b.png","size":4,"mimeType":"image/png"})");

    auto inline_image = acp_blocks("look", {png, root().string()}, /*images=*/true);
    ASSERT_TRUE(inline_image);
    EXPECT_EQ((*inline_image)[1].dump(),
              R"({"type":"image","mimeType":"image/png","data":"iVBORw==","uri":")" + file_uri(png) + "\"}");
    // A folder is linked without a size.
    EXPECT_FALSE((*inline_image)[2].contains("size"));
}

TEST_F(ContentBlocks, TheFirstFileThatCannotBeUsedEndsTheCall) {
    const std::string ok = file("ok.txt", 3, "abc");
    auto missing = acp_blocks("x", {ok, (root() / "gone.txt").string()}, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "gone.txt: the file is not there (moved or deleted?).");

    EXPECT_TRUE(acp_blocks("x", {file("edge.png", kMaxFileBytes)}, true));
    auto large = acp_blocks("x", {file("big.png", kMaxFileBytes + 1)}, true);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message, "big.png is 20.0 MB: files up to 20.0 MB can be attached.");
    // Linked, a large picture is fine.
    EXPECT_TRUE(acp_blocks("x", {file("big.png", kMaxFileBytes + 1)}, false));

    const std::string locked = file("locked.png", 4, "abcd");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    if (::access(locked.c_str(), R_OK) != 0) {
        auto unreadable = acp_blocks("x", {locked}, true);
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error().message, "locked.png: Permission denied (os error 13)");
    }
}

}  // namespace
}  // namespace corvex::chat_files
