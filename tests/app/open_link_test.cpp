/*
 * Checks how a clicked target becomes one desktop operation, using a temporary project and a
 * desktop that only writes down its calls, so no browser or application starts. The fixture's
 * run_with puts each target into a Request whose cwd is the project folder, calls run, and folds
 * the outcome into one string: the error text, or the operation and its argument. One string
 * comparison thus covers the chosen operation, the resolved path and the refusal. The host cases
 * also install a callback in hostfs, state that lives outside the fixture, so they reset it before
 * and after. The last tests call the text helpers directly, without a desktop or files.
 */
#include "app/open_link.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hostfs/link.hpp"
#include "support/fixtures.hpp"

namespace corvex::app::open_link {
namespace {

namespace fs = std::filesystem;

// Records which desktop operation was asked for, with what.
class RecordingDesktop final : public Desktop {
public:
    Status open_url(std::string_view url) override { return record("open_url", std::string(url)); }
    Status open(const fs::path& p) override { return record("open", p.string()); }
    Status open_as_text(const fs::path& p) override { return record("open_as_text", p.string()); }
    Status reveal(const fs::path& p) override { return record("reveal", p.string()); }

    std::vector<std::pair<std::string, std::string>> calls;

private:
    Status record(std::string op, std::string arg) {
        calls.emplace_back(std::move(op), std::move(arg));
        // Success every time, so an error text seen by a test comes from run itself and not from
        // the desktop.
        return {};
    }
};

class OpenLink : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected strings are built from root, so links in the temporary folder's own path
        // (such as /var on macOS) are resolved first; otherwise a resolved path in an answer would
        // not match.
        root = fs::canonical(dir.path());
        test::write_file(root / "project" / "src" / "notes.md", "notes");
        test::write_file(root / "project" / "Photo.PNG", "png");
        // Both of these are folders despite their names: one shows that .app is treated apart from
        // other folders, the other that an image ending does no harm on a folder.
        fs::create_directories(root / "project" / "Tool.app");
        fs::create_directories(root / "project" / "shots.png");
        fs::create_directories(root / "home" / "Downloads");
    }

    // Runs the work and answers "op arg", or the error text.
    std::string run_with(std::string target, Mode mode = Mode::Open, std::optional<std::string> host = {}) {
        RecordingDesktop desktop;
        Request request{.target = std::move(target), .cwd = (root / "project").string(), .host = std::move(host),
                        .mode = mode};
        // The home folder is passed in, so the tilde cases do not depend on who runs the tests.
        auto result = run(request, desktop, root / "home");
        if (!result) return result.error().message;
        // EXPECT does not leave the function, so the next line still has to guard against reading
        // calls[0] from an empty list.
        EXPECT_EQ(desktop.calls.size(), 1u);
        return desktop.calls.empty() ? "" : desktop.calls[0].first + " " + desktop.calls[0].second;
    }

    test::TempDir dir;
    fs::path root;
};

TEST_F(OpenLink, LinksGoToTheBrowserTrimmed) {
    EXPECT_EQ(run_with("  https://example.com/a?b=1 \n"), "open_url https://example.com/a?b=1");
    EXPECT_EQ(run_with("\u3000http://example.com/\u00a0"), "open_url http://example.com/");
    // White space is forgiven at the ends only. Inside the link a space, a tab or U+0085 refuses
    // it, and so does the control character 0x7f even at the end, since trimming does not remove
    // it.
    EXPECT_EQ(run_with("https://example.com/a b"), "not a valid link");
    EXPECT_EQ(run_with("https://example.com/a\tb"), "not a valid link");
    EXPECT_EQ(run_with("https://example.com/\u0085x"), "not a valid link");
    EXPECT_EQ(run_with("https://example.com/\x7f"), "not a valid link");
}

TEST_F(OpenLink, ASchemeInCapitalsIsAPath) {
    EXPECT_EQ(run_with("HTTP://example.com"), "Not found: HTTP://example.com");
    // Taken as a path, the text loses ":443" as if it were a line number, which is why the message
    // is shorter than the target.
    EXPECT_EQ(run_with("Https://example.com:443"), "Not found: Https://example.com");
}

TEST_F(OpenLink, PathsOpenByKind) {
    auto p = (root / "project").string();
    EXPECT_EQ(run_with("src/notes.md:40:9"), "open_as_text " + p + "/src/notes.md");
    EXPECT_EQ(run_with("src/notes.md", Mode::Reveal), "reveal " + p + "/src/notes.md");
    EXPECT_EQ(run_with("Photo.PNG"), "open " + p + "/Photo.PNG");
    // Revealed even in Open mode, since opening an application bundle would launch it.
    EXPECT_EQ(run_with("Tool.app"), "reveal " + p + "/Tool.app");
    EXPECT_EQ(run_with("shots.png"), "open " + p + "/shots.png");
    EXPECT_EQ(run_with("src"), "open " + p + "/src");
    // An empty or blank target stands for the cwd itself.
    EXPECT_EQ(run_with(""), "open " + p);
    EXPECT_EQ(run_with("   "), "open " + p);
    EXPECT_EQ(run_with(p + "/src/./../src/notes.md"), "open_as_text " + p + "/src/notes.md");
}

TEST_F(OpenLink, HomeIsTheTilde) {
    auto h = (root / "home").string();
    EXPECT_EQ(run_with("~"), "open " + h);
    EXPECT_EQ(run_with("~/Downloads"), "open " + h + "/Downloads");
    EXPECT_EQ(run_with("~", Mode::Reveal), "reveal " + h);
    EXPECT_EQ(run_with("~/Downloads", Mode::Reveal), "reveal " + h + "/Downloads");
    // The tilde means home only when alone or followed by a slash; here it is part of a file name
    // looked up in the project.
    EXPECT_EQ(run_with("~Downloads"), "Not found: ~Downloads");
}

TEST_F(OpenLink, AMissingPathNamesTheTextWithoutLineNumbers) {
    EXPECT_EQ(run_with("missing.txt:7"), "Not found: missing.txt");
    EXPECT_EQ(run_with("gone/a.md:1:2"), "Not found: gone/a.md");
}

TEST_F(OpenLink, TheHostDecidesWhereThePathIs) {
    // Hosts here cannot be reached (their ensure callback refuses), so a host
    // path reads as not there.
    hostfs::testing::reset();
    hostfs::set_ensure([](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("no shared connection");
    });
    const auto notes = "open_as_text " + (root / "project" / "src" / "notes.md").string();
    // The same file does exist on this computer, so "Not found" proves that a named host's path
    // was not looked up locally.
    const std::string elsewhere = "Not found: src/notes.md";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, notes},
        {"local", notes},         // this computer's own name
        {"", notes},
        {" \t", notes},           // blank after trimming
        {" local ", notes},
        {"build-box", elsewhere},
        {"me@build-box.lan", elsewhere},
        {"Local", elsewhere},     // names compare exactly
        {"bad host!", "invalid host"},
        {"-oProxyCommand=x", "invalid host"},
        {std::string(129, 'a'), "invalid host"},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(run_with("src/notes.md", Mode::Open, host), expected) << host.value_or("(none)");
    // A link goes to the browser whatever the host, once the host is valid.
    EXPECT_EQ(run_with("https://example.com/", Mode::Open, "build-box"), "open_url https://example.com/");
    EXPECT_EQ(run_with("https://example.com/", Mode::Open, "bad host!"), "invalid host");
    // Failed EXPECTs above do not return early, so the refusing callback is cleared for later
    // tests even then.
    hostfs::testing::reset();
}

TEST(OpenLinkText, LineNumbersAreDroppedOnlyWhenAllDigits) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Numbers come off the end, up to two of them: "notes.md:12:3" loses both. A last part that is
    // empty or not all digits stops this at once, so "a:1:b" and "x:12:" stay whole, as does a
    // drive colon. Digits without a colon are a name, and ":5" leaves nothing.
    const Case cases[] = {
        {"notes.md:12:3", "notes.md"}, {"C:\\work\\a.txt:7", "C:\\work\\a.txt"}, {"a:1:b", "a:1:b"},
        {"notes:", "notes:"},          {"C:\\work", "C:\\work"},                 {"x:12:", "x:12:"},
        {"12", "12"},                  {":5", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(without_line_numbers(c.in), c.out) << c.in;
}

TEST(OpenLinkText, TrimmingKnowsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("\u2003\u00a0 a b \u3000\n"), "a b");
    EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // a zero-width space is not white space
    EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace corvex::app::open_link
