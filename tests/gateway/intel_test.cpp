// Intel reads, providers and policies, and knowledge writes end to end,
// against the shared fake companion.
#include "gateway/intel.hpp"

#include <gtest/gtest.h>

#include "companion/instance.hpp"
#include "gateway_fixture.hpp"

namespace corvex::intel {
namespace {

using test::GatewayTest;
using test::local;
using test::sentence;
using test::text_result;

// Capabilities whose tool calls take a project root, with `more` members.
Json service_caps(Json routes, Json more = Json::object()) {
    // The project_root flag under tool_calls is what lets a read go through the service, so every
    // document built from this helper allows it.
    Json doc = {{"kind", "capabilities"}, {"version", "3.0.0"}, {"routes", std::move(routes)},
                {"tool_calls", {{"project_root", true}}}};
    // Members of more replace whole top-level members and are not merged into them, so passing
    // tool_calls here would lose the project_root flag set above.
    for (auto& [k, v] : more.items()) doc[k] = v;
    return doc;
}

// The same with the tool names the service can call.
Json with_tools(Json names) {
    // An empty array passed in stays in the document as a list of no tools, which is not the same
    // as leaving the list out.
    Json tools = {{"names", std::move(names)}};
    return service_caps(Json::array(), {{"server", {{"tools", tools}}}});
}

// The kind is what the gateway looks a route up by, and the path is where the write is then
// posted, so a test has to give the same path to the answer it prepares in the fake service.
Json post_route(const std::string& kind, const std::string& path) {
    return {{"kind", kind}, {"method", "POST"}, {"path", path}, {"params", {"project_root"}}, {"project", true}};
}

// ---------------------------------------------------------------------------

class IntelReads : public GatewayTest {};

// The summary is taken three times while the surroundings shrink: with a service, with only the
// executable, and with neither. The last two are compared with caps_answer, so this test covers
// which arguments are chosen and leaves the wording to the rules tests.
TEST_F(IntelReads, SummaryWithServiceWithoutServiceAndWithoutCompanion) {
    service_up({{"service", {{"capabilities", with_tools({"ctx_search"})}}}});
    Json up = intel::caps();
    EXPECT_EQ(up["service"], true);
    EXPECT_EQ(up["local_read"], true);
    EXPECT_EQ(up["version"], "3.0.0");
    EXPECT_EQ(up["tools"], Json({"ctx_search"}));
    // The listed tools do not include ctx_knowledge and there are no routes, so no write has a way
    // to go.
    EXPECT_EQ(up["knowledge"].dump(), R"({"remember":null,"edit":null,"relate":null,"remove":null})");

    // The service has to be gone before the next summary; otherwise caps could still answer from
    // its document. Removing the program after that flips the second argument of caps_answer from
    // true to false.
    fake->stop_services();
    instance::invalidate();
    service_down();
    EXPECT_EQ(intel::caps(), caps_answer(std::nullopt, true));
    fs::remove(fake->program());
    EXPECT_EQ(intel::caps(), caps_answer(std::nullopt, false));
}

// A successful answer keeps the tool's text to the last blank and adds the parsed object beside
// it. The three tools stand for a good result, a reported error and an answer without any result.
TEST_F(IntelReads, ThroughTheServiceWhenItTakesAProjectRoot) {
    service_up({{"service",
                 {{"capabilities", service_caps(Json::array())},
                  {"tools",
                   {{"ctx_search", text_result("  {\"hits\": []}\n")},
                    {"ctx_graph", text_result("error: Error: no graph yet\nmore", true)},
                    {"ctx_index", Json{{"json", Json::object()}}}}}}}});
    auto got = read(project, "ctx_search", {{"action", "symbol"}, {"name", "main"}, {"labels", {"x"}}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"ok":true,"text":"  {\"hits\": []}\n","json":{"hits":[]}})");
    auto posts = fake->requests_to("/v1/tools/call");
    ASSERT_EQ(posts.size(), 1u);
    // The labels given to read are missing from the posted arguments, which shows that the
    // arguments pass through the table of reading calls before they are sent.
    EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>())["arguments"].dump(), R"({"action":"symbol","name":"main"})");

    // The sentence is cut down from "error: Error: no graph yet" and a second line: both prefixes
    // go, and only the first line is kept.
    EXPECT_EQ(sentence(read(project, "ctx_graph", {{"action", "status"}})), "no graph yet");
    EXPECT_EQ(sentence(read(project, "ctx_index", {{"action", "status"}})), "Corvex answered without a result.");
    EXPECT_EQ(sentence(read(root() / "missing", "ctx_index", {{"action", "status"}})), "The project folder is missing.");
    // The emptiness check must come first, since back() on an empty list is undefined. Other runs
    // of the program are allowed; only a call run would mean that a failed read was tried a second
    // way.
    EXPECT_TRUE(fake->runs().empty() || fake->runs().back()[0] != "call") << "no command-line fallback";
}

// The refusal comes from the capabilities alone. The request count proves that the service was not
// asked to run a tool it does not list.
TEST_F(IntelReads, ACompanionListingNoToolsOffersNothing) {
    service_up({{"service", {{"capabilities", with_tools(Json::array())}}}});
    EXPECT_EQ(sentence(read(project, "ctx_search", {{"action", "symbol"}})), "Corvex on this host does not offer that.");
    EXPECT_TRUE(fake->requests_to("/v1/tools/call").empty());
}

TEST_F(IntelReads, OnTheCommandLineWithoutAService) {
    service_down();
    fake->scenario({{"cli", {{{"args", {"call", "ctx_graph"}}, {"match", "prefix"}, {"stdout", "[1,2]\n"}}}}});
    auto got = read(project, "ctx_graph", {{"action", "impact"}, {"path", "src/a.rs"}, {"depth", 2}});
    ASSERT_TRUE(got) << got.error().message;
    // The output is valid JSON but an array, and json is null: only an object is handed on in that
    // member. The text still carries the array unchanged.
    EXPECT_EQ(got->dump(), R"({"ok":true,"text":"[1,2]\n","json":null})");
    // The project is named twice, as an option of the command and as project_root within the JSON
    // arguments. The depth stays a number.
    EXPECT_EQ(fake->runs().back(),
              (std::vector<std::string>{"call", "ctx_graph", "--project-root", project.string(), "--json",
                                        R"({"action":"impact","path":"src/a.rs","depth":2,"project_root":")" +
                                            project.string() + R"("})"}));

    // When the command fails, the reason is taken from standard error, and everything up to and
    // including "Error: " is removed, so "x: Error: broken" becomes "broken".
    fake->scenario({{"cli", {{{"args", {"call", "ctx_graph"}}, {"match", "prefix"}, {"stderr", "x: Error: broken\n"}, {"exit", 2}}}}});
    EXPECT_EQ(sentence(read(project, "ctx_graph", {{"action", "status"}})), "broken");
}

// Without a service the answer is only that the policy is not available. With one, the prepared
// document has no installed member, and the gateway reports it as null instead of leaving it out,
// so a reader can tell an unknown state from an absent service.
TEST_F(IntelReads, EnforcedPolicyOnlyFromTheService) {
    service_down();
    EXPECT_EQ(enforced_policy().dump(), R"({"available":false})");
    instance::set_held(false);
    service_up({{"service",
                 {{"capabilities", service_caps({{{"kind", "policy.sessions"}, {"method", "GET"}, {"path", "/v1/local/policy"}}})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/policy"}, {"json", local({{"kind", "policy.sessions"}})}}}}}}});
    EXPECT_EQ(enforced_policy().dump(), R"({"available":true,"installed":null})");
}

// ---------------------------------------------------------------------------

class Providers : public GatewayTest {
protected:
    // The provider verbs are bare strings without a via list, which opens them to the command
    // line. The policy list is present but empty, so policies must come out as not offered.
    static Json provider_caps(Json routes = Json::array()) {
        return service_caps(std::move(routes), {{"commands", {{"provider", {"check", "list"}}, {"policy", Json::array()}}}});
    }
};

// providers tries the route first, then the command line if the document lists the verb. The code
// not_offered appears only when neither way exists; a missing folder or a failed command gives a
// reason without a code, so a caller can tell the cases apart.
TEST_F(Providers, ListsByRouteByCommandLineOrNotOffered) {
    EXPECT_EQ(providers("").dump(), R"({"available":false,"why":"The project folder is missing."})");
    service_down();
    EXPECT_EQ(providers(project).dump(),
              R"({"available":false,"why":"Corvex on this host does not list its providers yet.","code":"not_offered"})");
    EXPECT_TRUE(fake->runs().empty() || fake->runs().back()[0] != "provider") << "the command line is not tried";

    instance::set_held(false);
    const Json list = local({{"kind", "providers.list"}, {"providers", Json::array()}});
    // The route answers with the list, and the whole document is returned under doc, not just its
    // providers.
    service_up({{"service",
                 {{"capabilities", provider_caps({{{"kind", "providers.list"}, {"method", "GET"}, {"path", "/v1/local/providers"}, {"params", {"project_root"}}}})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/providers"}, {"json", list}}}}}}});
    EXPECT_EQ(providers(project), Json({{"available", true}, {"doc", list}}));

    fake->scenario({{"service", {{"capabilities", provider_caps()}}},
                    {"cli",
                     {{{"args", {"provider", "list", "--json", "--project-root", project.string()}}, {"stdout", "hello\n"}, {"json", list}},
                      {{"args", {"policy", "list"}}, {"match", "prefix"}, {"json", local({{"kind", "policies.list"}})}}}}});
    fake->stop_services();
    instance::invalidate();
    // This document has no providers.list route, so the list verb sends the question to the
    // command line. The fake prints a greeting besides the JSON, and the answer must still be the
    // document alone.
    service_up({{"service", {{"capabilities", provider_caps()}}},
                {"cli",
                 {{{"args", {"provider", "list", "--json", "--project-root", project.string()}}, {"stdout", "hello\n"}, {"json", list}}}}});
    EXPECT_EQ(providers(project), Json({{"available", true}, {"doc", list}}));
    EXPECT_EQ(policies(project).dump(),
              R"({"available":false,"why":"Corvex on this host does not list its policies to the app yet.","code":"not_offered"})");

    // Here the way exists but the command fails with exit 1. The reason is its error line without
    // the prefix.
    fake->scenario({{"service", {{"capabilities", provider_caps()}}},
                    {"cli", {{{"args", {"provider", "list"}}, {"match", "prefix"}, {"stderr", "error: no providers file\n"}, {"exit", 1}}}}});
    EXPECT_EQ(providers(project).dump(), R"({"available":false,"why":"no providers file"})");
}

// provider_check asks the command line, but only when a service's document gives it the check
// verb. The fake would answer connected to any check, so the first refusal proves that the missing
// service stopped the call. A bad name or a missing folder is reported even without a service, so
// those checks come before that one.
TEST_F(Providers, CheckNeedsAServiceThatGivesTheVerbToTheCommandLine) {
    service_down();
    fake->scenario({{"cli", {{{"args", {"provider", "check"}}, {"match", "prefix"}, {"json", {{"connected", true}}}}}}});
    EXPECT_EQ(sentence(provider_check(project, "github")), "Corvex on this host cannot check providers yet.");
    EXPECT_EQ(sentence(provider_check(project, "a b")), "Not a provider: a b");
    EXPECT_EQ(sentence(provider_check(project, std::string(65, 'p'))), "Not a provider: " + std::string(65, 'p'));
    EXPECT_EQ(sentence(provider_check("", "github")), "The project folder is missing.");

    instance::set_held(false);
    // For my-db.2 the command exits with 1 and prints a line before its JSON, yet its answer
    // counts, because a provider that is not connected is a result and not a failure. For jira,
    // connected is text instead of a boolean, so the document is rejected and the error line is
    // reported.
    service_up({{"service", {{"capabilities", provider_caps()}}},
                {"cli",
                 {{{"args", {"provider", "check", "my-db.2", "--json"}}, {"stdout", "probing\n{\"connected\":false,\"provider\":\"my-db.2\"}\n"}, {"exit", 1}},
                  {{"args", {"provider", "check", "jira", "--json"}}, {"stdout", "{\"connected\":\"yes\"}\n"}, {"stderr", "error: no token\n"}}}}});
    auto got = provider_check(project, "my-db.2");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"connected":false,"provider":"my-db.2"})");
    EXPECT_EQ(sentence(provider_check(project, "jira")), "no token");
}

// A connect makes three runs: check the settings, store them, then clear the blank address. The
// token may reach the program only through standard input, because arguments can be seen by other
// processes on the computer. The test looks for it everywhere else that the fake or the gateway
// keeps a record.
TEST_F(Providers, ConnectSendsTheTokenOnlyOnStandardInput) {
    const std::string token = "tok-9f8e7d6c5b4a";
    const Json check = {{"connected", true}, {"provider", "github"}, {"user", "someone"}};
    service_up({{"service", {{"capabilities", provider_caps()}}},
                {"cli",
                 {{{"args", {"provider", "check", "github", "--json", "--stdin"}}, {"json", check}},
                  {{"args", {"provider", "credentials", "set"}}, {"stdout", "saved\n"}},
                  {{"args", {"provider", "credentials", "remove", "GITHUB_API_URL"}}, {"stdout", "removed\n"}}}}});
    // The blanks around the token must be gone from standard input below, and the empty address
    // must become a remove run, not a line to store.
    auto got = provider_connect(project, "github", {{"GITHUB_TOKEN", "  " + token + " "}, {"GITHUB_API_URL", ""}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"stored", true}, {"check", check}}));

    std::vector<std::vector<std::string>> provider_runs;
    for (const Json& e : fake->run_entries()) {
        auto argv = e["argv"].get<std::vector<std::string>>();
        // The fake also records runs that have nothing to do with providers, and their input and
        // folder are not this test's concern.
        if (argv.empty() || argv[0] != "provider") continue;
        provider_runs.push_back(argv);
        // These two runs must receive exactly the token line with its line break, and the remove
        // run must receive nothing.
        const bool reads_stdin = argv == std::vector<std::string>{"provider", "check", "github", "--json", "--stdin"} ||
                                 argv == std::vector<std::string>{"provider", "credentials", "set"};
        EXPECT_EQ(e["stdin"], reads_stdin ? "GITHUB_TOKEN=" + token + "\n" : "") << e["argv"].dump();
        EXPECT_EQ(e["cwd"], project.string());
        // The standard input is taken out of a copy of the entry before the search, since the
        // token belongs there. The rest is searched as one dumped text, so a new member in the
        // fake's record is covered without a change here.
        Json rest = e;
        rest.erase("stdin");
        EXPECT_EQ(rest.dump().find(token), std::string::npos) << "the token in " << rest.dump();
    }
    // The count keeps the loop from passing on nothing: had no provider run been recorded, none of
    // the checks inside it would have run.
    EXPECT_EQ(provider_runs.size(), 3u);
    for (const Json& r : fake->requests()) EXPECT_EQ(r.dump().find(token), std::string::npos);
    // The labels of the call record are searched as well, because a label made from a whole
    // command or setting would keep the token after the call has ended.
    auto record = instance::calls();
    ASSERT_TRUE(record);
    for (const auto& [label, entry] : record->labels) EXPECT_EQ(label.find(token), std::string::npos) << label;
    EXPECT_EQ(got->dump().find(token), std::string::npos);
}

// The steps of a connect are check, store, clear, and each later step can fail after an earlier
// one has taken effect. These cases fail them one by one and look at what remains stored.
TEST_F(Providers, AFailedClearTakesTheNewSettingsOutAgain) {
    // The order matters to the lines below, which replace entry 0, the check, and entry 1, the
    // storing, while the two removes stay as they are.
    Json cli = {{{"args", {"provider", "check", "github", "--json", "--stdin"}}, {"json", {{"connected", true}}}},
                {{"args", {"provider", "credentials", "set"}}, {"stdout", "saved\n"}},
                {{"args", {"provider", "credentials", "remove", "GITHUB_API_URL"}}, {"stderr", "locked\n"}, {"exit", 1}},
                {{"args", {"provider", "credentials", "remove", "GITHUB_TOKEN"}}, {"stdout", "removed\n"}}};
    service_up({{"service", {{"capabilities", provider_caps()}}}, {"cli", cli}});
    // The check passes and GITHUB_TOKEN is stored, but clearing GITHUB_API_URL exits with 1.
    // Leaving it so would pair the new token with the old address, so the token is removed again,
    // and the single remove run below proves it.
    EXPECT_EQ(sentence(provider_connect(project, "github", {{"GITHUB_TOKEN", "t"}, {"GITHUB_API_URL", ""}})),
              "Not connected: the old address could not be cleared.");
    EXPECT_EQ(runs_of({"provider", "credentials", "remove", "GITHUB_TOKEN"}), 1);

    // A check that does not connect stores nothing; one naming another
    // provider does not count.
    cli[0] = {{"args", {"provider", "check", "github", "--json", "--stdin"}}, {"json", {{"connected", false}}}};
    fake->scenario({{"service", {{"capabilities", provider_caps()}}}, {"cli", cli}});
    auto got = provider_connect(project, "github", {{"GITHUB_TOKEN", "t"}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"stored":false,"check":{"connected":false}})");
    // The count covers the whole test. The one run belongs to the first connect, so the check that
    // did not connect stored nothing.
    EXPECT_EQ(runs_of({"provider", "credentials", "set"}), 1);

    // This check says connected but names gitlab while github was asked for, so it proves nothing
    // about github. The connect fails with the command's error line instead of storing the token.
    cli[0] = {{"args", {"provider", "check", "github", "--json", "--stdin"}},
              {"json", {{"connected", true}, {"provider", "gitlab"}}}, {"stderr", "error: wrong provider\n"}};
    fake->scenario({{"service", {{"capabilities", provider_caps()}}}, {"cli", cli}});
    EXPECT_EQ(sentence(provider_connect(project, "github", {{"GITHUB_TOKEN", "t"}})), "wrong provider");

    cli[0] = {{"args", {"provider", "check", "github", "--json", "--stdin"}}, {"json", {{"connected", true}}}};
    // Now the check passes and the storing itself fails. The sentence says that the settings were
    // not saved and adds the reason without its prefix.
    cli[1] = {{"args", {"provider", "credentials", "set"}}, {"stderr", "Error: vault sealed\n"}, {"exit", 1}};
    fake->scenario({{"service", {{"capabilities", provider_caps()}}}, {"cli", cli}});
    EXPECT_EQ(sentence(provider_connect(project, "github", {{"GITHUB_TOKEN", "t"}})),
              "Corvex did not save the settings: vault sealed");
}

// The fake would answer connected to any provider command, so only the gateway's own rule can stop
// this connect. The count of 0 shows that it stops before the check, and the token is not handed
// to a process at all.
TEST_F(Providers, ConnectNeedsAServiceChannel) {
    service_down();
    fake->scenario({{"cli", {{{"args", {"provider"}}, {"match", "prefix"}, {"json", {{"connected", true}}}}}}});
    EXPECT_EQ(sentence(provider_connect(project, "github", {{"GITHUB_TOKEN", "t"}})),
              "Corvex on this computer cannot connect sources yet.");
    EXPECT_EQ(runs_of({"provider", "check", "github", "--json", "--stdin"}), 0);
}

// ---------------------------------------------------------------------------

class Knowledge : public GatewayTest {
protected:
    // One entry serves remember, edit and remove. Remove needs only the category and key, and the
    // extra value does no harm because it is dropped when the entry is built.
    const Json remember = {{"category", "c"}, {"key", "k"}, {"value", "v"}};
};

// With no service the write goes to ctx_knowledge on the command line, and the first line of its
// output is the proof. That output is text, so fact and edge are null even though the write is
// confirmed.
TEST_F(Knowledge, WithoutAServiceTheToolRunsOnTheCommandLine) {
    service_down();
    fake->scenario({{"cli", {{{"args", {"call", "ctx_knowledge"}}, {"match", "prefix"}, {"stdout", "Remembered [c] k: new fact\n"}}}}});
    auto got = knowledge_write(project, "remember", remember);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(),
              R"({"ok":true,"confirmed":true,"via":"cli","message":"Remembered c/k.","fact":null,"edge":null})");
    // The last argument of the run holds the JSON for the tool. Unlike a ctx_graph read, it has no
    // project_root inside.
    EXPECT_EQ(fake->runs().back().back(), R"({"action":"remember","category":"c","key":"k","value":"v"})");

    // The tool has no edit action of its own here: the gateway sends remember with the same
    // fields, and the answer "Remembered" is then worded as Saved because the caller asked for an
    // edit.
    auto edit = knowledge_write(project, "edit", remember);
    ASSERT_TRUE(edit) << edit.error().message;
    EXPECT_EQ((*edit)["message"], "Saved c/k.");
    EXPECT_EQ(fake->runs().back().back(), R"({"action":"remember","category":"c","key":"k","value":"v"})");

    // Relate can only go through a route, so without a service it is refused and not turned into
    // some other tool call.
    EXPECT_EQ(sentence(knowledge_write(project, "relate", {{"relation", "supports"}, {"from", "a/b"}, {"to", "c/d"}})),
              "Corvex on this host does not offer that yet.");

    // A tool that fails is a refusal with its reason, not an unconfirmed write, so the sentence
    // can say that nothing was changed.
    fake->scenario({{"cli", {{{"args", {"call", "ctx_knowledge"}}, {"match", "prefix"}, {"stderr", "error: index locked\n"}, {"exit", 1}}}}});
    EXPECT_EQ(sentence(knowledge_write(project, "remove", remember)), "Nothing was changed: index locked");
}

TEST_F(Knowledge, TheRouteProvesTheWrite) {
    const Json routes = {post_route("knowledge.remembered", "/v1/local/knowledge/remember"),
                         post_route("knowledge.related", "/v1/local/knowledge/relate")};
    // The id does not match c/k on purpose; the category and key do, and that is enough for the
    // route's answer to prove the write.
    const Json fact = {{"id", "other"}, {"category", "c"}, {"key", "k"}};
    service_up({{"service",
                 {{"capabilities", service_caps(routes)},
                  {"routes",
                   {{{"method", "POST"}, {"path", "/v1/local/knowledge/remember"},
                     {"json", local({{"kind", "knowledge.remembered"}, {"fact", fact}, {"created", false}})}},
                    {{"method", "POST"}, {"path", "/v1/local/knowledge/relate"},
                     {"json", local({{"kind", "knowledge.related"}, {"edge", {{"from", "a/b"}, {"to", "c/d"}}}})}}}}}}});
    auto got = knowledge_write(project, "remember", remember);
    ASSERT_TRUE(got) << got.error().message;
    // created is false, so the entry existed and the message says Updated. The fact is passed on
    // as the route gave it, with its own id, and edge is null because the answer has none.
    EXPECT_EQ(*got, Json({{"ok", true}, {"confirmed", true}, {"via", "socket"}, {"message", "Updated c/k."}, {"fact", fact}, {"edge", nullptr}}));
    auto posts = fake->requests_to("/v1/local/knowledge/remember");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>()),
              Json({{"category", "c"}, {"key", "k"}, {"value", "v"}, {"project_root", project.string()}}));

    // The edge comes back without created, which counts as new, hence now and not already. The
    // document lists no knowledge commands, and the route alone is enough.
    auto related = knowledge_write(project, "relate", {{"relation", "related_to"}, {"from", "a/b"}, {"to", "c/d"}});
    ASSERT_TRUE(related) << related.error().message;
    EXPECT_EQ((*related)["message"], "a/b now related to c/d.");
}

// A route's answer can end in three ways: a refusal with a sentence, a confirmed result, or a
// write that nobody can vouch for. The last is not an error, since the entry may have been removed
// all the same.
TEST_F(Knowledge, RouteRefusalsAndUnconfirmedAnswers) {
    const Json routes = {post_route("knowledge.removed", "/v1/local/knowledge/remove")};
    struct Case {
        Json answer;
        std::string expected;  // sentence, or "confirmed:<bool> <message>"
    };
    auto refusal = [](const char* code) {
        return Json{{"status", 403}, {"json", local({{"kind", "error"}, {"error", {{"code", code}, {"message", "Held by policy."}}}})}};
    };
    // The codes withheld and forbidden share one wording, not_found has its own, and another code
    // such as busy passes the message on unchanged. Removing an entry that was not there is
    // confirmed, because the answer is definite. Status 500 with a body that is not JSON leaves
    // the outcome open, as does an answer without removed.
    const Case cases[] = {
        {refusal("withheld"), "Corvex's policy did not allow it: Held by policy."},
        {refusal("forbidden"), "Corvex's policy did not allow it: Held by policy."},
        {refusal("not_found"), "That entry is not there any more."},
        {refusal("busy"), "Held by policy."},
        {Json{{"json", local({{"kind", "knowledge.removed"}, {"id", "c/k"}, {"removed", false}})}}, "confirmed:true c/k was not there."},
        {Json{{"json", local({{"kind", "knowledge.removed"}, {"id", "c/k"}})}},
         "confirmed:false Corvex did not confirm it; the list shows whether it was saved."},
        {Json{{"status", 500}, {"body", "oops"}}, "confirmed:false Corvex did not confirm it; the list shows whether it was saved."},
    };
    for (const auto& c : cases) {
        // Each case needs a service with a different answer on the same path, so the previous one
        // is stopped and what is known about it is invalidated before the next comes up.
        fake->stop_services();
        instance::invalidate();
        // The table is const, so the method and path are added to a copy, which leaves the printed
        // case free of them.
        Json route = c.answer;
        route["method"] = "POST";
        route["path"] = "/v1/local/knowledge/remove";
        service_up({{"service", {{"capabilities", service_caps(routes)}, {"routes", {route}}}}});
        auto got = knowledge_write(project, "remove", remember);
        const std::string shown =
            got ? "confirmed:" + (*got)["confirmed"].dump() + " " + (*got)["message"].get<std::string>() : got.error().message;
        EXPECT_EQ(shown, c.expected) << c.answer.dump();
        // via exists only in a result, and reading it from a refusal would dereference an error.
        if (got) {
            EXPECT_EQ((*got)["via"], "socket");
        }
    }
    EXPECT_TRUE(fake->requests_to("/v1/tools/call").empty()) << "an unconfirmed write is not sent again";
}

// Status 404 or 405 means that the route did not take the write, so sending it through the tool
// cannot write it twice. That differs from status 500, after which nothing is sent again.
TEST_F(Knowledge, ARouteThatIsGoneHandsTheWriteToTheTool) {
    const Json routes = {post_route("knowledge.remembered", "/v1/local/knowledge/remember"),
                         post_route("knowledge.related", "/v1/local/knowledge/relate")};
    service_up({{"service",
                 {{"capabilities", service_caps(routes)},
                  {"routes",
                   {{{"method", "POST"}, {"path", "/v1/local/knowledge/remember"}, {"status", 404}, {"body", "gone"}},
                    {{"method", "POST"}, {"path", "/v1/local/knowledge/relate"}, {"status", 405}, {"body", "gone"}}}},
                  {"tools", {{"ctx_knowledge", text_result("Updated [c] k\n")}}}}}});
    auto got = knowledge_write(project, "remember", remember);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"ok":true,"confirmed":true,"via":"service","message":"Updated c/k.","fact":null,"edge":null})");
    EXPECT_EQ(sentence(knowledge_write(project, "relate", {{"relation", "supports"}, {"from", "a/b"}, {"to", "c/d"}})),
              "Corvex on this host does not offer that yet.");
    // Only remember reached the tool. Relate met a missing route too, but has no tool way, so it
    // ended in a refusal without a second call.
    ASSERT_EQ(fake->requests_to("/v1/tools/call").size(), 1u);

    // The route is still gone, and now the tool answers with an empty object. A read treats that
    // as an error, but a write comes back unconfirmed, with via naming the service as the last way
    // tried.
    fake->scenario({{"service",
                     {{"capabilities", service_caps(routes)},
                      {"routes", {{{"method", "POST"}, {"path", "/v1/local/knowledge/remember"}, {"status", 404}, {"body", "gone"}}}},
                      {"tools", {{"ctx_knowledge", Json{{"json", Json::object()}}}}}}}});
    auto unconfirmed = knowledge_write(project, "remember", remember);
    ASSERT_TRUE(unconfirmed) << unconfirmed.error().message;
    EXPECT_EQ((*unconfirmed)["confirmed"], false);
    EXPECT_EQ((*unconfirmed)["via"], "service");
}

}  // namespace
}  // namespace corvex::intel
