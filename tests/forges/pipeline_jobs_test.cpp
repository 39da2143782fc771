#include "forges/pipeline_jobs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex::pipeline_jobs {
namespace {

struct Case {
    std::string in;
    std::string out;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

const std::string k36(36, 'a');

TEST(Redact, TextWithoutNeedlesIsUnchanged) {
    check({{"plain words, nothing secret here", "plain words, nothing secret here"},
           {"", ""},
           {"héllo wörld ✓", "héllo wörld ✓"}});
}

TEST(Redact, AddressUserInfo) {
    check({{"git clone https://bob:s3cr3t@example.com/x.git", "git clone https://[redacted]@example.com/x.git"},
           // A "/" stops the scan before an at sign in the path.
           {"https://example.com/pkg@1.2.3", "https://example.com/pkg@1.2.3"},
           // Encoded separator and at sign: only the encoded user info goes.
           {"u=https%3a%2f%2fbob:pw%40host.com", "u=https%3a%2f%2f[redacted]%40host.com"},
           {"see https://", "see https://"}});
}

TEST(Redact, HeaderValues) {
    check({{"Authorization: Bearer abcdefghijklmnop", "Authorization: [redacted]"},
           {"curl -H 'Authorization: Bearer abc123xyz987' x", "curl -H 'Authorization: [redacted]' x"},
           {"authorization: required for this action", "authorization: required for this action"},
           {"authorization: required for token", "authorization: [redacted]"},
           {"authorization: denied", "authorization: [redacted]"},
           {"Set-Cookie: id=a3fWa", "Set-Cookie: id=a3fWa"},
           {"X-Api-Key=\"k\"", "X-Api-Key=\"[redacted]\""},
           {"private-token==x", "private-token==x"}});
}

TEST(Redact, SchemeValues) {
    check({{"use bearer abc now", "use bearer abc now"},
           {"Basic dXNlcjpwYXNzd29yZA== ok", "Basic [redacted] ok"},
           {"xbearer abcdefghijk", "xbearer abcdefghijk"}});
}

TEST(Redact, PrefixedTokens) {
    check({{"ghp_" + std::string(35, 'a'), "ghp_" + std::string(35, 'a')},
           {"t ghp_" + k36 + " end", "t [redacted] end"},
           {"akiaabcdefghijklmnop", "akiaabcdefghijklmnop"},
           {"id AKIAABCDEFGHIJKLMNOP.", "id [redacted]."},
           {"glpat-abcdefgh.ijk1", "[redacted]"},
           {"xoxb-1234567", "xoxb-1234567"},
           {"github_pat_" + std::string(82, 'A'), "[redacted]"}});
}

TEST(Redact, SettingValues) {
    check({{"PASSWORD=a", "PASSWORD=[redacted]"},
           {"password: abc12345x", "password: [redacted]"},
           {"password: required", "password: required"},
           {R"({"token": "x"})", R"({"token": "[redacted]"})"},
           {"--token AbCdEfGhIjK", "--token [redacted]"},
           {"--token short", "--token short"},
           {"GITHUB_TOKEN=abc&next=1", "GITHUB_TOKEN=[redacted]&next=1"},
           {"api_key=$API_KEY", "api_key=$API_KEY"},
           {"token=null", "token=null"},
           {"password=", "password="},
           {"password=[redacted]", "password=[redacted]"},
           {"tokens=abc", "tokens=abc"}});
}

TEST(Redact, UserArguments) {
    check({{"curl -u alice:hunter22 https://x", "curl -u alice:[redacted] https://x"},
           {"curl --user=alice:pw https://x", "curl --user=alice:[redacted] https://x"},
           {"tool --username alice:pw", "tool --username alice:pw"},
           {"curl -u alice", "curl -u alice"}});
}

TEST(Redact, ValuesEndBeforeOtherCharacters) {
    check({{"token=abcé def", "token=[redacted] def"}, {"clé: token=x", "clé: token=[redacted]"}});
}

TEST(FindAll, IgnoresCaseAndDoesNotOverlap) {
    EXPECT_EQ(find_all("AaAaA", "aa"), (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(find_all("ab", "abc").empty());
}

}  // namespace
}  // namespace corvex::pipeline_jobs
