#include "forges/forge_http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "forges/rest_fixture.hpp"

namespace corvex::pr_forges {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ForgeHttpText, QuotesForACurlConfiguration) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c\td\ne\rf", "\"a\\\"b\\\\c\\td\\ne\\rf\""},
        {"x\nurl = \"file:///etc/passwd\"", "\"x\\nurl = \\\"file:///etc/passwd\\\"\""},
        {"\xC3\xBC\x01\x7F", "\"\xC3\xBC\x01\x7F\""},  // other controls and non-ASCII stay
        {"", "\"\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(q(in), out) << in;
}

TEST(ForgeHttpText, PercentEncodesEveryByteButTheUnreservedOnes) {
    const std::pair<std::string, std::string> cases[] = {
        {" ", "%20"},
        {"/", "%2F"},
        {"=", "%3D"},
        {"\xC3\xBC", "%C3%BC"},
        {"aZ09-_.~", "aZ09-_.~"},
        {"source.branch.name=\"fix/a b\"", "source.branch.name%3D%22fix%2Fa%20b%22"},
        {"%+&?#", "%25%2B%26%3F%23"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(enc(in), out) << in;
}

TEST(ForgeHttpText, CredentialQuestionPerForge) {
    const std::pair<Forge, std::string> cases[] = {
        {*parse("git@bitbucket.org:team/app.git"), "host=bitbucket.org\npath=team/app.git"},
        {*parse("https://code.example.com/bitbucket/scm/PROJ/repo.git"),
         "host=code.example.com\npath=bitbucket/scm/PROJ/repo.git"},
        {*parse("https://code.example.com:8443/scm/PROJ/repo"), "host=code.example.com:8443\npath=scm/PROJ/repo.git"},
        {Forge{BitbucketServer{"https://h/", "h", "P", "r"}}, "host=h\npath=/scm/P/r.git"},
        {*parse("ssh://git@bitbucket.example.com:7999/PROJ/repo.git"),
         "host=bitbucket.example.com\npath=scm/PROJ/repo.git"},
        {*parse("https://dev.azure.com/org/proj/_git/repo"), "host=dev.azure.com\npath=org/proj/_git/repo"},
        {*parse("git@ssh.dev.azure.com:v3/org/proj/repo"), "host=dev.azure.com\npath=org/proj/_git/repo"},
        {*parse("https://org.visualstudio.com/proj/_git/repo"), "host=org.visualstudio.com\npath=proj/_git/repo"},
        {*parse("https://gitea.example.test:3000/owner/repo.git"), "host=gitea.example.test:3000\npath=owner/repo.git"},
    };
    for (const auto& [forge, middle] : cases) {
        EXPECT_EQ(question(forge), "protocol=https\n" + middle + "\n\n") << middle;
    }
}

TEST(ForgeHttpText, BasicValueFromTheHelpersLines) {
    struct HelperCase {
        const char* out;
        bool ok;
        std::optional<std::string> value;
    };
    const HelperCase cases[] = {
        {"protocol=https\nhost=h\nusername=u\npassword=p\n", true, "Basic dTpw"},
        {"username=u\r\npassword=p\r\n", true, "Basic dTpw"},
        {"username=u\npassword=old\npassword=new\n", true, "Basic dTpuZXc="},
        {"password=p\n", true, "Basic OnA="},  // ":p"
        {"username=u\n", true, std::nullopt},
        {"username=u\npassword=\n", true, std::nullopt},
        {"username=u\npassword=p\n", false, std::nullopt},
        {"password=p\npassword=\n", true, std::nullopt},  // the later, empty one wins
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(basic_of(c.out, c.ok), c.value) << c.out;
}

TEST(ForgeHttpText, CurlConfigurationLineByLine) {
    EXPECT_EQ(curl_config("POST", "https://h/a\"b", "Basic dTpw", Json{{"t", "x\"y\nz"}, {"a", 1}}),
              "url = \"https://h/a\\\"b\"\n"
              "request = POST\n"
              "proto = \"=https\"\n"
              "silent\n"
              "show-error\n"
              "max-time = 60\n"
              "header = \"Authorization: Basic dTpw\"\n"
              "header = \"Accept: application/json\"\n"
              "write-out = \"\\n%{http_code}\"\n"
              "header = \"Content-Type: application/json\"\n"
              "data-raw = \"{\\\"t\\\":\\\"x\\\\\\\"y\\\\nz\\\",\\\"a\\\":1}\"\n");
    EXPECT_EQ(curl_config("GET", "http://h:3000/x", "Basic Og==", std::nullopt),
              "url = \"http://h:3000/x\"\n"
              "request = GET\n"
              "proto = \"=http\"\n"
              "silent\n"
              "show-error\n"
              "max-time = 60\n"
              "header = \"Authorization: Basic Og==\"\n"
              "header = \"Accept: application/json\"\n"
              "write-out = \"\\n%{http_code}\"\n");
}

// The sign-in through real git and the fake credential helper.
class ForgeSignIn : public test::RestForgeTest {
protected:
    Forge cloud(const std::string& repo = "app") { return *parse("https://bitbucket.org/team/" + repo + ".git"); }
    // Makes the FIFO pair of a gate.
    void make_gate(const std::string& name) {
        ASSERT_EQ(::mkfifo((cred() / name).c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((cred() / (name + ".started")).c_str(), 0600), 0);
    }
    // Waits until the helper stands at the gate.
    bool helper_at(const std::string& name) {
        UniqueFd fd(::open((cred() / (name + ".started")).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        pollfd p{fd.get(), POLLIN, 0};
        return fd.valid() && ::poll(&p, 1, 20000) == 1 && (p.revents & POLLIN);
    }
    void open_gate(const std::string& name) {
        UniqueFd fd(::open((cred() / name).c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "go\n", 3), 3);
    }
    std::string no_sign_in(const std::string& host) {
        return "No sign-in for " + host + ": authentication required. Corvex uses the login git keeps for " + host +
               " over HTTPS (your credential helper); store an app password or access token there, then try again.";
    }
};

TEST_F(ForgeSignIn, AsksGitsHelperTheExactQuestionAndBuildsTheValue) {
    credential_scenario({{"bitbucket.org/team/app.git", {{"stdout", "username=me@x\npassword=s3:cr=t\n"}}}});
    auto value = authorization(repo(), cloud());
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, "Basic bWVAeDpzMzpjcj10");  // "me@x:s3:cr=t"
    auto questions = asked();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0]["action"], "get");
    EXPECT_EQ(questions[0]["question"]["protocol"], "https");
    EXPECT_EQ(questions[0]["question"]["host"], "bitbucket.org");
    EXPECT_EQ(questions[0]["question"]["path"], "team/app.git");
}

TEST_F(ForgeSignIn, HelperAnswersWithoutAUsablePasswordGiveTheNoSignInSentence) {
    const Json answers[] = {
        {{"stdout", "username=u\n"}},
        {{"stdout", "username=u\npassword=\n"}},
    };
    for (const auto& answer : answers) {
        credential_scenario({{"*", answer}});
        auto value = authorization(repo(), cloud());
        ASSERT_FALSE(value) << answer.dump();
        EXPECT_EQ(value.error().message, no_sign_in("bitbucket.org")) << answer.dump();
    }
    // Nothing is ever stored or rejected through git: only questions.
    for (const auto& a : asked()) EXPECT_EQ(a["action"], "get");
}

TEST_F(ForgeSignIn, PlainHttpIsRefusedBeforeGitRuns) {
    auto refused = authorization(repo(), *parse("http://gitea.example.test:3000/owner/repo"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "gitea.example.test:3000 is reached over plain http: Corvex sends a sign-in over HTTPS only. Switch the "
              "remote to its https:// address, then try again.");
    auto server = authorization(repo(), Forge{BitbucketServer{"http://bb.test/x", "bb.test", "P", "r"}});
    ASSERT_FALSE(server);
    EXPECT_TRUE(server.error().message.starts_with("bb.test is reached over plain http")) << server.error().message;
    EXPECT_TRUE(asked().empty());

    // Only the exact lower-case scheme is plain http; the question is https.
    credential_scenario({{"*", {{"stdout", "username=u\npassword=p\n"}}}});
    EXPECT_TRUE(authorization(repo(), Forge{Gitea{"HTTP://gitea.example.test", "gitea.example.test", "o", "r"}}));
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0]["question"]["protocol"], "https");
}

TEST_F(ForgeSignIn, AHelperPastTheLimitIsEndedAndTheQuestionFreed) {
    testing::set_limits({.helper = 1s});
    credential_scenario({{"*", {{"sleep", 60}, {"stdout", "username=u\npassword=p\n"}}}});
    auto value = authorization(repo(), cloud());
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message,
              "The sign-in helper did not answer within 1 seconds and was stopped. If it shows a dialog (Keychain, "
              "Touch ID), allow it, then try again.");
    // The fixture fails the test if the sleeping helper outlived the limit.
    // The question is free again; the next helper has the usual limit, which
    // a loaded machine needs for a start of git and the helper.
    testing::set_limits({});
    credential_scenario({{"*", {{"stdout", "username=u\npassword=p\n"}}}});
    EXPECT_EQ(authorization(repo(), cloud()).value_or("refused"), "Basic dTpw");
}

TEST_F(ForgeSignIn, AnEqualQuestionIsRefusedAtOnceWhileADifferentOneRuns) {
    make_gate("g");
    credential_scenario({{"bitbucket.org/team/app.git", {{"gate", "g"}, {"stdout", "username=u\npassword=p\n"}}},
                         {"bitbucket.org/team/other.git", {{"stdout", "username=v\npassword=q\n"}}}});
    auto first = std::async(std::launch::async, [&] { return authorization(repo(), cloud()); });
    ASSERT_TRUE(helper_at("g"));

    auto busy = authorization(repo(), cloud());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message,
              "The sign-in helper is still answering an earlier request for bitbucket.org. Try again in a moment.");
    // Same host, another repository: asked side by side.
    EXPECT_EQ(authorization(repo(), cloud("other")).value_or("refused"), "Basic djpx");

    open_gate("g");
    EXPECT_EQ(first.get().value_or("refused"), "Basic dTpw");
    // The question left the list with the answer.
    credential_scenario({{"*", {{"stdout", "username=u\npassword=p\n"}}}});
    EXPECT_EQ(authorization(repo(), cloud()).value_or("refused"), "Basic dTpw");
}

TEST_F(ForgeSignIn, GitThatCannotStartIsSaid) {
    auto value = authorization(root() / "no-such-folder", cloud());
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().message.starts_with("git: ")) << value.error().message;
    // The failure freed the question too.
    credential_scenario({{"*", {{"stdout", "username=u\npassword=p\n"}}}});
    EXPECT_EQ(authorization(repo(), cloud()).value_or("refused"), "Basic dTpw");
}

// One request through the real curl and real TLS.
class ForgeTransport : public test::RestForgeTest {
protected:
    void SetUp() override {
        RestForgeTest::SetUp();
        if (HasFatalFailure()) return;
        forges = make_cert("forges", forge_names());
    }
    fs::path forges;
    const std::string gitea_pulls = "https://gitea.example.test:3000/api/v1/repos/o/r/pulls";
};

TEST_F(ForgeTransport, StatusAndJsonBodyOfEveryAnswer) {
    start_forges(forges);
    forge_scenario({{"pulls", {{{"number", 3}, {"branch", "topic"}}}}});
    auto ok = http("GET", gitea_pulls + "?state=open", "Basic dTpw", std::nullopt);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body[0]["number"], 3);

    forge_scenario({{"mode", "bad_gateway"}});
    auto html = http("POST", gitea_pulls, "Basic dTpw", Json{{"a", 1}});
    ASSERT_TRUE(html) << html.error().message;
    EXPECT_EQ(html->status, 502);
    EXPECT_EQ(html->body, nullptr);

    forge_scenario({{"mode", "unauthorized"}});
    auto empty = http("POST", gitea_pulls, "Basic dTpw", Json{{"a", 1}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 401);
    EXPECT_EQ(empty->body, nullptr);

    auto seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["host"], "gitea.example.test:3000");
    EXPECT_EQ(seen[0]["headers"]["Authorization"], "Basic dTpw");
    EXPECT_EQ(seen[0]["headers"]["Accept"], "application/json");
    EXPECT_FALSE(seen[0]["headers"].contains("Content-Type"));
    EXPECT_EQ(seen[1]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(body_of(seen[1]), "{\"a\":1}");

    // curl saw the sign-in only on its standard input.
    const std::string argv = test::read_file(argv_log());
    EXPECT_EQ(argv, "-q --config -\n-q --config -\n-q --config -\n");
}

TEST_F(ForgeTransport, ALongBodyReachesTheForgeByteForByte) {
    start_forges(forges);
    std::string text;
    const std::string piece = "line \"quoted\" \\ back\tslash \xC3\xBC\xE2\x82\xAC\n";
    while (utf8::count(text) + utf8::count(piece) <= 60000) text += piece;
    while (utf8::count(text) < 60000) text += "x";
    ASSERT_EQ(utf8::count(text), 60000u);
    const Json body{{"description", text}, {"title", "T"}};
    auto answer = http("POST", gitea_pulls, "Basic dTpw", body);
    ASSERT_TRUE(answer) << answer.error().message;
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(body_of(seen[0]), body.dump());
    EXPECT_EQ(Json::parse(body_of(seen[0]))["description"], text);
}

TEST_F(ForgeTransport, CertificatesAreCheckedAgainstTheForgesName) {
    make_ca("other-ca");
    const fs::path cases[] = {
        make_cert("elsewhere", {"elsewhere.test"}),             // another name
        make_cert("foreign", forge_names(), "other-ca"),        // another authority
    };
    for (const auto& cert : cases) {
        start_forges(cert);
        auto answer = http("GET", gitea_pulls, "Basic dTpw", std::nullopt);
        ASSERT_FALSE(answer) << cert;
        // curl's own words, without its "curl: " prefix.
        EXPECT_TRUE(answer.error().message.starts_with("(60) SSL")) << answer.error().message;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(ForgeTransport, NoAnswerAtAllIsCurlsMaskedText) {
    point_at_closed_port();
    auto refused = http("GET", "https://user:secret@gitea.example.test:3000/x", "Basic dTpw", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("(7) ")) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
}

TEST_F(ForgeTransport, AForgeThatHangsIsGivenUpAtTheLimit) {
    testing::set_limits({.curl = 1s});
    start_forges(forges);
    forge_scenario({{"mode", "hang"}});
    auto answer = http("GET", gitea_pulls, "Basic dTpw", std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The forge did not answer in time.");
}

}  // namespace
}  // namespace corvex::pr_forges
