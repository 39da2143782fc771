// The Landing host client: its files, exchanges through real curl with the
// fake host, the answer sentences, the greeting cache and the land list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "landing/host_client.hpp"
#include "landing/lands.hpp"
#include "landing/poller.hpp"
#include "support/fake_landing_host.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::weave_client {
namespace {

namespace fs = std::filesystem;

using test::write_file;

// Checks how the client turns a host's files, HTTP answers and greeting into a result or into one
// exact sentence for the user. The fixture writes a config whose state_dir lies in the temporary
// home, so host() leads to address and token files that a test controls. Tests of real exchanges
// set a scenario, run the fake, make the call and then read the requests it recorded. The greeting
// faults and the land list need no running host: they use a stub caller or plain JSON text.
// Greetings and poller state are shared by all tests in the process, so SetUp clears both.
class LandingHostTest : public test::TempHomeTest {
protected:
    // The base SetUp comes first because root() and app_data() are used right after it. The config
    // has to be on disk before a test calls the_host(), since host() finds the state directory
    // through it.
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::clear_greetings();
        landing::testing::reset();
        m_fake = std::make_unique<test::FakeLandingHost>(root() / "fake");
        write_file(app_data() / "queue" / "etc" / "corvex-host.toml", "state_dir = \"" + state().string() + "\"\n");
    }
    // The fake is destroyed before the base class ends the temporary home, because it was given a
    // directory inside it.
    void TearDown() override {
        m_fake.reset();
        testing::clear_greetings();
        TempHomeTest::TearDown();
    }
    fs::path state() const { return root() / "host-state"; }
    // A gtest ASSERT needs a void function, so a missing host is recorded with EXPECT and an empty
    // Host is handed back. The test then runs on, already marked as failed.
    Host the_host() const {
        auto h = host();
        EXPECT_TRUE(h);
        return h.value_or(Host{});
    }
    // Adds the shared token unless the scenario brings its own, and sets the scenario before the
    // fake runs so that the first request already meets it. Callers treat port 0 as a failed
    // start.
    std::uint16_t start(const Json& scenario) {
        Json s = scenario;
        if (!s.contains("token")) s["token"] = test::FakeLandingHost::token();
        m_fake->scenario(s);
        return m_fake->run(state());
    }
    // Folds three outcomes into one string: a failed exchange gives its Fail text, a refused
    // status gives the sentence from ok_body, and an accepted answer gives its body after "body:".
    // The prefix keeps a body from passing for an error sentence.
    std::string reply_sentence(std::string_view path) {
        auto r = call(the_host(), path, std::nullopt);
        if (!r) return Fail::text(r.error());
        auto body = ok_body(*r);
        return body ? "body:" + *body : body.error();
    }
    std::unique_ptr<test::FakeLandingHost> m_fake;
};

TEST_F(LandingHostTest, AddressFileForms) {
    const fs::path addr = root() / "addr";
    const std::string bad = "Landing on this computer names an address Corvex Code does not use.";
    struct Case {
        std::string content;
        std::string want;
    } cases[] = {
        {"127.0.0.1:7341\n", "http://127.0.0.1:7341"},
        {"127.0.0.1:1\n", "http://127.0.0.1:1"},
        {"127.0.0.1:65535\n", "http://127.0.0.1:65535"},
        {"127.0.0.1:7341\r\n", bad},
        {"127.0.0.1:7341 \n", bad},
        {"127.0.0.1:7341", bad},
        {"127.0.0.1:07341\n", bad},
        {"127.0.0.1:0\n", bad},
        {"127.0.0.1:65536\n", bad},
        {"127.0.0.1:734100\n", bad},
        {"localhost:7341\n", bad},
        {"127.0.0.1:7341\n\n", bad},
        {"127.0.0.1:" + std::string(60, '1') + "\n", bad},
    };
    for (const auto& c : cases) {
        write_file(addr, c.content);
        auto r = read_addr(addr);
        // read_addr answers on two levels: an error for a bad file and an empty optional for no
        // file. "none" would reveal a case that was mistaken for a missing file.
        EXPECT_EQ(r ? r->value_or("none") : r.error(), c.want) << c.content;
    }
    // A missing file is a success without a value, which lets callers tell it from a bad address.
    // Removing the file also frees the name for the symlink below.
    fs::remove(addr);
    auto missing = read_addr(addr);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    fs::create_symlink(root() / "elsewhere", addr);
    // The target holds a good address, so the refusal can come only from the link itself.
    write_file(root() / "elsewhere", "127.0.0.1:7341\n");
    EXPECT_EQ(read_addr(addr).error(), bad);
}

// Pins the order of the checks. With neither file the host is not set up; otherwise the token is
// judged before the address, so "bad" without a token complains about the sign-in, and "bad" with
// a good token about the address. A token is 64 hex digits in either case: 63 or 65 of them, or a
// "g" at the end, count as no token.
TEST_F(LandingHostTest, TokenRules) {
    fs::create_directories(state() / "api");
    struct Case {
        std::optional<std::string> addr, token;
        std::string sentence;
    } cases[] = {
        {std::nullopt, std::nullopt, "Landing is not set up on this computer."},
        {"127.0.0.1:9\n", std::nullopt, "Landing on this computer has no sign-in for Corvex Code yet: start it once."},
        {"bad", std::nullopt, "Landing on this computer has no sign-in for Corvex Code yet: start it once."},
        {"127.0.0.1:9\n", std::string(63, 'a'), "Landing on this computer has no sign-in for Corvex Code yet: start it once."},
        {"127.0.0.1:9\n", std::string(65, 'a'), "Landing on this computer has no sign-in for Corvex Code yet: start it once."},
        {"127.0.0.1:9\n", std::string(63, 'a') + "g", "Landing on this computer has no sign-in for Corvex Code yet: start it once."},
        // A good token with blanks around it reaches the port, where nobody listens.
        {"127.0.0.1:9\n", std::string(64, 'A') + "\n  ",
         "Landing on this computer does not answer on port 9. Start it with: corvex-host run --port 9"},
        // The default port is tried; still no address file after it: not set up.
        {std::nullopt, std::string(64, 'a'), "Landing is not set up on this computer."},
        {"bad", std::string(64, 'a'), "Landing on this computer names an address Corvex Code does not use."},
    };
    for (const auto& c : cases) {
        // Each case writes only the files it has, so one left over from the case before would
        // change the outcome.
        fs::remove(state() / "api" / "addr");
        fs::remove(state() / "api" / "token");
        if (c.addr) write_file(state() / "api" / "addr", *c.addr);
        if (c.token) write_file(state() / "api" / "token", *c.token);
        auto r = call(the_host(), "/api/v1/hello", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(Fail::text(r.error()), c.sentence);
        // Checked in both directions: the kind NotSetUp goes with that one sentence and with no
        // other in the table.
        EXPECT_EQ(r.error().kind == Fail::Kind::NotSetUp, c.sentence == kNotSetUp);
    }
}

// Of these statuses only 200 and 202 count as success; 201 and 204 fail although they are 2xx. The
// error word refines 400, 404 and 503 and is matched by case, so "Unknown_project" falls back to
// the general sentence.
TEST_F(LandingHostTest, AnswerSentencesThroughTheHost) {
    const std::string reject = "Landing did not accept the request from Corvex Code.";
    const std::string could_not = "Landing on this computer could not take the request.";
    struct Case {
        int status;
        Json error;
        std::string sentence;
    } cases[] = {
        {200, nullptr, "body:{\"error\": null}"},
        {202, nullptr, "body:{\"error\": null}"},
        {201, nullptr, could_not},
        {204, nullptr, could_not},
        {302, nullptr, could_not},
        {400, "tenant_required", "Landing on this computer serves several teams: Corvex Code lands only on a personal host."},
        {400, "x", reject},
        {401, nullptr, "Landing on this computer did not accept Corvex Code's sign-in."},
        {403, nullptr,
         "Landing on this computer refused the request: it takes requests from this computer only, without a web page's origin."},
        {404, "unknown_land", "Landing no longer knows this land."},
        {404, "unknown_project", "Landing on this computer does not know this project."},
        {404, "Unknown_project", could_not},
        {405, nullptr, "Landing on this computer does not take this request: update Corvex Code or the host."},
        {408, nullptr, "Landing on this computer took too long to read the request: try again."},
        {411, nullptr, reject},
        {413, nullptr, reject},
        {415, nullptr, reject},
        {431, nullptr, reject},
        {429, nullptr, "Landing has too many open lands: try again when some finished."},
        {500, nullptr, "Landing on this computer failed on this request: try again, or look at the host's log."},
        {502, nullptr, could_not},
        {503, "busy", "Landing on this computer is busy: try again in a moment."},
        {503, nullptr, "Landing on this computer has not started its queue yet."},
    };
    ASSERT_NE(start(Json::object()), 0);
    for (const auto& c : cases) {
        // The scenario is swapped on the running fake, so all cases share one port. This bypasses
        // start(), so the token has to be given again.
        m_fake->scenario({{"token", test::FakeLandingHost::token()},
                          {"routes", {{"GET /api/v1/lands", {{"status", c.status}, {"body", {{"error", c.error}}}}}}}});
        EXPECT_EQ(reply_sentence("/api/v1/lands"), c.sentence) << c.status;
    }
    // Status 0 is not an HTTP status; ok_body treats it as no answer from the host.
    EXPECT_EQ(ok_body(HostReply{0, ""}).error(), kUnreachable);
    // The fake checked every header it wants and saw no origin.
    for (const auto& r : m_fake->requests()) {
        EXPECT_EQ(r["headers"]["Authorization"], "Bearer " + test::FakeLandingHost::token());
        EXPECT_FALSE(r["headers"].contains("Origin"));
    }
}

// A body of 600 * 1024 = 614,400 bytes is refused with its own sentence instead of being cut. A
// connection closed without an answer is tried once more and then reported like a host that is
// down.
TEST_F(LandingHostTest, OversizedAndUnansweredExchanges) {
    const std::string too_large = "Landing on this computer gave an answer too large for Corvex Code to read.";
    const auto port = start({{"routes",
                              {{"GET /api/v1/lands", {{"big", 600 * 1024}}},
                               {"GET /api/v1/hello", {{"close", true}}}}}});
    ASSERT_NE(port, 0);
    EXPECT_EQ(reply_sentence("/api/v1/lands"), too_large);
    EXPECT_EQ(reply_sentence("/api/v1/hello"), host_down("http://127.0.0.1:" + std::to_string(port)));
    std::size_t hellos = 0;
    // The comparison adds 1 for a hello and 0 for anything else, so the earlier lands exchange
    // does not disturb the count.
    for (const auto& r : m_fake->requests()) hellos += r["path"] == "/api/v1/hello";
    EXPECT_EQ(hellos, 2u) << "one exchange and one retry";
}

// No fake runs here. The test writes both files itself, with a token that passes the check, so the
// call gets as far as connecting to a port where nobody listens.
TEST_F(LandingHostTest, NothingListeningGivesTheLastPort) {
    fs::create_directories(state() / "api");
    write_file(state() / "api" / "token", test::FakeLandingHost::token());
    const auto port = test::Sshd::free_port();
    write_file(state() / "api" / "addr", "127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(reply_sentence("/api/v1/hello"),
              fmt::format("Landing on this computer does not answer on port {}. Start it with: corvex-host run --port {}",
                          port, port));
}

// A listener that belongs to another user is reported exactly like a host that is down. The empty
// request list shows that the owner is checked before anything is sent, so the Authorization
// header never leaves the client.
TEST_F(LandingHostTest, AnotherUsersListenerNeverReceivesTheToken) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the fake host as the user nobody";
    fs::create_directories(state());
    // The user nobody needs the execute bit on root() to reach the state directory below it. The
    // call replaces the whole mode, so the owner's rights are listed too.
    fs::permissions(root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const auto port = m_fake->run(state(), {.port = 0, .as_nobody = true});
    m_fake->scenario({{"token", test::FakeLandingHost::token()}});
    ASSERT_NE(port, 0);
    EXPECT_FALSE(own_listener(port));
    EXPECT_EQ(reply_sentence("/api/v1/hello"), host_down("http://127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(m_fake->requests().empty());
}

// Time is an argument, so ages are counted from one `now` without waiting. An entry is used again
// while its address is the same and it is young enough: 299.9 s still is, 301 s is not.
TEST_F(LandingHostTest, GreetingIsCachedPerAddressAndAskedAgainAfterAMove) {
    // The blank land_trigger becomes "forge", and the project with a blank name is dropped, which
    // leaves a list of one.
    const Json projects = {{{"name", "app"}, {"forge", "github"}, {"target_branch", "main"}, {"land_trigger", " "}},
                           {{"name", " "}}};
    auto port = start({{"projects", projects}});
    ASSERT_NE(port, 0);
    const Host h = the_host();
    const auto now = Clock::now();
    // Reads the file anew on each call, so after the restart it gives the new port.
    auto address = [&] { return read_addr(h.addr)->value(); };
    auto first = projects_via(h, call, h.addr, address(), now);
    ASSERT_TRUE(first) << Fail::text(first.error());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0], (HostProject{"app", "github", "main", "forge"}));
    EXPECT_TRUE(projects_via(h, call, h.addr, address(), now + std::chrono::milliseconds(299'900)));
    EXPECT_EQ(m_fake->requests().size(), 1u);

    // The host restarts on another port: greeted again at once.
    m_fake->stop_all();
    port = start({{"projects", projects}});
    ASSERT_TRUE(projects_via(h, call, h.addr, address(), now + std::chrono::seconds(1)));
    EXPECT_EQ(m_fake->requests().size(), 2u);
    // The greeting was renewed at +1 s, so at +302 s it is 301 s old and a third request goes out.
    ASSERT_TRUE(projects_via(h, call, h.addr, address(), now + std::chrono::seconds(302)));
    EXPECT_EQ(m_fake->requests().size(), 3u);
}

TEST_F(LandingHostTest, GreetingFaults) {
    int asked = 0;
    HostReply reply;
    // Stands in for curl. It holds `reply` by reference, so assigning to that variable sets the
    // next answer, and `asked` shows whether the cache was bypassed.
    Caller caller = [&](const Host&, std::string_view path, const std::optional<std::string>&) {
        ++asked;
        EXPECT_EQ(path, "/api/v1/hello");
        return std::expected<HostReply, Fail>(reply);
    };
    const std::string several = "Landing on this computer serves several teams: Corvex Code lands only on a personal host.";
    // The version is judged before the tenants: "corvex-host-api-2" with one tenant and `[1]`,
    // which has no api field, both get the version sentence. With the right version, a missing
    // tenants list is unreadable, none or two mean several teams, and one tenant without projects
    // is a valid empty list.
    struct Case {
        std::uint16_t code;
        std::string body;
        std::string sentence;  // empty: a list
    } cases[] = {
        {404, "", "Landing is not set up on this computer."},
        {500, "", "Landing on this computer failed on this request: try again, or look at the host's log."},
        {200, "nope", "Landing on this computer gave an answer Corvex Code cannot read."},
        {200, R"({"api":"corvex-host-api-2","tenants":[{}]})", "Landing on this computer speaks another version: update Corvex Code or the host."},
        {200, R"([1])", "Landing on this computer speaks another version: update Corvex Code or the host."},
        {200, R"({"api":"corvex-host-api-1"})", "Landing on this computer gave an answer Corvex Code cannot read."},
        {200, R"({"api":"corvex-host-api-1","tenants":[]})", several},
        {200, R"({"api":"corvex-host-api-1","tenants":[{},{}]})", several},
        {200, R"({"api":"corvex-host-api-1","tenants":[{}]})", ""},
    };
    for (const auto& c : cases) {
        reply = HostReply{c.code, c.body};
        testing::clear_greetings();
        auto r = projects_via(Host{}, caller, "k", "a", Clock::now());
        EXPECT_EQ(r ? std::string() : Fail::text(r.error()), c.sentence) << c.body;
        if (r) {
            EXPECT_TRUE(r->empty());
        }
    }
    // A failed greeting leaves the earlier entry as it was.
    testing::clear_greetings();
    reply = HostReply{200, R"({"api":"corvex-host-api-1","tenants":[{"projects":[{"name":"p"}]}]})"};
    const auto t = Clock::now();
    ASSERT_TRUE(projects_via(Host{}, caller, "k", "a", t));
    reply = HostReply{500, ""};
    // Address "b" does not match the stored "a", so the stub is asked and fails. The entry may be
    // replaced only after a good greeting, or "a" would be lost here.
    ASSERT_FALSE(projects_via(Host{}, caller, "k", "b", t));
    asked = 0;
    // The stub would still answer 500, so getting "p" with `asked` at 0 proves that the kept entry
    // was used.
    auto kept = projects_via(Host{}, caller, "k", "a", t);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->at(0).name, "p");
    EXPECT_EQ(asked, 0);
}

// An entry that land() accepts, used as a base that tests patch to break one rule at a time.
Json a_land(int number, const std::string& state = "waiting") {
    return {{"id", "L" + std::to_string(number)}, {"project", "app"}, {"number", number},
            {"state", state},                   {"head_sha", std::string(40, 'a')}};
}

// Of 600 entries the first 88 are passed over, leaving 89 to 600. Six of those are multiples of
// 100 and unreadable, so 506 lands and 6 unread entries make 512: the cap counts both kinds
// together.
TEST_F(LandingHostTest, LandListReadsItsLast512Entries) {
    Json lands = Json::array();
    for (int i = 1; i <= 600; ++i) {
        Json l = a_land(i);
        // Without id, state and head this is no land, but it stays in `unread` with whatever can
        // be read: the number and the trimmed task. The project is a number, not a string, so it
        // is left empty.
        if (i % 100 == 0) l = {{"number", i}, {"task", " code:t "}, {"project", 3}};
        lands.push_back(l);
    }
    auto r = lands_of(Json{{"lands", lands}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lands.size() + r->unread.size(), 512u);
    EXPECT_EQ(r->lands.front().number, 89u);
    ASSERT_EQ(r->unread.size(), 6u);
    EXPECT_EQ(r->unread[0].number, 100u);
    EXPECT_EQ(r->unread[0].task, "code:t");
    EXPECT_EQ(r->unread[0].project, std::nullopt);
    // Text that is not JSON, or holds no "lands" array, fails as a whole, while one bad entry does
    // not.
    for (const char* bad : {"nope", "[]", R"({"lands":{}})", R"({})"})
        EXPECT_EQ(lands_of(bad).error(), kUnreadable) << bad;
}

// A wrong required field refuses the entry. The head needs 40 or 64 hex digits and is not trimmed,
// the state is matched by case, the number must be a positive integer, the id must not be blank,
// and the project may hold no control character and not be 129 characters long.
TEST_F(LandingHostTest, LandEntryRules) {
    const std::string upper(40, 'A');
    struct Case {
        Json patch;
        bool land;
    } cases[] = {
        {{{"head_sha", upper}}, true},
        {{{"head_sha", " " + std::string(40, 'a')}}, false},
        {{{"head_sha", std::string(64, 'b')}}, true},
        {{{"head_sha", std::string(41, 'b')}}, false},
        {{{"state", "Waiting"}}, false},
        {{{"state", "superseded"}}, true},
        {{{"number", 0}}, false},
        {{{"number", 1.0}}, false},
        {{{"id", " "}}, false},
        {{{"project", std::string(129, 'p')}}, false},
        {{{"project", "a\x01"}}, false},
    };
    for (const auto& c : cases) {
        Json v = a_land(3);
        v.update(c.patch);
        v = Json::parse(v.dump());  // numbers as the reader gets them from text
        EXPECT_EQ(land(&v).has_value(), c.land) << c.patch.dump();
    }
    Json v = a_land(3);
    // Optional fields are repaired or dropped without losing the land: 201 characters become 200
    // and an ellipsis, " h " is trimmed, and a page that is not https is left out. The head is
    // stored in lower case, so heads can be compared as plain strings.
    v.update({{"head_sha", upper},
              {"reason", std::string(201, 'r')},
              {"held", " h "},
              {"web_url", "http://x"},
              {"position", 2}});
    v = Json::parse(v.dump());
    auto l = land(&v);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->head_sha, std::string(40, 'a'));
    EXPECT_EQ(l->reason, std::string(200, 'r') + "\u2026");
    EXPECT_EQ(l->held, "h");
    EXPECT_EQ(l->web_url, std::nullopt);
    Json tab = "a\tb";
    EXPECT_EQ(text(&tab), "a b");
    // The boundary: exactly 200 characters stay whole and get no ellipsis.
    Json exact = std::string(200, 'x');
    EXPECT_EQ(text(&exact), std::string(200, 'x'));
}

}  // namespace
}  // namespace corvex::weave_client
