/*
 * Checks that text is stripped of secrets, paths, hosts and e-mail addresses while the words
 * around them stay readable. Most tests compare an input with the exact text expected from
 * scrub(), which works on the whole text, puts ~ for the home folder and then cuts to a limit. The
 * helpers line_col, scrub_url, redact and scrub_words are tested on their own, and some of them
 * treat the same text differently from scrub(). A last test feeds scrub() random mixtures and
 * checks only what must hold for any input.
 */
#include "gateway/scrub.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.hpp"
#include "support/fixtures.hpp"

namespace corvex::support {
namespace {

struct ScrubCase {
    const char* in;
    const char* out;
};

// The result of scrub() depends on HOME, so its tests run with a temporary home folder. The
// helpers in ScrubWords are tested without one.
class Scrub : public test::TempHomeTest {};

// Cases where the home folder plays no part; the limit is never reached.
TEST_F(Scrub, KeyWordsSchemesPathsAndUrls) {
    // A key word may end a longer word, so "my_token" and even "monkey" hide their values, while
    // "sid" has to stand alone: "xsid=abc" is kept. Quotes stay around the mark, and an escaped
    // quote does not end the value. Line and column numbers outlive their path: "src/main.rs:10:3"
    // becomes "[path]:10:3".
    const ScrubCase cases[] = {
        // Key words and their values.
        {"token=abc123", "token=[redacted]"},
        {"my_token=abc123, next", "my_token=[redacted], next"},
        {"api_key = 'hunter2'", "api_key = '[redacted]'"},
        {"password=\"a b c\" rest", "password=\"[redacted]\" rest"},
        {R"({"secret": "va\"lue", "x": 1})", R"({"secret": "[redacted]", "x": 1})"},
        {"secret: \"open ended", "secret: \"[redacted]"},
        {"token=abc&user=x", "token=[redacted]&user=x"},
        {"token=abc) more", "token=[redacted] more"},
        {"KEY: value", "KEY: [redacted]"},
        {"monkey: banana", "monkey: [redacted]"},
        {"sessionid=abc", "sessionid=abc"},
        {"sid=abc", "sid=[redacted]"},
        {"go sid=abc", "go sid=[redacted]"},
        {"xsid=abc", "xsid=abc"},
        {"token=", "token="},
        {"token=;", "token=;"},
        {"token=\"\" x", "token=\"\" x"},
        {"token=\"\"abc", "token=\"\"[redacted]"},
        // Authorization schemes.
        {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer [redacted]"},
        {"token: Bearer abc", "token: Bearer [redacted]"},
        {"Token abc", "Token [redacted]"},
        {"the token is valid", "the token [redacted] valid"},
        {"a basic example", "a basic [redacted]"},
        {"Bearer.", "Bearer."},
        {"Bearer", "Bearer"},
        {"bearer:abc", "bearer:[redacted]"},
        {"bearer=abc", "bearer=[redacted]"},
        {"Bearer ...", "Bearer ..."},
        {"Digest username=\"a\", realm=\"b\"\nnext", "Digest [redacted]\nnext"},
        {"digest of the file", "digest of the file"},
        {"token token token token token token token token token token abc",
         "token token token token token token token token token [redacted]"},
        // Paths.
        {"see /tmp/x (copy)", "see [path] (copy)"},
        {"at /tmp/x.txt.", "at [path]."},
        {"open C:\\Program Files (x86)\\App\\a.exe", "open [path]"},
        {"read \"C:\\Users\\Some One\\file.txt\" failed", "read \"[path]\" failed"},
        {"say \"hello\" twice", "say \"hello\" twice"},
        {"src/main.rs:10:3", "[path]:10:3"},
        {"src/lib.rs:10:3,", "[path]:10:3,"},
        {"and/or", "[path]"},
        {"12/05/2024 10:30", "12/05/2024 10:30"},
        {"~abc and ~", "[path] and ~"},
        {"/tmp/a.rs:12:5: boom", "[path]:12:5: boom"},
        {"file:///C:/x/y.rs:3:4", "[path]:3:4"},
        {"C:/x", "[path]"},
        {"/usr/lib/x(+0x12) [0x4]", "[path](+0x12) [0x4]"},
        // URLs.
        {"https://user:pw@evil.example/a/b.rs:3?q=1#f", "https://[host]/[path]:3?[query]"},
        {"https://api.github.com:443/repos/x?y", "https://api.github.com:443/[path]?[query]"},
        {"https://notgithub.com/x", "https://[host]/[path]"},
        {"corvex://localhost/index.html", "corvex://localhost/index.html"},
        {"corvex://localhost/assets/js/app.js", "corvex://localhost/[path]/app.js"},
        {"corvex://localhost/assets/", "corvex://localhost/[path]/"},
        {"https://example.com/", "https://[host]/"},
        {"https://example.com?", "https://[host]?"},
        {"(see https://example.com/a_(b)).", "(see https://[host]/[path])."},
        {"\"https://example.com/x\"", "\"https://[host]/[path]\""},
        {"xhttps://a.b/c", "xhttps://[host]/[path]"},
        // Words: e-mail, tokens, punctuation.
        {"write to ann@example.com now", "write to [email] now"},
        {"mailto:ann@example.com", "[email]"},
        {"@ann a@ b@.c", "@ann a@ b@.c"},
        {"...", "..."},
        {"abc def.", "abc def."},
        {"commit 0123456789abcdef0123456789abcdef01234567 done", "commit [redacted] done"},
        {"12345678901234567890123456789012", "[redacted]"},
        {"1234567890123456789012345678901", "1234567890123456789012345678901"},
        {"id 123e4567-e89b-12d3-a456-426614174000", "id [redacted]"},
        {"k sk-abc", "k [redacted]"},
        {"ghp_x.ghp_x", "[redacted].[redacted]"},
    };
    // Several rows sit on either side of a border. 32 digits are redacted and 31 are kept;
    // "api.github.com" stays with its port, but "notgithub.com" is hidden, so ending in the same
    // letters is not enough. A change to one rule should keep both rows of such a pair.
    for (const auto& c : cases) EXPECT_EQ(scrub(c.in, 1000), c.out) << c.in;
}

TEST_F(Scrub, HomeFolderBecomesTilde) {
    const std::string home = this->home().string();
    // The folder's text followed by more letters names a different folder, so the whole word is
    // hidden as a path.
    EXPECT_EQ(scrub("cd " + home + "c/x", 1000), "cd [path]");
    EXPECT_EQ(scrub("log in " + home, 1000), "log in ~");
    // With "/" as the home folder, replacing it would put ~ in place of every slash, so here it is
    // left alone. The old HOME comes back when this object goes out of scope.
    test::ScopedEnv root_home("HOME", "/");
    EXPECT_EQ(scrub("/ x", 1000), "/ x");
}

TEST_F(Scrub, CutCountsCharactersAfterScrubbing) {
    EXPECT_EQ(scrub("abcde", 5), "abcde");
    // The mark comes on top of the limit, so a cut text has limit + 1 characters. A text of
    // exactly the limit, as above, gets no mark.
    EXPECT_EQ(scrub("abcdef", 5), "abcde\u2026");
    // The limit counts characters, not bytes: each é takes two bytes in UTF-8, yet two of them fit
    // a limit of 2.
    EXPECT_EQ(scrub("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
    // The text is first scrubbed to "token=[redacted]" and then cut to 8 characters. Cutting first
    // would leave "token=ab", which scrubs to a longer text than the limit allows.
    EXPECT_EQ(scrub("token=abc", 8), "token=[r\u2026");
    EXPECT_EQ(scrub("x", 0), "\u2026");
    // Nothing was cut from an empty text, so there is no mark even at limit 0.
    EXPECT_EQ(scrub("", 0), "");
}

TEST(ScrubWords, LowerLayerRules) {
    EXPECT_EQ(line_col("a.rs:12:5"), ":12:5");
    EXPECT_EQ(line_col("a.rs:12"), ":12");
    // A number counts only with a colon before it, so the leading 12 is not taken as a line.
    EXPECT_EQ(line_col("12:34"), ":34");
    EXPECT_EQ(line_col("a12:34"), ":34");
    EXPECT_EQ(line_col(":5"), ":5");
    EXPECT_EQ(line_col("a.rs"), "");
    EXPECT_EQ(line_col("12"), "");
    EXPECT_EQ(scrub_url("file:///etc/passwd:3", 4), "[path]");
    // redact() hides everything up to the end of the word; scrub() stops at the "&" and keeps
    // "user=x" in a similar text.
    EXPECT_EQ(redact("password=x&user=y"), "password=[redacted]");
    // The "sid" rule belongs to scrub() and not to this layer.
    EXPECT_EQ(redact("sid=abc"), "sid=abc");
    EXPECT_EQ(redact("token=tokenize"), "token=tokenize");
    EXPECT_EQ(scrub_url("https://example.com?", 5), "https://[host]?[query]");
    EXPECT_EQ(redact("xtoken:abc"), "xtoken:[redacted]");
    EXPECT_EQ(redact("ghp_abc.xghp_abcy"), "[redacted].x[redacted]y");
    EXPECT_EQ(scrub_words("  ( [ \" "), "  ( [ \" ");
}

// Random mixes of prose, paths, URLs, key=value pairs and space-separated
// secrets: no secret survives, the result stays within the limit, nothing fails.
TEST_F(Scrub, NoSecretSurvivesRandomText) {
    const std::vector<std::string> secrets = {"0123456789abcdef0123456789abcdef", "sk-live9QwErTy", "ghp_AbC123xyz",
                                              "glpat-xyz789", "Aa1Bb2Cc3Dd4Ee5Ff6Gg7Hh8"};
    const std::vector<std::string> prose = {"the", "build", "failed", "at", "/home/x/src/a.rs:3:4", "https://h.io/p?q",
                                            "token=", "Bearer", "\"", "(", ")", "'", ":", "=", "\n", "C:\\x y\\z",
                                            "é", "ann@b.io", "~/x"};
    // The fixed seed makes each run use the same texts, so a failure can be repeated. Adding a
    // draw or changing the lists changes every text after it.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        std::vector<std::string> used;
        const int words = 1 + static_cast<int>(rng() % 40);
        for (int w = 0; w < words; ++w) {
            if (rng() % 5 == 0) {
                const std::string& s = secrets[rng() % secrets.size()];
                used.push_back(s);
                // The spaces make the secret a word of its own, whatever piece comes before it,
                // even "token=" or an open quote.
                text += " " + s + " ";
            } else {
                text += prose[rng() % prose.size()];
            }
            // One time in three no space follows, so pieces of prose run together, such as
            // "token=" and "Bearer".
            text += rng() % 3 == 0 ? "" : " ";
        }
        // Limits from 0 to 399 make many cuts fall inside the text, which tests the order of
        // scrubbing and cutting too.
        const std::size_t limit = rng() % 400;
        const std::string out = scrub(text, limit);
        // The one extra character is the mark that follows a cut.
        EXPECT_LE(utf8::count(out), limit + 1) << text;
        // The é in the prose would show a cut made in the middle of a character.
        EXPECT_TRUE(utf8::valid(out));
        for (const auto& s : used) EXPECT_EQ(out.find(s), std::string::npos) << text << "\n=> " << out;
    }
}

}  // namespace
}  // namespace corvex::support
