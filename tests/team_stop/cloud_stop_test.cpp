// The cloud-wide stop: its command lines, the reading of every answer into
// an outcome, the step-up check, the live view, and real runs of the shared
// fake companion.
#include "team_stop/cloud_stop.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "support/fixtures.hpp"

namespace corvex::team_stop {
namespace {

using namespace std::chrono_literals;

// Builds a companion run that ended by itself: whether it exited well, its standard output, then
// its standard error. Runs that could not start or took too long are written as std::unexpected
// instead.
instance::Outcome ran(bool success, std::string out, std::string err = {}) {
    return instance::Ran{success, std::move(out), std::move(err)};
}

// The argument vectors are compared element by element, since they are handed over as a list and
// not as one command string.
TEST(TeamStopCloud, CommandLines) {
    using V = std::vector<std::string>;
    // The reason is joined to its option with "=" in a single element, so spaces, semicolons and a
    // trailing "--x" remain part of the value and cannot be read as further options.
    EXPECT_EQ(stop_argv("db; rm -rf / --x"), (V{"cloud", "stop", "--reason=db; rm -rf / --x", "--json"}));
    EXPECT_EQ(release_argv("acme", std::nullopt), (V{"cloud", "stop", "--release", "--confirm=acme", "--json"}));
    EXPECT_EQ(release_argv("acme", std::string("ok now")),
              (V{"cloud", "stop", "--release", "--confirm=acme", "--note=ok now", "--json"}));
    // An empty note gives the same command line as no note, so "--note=" with nothing after it is
    // not sent.
    EXPECT_EQ(release_argv("acme", std::string()), (V{"cloud", "stop", "--release", "--confirm=acme", "--json"}));
    EXPECT_EQ(live_argv(), (V{"cloud", "stop", "--status", "--json"}));

    // Control characters are removed without a space in their place, so " all\nclear " becomes
    // "allclear". A note with nothing left turns into no note, and a longer one is cut to 500
    // characters rather than refused.
    const struct {
        std::optional<std::string> in;
        std::optional<std::string> want;
    } notes[] = {
        {std::nullopt, std::nullopt},
        {std::string("   "), std::nullopt},
        {std::string("\n\x01"), std::nullopt},
        {std::string(" all\nclear "), std::string("allclear")},
        {std::string(600, 'n'), std::string(500, 'n')},
        // Trimmed before the cut: leading spaces cost nothing.
        {"   " + std::string(500, 'n'), std::string(500, 'n')},
    };
    for (const auto& n : notes) EXPECT_EQ(release_note(n.in), n.want) << n.in.value_or("(none)");
}

TEST(TeamStopCloud, OriginOf) {
    const struct {
        const char* address;
        std::optional<std::string> want;
    } rows[] = {
        {"https://Cloud.Example.com/stop?x=1", "https://cloud.example.com"},
        {"https://cloud.example.com", "https://cloud.example.com"},
        {"https://cloud.example.com:8443/a", "https://cloud.example.com:8443"},
        {"https://cloud.example.com#frag", "https://cloud.example.com"},
        {"https://cloud.example.com?q", "https://cloud.example.com"},
        {"http://cloud.example.com/", std::nullopt},
        {"HTTPS://cloud.example.com/", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://", std::nullopt},
        {"https://user@cloud.example.com/", std::nullopt},
        {"https://cloud.example.com\u00a0/", std::nullopt},
        {"https://cloud .example.com/", std::nullopt},
        {" https://cloud.example.com/", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(origin_of(r.address), r.want) << r.address;
}

// A confirmation page is returned only if its origin equals that of the known web address. The
// page comes from the cloud's answer as a Json value that may be absent or of the wrong type.
TEST(TeamStopCloud, StepUpPage) {
    const std::optional<std::string> web = "https://cloud.example.com/team";
    // Case is ignored when the origins are compared, but the address is returned as it was
    // written, capitals included.
    const Json same = "https://CLOUD.example.com/confirm/1";
    EXPECT_EQ(step_up_page(&same, web), "https://CLOUD.example.com/confirm/1");
    // A written ":443" counts as another origin, although it is the default port of https, because
    // origin_of keeps ports as they stand.
    const Json port = "https://cloud.example.com:443/confirm";
    const Json other = "https://evil.example.com/confirm";
    const Json plain = "http://cloud.example.com/confirm";
    // What stands before the "@" is a user name, so the host here is the one after it, despite how
    // the address begins.
    const Json user = "https://cloud.example.com@evil.example.com/";
    const Json number = 7;
    const Json longest = "https://cloud.example.com/" + std::string(2048 - 26, 'a');
    const Json too_long = "https://cloud.example.com/" + std::string(2049 - 26, 'a');
    EXPECT_EQ(step_up_page(&longest, web), longest.get<std::string>());
    for (const Json* v : {&port, &other, &plain, &user, &number, &too_long})
        EXPECT_EQ(step_up_page(v, web), std::nullopt) << v->dump();
    // No page, no web address, or a web address without an https origin: in each case there is
    // nothing to compare, and the answer is no page.
    EXPECT_EQ(step_up_page(nullptr, web), std::nullopt);
    EXPECT_EQ(step_up_page(&same, std::nullopt), std::nullopt);
    EXPECT_EQ(step_up_page(&same, std::string("http://cloud.example.com")), std::nullopt);
}

// The rows show which sign wins when several are present. A step-up address is handled before "ok"
// and the exit code, so it counts even after a failed run. Next, a failed exit outweighs
// "ok":true. For refusals, a code such as "timeout" or "offline", or a 503 status, means
// unreachable, while "forbidden" or a 404 means refused.
TEST(TeamStopCloud, Outcomes) {
    const std::optional<std::string> web = "https://cloud.example.com";
    const std::string browser_off = "This cloud does not offer the team stop here: use its page.";
    // "unavailable" is read by its message: if that says, in any case of letters, that the stop is
    // not available on this cloud, it is a refusal with "browser" set; otherwise the cloud is
    // unreachable. Without usable JSON, standard error decides: an unknown argument or subcommand
    // means a Corvex that is too old, and other text becomes the reason for "unreachable".
    const struct {
        const char* name;
        // Either a finished run or, as std::unexpected, the text of why there was none. "Was not
        // found" becomes a refusal with "browser" set; a late answer becomes unreachable, with a
        // fixed sentence in place of the original text.
        instance::Outcome result;
        // The address that step-up pages are checked against. Without one, no page can be accepted
        // and the outcome is a refusal.
        std::optional<std::string> web;
        // The outcome as exact JSON text, so the order of the keys counts, and "browser" must be
        // absent wherever it is not written here.
        const char* want;
    } rows[] = {
        {"missing", std::unexpected(std::string("cor-vex was not found on this computer")), web,
         R"({"cloud":"refused","why":"Corvex is not installed on this computer.","browser":true})"},
        {"late, its own text hidden", std::unexpected(std::string("cor-vex did not answer in time")), web,
         R"({"cloud":"unreachable","why":"Corvex did not answer."})"},
        {"confirmed", ran(true, R"({"ok":true,"since":" 2026-01-02T03:04:05Z\n","generation":7})"), web,
         R"({"cloud":"confirmed","since":"2026-01-02T03:04:05Z","generation":7})"},
        {"confirmed after noise, text error allowed", ran(true, "working…\n{\"error\":\"minor\",\"generation\":-1}"),
         web, R"({"cloud":"confirmed","since":null,"generation":null})"},
        {"confirmed released", ran(true, R"({"released":true,"since":""})"), web,
         R"({"cloud":"confirmed","since":"","generation":null})"},
        {"exit failure", ran(false, R"({"ok":true})", "boom\n"), web, R"({"cloud":"refused","why":"boom"})"},
        {"not released", ran(true, R"({"released":false})"), web,
         R"({"cloud":"refused","why":"The cloud did not take the stop."})"},
        {"refused, no message", ran(true, R"({"ok":false})"), web,
         R"({"cloud":"refused","why":"The cloud did not take the stop."})"},
        {"refused with its message", ran(false, R"({"ok":false,"error":{"code":"forbidden","message":" Admins only\n"}})"),
         web, R"({"cloud":"refused","why":"Admins only"})"},
        {"timeout with message", ran(false, R"({"ok":false,"code":"timeout","error":{"message":"cloud slow"}})"), web,
         R"({"cloud":"unreachable","why":"cloud slow"})"},
        {"status 503", ran(false, R"({"ok":false,"code":"weird","status":503})"), web,
         R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
        {"status 404", ran(false, R"({"ok":false,"code":"weird","status":404})", "\n  \r\nnot here\r\n"), web,
         R"({"cloud":"refused","why":"not here"})"},
        {"error code in the object", ran(false, R"({"error":{"code":"offline"}})"), web,
         R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
        {"not offered", ran(false, R"({"ok":false,"code":"not_offered"})"), web,
         R"({"cloud":"refused","why":")" "This cloud does not offer the team stop here: use its page." R"(","browser":true})"},
        {"unavailable here", ran(false, R"({"ok":false,"code":"unavailable","error":"Team stop is NOT Available On This Cloud"})"),
         web, R"({"cloud":"refused","why":")" "This cloud does not offer the team stop here: use its page." R"(","browser":true})"},
        {"unavailable, other message", ran(false, R"({"ok":false,"code":"unavailable","error":"down"})"), web,
         R"({"cloud":"unreachable","why":"down"})"},
        {"unavailable, no message", ran(false, R"({"ok":false,"code":"unavailable"})"), web,
         R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
        {"step-up on its origin, even on failure",
         ran(false, R"({"ok":false,"step_up_url":"https://Cloud.example.com/confirm?t=1"})"), web,
         R"({"cloud":"step-up","url":"https://Cloud.example.com/confirm?t=1"})"},
        {"step-up elsewhere", ran(true, R"({"step_up_url":"https://evil.example.com/"})"), web,
         R"({"cloud":"refused","why":"The cloud asked to confirm on a page outside its own address: not opened."})"},
        {"step-up by code and url", ran(false, R"({"code":"step_up_required","url":"https://cloud.example.com/c"})"),
         web, R"({"cloud":"step-up","url":"https://cloud.example.com/c"})"},
        {"step-up url null, falls to url", ran(false, R"({"step_up_url":null,"url":"https://cloud.example.com/c"})"),
         web, R"({"cloud":"step-up","url":"https://cloud.example.com/c"})"},
        {"step-up without web", ran(false, R"({"step_up_url":"https://cloud.example.com/c"})"), std::nullopt,
         R"({"cloud":"refused","why":"The cloud asked to confirm on a page outside its own address: not opened."})"},
        {"too old", ran(false, "", "error: Unexpected argument '--reason' found\n"), web,
         R"({"cloud":"refused","why":"This Corvex cannot stop the team yet: update it.","browser":true})"},
        {"too old, subcommand", ran(false, "usage\n", "error: unrecognized subcommand 'stop'"), web,
         R"({"cloud":"refused","why":"This Corvex cannot stop the team yet: update it.","browser":true})"},
        {"no JSON, error line", ran(false, "", "\n  first line  \nsecond\n"), web,
         R"({"cloud":"unreachable","why":"first line"})"},
        // The first line that is not blank decides, even when cleaning empties it.
        {"no JSON, control line", ran(false, "", "\x01\nfirst line\n"), web,
         R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
        {"silence", ran(true, "", ""), web, R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
        {"a JSON array is no answer", ran(true, "[1]", ""), web,
         R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
    };
    // The web address matters only to the step-up rows; the others pass it along without effect.
    for (const auto& r : rows) EXPECT_EQ(cloud_outcome(r.result, r.web).dump(), r.want) << r.name;
    // A long message is shown bounded.
    auto long_why = cloud_outcome(ran(false, Json{{"ok", false}, {"error", std::string(300, 'w')}}.dump()), web);
    // Messages are cut at 200 characters, less than the 500 allowed for a reason in the live view.
    EXPECT_EQ(long_why["why"], std::string(200, 'w'));
}

TEST(TeamStopCloud, LiveView) {
    // Anything that does not clearly say whether the team is stopped gives this one-key answer, so
    // a reader must treat null as "not known" and not as "running".
    const std::string unknown = R"({"stopped":null})";
    // A good exit and a boolean "stopped" are both required; even "stopped":true is ignored after
    // a failed run. The other fields are read one by one: a wrong type or a negative generation
    // becomes null without spoiling the rest. Text is trimmed, and an empty reason stays "" and
    // does not turn into null.
    const struct {
        const char* name;
        instance::Outcome result;
        std::string want;
    } rows[] = {
        {"failed run", std::unexpected(std::string("cor-vex did not answer in time")), unknown},
        {"exit failure", ran(false, R"({"stopped":true})"), unknown},
        {"no JSON", ran(true, "stopped\n"), unknown},
        {"stopped not boolean", ran(true, R"({"stopped":"yes"})"), unknown},
        {"running", ran(true, R"({"stopped":false})"),
         R"({"stopped":false,"since":null,"by":null,"reason":null,"generation":null})"},
        {"stopped", ran(true, R"({"stopped":true,"since":"t\n","by":" Ana ","reason":"","generation":3})"),
         R"({"stopped":true,"since":"t","by":"Ana","reason":"","generation":3})"},
        {"wrong types", ran(true, R"({"stopped":true,"since":1,"by":{"n":1},"reason":null,"generation":-2})"),
         R"({"stopped":true,"since":null,"by":null,"reason":null,"generation":null})"},
    };
    for (const auto& r : rows) EXPECT_EQ(live_of(r.result).dump(), r.want) << r.name;
    auto long_reason = live_of(ran(true, Json{{"stopped", true}, {"reason", std::string(600, 'r')}}.dump()));
    // 600 characters come in and 500 are kept; a long reason is shortened and does not make the
    // view unknown.
    EXPECT_EQ(long_reason["reason"], std::string(500, 'r'));
}

// Real runs of the shared fake: the argument vectors as given, the home
// folder, no input, and the deadline.
class TeamStopCloudRun : public test::CompanionTest {
protected:
    // The limit is set through a free function and would outlast the test that set it. Clearing it
    // here also covers a test that stopped early, and it comes before the base class takes the
    // fixture down.
    void TearDown() override {
        testing::set_limit(0ns);
        CompanionTest::TearDown();
    }
};

TEST_F(TeamStopCloudRun, TheCompanionGetsTheArgumentsAsGiven) {
    // Both the stop and the release begin with "cloud stop", so this one prefix entry answers the
    // two runs below.
    fake->scenario({{"cli",
                     {{{"args", {"cloud", "stop"}}, {"match", "prefix"},
                       {"json", {{"ok", true}, {"since", "2026-01-02T03:04:05Z"}, {"generation", 9}}}}}}});
    // Quotes, a command substitution, backticks and an option name: a shell would change this
    // text, and splitting it would produce a "--release". It reaches the fake unchanged only as
    // one plain argument.
    const std::string reason = "it's \"broken\"; $(touch /tmp/x) `id` --release";
    EXPECT_EQ(run_cloud(stop_argv(reason), std::nullopt).dump(),
              R"({"cloud":"confirmed","since":"2026-01-02T03:04:05Z","generation":9})");
    EXPECT_EQ(run_cloud(release_argv("acme", std::string("fine")), std::nullopt)["cloud"], "confirmed");
    auto entries = fake->run_entries();
    ASSERT_EQ(entries.size(), 2u);
    // The log holds the runs in the order they were made: first the stop, then the release.
    EXPECT_EQ(entries[0]["argv"], Json(stop_argv(reason)));
    EXPECT_EQ(entries[1]["argv"], Json({"cloud", "stop", "--release", "--confirm=acme", "--note=fine", "--json"}));
    // The run starts in the home folder whatever the test's own folder is, gets empty input so it
    // cannot wait for typing, and is told not to colour the output, which has to be read as JSON.
    EXPECT_EQ(entries[0]["cwd"], home().string());
    EXPECT_EQ(entries[0]["stdin"], "");
    EXPECT_EQ(entries[0]["env"]["NO_COLOR"], "1");
}

TEST_F(TeamStopCloudRun, LiveStatusAndAnOldCompanion) {
    // The prefix entry would also fit the status arguments. The entry with the full list stands
    // before it, so the live view gets its own answer while the stop meets the old companion's
    // error.
    fake->scenario({{"cli",
                     {{{"args", live_argv()},
                       {"json", {{"stopped", true}, {"since", "t"}, {"by", "Ana"}, {"reason", "r"}, {"generation", 2}}}},
                      {{"args", {"cloud", "stop"}},
                       {"match", "prefix"},
                       {"stderr", "error: unexpected argument '--reason=x' found\n"},
                       {"exit", 2}}}}});
    EXPECT_EQ(run_live().dump(), R"({"stopped":true,"since":"t","by":"Ana","reason":"r","generation":2})");
    // The error quotes the argument together with its value, '--reason=x', where the table above
    // has only '--reason'. Both must be recognised as a Corvex that is too old.
    EXPECT_EQ(run_cloud(stop_argv("x"), std::nullopt).dump(),
              R"({"cloud":"refused","why":"This Corvex cannot stop the team yet: update it.","browser":true})");
}

// What the companion prints, as it prints it, read into the outcome.
TEST_F(TeamStopCloudRun, AnswersOfTheCompanion) {
    const std::optional<std::string> web = "https://cloud.example.com";
    // These answers pass through a real process, so they also check how output, error text and
    // exit code are collected before cloud_outcome reads them. In the refusal row a note precedes
    // the JSON on standard output and must be skipped.
    const struct {
        const char* name;
        Json entry;
        const char* want;
    } rows[] = {
        {"status 503", {{"json", {{"ok", false}, {"code", "http"}, {"status", 503}}}, {"exit", 1}},
         R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
        {"status 404", {{"json", {{"ok", false}, {"code", "http"}, {"status", 404}}}, {"stderr", "no such team\n"}, {"exit", 1}},
         R"({"cloud":"refused","why":"no such team"})"},
        {"silence", {{"exit", 0}}, R"({"cloud":"unreachable","why":"The cloud did not answer."})"},
        {"refusal in the error object",
         {{"stdout", "note: asking\n"}, {"json", {{"ok", false}, {"error", {{"code", "forbidden"}, {"message", "Owners only."}}}}}, {"exit", 1}},
         R"({"cloud":"refused","why":"Owners only."})"},
        {"not offered", {{"json", {{"ok", false}, {"code", "not_offered"}}}, {"exit", 1}},
         R"({"cloud":"refused","why":"This cloud does not offer the team stop here: use its page.","browser":true})"},
        {"step-up elsewhere", {{"json", {{"ok", false}, {"code", "step_up_required"}, {"url", "https://elsewhere.example.com/c"}}}, {"exit", 1}},
         R"({"cloud":"refused","why":"The cloud asked to confirm on a page outside its own address: not opened."})"},
    };
    for (const auto& r : rows) {
        // The rows are const, so the entry is copied before the arguments it should answer to are
        // added.
        Json entry = r.entry;
        entry["args"] = {"cloud", "stop"};
        entry["match"] = "prefix";
        // Replaces the scenario of the previous row, so one row's answer cannot serve the next.
        fake->scenario({{"cli", Json::array({entry})}});
        EXPECT_EQ(run_cloud(stop_argv("x"), web).dump(), r.want) << r.name;
    }
    // The fake's log runs on across scenarios, so the total equals the number of rows: one run for
    // each, and no second attempt after an unreachable or refused answer.
    EXPECT_EQ(fake->count(stop_argv("x")), static_cast<int>(std::size(rows)));
}

TEST_F(TeamStopCloudRun, AHangingCompanionIsUnreachableAndEnded) {
    // The status call also begins with "cloud stop", so this entry hangs both runs below.
    fake->scenario({{"cli", {{{"args", {"cloud", "stop"}}, {"match", "prefix"}, {"hang", true}}}}});
    // Shortens the deadline so that the two hanging runs end after about half a second each.
    testing::set_limit(500ms);
    EXPECT_EQ(run_cloud(stop_argv("x"), std::nullopt).dump(), R"({"cloud":"unreachable","why":"Corvex did not answer."})");
    // The live view has no field for a cause, so a run that passed the deadline looks the same as
    // any other unknown state.
    EXPECT_EQ(run_live().dump(), R"({"stopped":null})");
    // The fixture's leftover check fails the test if the hung run survived.
}

// Starts from the plain temporary home, not from CompanionTest, so no fake companion is set up and
// the search for one comes back empty.
class TeamStopCloudMissing : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
    }
    void TearDown() override {
        TempHomeTest::TearDown();
    }
};

TEST_F(TeamStopCloudMissing, NoCompanionIsNotInstalled) {
    // The same outcome as the "missing" row of the table, reached here through the real search for
    // the program. It is a refusal and not "unreachable", and "browser" is set because the cloud's
    // own page can still be used.
    EXPECT_EQ(run_cloud(stop_argv("x"), std::nullopt).dump(),
              R"({"cloud":"refused","why":"Corvex is not installed on this computer.","browser":true})");
    // A missing companion leaves the live state unknown; it must not be shown as a team that is
    // running.
    EXPECT_EQ(run_live().dump(), R"({"stopped":null})");
}

}  // namespace
}  // namespace corvex::team_stop
