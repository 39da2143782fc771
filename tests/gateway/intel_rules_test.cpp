// The pure rules of intel reads, knowledge writes and provider connects: the
// reading-call table, the intel summary, the knowledge fields, the write ways,
// the proofs and sentences of a write, and the checks of provider settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "gateway/intel.hpp"
#include "gateway_helpers.hpp"

namespace corvex::intel {
namespace {

using std::nullopt;
using std::string;
using test::J;
using test::sentence;

// read_args either returns the arguments cleaned down to the keys its table allows, or a refusal
// sentence. Results are compared as dumped text, so the order of the keys is pinned along with
// their values.
TEST(ReadingCalls, OnlyTheTablePairsWithTheirKeys) {
    const fs::path folder = "/w/app";
    struct Case {
        const char* tool;
        Json args;
        const char* expected;  // compact JSON, or the refusal
    };
    // The folder argument decides the project, not the caller. For ctx_graph a project_root of
    // /elsewhere is dropped and /w/app is appended as the last key, ctx_compose gets the folder as
    // path, and ctx_search, ctx_knowledge and ctx_provider get no folder at all. Allowed keys with
    // an unusable value, such as a null name or an object as path, vanish without a refusal. A
    // ctx_provider query is refused unless its mode is snapshot, and configure is refused when
    // resource is the number 3.
    const Case cases[] = {
        {"ctx_compose", J(R"({"task":"why","other":1})"), R"({"task":"why","path":"/w/app"})"},
        {"ctx_compose", J(R"({"action":"x","task":"why"})"), "ctx_compose x is not a reading call."},
        {"ctx_search", J(R"({"query":"q"})"), "ctx_search  is not a reading call."},
        {"ctx_search", J("[1,2]"), "ctx_search  is not a reading call."},
        {"ctx_search", J(R"({"action":"grep"})"), "ctx_search grep is not a reading call."},
        {"ctx_write", J(R"({"action":"status"})"), "ctx_write status is not a reading call."},
        {"ctx_search", J(R"({"mode":"m","action":"symbol","project_root":"/x","top_k":3,"name":null,"path":{"a":1}})"),
         R"({"mode":"m","action":"symbol","top_k":3})"},
        {"ctx_callgraph", J(R"({"action":"callers","symbol":"  f  ","depth":2,"file":true})"),
         R"({"action":"callers","symbol":"f","depth":2,"file":true})"},
        {"ctx_graph", J(R"({"project_root":"/elsewhere","action":"impact","path":"a.rs"})"),
         R"({"action":"impact","path":"a.rs","project_root":"/w/app"})"},
        {"ctx_index", J(R"({"action":"build","force":true})"), R"({"action":"build","project_root":"/w/app"})"},
        {"ctx_knowledge", J(R"({"action":"timeline","key":"k"})"), R"({"action":"timeline","key":"k"})"},
        {"ctx_provider", J(R"({"action":"query","mode":"live"})"), "Provider queries are read as snapshots."},
        {"ctx_provider", J(R"({"action":"query"})"), "Provider queries are read as snapshots."},
        {"ctx_provider", J(R"({"action":"query","mode":"snapshot","labels":["a"]})"),
         R"({"action":"query","mode":"snapshot"})"},
        {"ctx_provider", J(R"({"action":"configure"})"), R"({"action":"configure"})"},
        {"ctx_provider", J(R"({"action":"configure","resource":"paths"})"), R"({"action":"configure","resource":"paths"})"},
        {"ctx_provider", J(R"({"action":"configure","resource":3})"), "The setup is only shown here."},
    };
    for (const auto& c : cases) {
        // Both outcomes go through one text column: the dumped JSON on success, the error message
        // otherwise. A call that is refused where it should pass therefore shows its sentence in
        // the failure output.
        auto got = read_args(c.tool, c.args, folder);
        EXPECT_EQ(got ? got->dump() : got.error().message, c.expected) << c.tool << " " << c.args.dump();
    }
    // The query is two blanks and 5000 letters. Cutting first keeps the two blanks and 1998
    // letters, and trimming then leaves 1998. Trimming before the cut would give 2000, so the
    // expected length proves the order of the two steps.
    const Json long_query = {{"action", "semantic"}, {"query", "  " + string(5000, 'q')}};
    EXPECT_EQ(read_args("ctx_search", long_query, folder).value()["query"], string(1998, 'q'))
        << "the first 2000 characters, then trimmed";
}

// A missing list and an empty list mean opposite things. With no document, or a document without
// names, every tool counts as listed, while an empty array lists none. The number 3 among the
// names is passed over and does not spoil the string beside it.
TEST(ReadingCalls, AListOfToolNamesRestrictsTheTools) {
    const Json none = J(R"({"server":{"tools":{"names":[]}}})");
    const Json some = J(R"({"server":{"tools":{"names":["ctx_search",3]}}})");
    const Json unlisted = J(R"({"server":{}})");
    EXPECT_TRUE(tool_listed(nullptr, "ctx_search"));
    EXPECT_TRUE(tool_listed(&unlisted, "ctx_search"));
    EXPECT_FALSE(tool_listed(&none, "ctx_search"));
    EXPECT_TRUE(tool_listed(&some, "ctx_search"));
    EXPECT_FALSE(tool_listed(&some, "ctx_graph"));
}

// caps_answer builds the summary from the capabilities document if there is one. Without it the
// flag decides: true still offers the knowledge writes that go through the tool, false leaves
// knowledge as an empty object.
TEST(IntelSummary, FromTheDocumentOrTheExecutableAlone) {
    EXPECT_EQ(caps_answer(nullopt, true).dump(),
              R"({"service":true,"local_read":false,"version":null,"tools":null,)"
              R"("knowledge":{"remember":"tool","edit":"tool","relate":null,"remove":"tool"},)"
              R"("policies":false,"policy_layers":false,"providers":false,"provider_check":false})");
    EXPECT_EQ(caps_answer(nullopt, false).dump(),
              R"({"service":false,"local_read":false,"version":null,"tools":null,"knowledge":{},)"
              R"("policies":false,"policy_layers":false,"providers":false,"provider_check":false})");
    // Each part of this document tests one rule. The 7 is dropped from the tool names, and the
    // providers.list route alone turns providers on. The layers verb names only the socket in its
    // via list, so policy_layers stays false, whereas check is a bare string without a via list
    // and does turn provider_check on.
    const Json doc = J(R"({"kind":"capabilities","version":"2.1.0",
        "server":{"tools":{"names":["ctx_search",7,"ctx_knowledge"]}},
        "routes":[{"kind":"providers.list"},{"kind":"knowledge.related"}],
        "commands":{"policy":[{"verb":"layers","via":["socket"]}],"provider":["check"],
                    "knowledge":[{"verb":"relate","via":["socket","cli"]}]}})");
    // The flag is false here and service is still true, so a document outweighs the flag. Relate
    // becomes socket because the route exists and the verb's via list includes the socket; the
    // other writes stay with the tool because ctx_knowledge is among the names.
    EXPECT_EQ(caps_answer(doc, false).dump(),
              R"({"service":true,"local_read":true,"version":"2.1.0","tools":["ctx_search","ctx_knowledge"],)"
              R"("knowledge":{"remember":"tool","edit":"tool","relate":"socket","remove":"tool"},)"
              R"("policies":false,"policy_layers":false,"providers":true,"provider_check":true})");
}

TEST(WriteWays, RouteToolOrNothingPerAction) {
    struct Case {
        const char* caps;  // nullptr: no document
        const char* ways;
    };
    // Relate has no tool way, so it is either socket or null. A route is not enough when the
    // document lists the verb without the socket: knowledge.related with via cli gives null. A
    // verb that is not listed does not block its route, as remember shows in the last case. When
    // names leaves out ctx_knowledge and there are no routes, nothing can be written.
    const Case cases[] = {
        {nullptr, R"({"remember":"tool","edit":"tool","relate":null,"remove":"tool"})"},
        {R"({"routes":[],"server":{"tools":{"names":["ctx_search"]}}})",
         R"({"remember":null,"edit":null,"relate":null,"remove":null})"},
        {R"({"routes":[{"kind":"knowledge.related"}],"commands":{"knowledge":[{"verb":"relate","via":["cli"]}]}})",
         R"({"remember":"tool","edit":"tool","relate":null,"remove":"tool"})"},
        {R"({"routes":[{"kind":"knowledge.remembered"},{"kind":"knowledge.removed"}],
             "commands":{"knowledge":[{"verb":"remove","via":["socket","cli"]}]}})",
         R"({"remember":"socket","edit":"tool","relate":null,"remove":"socket"})"},
    };
    for (const auto& c : cases) {
        // The parsed document needs a name of its own because write_ways takes a pointer, and null
        // has to mean that there is no document rather than an empty one.
        const Json doc = c.caps ? J(c.caps) : Json();
        EXPECT_EQ(write_ways(c.caps ? &doc : nullptr).dump(), c.ways) << (c.caps ? c.caps : "none");
    }
}

// entry_of trims and checks the fields of a write and reports the first one that fails. The first
// case has both a blank value and a category of 81 characters, and the value is the one named, so
// a change in the order of checks shows up here.
TEST(KnowledgeEntry, FieldsCheckedInTheirOrder) {
    // Exactly 80 characters is the longest category that passes. One case wraps it in blanks, 82
    // characters in all, and it is still accepted, so the length is measured after trimming.
    const string c80(80, 'c');
    struct Case {
        const char* action;
        Json args;
        // This is an owning string because some expectations are joined together from c80 at run
        // time; a plain pointer into such a temporary would dangle once the table is built.
        string expected;  // compact entry, or the sentence
    };
    // A confidence outside 0 to 1, or one given as text, is left out without refusing the entry,
    // while 1 and 0 are kept and come out as 1.0 and 0.0. Remove ignores the value altogether.
    // Relate checks the relation first, then both ends, and compares the ends after trimming, so "
    // a/b " and "a/b" count as the same entry.
    const Case cases[] = {
        {"remember", {{"value", "   "}, {"category", string(81, 'c')}}, "Write what Corvex should know."},
        {"remember", {{"value", "v"}, {"category", string(81, 'c')}, {"key", "k"}},
         "Give a category (one line, at most 80 characters)."},
        {"remember", {{"value", "v"}, {"category", "a\nb"}, {"key", "k"}}, "Give a category (one line, at most 80 characters)."},
        {"edit", {{"value", "v"}, {"category", "c"}, {"key", string(121, 'k')}}, "Give a key (one line, at most 120 characters)."},
        {"remember", {{"value", " v "}, {"category", " " + c80 + " "}, {"key", "k"}, {"confidence", 1}},
         R"({"category":")" + c80 + R"(","key":"k","value":"v","confidence":1.0})"},
        {"remember", {{"value", "v"}, {"category", "c"}, {"key", "k"}, {"confidence", 1.5}},
         R"({"category":"c","key":"k","value":"v"})"},
        {"remember", {{"value", "v"}, {"category", "c"}, {"key", "k"}, {"confidence", "0.5"}},
         R"({"category":"c","key":"k","value":"v"})"},
        {"remember", {{"value", "v"}, {"category", "c"}, {"key", "k"}, {"confidence", 0}},
         R"({"category":"c","key":"k","value":"v","confidence":0.0})"},
        {"remove", {{"category", "c"}, {"key", "k"}, {"value", 3}}, R"({"category":"c","key":"k"})"},
        {"remove", {{"key", "k"}}, "Give a category (one line, at most 80 characters)."},
        {"relate", {{"relation", "depends on"}}, "Unknown relation: depends on"},
        {"relate", Json::object(), "Unknown relation: "},
        {"relate", {{"relation", 4}}, "Unknown relation: "},
        {"relate", {{"relation", "supports"}, {"from", "nofrom"}, {"to", "a/b"}}, "Not an entry: nofrom"},
        {"relate", {{"relation", "supports"}, {"from", " a/b "}, {"to", "a/b"}}, "An entry cannot relate to itself."},
        {"relate", {{"relation", "depends_on"}, {"from", "a/b"}, {"to", "c/d/e"}},
         R"({"from":"a/b","to":"c/d/e","relation":"depends_on"})"},
        {"relate", {{"relation", "supports"}, {"from", "a/b"}, {"to", 5}}, "Not an entry: "},
        {"forget", Json::object(), "Unknown knowledge action: forget"},
    };
    for (const auto& c : cases) {
        auto got = entry_of(c.action, c.args);
        EXPECT_EQ(got ? got->dump() : got.error().message, c.expected) << c.action << " " << c.args.dump();
    }
    // A value that is too long is shortened, unlike a category or key, which is refused: 4100
    // characters go in and 4000 come out.
    auto cut = entry_of("remember", {{"value", string(4100, 'v')}, {"category", "c"}, {"key", "k"}});
    EXPECT_EQ(cut.value()["value"], string(4000, 'v'));
}

// Remember and relate send their fields as they are with project_root added at the end. Edit and
// remove address an existing entry by an id joined from category and key, here c/k, and edit adds
// nothing but the new value, so the confidence does not travel.
TEST(KnowledgeRoute, BodiesPerAction) {
    const Json entry = J(R"({"category":"c","key":"k","value":"v","confidence":0.5})");
    const Json relation = J(R"({"from":"a/b","to":"c/d","relation":"supports"})");
    EXPECT_EQ(route_body("remember", entry, "/p").dump(),
              R"({"category":"c","key":"k","value":"v","confidence":0.5,"project_root":"/p"})");
    EXPECT_EQ(route_body("edit", entry, "/p").dump(), R"({"id":"c/k","value":"v","project_root":"/p"})");
    EXPECT_EQ(route_body("relate", relation, "/p").dump(),
              R"({"from":"a/b","to":"c/d","relation":"supports","project_root":"/p"})");
    EXPECT_EQ(route_body("remove", entry, "/p").dump(), R"({"id":"c/k","project_root":"/p"})");
}

// route_proof trusts an answer only if it names the entry that was sent, either by the id c/k or
// by matching category and key. That is why a fact with the id other still proves the write. A
// match without a boolean created counts as Created, an edit is Changed even when created is true,
// and a remove needs a boolean removed before it proves anything.
TEST(KnowledgeProof, FromTheRouteAnswer) {
    const Json entry = J(R"({"category":"c","key":"k","value":"v"})");
    const Json relation = J(R"({"from":"a/b","to":"c/d","relation":"supports"})");
    struct Case {
        const char* action;
        const char* answer;
        Proof proof;
    };
    const Case cases[] = {
        {"remember", R"({"fact":{"id":"other","category":"c","key":"k"},"created":false})", Proof::Changed},
        {"remember", R"({"fact":{"id":"c/k"}})", Proof::Created},
        {"remember", R"({"fact":{"id":"c/k"},"created":"no"})", Proof::Created},
        {"remember", R"({"fact":{"id":"x/y","category":"c","key":"other"}})", Proof::Unconfirmed},
        {"remember", R"({"fact":"c/k"})", Proof::Unconfirmed},
        {"edit", R"({"fact":{"id":"c/k"},"created":true})", Proof::Changed},
        {"edit", R"({})", Proof::Unconfirmed},
        {"remove", R"({"id":"c/k","removed":true})", Proof::Changed},
        {"remove", R"({"id":"c/k","removed":false})", Proof::NotThere},
        {"remove", R"({"id":"c/k"})", Proof::Unconfirmed},
        {"remove", R"({"id":"x/k","removed":true})", Proof::Unconfirmed},
    };
    for (const auto& c : cases) EXPECT_EQ(route_proof(c.action, entry, J(c.answer)), c.proof) << c.action << c.answer;
    // Relations are matched on both ends of the edge, so a/x in place of a/b leaves the write
    // unconfirmed. They stay outside the table because its loop passes the same fact entry each
    // time.
    EXPECT_EQ(route_proof("relate", relation, J(R"({"edge":{"from":"a/b","to":"c/d","created":false}})")), Proof::Changed);
    EXPECT_EQ(route_proof("relate", relation, J(R"({"edge":{"from":"a/b","to":"c/d"}})")), Proof::Created);
    EXPECT_EQ(route_proof("relate", relation, J(R"({"edge":{"from":"a/x","to":"c/d"}})")), Proof::Unconfirmed);
}

TEST(KnowledgeProof, FromTheToolsFirstLine) {
    // The key contains a blank, so a match that stopped at the first word would fail these cases.
    const Json entry = J(R"({"category":"c","key":"my key"})");
    struct Case {
        const char* action;
        const char* text;
        Proof proof;
    };
    // Only the first line that is not blank counts: in the third case Updated wins over the
    // Remembered below it. The key must also end where expected, so my keyX does not prove my key.
    // The verb has to suit the action, yet an edit accepts Remembered, since the tool stores an
    // edit through its remember action.
    const Case cases[] = {
        {"remember", "Remembered [c] my key: stored", Proof::Created},
        {"remember", "Remembered [c] my keyX", Proof::Unconfirmed},
        {"remember", "\n  \r\n  Updated [c] my key  \nRemembered [c] my key", Proof::Changed},
        {"edit", "Remembered [c] my key", Proof::Created},
        {"remember", "Removed [c] my key", Proof::Unconfirmed},
        {"remove", "Removed [c] my key (1 relation)", Proof::Changed},
        {"remove", "No fact found: [c] my key", Proof::NotThere},
        {"remove", "", Proof::Unconfirmed},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_proof(c.action, entry, c.text), c.proof) << c.action << " " << c.text;
}

TEST(KnowledgeAnswer, SentencePerProofAndAction) {
    const Json entry = J(R"({"category":"c","key":"k","value":"v"})");
    const Json relation = J(R"({"from":"a/b","to":"c/d","relation":"depends_on"})");
    // The answer holds both a fact and an edge so that the checks below can tell whether written
    // passes them on or blanks them.
    const Json route = J(R"({"fact":{"id":"c/k"},"edge":{"from":"a/b"}})");
    struct Case {
        const char* action;
        const Json* entry;
        Proof proof;
        const char* message;
    };
    // The proof picks the wording, except for edit, which says Saved either way. The underscore of
    // depends_on is shown as a blank.
    const Case cases[] = {
        {"remember", &entry, Proof::Created, "Remembered c/k."},
        {"remember", &entry, Proof::Changed, "Updated c/k."},
        {"edit", &entry, Proof::Created, "Saved c/k."},
        {"edit", &entry, Proof::Changed, "Saved c/k."},
        {"relate", &relation, Proof::Created, "a/b now depends on c/d."},
        {"relate", &relation, Proof::Changed, "a/b already depends on c/d."},
        {"remove", &entry, Proof::Changed, "Removed c/k."},
        {"remove", &entry, Proof::NotThere, "c/k was not there."},
        {"remember", &entry, Proof::Unconfirmed, "Corvex did not confirm it; the list shows whether it was saved."},
    };
    for (const auto& c : cases) EXPECT_EQ(written("socket", c.action, *c.entry, c.proof, route)["message"], c.message);

    EXPECT_EQ(written("socket", "remember", entry, Proof::Created, route).dump(),
              R"({"ok":true,"confirmed":true,"via":"socket","message":"Remembered c/k.","fact":{"id":"c/k"},"edge":{"from":"a/b"}})");
    // An unconfirmed write is still ok, because it was sent and may have taken effect. The fact
    // and the edge are withheld even though the route answer has them.
    EXPECT_EQ(written("socket", "remember", entry, Proof::Unconfirmed, route).dump(),
              R"({"ok":true,"confirmed":false,"via":"socket","message":"Corvex did not confirm it; the list shows whether it was saved.","fact":null,"edge":null})");
    EXPECT_EQ(written("cli", "remove", entry, Proof::Changed, Json())["fact"], nullptr);
}

// connect_settings turns the pairs into lines to store and a list of names to clear. The pairs are
// a vector, which keeps their order and lets JIRA_TOKEN appear twice; a map would merge the two
// and the refusal of duplicates could not be tested.
TEST(ProviderSettings, CheckedInOrderBeforeAnythingRuns) {
    using Pairs = std::vector<std::pair<string, string>>;
    struct Case {
        const char* provider;
        Pairs pairs;
        string expected;  // "text|clear,clear" or the sentence
    };
    // A blank setting means different things by name: GITHUB_API_URL and JIRA_PROJECT go to the
    // clear list, but a blank JIRA_EMAIL is refused. Clearing alone is not enough to save, as the
    // lone blank address shows. The limit includes its last value: 4096 characters pass and 4097
    // do not.
    const Case cases[] = {
        {"gitlab2", {{"GITLAB_TOKEN", "t"}}, "gitlab2 is not connected from the app."},
        {"github", {}, "No setting to save."},
        {"github", {{"GITHUB_API_URL", ""}}, "No setting to save."},
        {"github", {{"GITHUB_TOKEN", "  t  "}, {"GITHUB_API_URL", " "}}, "GITHUB_TOKEN=t\n|GITHUB_API_URL"},
        {"jira", {{"JIRA_TOKEN", "a"}, {"JIRA_TOKEN", "b"}}, "Not a setting of jira."},
        {"jira", {{"GITHUB_TOKEN", "a"}}, "Not a setting of jira."},
        {"jira", {{"JIRA_URL", "u"}, {"JIRA_EMAIL", ""}}, "JIRA_EMAIL is empty."},
        {"github", {{"GITHUB_TOKEN", "a\nb"}}, "GITHUB_TOKEN must be one line of at most 4096 characters."},
        {"github", {{"GITHUB_TOKEN", string(4097, 't')}}, "GITHUB_TOKEN must be one line of at most 4096 characters."},
        {"postgres", {{"DATABASE_URL", string(4096, 'd')}}, "DATABASE_URL=" + string(4096, 'd') + "\n|"},
        {"jira", {{"JIRA_URL", "u"}, {"JIRA_PROJECT", ""}, {"JIRA_TOKEN", "t"}}, "JIRA_URL=u\nJIRA_TOKEN=t\n|JIRA_PROJECT"},
    };
    for (const auto& c : cases) {
        auto got = connect_settings(c.provider, c.pairs);
        string shown = got ? got->text + "|" : string();
        if (got)
            for (size_t i = 0; i < got->clear.size(); ++i) shown += (i ? "," : "") + got->clear[i];
        EXPECT_EQ(got ? shown : got.error().message, c.expected) << c.provider;
    }
}

// Names end up as a command-line argument, so the accepted form is narrow: 1 to 64 characters,
// with dots, colons, hyphens and underscores allowed, but no blank and no slash.
TEST(ProviderSettings, ProviderNamesForACheck) {
    EXPECT_TRUE(provider_name_ok(string(64, 'a')));
    EXPECT_TRUE(provider_name_ok("my-db.2:x_y"));
    for (const string& bad : {string(65, 'a'), string(), string("a b"), string("a/b")})
        EXPECT_FALSE(provider_name_ok(bad)) << bad;
}

}  // namespace
}  // namespace corvex::intel
