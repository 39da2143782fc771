// Media on a host, through a real ssh connection and the host file service,
// with the shared fake companion on the host's PATH: one look at the file
// and its folder, a local copy served by token, excerpts within their limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "media/cloudmedia.hpp"
#include "media/files.hpp"
#include "media/media_fixture.hpp"
#include "media/serve.hpp"
#include "remote/master.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::media {
namespace {

class MediaOnHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        testing::reset();
        // The host's file service looks only inside its folders, ~/src among them.
        folder = fs::canonical(sshd->host_home()) / "src" / "proj";
        fs::create_directories(folder / "img");
    }
    void TearDown() override {
        testing::reset();
        CompanionHostTest::TearDown();
    }
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    fs::path folder;
};

TEST_F(MediaOnHost, AHostImageGetsATokenTheSchemeServes) {
    const std::string bytes = png_bytes(300);
    test::write_file(folder / "img" / "a.png", bytes);
    auto info = info_at(at(), folder.string() + "/", "", "img/a.png");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->path, (folder / "img" / "a.png").string());
    EXPECT_EQ(info->size, 300u);
    ASSERT_EQ(info->token.size(), 32u) << to_json(*info).dump();
    auto entry = entry_of(info->token);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->origin);
    EXPECT_EQ(entry->origin->alias, sshd->alias());
    EXPECT_EQ(entry->origin->path, (folder / "img" / "a.png").string());
    EXPECT_NE(entry->path, entry->origin->path) << "served from the local copy";

    const Response r = serve(Request{.method = "GET", .uri = "cloudmedia://m/" + info->token, .headers = {}, .body = {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.content_type, "image/png");
}

TEST_F(MediaOnHost, OnlyTheFolderOrNotedFilesAndTextWithinItsLimit) {
    test::write_file(sshd->host_home() / "src" / "elsewhere.png", png_bytes());
    auto outside = info_at(at(), folder.string(), "", (sshd->host_home() / "src" / "elsewhere.png").string());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, kOutside);

    test::write_file(folder / "big.txt", std::string(3 * 1024 * 1024, 'a'));
    auto big = excerpt_at(at(), folder.string(), "", "big.txt");
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_TRUE(big->too_large);
    EXPECT_FALSE(big->text);

    test::write_file(folder / "small.md", "# title\nbody\n");
    auto small = excerpt_at(at(), folder.string(), "", "small.md");
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->text, "# title\nbody");

    auto gone = info_at(at(), folder.string(), "", "nothing.png");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->missing);
}

}  // namespace
}  // namespace corvex::media
