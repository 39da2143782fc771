// The organisation's managed configuration: policy files and who may have
// written them, the rules of the view, the enrolment token and the update
// feed it decides at start.
#include "cloud/managed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/updater.hpp"
#include "support/fixtures.hpp"

namespace corvex::managed {
namespace {

namespace fs = std::filesystem;

// Writes policy files into a temporary folder and checks what is made of them: the view from
// current(), the token from enrollment(), and the update feed that feed_of and with_feed derive
// from a view. set_source puts a FilePolicy for that folder behind current() and enrollment(),
// which read the files anew, so a test can rewrite a file and call again. The origin and feed
// tests at the end work on plain values and need no fixture.
class ManagedPolicy : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        dir = root() / "etc-corvex";
        fs::create_directories(dir);
        // A folder that its group can write is refused, so the mode must not depend on the umask.
        fs::permissions(dir, fs::perms(0755));
        // The uid is the owner that is demanded of the files. Tests cannot count on running as
        // root, so their own user takes root's place.
        testing::set_source(std::make_shared<FilePolicy>(dir, ::getuid()));
    }
    void TearDown() override {
        // The source goes first, while the folder it points to still exists.
        testing::set_source(nullptr);
        TempHomeTest::TearDown();
    }
    // Sets the mode after each write, since files open to group or others are ignored and the
    // umask could leave them so.
    void policy(const std::string& text, const char* file = "managed.json") {
        test::write_file(dir / file, text);
        fs::permissions(dir / file, fs::perms(0644));
    }
    // The path as the view reports it in location, and as it begins the errors about the file
    // itself.
    std::string label(const char* file = "managed.json") const { return (dir / file).string(); }

    fs::path dir;
};

TEST_F(ManagedPolicy, TheViewOfEachConfiguration) {
    const std::string L = label();
    const std::string refused = "Corvex does not update itself while your organization's managed configuration is refused (";
    struct Case {
        std::string file;
        Json view;  // the members that differ from an unmanaged view
    };
    // The view of a file that holds something but sets no known member. It already counts as
    // managed.
    const Json base = {{"managed", true}, {"location", L}, {"org", nullptr},   {"url", nullptr}, {"updates_mode", nullptr},
                       {"feed", nullptr}, {"error", nullptr}, {"enrollment", false}, {"held", nullptr}};
    auto with = [&](Json changes) {
        // Works on a copy, so the changes of one case do not leak into the next.
        Json v = base;
        v.update(changes);
        return v;
    };
    // A refused configuration shows its error twice, once by itself and once inside the reason why
    // updates are held. The other members stay null, so nothing from a refused file takes effect.
    auto bad = [&](const std::string& error) { return with({{"error", error}, {"held", refused + error + ")."}}); };
    // A dotted name and nested objects mean the same member, which is why "cloud.url" beside
    // {"cloud": {"url"}} is set twice. Text is trimmed, so " acme " gives acme and blanks alone
    // count as empty. Whole numbers pass from 0 to 4294967295; -1, 1.5 and 4294967296 are
    // unsupported even under an unknown name. An error about a type, a size or the JSON begins
    // with the file's path, while one about a member's rule names just the member.
    const Case cases[] = {
        {R"({"schema": "corvex.managed-config/v1", "cloud": {"org": " acme ", "url": "https://cloud.acme.example/"},
            "updates.mode": "user"})",
         with({{"org", "acme"}, {"url", "https://cloud.acme.example/"}, {"updates_mode", "user"}})},
        {R"({"updates": {"mode": "mdm"}})",
         with({{"updates_mode", "mdm"},
               {"held", "Your organization installs Corvex updates through its device management."}})},
        {R"({"updates.feed_base": "https://updates.acme.example/corvex//"})",
         with({{"feed", "https://updates.acme.example/corvex/latest.json"}})},
        {R"({"cloud.url": "http://localhost:8443"})", with({{"url", "http://localhost:8443"}})},
        {R"({"cloud.url": "http://[::1]"})", with({{"url", "http://[::1]"}})},
        {R"({"token": "ignored", "Cloud.URL": "ftp://x"})", base},  // unknown members, names matched exactly
        {R"({"schema": "corvex.managed-config/v2"})", bad("member `schema` must be corvex.managed-config/v1")},
        {R"({"cloud.org": 42})", bad("member `cloud.org` must be a non-empty string")},
        {R"({"cloud.org": "   "})", bad("member `cloud.org` must be a non-empty string")},
        {R"({"cloud.org": "two words"})", bad("member `cloud.org` must be an org id without whitespace")},
        {R"({"cloud.org": ")" + std::string(129, 'o') + R"("})",
         bad("member `cloud.org` must be an org id without whitespace")},
        {R"({"cloud.url": ")" + std::string(513, 'u') + R"("})", bad("member `cloud.url` must be a non-empty string")},
        {R"({"updates.mode": "MDM"})", bad("member `updates.mode` must be one of mdm, cloud, user")},
        {R"({"updates.feed_base": "https://x.example/?a=1"})",
         bad("member `updates.feed_base` must be an https URL without query")},
        {R"({"updates.feed_base": "https://"})", bad("member `updates.feed_base` must be an https URL without query")},
        {R"({"cloud.url": "x", "cloud": {"url": "y"}})", bad("member `cloud.url` is set twice")},
        {R"({"cloud.org": ["a"]})", bad(L + ": cloud.org: unsupported value type array")},
        {R"({"cloud": {"org": true}})", bad(L + ": cloud.org: unsupported value type boolean")},
        {R"({"n": -1})", bad(L + ": n: unsupported value type number")},
        {R"({"n": 4294967296})", bad(L + ": n: unsupported value type number")},
        {R"({"n": 1.5})", bad(L + ": n: unsupported value type number")},
        {R"({"n": 4294967295, "cloud.org": "acme"})", with({{"org", "acme"}})},  // a DWORD, ignored as unknown
        {R"({"cloud.org": ")" + std::string(8193, 'o') + R"("})", bad(L + ": cloud.org holds more than 8192 bytes")},
        {"[1, 2]", bad(L + " is not a JSON object")},
        {"{not json", bad(L + " is not a JSON object")},
        {R"({"pad": ")" + std::string(65536, 'p') + R"("})", bad(L + " holds more than 65536 bytes")},
    };
    for (const auto& c : cases) {
        policy(c.file);
        // The message is cut to 200 characters because some cases are tens of thousands of bytes
        // long.
        EXPECT_EQ(current().to_json(), c.view) << c.file.substr(0, 200);
        EXPECT_TRUE(is_managed());
    }
    // No leaves at all gives the same view as no file, unlike a file with an unknown member, which
    // is managed.
    policy("{}");
    const Json unmanaged = {{"managed", false}, {"location", nullptr}, {"org", nullptr},       {"url", nullptr},
                            {"updates_mode", nullptr}, {"feed", nullptr}, {"error", nullptr}, {"enrollment", false},
                            {"held", nullptr}};
    EXPECT_EQ(current().to_json(), unmanaged) << "an empty configuration is no configuration";
    fs::remove(dir / "managed.json");
    EXPECT_EQ(current().to_json(), unmanaged);
    EXPECT_FALSE(is_managed());
}

TEST_F(ManagedPolicy, OnlyTheFirst256LeavesAreRead) {
    std::string file = "{";
    // The 256 unknown members use up the limit. The names beginning with k also sort before
    // "updates.mode", so the refused value "MDM" comes last in file order and in name order alike.
    // Had it been read, there would be an error.
    for (int i = 0; i < 256; ++i) file += "\"k" + std::to_string(i) + "\": \"v\", ";
    file += R"("updates.mode": "MDM"})";
    policy(file);
    EXPECT_EQ(current().error, std::nullopt) << "the 257th leaf was not read";
}

TEST_F(ManagedPolicy, FilesNotRootsOrOpenToOthersAreIgnored) {
    const std::string good = R"({"cloud.org": "acme"})";
    // Each case changes one thing about a policy that was accepted a moment before.
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"file writable by group", [&] { fs::permissions(dir / "managed.json", fs::perms(0664)); }},
        {"file writable by others", [&] { fs::permissions(dir / "managed.json", fs::perms(0646)); }},
        {"folder writable by group", [&] { fs::permissions(dir, fs::perms(0775)); }},
        {"file a link",
         [&] {
             // The target keeps its content, owner and mode, so being a link is the one thing that
             // can get it ignored.
             fs::rename(dir / "managed.json", root() / "elsewhere.json");
             fs::create_symlink(root() / "elsewhere.json", dir / "managed.json");
         }},
        {"a folder in the file's place",
         [&] {
             fs::remove(dir / "managed.json");
             fs::create_directory(dir / "managed.json");
         }},
        {"folder a link",
         [&] {
             // Here the file itself stays a plain file with a good mode; it is the way to it that
             // leads through a link.
             fs::rename(dir, root() / "real-dir");
             fs::create_directory_symlink(root() / "real-dir", dir);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        // Removing a link leaves its target in place, so real-dir needs a removal of its own.
        fs::remove_all(root() / "real-dir");
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
        policy(good);
        // The control: the policy works before it is spoiled, so the refusal below is due to
        // arrange() alone.
        ASSERT_EQ(current().org, "acme") << c.what;
        c.arrange();
        ::testing::internal::CaptureStderr();
        const auto view = current();
        const std::string log = ::testing::internal::GetCapturedStderr();
        // A file that fails these checks counts as absent, with a line in the log. That differs
        // from a file with bad content, which leaves the device managed and its updates held.
        EXPECT_FALSE(view.managed) << c.what;
        EXPECT_NE(log.find(label() + " is ignored: "), std::string::npos) << c.what << ": " << log;
    }
    // Another owner: the policy of someone who is not root.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    policy(good);
    // Giving a file away needs root, so the test moves the demanded owner by one and leaves the
    // files as they are.
    testing::set_source(std::make_shared<FilePolicy>(dir, ::getuid() + 1));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(current().managed);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("is not root's"), std::string::npos);
}

TEST_F(ManagedPolicy, AnUnreadableFileIsAnErrorWithItsErrno) {
    // Permission bits do not keep root from reading, so the open would succeed and there would be
    // no error to see.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    policy(R"({"cloud.org": "acme"})");
    // Write permission for the owner alone passes the checks on owner and mode, so the failure
    // comes from opening the file. Error 13 is EACCES on Linux.
    fs::permissions(dir / "managed.json", fs::perms(0200));
    const auto view = current();
    EXPECT_TRUE(view.managed);
    EXPECT_EQ(view.error, label() + ": cannot open (error 13)");
    EXPECT_EQ(feed_of(view).kind, Feed::Kind::Held);
}

TEST_F(ManagedPolicy, TheEnrollmentToken) {
    const std::string ok(16, 't');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"token": "  )" + ok + R"(\n"})", ok},
        {R"({"token": ")" + std::string(512, 'x') + R"("})", std::string(512, 'x')},
        {R"({"token": "!~\"\\abcdefghijklm"})", "!~\"\\abcdefghijklm"},
        {R"({"token": ")" + std::string(15, 't') + R"("})", std::nullopt},
        {R"({"token": ")" + std::string(513, 'x') + R"("})", std::nullopt},
        {R"({"token": "abcdefgh ijklmnopq"})", std::nullopt},
        {R"({"token": "abcdefgh\u00e9ijklmnopq"})", std::nullopt},
        {R"({"token": 12345678901234567})", std::nullopt},
        {R"({"Token": ")" + ok + R"("})", std::nullopt},
        {R"({"token": ["x"]})", std::nullopt},
    };
    for (const auto& [file, token] : cases) {
        policy(file, "enrollment.json");
        EXPECT_EQ(enrollment(), token) << file;
        // The view tells only whether there is a usable token, so a refused one reads as none.
        EXPECT_EQ(current().enrollment, token.has_value()) << file;
    }
    fs::permissions(dir / "enrollment.json", fs::perms(0666));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(enrollment(), std::nullopt) << "a token others could have written is not taken";
    (void)::testing::internal::GetCapturedStderr();
}

TEST(ManagedOrigin, TheOriginRule) {
    // An origin is https with a host and an optional port, or http to the local machine alone. One
    // final slash is allowed; a path, query, fragment or user name is not. The host is compared
    // whole, so "localhost.evil.example" does not pass as localhost, and the scheme must be in
    // lower case.
    const std::pair<const char*, bool> cases[] = {
        {"https://cloud.example.com", true},  {"https://cloud.example.com/", true},
        {"https://cloud.example.com:8443", true}, {"http://localhost", true},
        {"http://127.0.0.1:80/", true},       {"http://[::1]:9", true},
        {"http://cloud.example.com", false},  {"https://cloud.example.com//", false},
        {"https://cloud.example.com/path", false}, {"https://cloud.example.com?q", false},
        {"https://cloud.example.com#f", false}, {"https://user@cloud.example.com", false},
        {"https://", false},                  {"HTTPS://cloud.example.com", false},
        {"cloud.example.com", false},         {"http://localhost.evil.example", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(is_origin(url), ok) << url;
}

TEST(ManagedFeed, TheUpdaterUnderTheView) {
    const updater::Settings mine{.endpoint = "https://mine.example/latest.json",
                                 .pubkey = "RWQkey",
                                 .signature = "https://mine.example/sig"};
    ManagedView held;
    held.managed = true;
    held.held = "Your organization installs Corvex updates through its device management.";
    held.feed = "https://org.example/latest.json";
    EXPECT_EQ(feed_of(held).kind, Feed::Kind::Held) << "held wins over a feed";
    // An empty result, and not settings with an empty address, is how the updater is told to stay
    // idle.
    EXPECT_FALSE(with_feed(feed_of(held), mine)) << "no update is looked for";

    ManagedView fed;
    fed.managed = true;
    fed.feed = "https://org.example/latest.json";
    // Only the address and the signature are exchanged. The signature address is emptied because
    // the one in mine belongs to another feed, and the key is carried over.
    auto replaced = with_feed(feed_of(fed), mine);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->endpoint, "https://org.example/latest.json");
    EXPECT_EQ(replaced->signature, "") << "the feed's own signature address";
    EXPECT_EQ(replaced->pubkey, "RWQkey");

    // Without our own settings the feed still needs a key: the updater refuses.
    auto keyless = with_feed(feed_of(fed), std::nullopt);
    ASSERT_TRUE(keyless);
    // Any fetch would fail with "fetched". The different message expected below therefore shows
    // that check() stopped at the missing key before it asked the network.
    struct NoFetch final : updater::Fetcher {
        Result<std::string> get(const std::string&, size_t) override { return fail("fetched"); }
    } no_fetch;
    auto checked = updater::check(keyless, "1.0.0", no_fetch);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "No key to check updates with is set; no update was looked for.");

    EXPECT_EQ(with_feed(feed_of(ManagedView{}), mine)->endpoint, mine.endpoint) << "unmanaged: unchanged";
}

}  // namespace
}  // namespace corvex::managed
