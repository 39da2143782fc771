// The "cloudmedia" scheme's answers, request by request, for files the media
// commands allowed; the companion (the shared fake) reads images as binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "media/cloudmedia.hpp"
#include "media/files.hpp"
#include "media/media_fixture.hpp"
#include "media/serve.hpp"

namespace corvex::media {
namespace {

// Drives the scheme's handler directly, without a web view. token_for makes a file in the project
// and has info_at issue its token, and get puts a URI to serve. The token table, the cancel marks
// and the kept verdicts belong to the module, so a change to the file, the marks or the fake
// between the two calls shows what serve checks anew on each request. MediaTest resets that state
// around each test.
class MediaServe : public MediaTest {
protected:
    Response get(const std::string& uri) { return serve(Request{.method = "GET", .uri = uri, .headers = {}, .body = {}}); }

    // A file of `size` bytes (sparse past its head) and its token.
    std::string token_for(const std::string& name, std::uint64_t size, const std::string& head = png_bytes()) {
        const fs::path p = proj / name;
        test::write_file(p, head.substr(0, std::min<std::size_t>(head.size(), size)));
        // Growing a file this way adds zero bytes: with size 100, the 64 bytes of the default head
        // are followed by 36 zeros.
        fs::resize_file(p, size);
        auto info = info_at(here, proj.string(), "", name);
        EXPECT_TRUE(info) << name;
        // ASSERT macros work only in functions returning void, so the failure is recorded above
        // and an empty token is returned. A caller should check for it before building URIs.
        if (!info) return {};
        EXPECT_FALSE(info->token.empty()) << name << ": " << to_json(*info).dump();
        return info->token;
    }
};

void expect_headers(const Response& r, const std::string& type) {
    // The checks below index up to 3, so a wrong count has to stop here. It ends this helper only;
    // the calling test goes on.
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", type}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{
                                "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"}));
    EXPECT_EQ(r.headers[3].first, "Cache-Control");
    // A 200 may be cached for a year because its URI holds the token. Any other answer must not be
    // stored, as the same URI may be answered differently later.
    EXPECT_EQ(r.headers[3].second, r.status == 200 ? "private, max-age=31536000, immutable" : "no-store");
}

TEST_F(MediaServe, AnswersEachRequestByItsTokenMarksAndLimits) {
    const std::string png = token_for("a.png", 64);
    const std::string big = token_for("big.jpg", kThumbOver + 1);
    const std::string at_limit = token_for("edge.png", kImageMax);
    const std::string heic = token_for("p.heic", 100);
    test::write_file(proj / "d.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    const std::string svg = token_for("d.svg", 42, "<svg xmlns='http://www.w3.org/2000/svg'/>");
    // PDFs get no token from the commands while no page count is read: the
    // table gets one straight.
    test::write_file(proj / "doc.pdf", "%PDF-1.4\n");
    // Exactly at the limit, so the 422 expected below comes from the missing converter and not
    // from the size; one byte more would be a 404.
    fs::resize_file(proj / "doc.pdf", kPdfMax);
    const std::string pdf = issue_at((proj / "doc.pdf").string(), proj.string(), "pdf", "application/pdf", std::nullopt);
    ASSERT_FALSE(png.empty());
    // From here on, a request for this token with g below 5 is stale and gets 410. Later ones, and
    // those with no readable g, are still served.
    cancel(png, 5);

    struct Case {
        std::string uri;
        int status;
        std::string type;
        std::uint64_t body_size;
    };
    const std::string ok = "image/png";
    // Several rows rest on how g is read against the mark of 5. The value +4 counts as 4 and is
    // stale. With g=4&g=x the last value wins and is unreadable, so no g is left and the file is
    // served; -1 is unreadable as well, and G is a different name.
    const Case cases[] = {
        {"cloudmedia://m/", 404, "text/plain", 0},
        {"cloudmedia://m//", 404, "text/plain", 0},
        {"cloudmedia://m", 404, "text/plain", 0},
        {"cloudmedia://m/0123456789abcdef0123456789abcdef", 404, "text/plain", 0},
        {"cloudmedia://m/" + png, 200, ok, 64},
        {"cloudmedia://m//" + png, 200, ok, 64},
        {"cloudmedia://m/" + png + "?g=4", 410, "text/plain", 0},
        {"cloudmedia://m/" + png + "?g=5", 200, ok, 64},
        {"cloudmedia://m/" + png + "?g=6", 200, ok, 64},
        {"cloudmedia://m/" + png + "?g=-1", 200, ok, 64},
        {"cloudmedia://m/" + png + "?g=4&g=x", 200, ok, 64},
        {"cloudmedia://m/" + png + "?g=+4", 410, "text/plain", 0},
        {"cloudmedia://m/" + png + "?G=4", 200, ok, 64},
        {"cloudmedia://m/" + png + "?thumb=10", 200, ok, 64},
        // Over 1 MiB a thumbnail is tried; with no converter the file itself.
        {"cloudmedia://m/" + big + "?thumb=5000", 200, "image/jpeg", kThumbOver + 1},
        {"cloudmedia://m/" + at_limit, 200, ok, kImageMax},
        {"cloudmedia://m/" + heic, 200, "image/heic", 100},
        {"cloudmedia://m/" + svg, 200, "image/svg+xml", 42},
        // No page image without a converter.
        {"cloudmedia://m/" + pdf + "?page=3&page=x&w=0", 422, "text/plain", std::string(kNoPages).size()},
    };
    for (const auto& c : cases) {
        const Response r = get(c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_EQ(r.body.size(), c.body_size) << c.uri;
        expect_headers(r, c.type);
    }
    // With no page asked for, a PDF still gets the note. It is spelled out here because the table
    // only compares its length with kNoPages.
    EXPECT_EQ(get("cloudmedia://m/" + pdf).body, "Pages show on macOS only — open the PDF instead.");
}

// A converter's output already in the cache is what a variant answers.
TEST_F(MediaServe, AVariantInTheCacheIsServedInPlaceOfTheFile) {
    const std::string t = token_for("p.heic", 100);
    const fs::path file = proj / "p.heic";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The cache name depends on the modification time in nanoseconds, so this sum must match the
    // module's own: 2 s and 5 ns give 2000000005. A value rounded to seconds would name another
    // file.
    const Nanos mtime = static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<Nanos>(st.st_mtim.tv_nsec);
    auto cache = cache_file(file.string(), 100, mtime, "full", "jpg");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->parent_path(), data / "media-cache");
    // Sixteen characters and the four of ".jpg".
    EXPECT_EQ(cache->filename().string().size(), 20u);
    test::write_file(*cache, "converted");
    // The body can only have come from the cache file, as the real one holds a PNG head and zeros.
    // The type changes along with it, from image/heic to image/jpeg.
    const Response r = get("cloudmedia://m/" + t);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "converted");
    expect_headers(r, "image/jpeg");
    // Another variant of the same version has another name.
    EXPECT_NE(cache_file(file.string(), 100, mtime, "t64", "jpg"), cache);
    // One nanosecond is enough for a new name, so an edited file is not answered with the
    // conversion of its earlier version.
    EXPECT_NE(cache_file(file.string(), 100, mtime + 1, "full", "jpg"), cache);
}

TEST_F(MediaServe, QueryValuesAreReadStrictly) {
    struct Case {
        std::string query;
        std::optional<std::uint64_t> g;
        std::optional<std::uint32_t> thumb, page, w;
    };
    // A value that does not fit its type is left unset, not clamped: g takes 18446744073709551615
    // but not one more, and w is 32 bits wide, so 4294967296 is dropped. The last value of a name
    // decides even when unreadable, so page=3&page=x leaves page unset. Trailing letters, as in
    // 1a, spoil the whole number.
    const Case cases[] = {
        {"", {}, {}, {}, {}},
        {"g=18446744073709551615", 18446744073709551615ull, {}, {}, {}},
        {"g=18446744073709551616", {}, {}, {}, {}},
        {"w=4294967296&thumb=+7", {}, 7, {}, {}},
        {"page=3&page=x", {}, {}, {}, {}},
        {"w&W=300&w=120", {}, {}, {}, 120},
        {"page=&thumb=1a", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const Query q = read_query(c.query);
        EXPECT_EQ(q.g, c.g) << c.query;
        EXPECT_EQ(q.thumb, c.thumb) << c.query;
        EXPECT_EQ(q.page, c.page) << c.query;
        EXPECT_EQ(q.w, c.w) << c.query;
    }
}

TEST_F(MediaServe, CancelMarksOnlyIssuedTokensAndNeverFall) {
    const std::string t = token_for("a.png", 64);
    // A token that was never issued gets no mark, so made-up tokens cannot fill the table.
    cancel("ffffffffffffffffffffffffffffffff", 9);
    EXPECT_FALSE(stale("ffffffffffffffffffffffffffffffff", 0));
    cancel(t, 7);
    // The lower number must not replace 7; if it did, 6 would no longer be stale below.
    cancel(t, 3);
    EXPECT_TRUE(stale(t, 6));
    EXPECT_FALSE(stale(t, 7));
    EXPECT_FALSE(stale(t, std::nullopt));
}

TEST_F(MediaServe, ASwappedLinkAGrownFileAndADeletedFileAnswer404) {
    const std::string swapped = token_for("s.png", 64);
    const std::string grown = token_for("g.png", 64);
    const std::string deleted = token_for("d.png", 64);
    test::write_file(proj / "doc.pdf", "%PDF-1.4\n");
    const std::string pdf = issue_at((proj / "doc.pdf").string(), proj.string(), "pdf", "application/pdf", std::nullopt);
    // Shows that the token works before the swap, so the 404 below is due to the link alone.
    ASSERT_EQ(get("cloudmedia://m/" + swapped).status, 200);

    // The same bytes behind a link now: a swap, never followed.
    test::write_file(root() / "outside.png", png_bytes());
    // The name has to be free first, since create_symlink fails on an existing one.
    fs::remove(proj / "s.png");
    fs::create_symlink(root() / "outside.png", proj / "s.png");
    // One byte past the limit. The token was issued at 64 bytes, so the size has to be checked
    // again when serving.
    fs::resize_file(proj / "g.png", kImageMax + 1);
    fs::remove(proj / "d.png");
    // A PDF may be five times larger than an image.
    fs::resize_file(proj / "doc.pdf", kPdfMax + 1);

    for (const auto& t : {swapped, grown, deleted, pdf}) {
        const Response r = get("cloudmedia://m/" + t);
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_TRUE(r.body.empty());
        expect_headers(r, "text/plain");
    }
}

TEST_F(MediaServe, AWithheldFileAnswers403) {
    // Issued while the fake still reads the file as binary, which is what lets it be shown.
    const std::string t = token_for("a.png", 64);
    // The companion now refuses every read at its boundary.
    fake->scenario({{"cli",
                     {{{"args", {"call", "ctx_read"}}, {"match", "prefix"}, {"stderr", "[I/O BOUNDARY] denied"}, {"exit", 1}}}}});
    // A new version of the file asks the companion again.
    test::write_file(proj / "a.png", png_bytes(65));
    // Holding a token is not enough: the check runs again on serving. The file grew from 64 to 65
    // bytes, so the verdict kept from issuing the token does not apply.
    const Response r = get("cloudmedia://m/" + t);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.body.empty());
    expect_headers(r, "text/plain");
}

TEST_F(MediaServe, TokensAreReusedPerPathAndTheOldestGoesPastTheBound) {
    // None of these paths exist; issue_at fills the table without looking at the disk.
    const std::string first = issue_at("/x/first.png", "/x", "image", "image/png", std::nullopt);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(issue_at("/x/first.png", "/y", "svg", "image/svg+xml", std::nullopt), first);
    EXPECT_EQ(entry_of(first)->folder, "/y") << "the folder follows the latest issue";
    EXPECT_EQ(entry_of(first)->kind, "image") << "the kind stays as first issued";
    cancel(first, 3);
    // Starting at 1 adds kTokensMax - 1 tokens, which with the first makes exactly kTokensMax.
    // Nothing is dropped until one more is issued.
    for (std::size_t i = 1; i < kTokensMax; ++i)
        issue_at("/x/" + std::to_string(i) + ".png", "/x", "image", "image/png", std::nullopt);
    EXPECT_EQ(token_count(), kTokensMax);
    EXPECT_TRUE(entry_of(first));
    issue_at("/x/last.png", "/x", "image", "image/png", std::nullopt);
    EXPECT_EQ(token_count(), kTokensMax);
    EXPECT_FALSE(entry_of(first));
    EXPECT_FALSE(stale(first, 0)) << "the mark went with its token";
    // A path whose token was dropped gets a fresh one, so old URIs do not come back to life.
    const std::string again = issue_at("/x/first.png", "/x", "image", "image/png", std::nullopt);
    EXPECT_NE(again, first);
}

TEST_F(MediaServe, InitMovesTheLastRunsCacheAsideAndRemovesItWithoutFollowingLinks) {
    // SetUp has already called init, and only the first call counts; without this reset the init
    // below would be ignored.
    testing::reset();
    const fs::path next = root() / "next";
    fs::create_directories(next / "media-cache" / "sub");
    test::write_file(next / "media-cache" / "sub" / "0123456789abcdef.jpg", "old");
    test::write_file(root() / "keep" / "precious.txt", "keep");
    // A removal that went through this link would delete precious.txt, which lies outside the
    // cache.
    fs::create_directory_symlink(root() / "keep", next / "media-cache" / "link");
    init(next);
    // Checked without waiting: the old folder is moved away before init returns, and only its
    // deletion is left to the background.
    EXPECT_FALSE(fs::exists(next / "media-cache"));
    EXPECT_EQ(data_folder(), next);
    // The removal runs in the background: wait for it on the folder itself.
    const fs::path aside = next / ("media-cache.old-" + std::to_string(::getpid()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(aside) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(test::read_file(root() / "keep" / "precious.txt"), "keep");
    init(root() / "later");
    EXPECT_EQ(data_folder(), next) << "the first call wins";
}

}  // namespace
}  // namespace corvex::media
