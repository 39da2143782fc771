// Context reads, control actions and checkpoints end to end, against the
// shared fake companion: its service up, its service down with the command
// line present, and nothing installed.
#include "gateway/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "gateway_fixture.hpp"

namespace corvex::context {
namespace {

using test::GatewayTest;
using test::local;
using test::sentence;
using test::text_result;

// Closes the bracket that a caller opens with "Not confirmed (" and a reason, so it begins with
// ")." and makes no sentence alone. With the reason "Corvex's answer was empty" it gives the whole
// message that three tests below compare.
const std::string kNotConfirmedTail = "). The card's list shows whether it happened; nothing was sent again.";

// The command-line capabilities listing `kinds`.
Json cli_caps(Json kinds) {
    // The kinds go in unchecked, so a test can put a number among the strings. An empty array
    // stands for a command line that answers but lists nothing, which is a different case from
    // having no capabilities entry at all.
    return {{"args", {"capabilities", "--json"}}, {"json", {{"kind", "capabilities"}, {"routes", Json::array()}, {"kinds", kinds}}}};
}

class ContextReads : public GatewayTest {};

TEST_F(ContextReads, ServiceRouteAnswersWhileItListens) {
    const Json doc = local({{"kind", "session.cost"}, {"usd", 0.25}});
    service_up({{"service",
                 {{"capabilities", caps({get_route("session.cost", "/v1/local/session/cost", {"session"})})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/session/cost"}, {"json", doc}}}}}}});
    // Three equal answers followed by three logged requests show that each read fetches its
    // document anew. Only the list of kinds is remembered, not what a kind answered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cost("s-1"), Json({{"state", "ok"}, {"via", "service"}, {"doc", doc}}));
    auto asked = fake->requests_to("/v1/local/session/cost");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0]["query"], "session=s-1");
    EXPECT_EQ(runs_of({"capabilities", "--json"}), 0) << "never while the service answers";
}

TEST_F(ContextReads, CommandLineWhenTheServiceIsDown) {
    service_down();
    const Json doc = local({{"kind", "session.cost"}, {"usd", 1}});
    // The entry prints a line of noise besides its document, so the reader has to find the JSON
    // within mixed output. The session id holds a dot, a colon, an underscore and a hyphen, and
    // must arrive unchanged as a single argument.
    fake->scenario({{"cli",
                     {cli_caps({"session.cost"}),
                      {{"args", {"session", "cost", "--json", "--session", "s.1:x_y-z"}}, {"stdout", "noise\n"}, {"json", doc}}}}});
    EXPECT_EQ(cost("s.1:x_y-z"), Json({{"state", "ok"}, {"via", "cli"}, {"doc", doc}}));
    EXPECT_EQ(cost("s.1:x_y-z")["state"], "ok");
    EXPECT_EQ(runs_of({"capabilities", "--json"}), 1) << "the kinds are remembered";

    // The login shell runs in the home folder, which is no project.
    auto entries = fake->run_entries();
    // The last entry is the second cost read itself, because the remembered kinds need no run of
    // their own in between. A session read is given no project, hence the home folder and no
    // project root in its environment. NO_COLOR is the common convention that asks programs to
    // leave out colour codes, which would otherwise mix with the document.
    const Json& read = entries.back();
    EXPECT_EQ(read["cwd"], home().string());
    EXPECT_FALSE(read["env"].contains("COR_VEX_PROJECT_ROOT"));
    EXPECT_EQ(read["env"]["NO_COLOR"], "1");
}

TEST_F(ContextReads, KindsAreAskedAgainAfterTenMinutes) {
    service_down();
    // This document has no kinds field at all. It must count as an empty list and be remembered
    // like a full one; otherwise an older companion would be run again for each read.
    const Json no_kinds = {{"args", {"capabilities", "--json"}}, {"json", {{"kind", "capabilities"}}}};
    fake->scenario({{"cli", {no_kinds}}});
    EXPECT_TRUE(cli_kinds().empty());
    later(std::chrono::seconds(599));
    EXPECT_TRUE(cli_kinds().empty());
    EXPECT_EQ(runs_of({"capabilities", "--json"}), 1) << "an empty list is remembered too";
    // The steps add up: 599 seconds is still inside the ten minutes, and 2 more make 601, just
    // past them. Only then may a second capabilities run happen.
    later(std::chrono::seconds(2));
    // The number 4 among the kinds is dropped without spoiling the list, and the two strings keep
    // their order.
    fake->scenario({{"cli", {cli_caps({"task.trace", 4, "session.stats"})}}});
    EXPECT_EQ(cli_kinds(), (std::vector<std::string>{"task.trace", "session.stats"}));
    EXPECT_EQ(runs_of({"capabilities", "--json"}), 2);
}

TEST_F(ContextReads, NothingInstalledAnswersUnsupported) {
    // Removing the program takes away the last way to read. The four calls cover a session, a
    // project, a task and a status read, and each must name its own kind in the answer.
    fs::remove(fake->program());
    EXPECT_EQ(context("abc"), unsupported("session.context"));
    EXPECT_EQ(overlays(project), unsupported("overlays.list"));
    EXPECT_EQ(task_trace(project, 7), unsupported("task.trace"));
    EXPECT_EQ(read_status("security.status"), unsupported("security.status"));
}

// An unsupported read says which is true: no companion at all, or one too
// old for the read, in words and never by the kind's own name.
TEST_F(ContextReads, UnsupportedSaysWhetherCorvexIsMissingOrTooOld) {
    service_down();
    const std::string old = "The installed Corvex cannot show its update status yet. It comes with a Corvex update.";
    // One row for each reason a read can be unsupported. The first two differ in how the companion
    // shows its age, by a list without the kind or by an error with exit 2, and must still give
    // the same sentence.
    struct Case {
        const char* what;
        Json cli;  // the fake's command line; null: no program at all
        std::string why;
    };
    const Case cases[] = {
        {"kinds without it", Json::array({cli_caps({"session.cost"})}), old},
        {"too old to list its kinds",
         Json::array({{{"args", {"capabilities", "--json"}}, {"stderr", "error: unknown command capabilities\n"}, {"exit", 2}}}),
         old},
        // Last: the program stays removed.
        {"no program", nullptr, "Corvex is not installed on this computer."},
    };
    for (const auto& c : cases) {
        // The kinds are remembered for ten minutes and the rows differ in exactly that list, so
        // what an earlier row left behind must not answer for the next one.
        gateway::testing::reset();
        if (c.cli.is_null()) fs::remove(fake->program());
        else fake->scenario({{"cli", c.cli}});
        const Json got = read_status("update.status");
        EXPECT_EQ(got, Json({{"state", "unsupported"}, {"why", c.why}})) << c.what;
        // The whole dump is searched, not only the sentence, so the kind's name may not slip in
        // through another field either.
        EXPECT_EQ(got.dump().find("update.status"), std::string::npos) << c.what;
    }
}

TEST_F(ContextReads, StatusKindsUseTheirOwnWords) {
    service_down();
    const Json doc = local({{"kind", "security.status"}, {"secrets", "on"}});
    // The two halves of the kind become the two words of the command, with neither a session nor a
    // project argument. An exact argument list in the entry would not match if one were added.
    fake->scenario({{"cli", {cli_caps({"security.status"}), {{"args", {"security", "status", "--json"}}, {"json", doc}}}}});
    EXPECT_EQ(read_status("security.status"), Json({{"state", "ok"}, {"via", "cli"}, {"doc", doc}}));
}

TEST_F(ContextReads, RefusedInputsAskNothing) {
    EXPECT_EQ(context("a b"), failed("This session has no Corvex session id.", std::nullopt));
    // The letter a is a valid id on its own, so these 129 letters are refused for their length and
    // not for a character.
    EXPECT_EQ(cost(std::string(129, 'a'))["why"], "This session has no Corvex session id.");
    EXPECT_EQ(checkpoints(root() / "missing"), failed("No project folder for this session.", std::nullopt));
    EXPECT_EQ(task_trace(project, 0), failed("This task has no checkout on this computer.", std::nullopt));
    // Receipts pass over bad ids instead of failing: two bad ids give an empty array, where a
    // single read of such an id gives an error.
    EXPECT_EQ(receipts({"a b", "x/y"}), Json::array());
    // The log is empty, so each refusal above was decided before a request was sent or a program
    // was run, capabilities included.
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(ContextReads, DocumentsNeedTheLocalReadContract) {
    service_down();
    // The first document has the right kind but lacks what local() adds, so it is taken for
    // something else. The second has that and is an error with a code but no message, so a general
    // sentence takes the message's place; its exit code 3 does not keep it from being read.
    fake->scenario({{"cli",
                     {cli_caps({"session.context", "session.stats"}),
                      {{"args", {"session", "context", "--json", "--session", "a"}}, {"json", {{"kind", "session.context"}}}},
                      {{"args", {"session", "stats", "--json", "--session", "a"}},
                       {"json", local({{"kind", "error"}, {"error", {{"code", "gone"}}}})}, {"exit", 3}}}}});
    EXPECT_EQ(context("a"), failed("Corvex answered with something else.", Way::Cli));
    EXPECT_EQ(session_read("a", "session.stats", "session stats"), failed("Corvex refused it.", Way::Cli));
}

TEST_F(ContextReads, AFailingServiceRouteFallsBackOnlyWhenTheCommandLineListsTheKind) {
    const Json doc = local({{"kind", "session.context"}});
    service_up({{"service",
                 {{"capabilities", caps({get_route("session.context", "/v1/local/ctx", {"session"})})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/ctx"}, {"status", 500}, {"json", {{"error", "boom"}}}}}}}},
                {"cli", {cli_caps(Json::array())}}});
    // With no kind listed there is nothing to fall back to. The answer must then be the service's
    // failure and not "unsupported", since the service does offer the read.
    EXPECT_EQ(context("a"), failed("Corvex's service did not answer.", Way::Service));

    gateway::testing::reset();
    // Two things change from the first half: the service closes the connection instead of
    // answering 500, and the command line now lists the kind. A read changes nothing, so asking a
    // second time by another way does no harm, unlike the control actions further down.
    fake->scenario({{"service",
                     {{"capabilities", caps({get_route("session.context", "/v1/local/ctx", {"session"})})},
                      {"routes", {{{"method", "GET"}, {"path", "/v1/local/ctx"}, {"close_unanswered", true}}}}}},
                    {"cli",
                     {cli_caps({"session.context"}),
                      {{"args", {"session", "context", "--json", "--session", "a"}}, {"json", doc}}}}});
    EXPECT_EQ(context("a"), Json({{"state", "ok"}, {"via", "cli"}, {"doc", doc}}));
}

TEST_F(ContextReads, AProjectRouteMustServeOneProject) {
    const Json doc = local({{"kind", "overlays.list"}, {"overlays", Json::array()}});
    // The route takes only the parameter "all", so it cannot be narrowed to the project asked for.
    // Using it would show overlays of other projects; the read must therefore act as if the route
    // were absent, and with no kinds on the command line it ends as unsupported.
    service_up({{"service",
                 {{"capabilities", caps({get_route("overlays.list", "/v1/local/overlays", {"all"})})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/overlays"}, {"json", doc}}}}}},
                {"cli", {cli_caps(Json::array())}}});
    EXPECT_EQ(overlays(project), unsupported("overlays.list"));
    EXPECT_TRUE(fake->requests_to("/v1/local/overlays").empty());
}

TEST_F(ContextReads, AFolderIsOneArgumentAndRunsNothing) {
    service_down();
    // Each marker belongs to one way a shell would run part of the name: substitution, a second
    // command after the semicolon, and backticks. The apostrophe would end a single-quoted
    // argument early if it were not escaped.
    const fs::path odd = root() / "it's a $(touch marker); touch marker2 `touch marker3`";
    fs::create_directories(odd);
    const Json doc = local({{"kind", "checkpoints.list"}, {"checkpoints", Json::array()}});
    fake->scenario({{"cli",
                     {cli_caps({"checkpoints.list"}),
                      {{"args", {"checkpoints", "list", "--json", "--project-root", odd.string()}}, {"json", doc}}}}});
    EXPECT_EQ(checkpoints(odd), Json({{"state", "ok"}, {"via", "cli"}, {"doc", doc}}));
    const Json run = fake->run_entries().back();
    EXPECT_EQ(run["cwd"], odd.string());
    EXPECT_EQ(run["env"]["COR_VEX_PROJECT_ROOT"], odd.string());
    // A touch that did run would leave its file in the folder it ran in, so both the odd folder
    // and its parent are searched. The marker's name in the message tells which of the three forms
    // got through.
    for (const char* marker : {"marker", "marker2", "marker3"}) {
        EXPECT_FALSE(fs::exists(odd / marker)) << marker;
        EXPECT_FALSE(fs::exists(root() / marker)) << marker;
    }
}

TEST_F(ContextReads, ReceiptsReadAtMostEightValidSessions) {
    service_down();
    // The prefix match lets one entry answer for any session id, so the number of reads is limited
    // by the code under test and not by the scenario. The ledger's intact being false is what must
    // come out as chain_broken true.
    Json cli = {cli_caps({"session.value"}),
                {{"args", {"session", "value", "--json", "--session"}},
                 {"match", "prefix"},
                 {"json", local({{"kind", "session.value"}, {"ledger", {{"intact", false}}}})}}};
    fake->scenario({{"cli", cli}});
    // Ten ids with one bad leave nine valid. The bad one is skipped without using up a place, so
    // the eight reads are s0 and s2 to s8, and s9 is left out. Counting places before checking the
    // ids would stop at s7.
    std::vector<std::string> ids = {"s0", "bad id", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"};
    Json got = receipts(ids);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0]["via"], "cli");
    EXPECT_EQ(got[0]["receipt"]["chain_broken"], true);
    std::vector<std::string> read;
    // A value read has five arguments, "session value --json --session" and then the id, so index
    // 4 is the id. The filter leaves out the capabilities run.
    for (const auto& r : fake->runs())
        if (r.size() == 5 && r[0] == "session") read.push_back(r[4]);
    EXPECT_EQ(read, (std::vector<std::string>{"s0", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}));
}

TEST_F(ContextReads, TaskTraceRunsTheProgramDirectlyEvenWhenTheServiceOffersIt) {
    const Json trace = local({{"kind", "task.trace"}, {"steps", 2}});
    // The service offers the trace, and the command line has no capabilities entry. An answer by
    // way of the command line therefore shows that this read looks at neither the routes nor the
    // kinds.
    service_up({{"service", {{"capabilities", caps({get_route("task.trace", "/v1/local/trace")})}}},
                {"cli", {{{"args", {"task", "trace", "7", "--json"}}, {"json", trace}}}}});
    EXPECT_EQ(task_trace(project, 7), Json({{"state", "ok"}, {"via", "cli"}, {"doc", trace}}));
    const Json run = fake->run_entries().back();
    EXPECT_EQ(run["cwd"], project.string());
    EXPECT_EQ(run["env"]["COR_VEX_PROJECT_ROOT"], project.string());

    // Both tasks answer with an error of the same shape, but only the answer for 8 goes through
    // local(). Its message and code are passed on, while the text "No task 9." must not appear,
    // because an answer outside the contract is not quoted.
    fake->scenario({{"service", {{"capabilities", caps({get_route("task.trace", "/v1/local/trace")})}}},
                    {"cli",
                     {{{"args", {"task", "trace", "8", "--json"}},
                       {"json", local({{"kind", "error"}, {"error", {{"code", "no_task"}, {"message", "No task 8."}}}})}},
                      {{"args", {"task", "trace", "9", "--json"}},
                       {"json", {{"kind", "error"}, {"error", {{"code", "no_task"}, {"message", "No task 9."}}}}}}}}});
    EXPECT_EQ(task_trace(project, 8).dump(), R"({"state":"error","via":"cli","why":"No task 8.","code":"no_task"})");
    EXPECT_EQ(task_trace(project, 9).dump(), R"({"state":"error","via":"cli","why":"Corvex answered with something else."})");
}

// ---------------------------------------------------------------------------

class ContextControl : public GatewayTest {
protected:
    // The tool calls that reached the command line, as argument lists.
    std::vector<std::vector<std::string>> cli_calls() const {
        // Only runs whose first word is "call" count. Capabilities, checkpoint lists and overlay
        // removals are separate commands and do not show up here, so a count of zero says nothing
        // about them.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : fake->runs())
            if (!r.empty() && r[0] == "call") out.push_back(r);
        return out;
    }
    // The route for tool calls is appended to the given caps_routes, which is a copy, so the
    // caller's array stays as it was. Without that route in the capabilities the service would
    // list tools but offer no way to call them.
    Json tool_service(Json tools, Json routes = Json::array(), Json caps_routes = Json::array()) const {
        caps_routes.push_back({{"kind", "tools.call"}, {"method", "POST"}, {"path", "/v1/tools/call"}, {"params", {"project_root"}}});
        return {{"service", {{"capabilities", caps(caps_routes)}, {"tools", tools}, {"routes", routes}}}};
    }
};

TEST_F(ContextControl, PinOnTheCommandLine) {
    service_down();
    // The prefix match is needed because the project folder and the JSON arguments follow the
    // tool's name. Two lines are printed, and only the first may reach the result's text.
    fake->scenario({{"cli", {{{"args", {"call", "ctx_control"}}, {"match", "prefix"}, {"stdout", "Pinned src/a.rs\nmore\n"}}}}});
    // The fourth argument is given here but does not appear in the JSON sent for a pin, which
    // holds only action, target and scope. The relative target is sent as it was given.
    auto got = control(project, "pin", "src/a.rs", std::string("ignored"), std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"via", "cli"}, {"text", "Pinned src/a.rs"}}));
    ASSERT_EQ(cli_calls().size(), 1u);
    EXPECT_EQ(cli_calls()[0], (std::vector<std::string>{"call", "ctx_control", "--project-root", project.string(), "--json",
                                                        R"({"action":"pin","target":"src/a.rs","scope":"project"})"}));
}

TEST_F(ContextControl, BytesThatAreNoUtf8ArriveReplaced) {
    service_down();
    // The byte c3 opens a two-byte sequence that ff cannot continue, and ff is never valid in
    // UTF-8. Each becomes one replacement character, ef bf bd, and 0a ends the line.
    fake->scenario({{"cli", {{{"args", {"call", "ctx_control"}}, {"match", "prefix"}, {"stdout", "Pinned "}, {"stdout_hex", "c3ff0a"}}}}});
    auto got = control(project, "pin", "a", std::nullopt, std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["text"], "Pinned \xef\xbf\xbd\xef\xbf\xbd");
    // The JSON library throws by default when it dumps a string that is not valid UTF-8, so the
    // bytes have to be replaced before they enter the result.
    EXPECT_NO_THROW((void)got->dump());
}

TEST_F(ContextControl, SetPriorityThroughTheService) {
    service_up(tool_service({{"ctx_control", text_result("Priority set")}}));
    const std::string inside = (project / "src" / "a.rs").string();
    // The priority is trimmed and written with two decimals, so " 0.5 " is sent as the string
    // "0.50" and not as a number. The target is an absolute path, which is accepted because it
    // lies inside the project.
    auto got = control(project, "set_priority", inside, std::nullopt, std::string(" 0.5 "));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"via", "service"}, {"text", "Priority set"}}));
    auto posts = fake->requests_to("/v1/tools/call");
    ASSERT_EQ(posts.size(), 1u);
    const Json body = Json::parse(posts[0]["body"].get<std::string>());
    EXPECT_EQ(body["name"], "ctx_control");
    EXPECT_EQ(body["arguments"].dump(),
              R"({"action":"set_priority","target":")" + inside + R"(","scope":"project","value":"0.50"})");
    EXPECT_TRUE(cli_calls().empty());
}

TEST_F(ContextControl, ServiceToolAnswersBecomeOneSentenceAndAreNeverSentAgain) {
    // The sentence is the exact error message. An empty one marks the row whose reason comes from
    // the failed exchange, where only the beginning is compared.
    struct Case {
        Json answer;
        std::string sentence;
    };
    // In the first row only the escape byte is removed, so "[1m" stays, and the second line is
    // cut. Text that begins with "error:" is a failure even in an ordinary result. A 500 with a
    // JSON error is quoted up to its first line break, "disk". Blank text, an object without a
    // result, a 500 without JSON and a closed connection leave open whether the write happened,
    // and the sentence must say so.
    const Case cases[] = {
        {text_result("\x1b[1mno such file\x1b[0m\nat line 2", true), "[1mno such file[0m"},
        {text_result("  "), "Not confirmed (Corvex's answer was empty" + kNotConfirmedTail},
        {Json{{"json", Json::object()}},
         "Corvex's service did not confirm it (Corvex answered without a result, so the write is unconfirmed); it may "
         "have been done. Look at the card before trying again."},
        {text_result("error: unknown action pin"), "error: unknown action pin"},
        {Json{{"status", 500}, {"json", {{"error", "disk\nfull"}}}}, "disk"},
        {Json{{"status", 500}, {"body", "not json"}},
         "Corvex's service did not confirm it (the Corvex service answered 500); it may have been done. Look at the card "
         "before trying again."},
        {Json{{"close_unanswered", true}}, ""},  // the exchange's own text; checked below
    };
    for (const auto& c : cases) {
        // Each row needs a service with its own answer. The old one is stopped and what is known
        // of it is dropped before the next starts, so that no row is answered by its predecessor.
        fake->stop_services();
        instance::invalidate();
        service_up(tool_service({{"ctx_control", c.answer}}));
        auto got = control(project, "pin", "a", std::nullopt, std::nullopt);
        ASSERT_FALSE(got) << c.answer.dump();
        if (c.sentence.empty())
            EXPECT_TRUE(got.error().message.starts_with("Corvex's service did not confirm it (")) << got.error().message;
        else
            EXPECT_EQ(got.error().message, c.sentence) << c.answer.dump();
    }
    EXPECT_TRUE(cli_calls().empty()) << "an unconfirmed change is never sent again";
}

TEST_F(ContextControl, AWriteWithoutServiceSetsTheFlagForTheRestOfTheOperation) {
    service_down();
    fake->scenario({{"cli", {{{"args", {"call", "ctx_checkpoint"}}, {"match", "prefix"}, {"stdout", "ok\n"}}}}});
    // Passed by reference: the first write finds no service and sets it, and later steps hand the
    // same flag on. That way one operation does not begin on the command line and continue through
    // a service that came up in between.
    bool cli = false;
    EXPECT_EQ(tool_on(cli, true, "ctx_checkpoint", {{"action", "snapshot"}}, project).value(), "ok");
    EXPECT_TRUE(cli);

    instance::set_held(false);
    service_up(tool_service({}));
    fake->scenario({{"service", {{"capabilities", caps({})}}},
                    {"cli", {{{"args", {"call", "ctx_checkpoint"}}, {"match", "prefix"}, {"stdout", "again\n"}}}}});
    EXPECT_EQ(tool_on(cli, true, "ctx_checkpoint", {{"action", "snapshot"}}, project).value(), "again");
    // The second write started with the flag already true, so the running service was never asked,
    // and the count of two below shows that both writes took the command line.
    EXPECT_TRUE(fake->requests_to("/v1/tools/call").empty());
    EXPECT_EQ(cli_calls().size(), 2u);
}

TEST_F(ContextControl, RefusalsBeforeAnyCall) {
    struct Case {
        std::string action, target;
        std::optional<std::string> value;
        std::string sentence;
    };
    // The first three targets climb out of the project, have an empty segment or contain a colon.
    // Removing an overlay needs an absolute path inside the project, so "src/a.rs" is refused here
    // although pin accepts it, and so is an absolute path elsewhere. NaN needs care because its
    // comparisons are false, so a test for "below 0 or above 1" alone would let it through.
    const Case cases[] = {
        {"pin", "../x", std::nullopt, "No project folder for this session."},
        {"pin", "a//b", std::nullopt, "No project folder for this session."},
        {"pin", "c:d", std::nullopt, "No project folder for this session."},
        {"unpin", "src/a.rs", std::nullopt, "No project folder for this session."},
        {"include", "/elsewhere/a.rs", std::nullopt, "No project folder for this session."},
        {"set_view", "a", std::string("Map"), "Pick one of Corvex's views."},
        {"set_priority", "a", std::string("1.5"), "A priority is a number from 0 to 1."},
        {"set_priority", "a", std::string("NaN"), "A priority is a number from 0 to 1."},
        {"explode", "a", std::nullopt, "unknown action explode"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sentence(control(project, c.action, c.target, std::nullopt, c.value)), c.sentence) << c.action << " " << c.target;
    EXPECT_EQ(sentence(control(root() / "missing", "pin", "a", std::nullopt, std::nullopt)), "No project folder for this session.");
    // Nothing was logged, so action, target, value and folder are all checked before the companion
    // is contacted.
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(ContextControl, OverlayRemovalAnswersOfTheServiceRoute) {
    const std::string target = (project / "src" / "a.rs").string();
    const Json removed = local({{"kind", "overlays.removed"}, {"path", target}, {"removed", true}});
    // Unlike the overlay list route above that takes only "all", this one names project_root and
    // is marked as serving a project, so it may be used for a single project.
    const Json removal_route = {{"kind", "overlays.removed"}, {"method", "POST"}, {"path", "/v1/local/overlays/remove"},
                                {"params", {"project_root"}}, {"project", true}};
    struct Case {
        Json answer;
        bool cli_lists_kind;
        std::string expected;  // the result's dump, or the sentence
    };
    // Ends at the open bracket because the reason after it differs from row to row; two rows add
    // theirs, and the closed connection leaves it open.
    const std::string unconfirmed = "Corvex's service did not confirm it (";
    // A 404 or 405 means the route did not take the request, so nothing was done and the command
    // line may try; if it lacks the kind, the answer says that nothing was changed. After a 500, a
    // 200 outside the contract or a closed connection the removal may have happened. Those rows
    // list the kind on purpose and must still not fall back. A document lacking fields names them,
    // as in "path, removed".
    const Case cases[] = {
        {{{"json", removed}}, false, Json({{"via", "service"}, {"doc", removed}}).dump()},
        {{{"status", 409}, {"json", local({{"kind", "error"}, {"error", {{"message", "Not pinned."}}}})}}, false, "Not pinned."},
        {{{"json", local({{"kind", "overlays.removed"}, {"path", target}})}}, false,
         "Not confirmed (Corvex's answer has no removed" + kNotConfirmedTail},
        {{{"json", local({{"kind", "overlays.removed"}})}}, false, "Not confirmed (Corvex's answer has no path, removed" + kNotConfirmedTail},
        {{{"status", 404}, {"body", "no route"}}, false,
         "Corvex's service does not offer it now, and its command line has no such command. Nothing was changed."},
        {{{"status", 405}, {"body", "no"}}, true, Json({{"via", "cli"}, {"doc", removed}}).dump()},
        {{{"status", 500}, {"json", {{"error", "boom"}}}}, true, unconfirmed + "the Corvex service answered 500"},
        {{{"json", {{"kind", "overlays.removed"}, {"path", target}, {"removed", true}}}}, true,
         unconfirmed + "the Corvex service answered 200"},
        {{{"close_unanswered", true}}, true, unconfirmed},
    };
    for (const auto& c : cases) {
        fake->stop_services();
        instance::invalidate();
        gateway::testing::reset();
        Json cli = {cli_caps(c.cli_lists_kind ? Json{"overlays.removed"} : Json::array()),
                    {{"args", {"overlays", "remove", "--json", "--path", target, "--project-root", project.string()}},
                     {"json", removed}}};
        service_up({{"service",
                     {{"capabilities", caps({removal_route})},
                      {"routes", {Json{{"method", "POST"}, {"path", "/v1/local/overlays/remove"}}}}}},
                    {"cli", cli}});
        // The route's answer, set after the service read its capabilities.
        Json route = c.answer;
        // The rows hold only the reply, so method and path are added to a copy here.
        route["method"] = "POST";
        route["path"] = "/v1/local/overlays/remove";
        fake->scenario({{"service", {{"capabilities", caps({removal_route})}, {"routes", {route}}}}, {"cli", cli}});
        auto got = control(project, "unpin", target, std::nullopt, std::nullopt);
        // A result and an error both become text, so one comparison from the start of the string
        // serves either outcome.
        const std::string shown = got ? got->dump() : got.error().message;
        if (c.expected == unconfirmed)
            EXPECT_TRUE(shown.starts_with(unconfirmed)) << shown;
        else
            EXPECT_TRUE(shown.starts_with(c.expected)) << c.answer.dump() << "\n" << shown;
    }
    auto posts = fake->requests_to("/v1/local/overlays/remove");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>()), Json({{"path", target}, {"project_root", project.string()}}));
}

TEST_F(ContextControl, OverlayRemovalOnTheCommandLine) {
    service_down();
    const std::string target = (project / "a b'c.rs").string();
    // The document lacks what local() adds, follows a line of other output and comes with exit 1,
    // yet it counts: it has the kind, the path and removed. The value false is a valid answer and
    // not a failure. The space and the apostrophe in the target must survive the shell.
    fake->scenario({{"cli",
                     {cli_caps({"overlays.removed"}),
                      {{"args", {"overlays", "remove", "--json", "--path", target, "--project-root", project.string()}},
                       {"stdout", "working\n"},
                       {"json", {{"kind", "overlays.removed"}, {"path", target}, {"removed", false}}},
                       {"exit", 1}}}}});
    auto got = control(project, "include", target, std::nullopt, std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["via"], "cli");
    EXPECT_EQ((*got)["doc"]["removed"], false);

    fake->scenario({{"cli", {cli_caps({"overlays.removed"}), {{"args", {"overlays"}}, {"match", "prefix"}, {"hang", true}}}}});
    // The entry hangs, so the limit is lowered to half a second to keep the test short. A removal
    // cut off by the limit may have been done, hence "Not confirmed" instead of a plain failure.
    instance::testing::set_shell_limit(std::chrono::milliseconds(500));
    EXPECT_EQ(sentence(control(project, "include", target, std::nullopt, std::nullopt)),
              "Not confirmed (cor-vex did not answer in time" + kNotConfirmedTail);
}

TEST_F(ContextControl, RestoreSavesTheStateFirst) {
    service_down();
    // A checkpoint can be known by its ref or by its id, so both forms are listed. The plain
    // string "odd" is no object and must be passed over without losing the other two.
    const Json list = local({{"kind", "checkpoints.list"},
                             {"checkpoints", {{{"ref", "0123456789abcdef"}}, {{"id", "cp-2"}}, "odd"}}});
    Json cli = {cli_caps({"checkpoints.list"}),
                {{"args", {"checkpoints", "list", "--json", "--project-root", project.string()}}, {"json", list}},
                {{"args", {"call", "ctx_checkpoint"}}, {"match", "prefix"}, {"stdout", "done\n"}}};
    fake->scenario({{"cli", cli}});
    auto got = checkpoint(project, "restore", std::string("0123456789abcdef"), std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"via", "cli"}, {"text", ""}}));
    auto calls = cli_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The snapshot has to come before the restore, or the state being replaced would be lost. Its
    // message shortens the ref to seven characters, while the restore sends it whole. The raw
    // string uses the delimiter x because the message ends in a bracket and a quote, which would
    // close a plain one.
    EXPECT_EQ(calls[0].back(), R"x({"action":"snapshot","message":"Before restoring 0123456 (Corvex)"})x");
    EXPECT_EQ(calls[1].back(), R"({"action":"restore","ref":"0123456789abcdef"})");

    // A diff changes nothing, so it takes no snapshot and adds a single call. It returns the
    // tool's text, where the restore gave an empty one for the same output.
    auto diff = checkpoint(project, "diff", std::string("cp-2"), std::nullopt);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(*diff, Json({{"via", "cli"}, {"text", "done"}}));

    // The shortened ref is refused although it begins a listed one: a ref has to match in full. A
    // missing ref gets the same sentence.
    for (const auto& ref : {std::optional<std::string>("0123456"), std::optional<std::string>()})
        EXPECT_EQ(sentence(checkpoint(project, "diff", ref, std::nullopt)), "That checkpoint is not in this project's list.");
    EXPECT_EQ(sentence(checkpoint(project, "merge", std::string("cp-2"), std::nullopt)), "unknown action merge");

    // Replaces the entry for the checkpoint tool, so the snapshot that precedes a restore now
    // fails. The restore must not be sent after that, and the reason goes into the message.
    cli[2] = {{"args", {"call", "ctx_checkpoint"}}, {"match", "prefix"}, {"stderr", "error: Error: disk full\n"}, {"exit", 1}};
    fake->scenario({{"cli", cli}});
    EXPECT_EQ(sentence(checkpoint(project, "restore", std::string("cp-2"), std::nullopt)),
              "Nothing was restored: the current state could not be saved first (error: Error: disk full).");
    // Two calls from the first restore, one from the diff and one failed snapshot make four. The
    // refused refs and the unknown action added none.
    EXPECT_EQ(cli_calls().size(), 4u) << "only the failed snapshot ran";
}

TEST_F(ContextControl, SnapshotMessageAndAnUnreadableList) {
    service_down();
    // The kinds are empty, so the checkpoint list cannot be read. A snapshot works all the same,
    // because it refers to no existing checkpoint.
    fake->scenario({{"cli", {cli_caps(Json::array()), {{"args", {"call", "ctx_checkpoint"}}, {"match", "prefix"}, {"stdout", "Saved\n"}}}}});
    // A message of blanks counts as none and is replaced by the default text, as the arguments
    // checked below show.
    auto got = checkpoint(project, "snapshot", std::nullopt, std::string("   "));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"via", "cli"}, {"text", ""}}));
    EXPECT_EQ(cli_calls().back().back(), R"({"action":"snapshot","message":"Snapshot from Corvex"})");
    // Without a list the ref cannot be checked, so the sentence speaks of the missing ability and
    // does not claim that "x" is not in the list.
    EXPECT_EQ(sentence(checkpoint(project, "restore", std::string("x"), std::nullopt)),
              "The installed Corvex cannot list a project's checkpoints yet. It comes with a Corvex update.");
}

}  // namespace
}  // namespace corvex::context
