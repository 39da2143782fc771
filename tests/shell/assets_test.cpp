#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"

namespace corvex::shell {
namespace {

namespace fs = std::filesystem;

TEST(Assets, EveryFileOfTheBuiltFrontEndIsEmbeddedAndInflatesByteForByte) {
    fs::path web = CORVEX_WEB_DIR;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(web)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        auto rel = fs::relative(entry.path(), web).generic_string();
        auto asset = find_asset("/" + rel);
        ASSERT_TRUE(asset) << rel;
        auto bytes = test::read_file(entry.path());
        EXPECT_EQ(inflate(*asset), bytes) << rel;
        EXPECT_LT(asset->compressed.size(), bytes.size() + 64) << rel;
    }
    EXPECT_GT(files, 3u);
    EXPECT_EQ(embedded_assets().size(), files);
}

TEST(Assets, ADamagedOrShortenedAssetInflatesToNothing) {
    auto index = find_asset("/");
    ASSERT_TRUE(index);
    Asset cut = *index;
    cut.compressed = cut.compressed.substr(0, cut.compressed.size() / 2);
    EXPECT_EQ(inflate(cut), "");
    Asset wrong_size = *index;
    wrong_size.size += 1;
    EXPECT_EQ(inflate(wrong_size), "");
    std::string garbage(64, 'x');
    Asset junk{.path = "x", .compressed = garbage, .size = 10};
    EXPECT_EQ(inflate(junk), "");
}

TEST(Assets, RequestPathsMapOntoTheTable) {
    auto index = find_asset("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "index.html");
    EXPECT_EQ(find_asset("")->path, "index.html");
    EXPECT_EQ(find_asset("/index.html?selftest")->path, "index.html");
    EXPECT_EQ(find_asset("/probe-frame.js#x")->path, "probe-frame.js");
    EXPECT_FALSE(find_asset("/../CMakeLists.txt"));
    EXPECT_FALSE(find_asset("/%2e%2e/index.html"));
    EXPECT_FALSE(find_asset("/nothing.html"));
}

TEST(Assets, ThePagePolicyAllowsNoInlineOrRemoteScript) {
    std::string policy(page_policy());
    EXPECT_NE(policy.find("script-src 'self' corvex:;"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(policy.find("http"), std::string::npos) << "no remote origin";
    EXPECT_NE(policy.find("img-src 'self' data: blob: cloudmedia:"), std::string::npos);
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
    // No style attribute applies, whoever writes it.
    EXPECT_NE(policy.find("style-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src-attr 'none';"), std::string::npos) << policy;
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
