#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"

namespace corvex::shell {
namespace {

namespace fs = std::filesystem;

TEST(Assets, EveryFileOfTheFrontEndIsEmbeddedByteForByte) {
    fs::path dist = fs::path(CORVEX_SOURCE_DIR) / "dist";
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        auto rel = fs::relative(entry.path(), dist).generic_string();
        auto asset = find_asset("/" + rel);
        ASSERT_TRUE(asset) << rel;
        EXPECT_EQ(asset->bytes, test::read_file(entry.path())) << rel;
    }
    EXPECT_EQ(embedded_assets().size(), files);
}

TEST(Assets, RequestPathsMapOntoTheTable) {
    auto index = find_asset("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "index.html");
    EXPECT_EQ(find_asset("")->path, "index.html");
    EXPECT_EQ(find_asset("/index.html?selftest")->path, "index.html");
    EXPECT_EQ(find_asset("/app.js#x")->path, "app.js");
    EXPECT_FALSE(find_asset("/../CMakeLists.txt"));
    EXPECT_FALSE(find_asset("/%2e%2e/index.html"));
    EXPECT_FALSE(find_asset("/nothing.html"));
}

TEST(Assets, ContentTypesFollowTheExtension) {
    EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type_for("a/b/APP.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type_for("style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mime_type_for("font.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("dir.v2/README"), "application/octet-stream");
}

}  // namespace
}  // namespace corvex::shell
