// The relations graph reader on the companion's many answer forms: where the
// document is found, the texts without one, error documents, edges, the node
// order and caps, node records by id and by the companion's fields, and the
// one-line cut.
#include "graph/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace corvex::graph {
namespace {

// Feeds one companion result to parse, with "req/id" as the requested id. The tests below rely on
// that fixed value: it becomes the root when the document names none, as in the not_found and bare
// cases.
Json doc_of(const std::string& out, bool success = true, const std::string& err = "") {
    return parse(success, out, err, "req/id");
}

TEST(GraphReader, FindsTheDocumentOrSaysWhyNot) {
    // An object counts as the document once it has a key such as contract, kind or edges; root and
    // nodes alone are not enough, so that row falls through to being quoted as plain text. Without
    // a document, texts that show an outdated companion are recognised first, whatever their case
    // and stream. After that the first non-blank line is used, stderr before stdout, and an empty
    // output gets a fixed sentence that depends on success. The long line shows the cut: 300
    // characters become 239 plus the ellipsis, 240 in total.
    const struct {
        const char* what;
        bool success;
        std::string out;
        std::string err;
        std::string want;  // the reason, or "graph:<root>" for a graph document
    } cases[] = {
        {"warning line before the document", true, "warning: slow\n{\"contract\":\"k/1\",\"root\":\"a/b\"}\n", "",
         "graph:a/b"},
        {"an object without a marker key is passed over", true, R"({"root":"x","nodes":[]})", "",
         "{\"root\":\"x\",\"nodes\":[]}"},
        {"a nested accepted object inside a refused one", true, R"({"wrap":{"edges":[],"root":"n/1"}})", "",
         "graph:n/1"},
        {"text after the document is ignored", true, R"({"kind":"graph","root":"r/1"} trailing {oops)", "", "graph:r/1"},
        {"unrecognized subcommand on stderr", false, "", "error: unrecognized subcommand 'related'",
         "Relations need a newer Corvex."},
        {"a usage text in capitals", true, "USAGE: cor-vex knowledge <cmd>", "", "Relations need a newer Corvex."},
        {"not a valid value", true, "", "'x' is Not A Valid depth", "Relations need a newer Corvex."},
        {"first non-blank line, stderr first", false, "out line", "\n  \r\n  boom   here \r\nmore",
         "boom here"},
        {"nothing printed after success", true, "", "", "Corvex printed no relations."},
        {"nothing printed after a failure", false, " \n", "", "cor-vex knowledge related failed"},
        {"a long line is cut", true, std::string(300, 'z'), "", std::string(239, 'z') + "…"},
        {"error with another code and a message", true,
         R"({"kind":" error ","error":{"code":"boom","message":"  Entry\nlocked  "}})", "", "Entry locked"},
        {"error without a message", true, R"({"kind":"error","error":{"code":"invalid_argument"}})", "",
         "Corvex did not answer."},
        {"not_found in capitals is another code", true,
         R"({"kind":"error","error":{"code":"NOT_FOUND","message":"gone"}})", "", "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json d = doc_of(c.out, c.success, c.err);
        // The prefix is six characters long, and what follows is the expected root. Rows without
        // it hold a failure reason, compared as a whole document so that stray keys would show.
        if (c.want.starts_with("graph:")) {
            EXPECT_EQ(d["ok"], true) << d;
            EXPECT_EQ(d["root"], c.want.substr(6));
        } else {
            EXPECT_EQ(d, fail(c.want)) << d;
        }
    }
}

TEST(GraphReader, AnUnknownEntryIsAnAnswerNotAFailure) {
    // The leading "x " is skipped like any other text before the document. The answer is ok with
    // missing set, an empty graph and the requested id as root.
    EXPECT_EQ(doc_of(R"(x {"kind":"error","error":{"code":"not_found"}})").dump(),
              R"({"ok":true,"reason":"Corvex has no entry with this id.","root":"req/id","nodes":[],"edges":[],"missing":true})");
    // The code is compared exactly, so a leading blank makes it an ordinary failure, whereas the
    // blanks around " error " in the kind are tolerated.
    EXPECT_EQ(doc_of(R"({"kind":"error","error":{"code":" not_found"}})")["ok"], false);
}

// Eight entries give four edges. "Depends On" and "part-of" are normalised to depends_on and
// part_of, and a missing relation becomes related_to. The fourth entry equals the first once
// trimmed and is dropped, while "cites" between the same ends stays because the relation is part
// of an edge's identity. The self-loop, the blank end and the bare 7 are discarded. The relations
// array is ignored because edges is present.
TEST(GraphReader, ReadsEdgesInEveryNamingOnce) {
    const Json d = doc_of(R"({"contract":"c","root":"a/1","depth":2,"truncated":false,
        "relations":[{"from":"x"}],
        "edges":[{"source":"a/1","target":"b/2","type":"Depends On"},
                 {"src":"b/2","dst":"c/3","rel":"part-of"},
                 {"from":"a/1","to":"c/3"},
                 {"from":" a/1 ","to":"b/2","relation":"depends_on"},
                 {"from":"a/1","to":"b/2","relation":"cites"},
                 {"from":"c/3","to":"c/3","relation":"self"},
                 {"from":"a/1","to":"  "},
                 7]})");
    EXPECT_EQ(d["contract"], "c");
    EXPECT_EQ(d["depth"], 2);
    EXPECT_EQ(d["truncated"], false);
    EXPECT_EQ(d["edges"].dump(),
              R"([{"from":"a/1","to":"b/2","rel":"depends_on"},{"from":"b/2","to":"c/3","rel":"part_of"},)"
              R"({"from":"a/1","to":"c/3","rel":"related_to"},{"from":"a/1","to":"b/2","rel":"cites"}])");
    // Ends of edges become nodes from their ids alone, in edge order.
    std::string ids;
    // Joining the ids into one string lets a single comparison check both their order and that
    // there are no extra nodes.
    for (const Json& n : d["nodes"]) ids += n["id"].get<std::string>() + " ";
    EXPECT_EQ(ids, "a/1 b/2 c/3 ");

    // The presence of the edges key decides, not its value: a null there means no edges, and
    // relations is not consulted.
    EXPECT_EQ(doc_of(R"({"edges":null,"relations":[{"from":"a","to":"b"}]})")["edges"], Json::array());
    EXPECT_EQ(doc_of(R"({"kind":"x","relations":[{"from":"a","to":"b"}]})")["edges"].size(), 1u);
    const Json bare = doc_of(R"({"contract":"c","depth":1.0})");
    // With no root and no nodes, the graph still holds one node made from the requested id, a fact
    // because the id has the category/key form.
    EXPECT_EQ(bare["nodes"].dump(), R"([{"kind":"fact","id":"req/id","label":"req/id"}])");
    // The depth has to be a JSON integer; 1.0 is a floating point number and is dropped.
    EXPECT_TRUE(bare["depth"].is_null());
    EXPECT_EQ(bare["contract"], "c");
}

// The root leads although the nodes array lacks it. Then come hop 0 (dup), hop 1 (n1a before n1b
// by id), hop 2, and the node without a hop. Nodes known only from edges follow in edge order,
// which is why z stands before q. A record without an id is left out.
TEST(GraphReader, OrdersNodesByHopThenIdAndCapsThem) {
    const Json d = doc_of(R"({"edges":[{"from":"z","to":"q"}],"root":"r","nodes":[
        {"id":"n2","distance":2},{"id":"nn","title":"no hop"},{"id":"n1b","hop":1},{"id":"n1a","distance":1},
        {"id":"dup","title":"first"},{"id":"dup","title":"second","distance":"3","hop":0},{"title":"no id"}]})");
    std::string ids;
    for (const Json& n : d["nodes"]) ids += n["id"].get<std::string>() + " ";
    EXPECT_EQ(ids, "r dup n1a n1b n2 nn z q ");
    // The later record of a repeated id wins.
    EXPECT_EQ(d["nodes"][1]["label"], "second");
    // The distance "3" is a string and so not usable, which lets the hop of 0 take effect.
    EXPECT_EQ(d["nodes"][1]["hop"], 0);

    // 401 distinct ids: the first 400 stay, an edge to the 401st goes.
    Json nodes = Json::array();
    // Zero-padded numbers make text order equal number order at the same hop. With the root r
    // there are 401 nodes, so r and n001 to n399 stay and n400 is cut.
    for (int i = 1; i <= 400; ++i) nodes.push_back({{"id", fmt::format("n{:03}", i)}, {"distance", 1}});
    Json doc = {{"root", "r"}, {"nodes", nodes},
                {"edges", Json::array({Json{{"from", "r"}, {"to", "n001"}}, Json{{"from", "r"}, {"to", "n400"}}})}};
    Json capped = doc_of(doc.dump());
    EXPECT_EQ(capped["nodes"].size(), kMaxNodes);
    EXPECT_EQ(capped["nodes"].back()["id"], "n399");
    // The edge from r to n400 lost one end to the cap, and an edge must not point at a node that
    // is not in the answer.
    EXPECT_EQ(capped["edges"].size(), 1u);
    EXPECT_EQ(capped["truncated"], true);

    // 1,201 edges among kept nodes: 1,200 stay.
    Json edges = Json::array();
    // A different relation for each edge keeps the removal of duplicates from shrinking the list
    // before the cap is reached.
    for (int i = 0; i < 1201; ++i) edges.push_back({{"from", "a"}, {"to", "b"}, {"rel", fmt::format("r{}", i)}});
    Json many = doc_of(Json{{"edges", edges}}.dump());
    EXPECT_EQ(many["edges"].size(), kMaxEdges);
    EXPECT_EQ(many["truncated"], true);
    // The companion's own truncated flag is passed on even when nothing was cut here, but it must
    // be a real boolean, as the "yes" below shows.
    EXPECT_EQ(doc_of(Json{{"edges", Json::array()}, {"truncated", true}}.dump())["truncated"], true);
    EXPECT_EQ(doc_of(Json{{"edges", Json::array()}, {"truncated", "yes"}}.dump())["truncated"], false);
}

// Without a record, the id alone decides. A symbol needs text on both sides of its separator:
// "anchor:#top" and "file:::x" have an empty path and "file:a::b#" an empty name, so these stay
// files with the whole rest as path. With "::" the last one splits, giving pkg::util and parse.
// Prefixes are case-sensitive, so "File:x" is other. Task numbers may follow several "#" and a
// plus sign, while 18446744073709551616 is 2^64, one more than 64 unsigned bits hold, and yields
// no number.
TEST(GraphNode, KindsAndFieldsFromTheId) {
    const struct {
        const char* id;
        const char* want;
    } cases[] = {
        {"file:src/main.rs#run", R"({"kind":"symbol","path":"src/main.rs","symbol":"run","id":"file:src/main.rs#run","label":"run · src/main.rs"})"},
        {"symbol:pkg::util::parse", R"({"kind":"symbol","path":"pkg::util","symbol":"parse","id":"symbol:pkg::util::parse","label":"parse · pkg::util"})"},
        {"file:src/a.rs", R"({"kind":"file","path":"src/a.rs","id":"file:src/a.rs","label":"src/a.rs"})"},
        {"anchor:#top", R"({"kind":"file","path":"#top","id":"anchor:#top","label":"#top"})"},
        {"file:a::b#", R"({"kind":"file","path":"a::b#","id":"file:a::b#","label":"a::b#"})"},
        {"file:::x", R"({"kind":"file","path":"::x","id":"file:::x","label":"::x"})"},
        {"file:", R"({"kind":"file","path":"","id":"file:","label":"file:"})"},
        {"File:x", R"({"kind":"other","id":"File:x","label":"File:x"})"},
        {"doc:guide/setup", R"({"kind":"doc","page":"guide/setup","id":"doc:guide/setup","label":"guide/setup"})"},
        {"page:", R"({"kind":"doc","page":"","id":"page:","label":"page:"})"},
        {"task#42", R"({"kind":"task","number":42,"id":"task#42","label":"#42"})"},
        {"task:#42", R"({"kind":"task","number":42,"id":"task:#42","label":"#42"})"},
        {"task:##+7", R"({"kind":"task","number":7,"id":"task:##+7","label":"#7"})"},
        {"task:abc", R"({"kind":"task","id":"task:abc","label":"task:abc"})"},
        {"task:18446744073709551616", R"({"kind":"task","id":"task:18446744073709551616","label":"task:18446744073709551616"})"},
        {"decisions/use-sqlite", R"({"kind":"fact","id":"decisions/use-sqlite","label":"decisions/use-sqlite"})"},
        {"scratch", R"({"kind":"other","id":"scratch","label":"scratch"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(node(c.id, nullptr).dump(), c.want) << c.id;
}

// Shows where the record wins and where the id does. The id's 42 stands against the record's "9",
// but "task:abc" has no number and takes 5. A page_id replaces the page from the id, and a usable
// kind replaces the one the id suggests, while "session" leaves "doc:p" a doc. For the hop, -1 and
// 1.5 are passed over until depth gives 3. A record that is not an object is treated as absent.
TEST(GraphNode, TheCompanionsFieldsOverTheId) {
    const struct {
        const char* id;
        const char* source;
        const char* want;
    } cases[] = {
        {"task:#42", R"({"title":" Fix login ","number":"9"})",
         R"({"kind":"task","number":42,"title":"Fix login","id":"task:#42","label":"#42 Fix login"})"},
        {"task:abc", R"({"title":"Named","number":5,"distance":-1,"hop":1.5,"depth":3})",
         R"({"kind":"task","number":5,"title":"Named","hop":3,"id":"task:abc","label":"#5 Named"})"},
        {"x", R"({"kind":"Gotcha","text":"  Use   WAL\nmode ","category":"db","type":"t","fact_type":"u"})",
         R"({"kind":"fact","category":"db","type":"t","id":"x","label":"Use WAL mode"})"},
        {"x", R"({"kind":"anchor","path":"a.rs"})", R"({"kind":"file","path":"a.rs","id":"x","label":"a.rs"})"},
        {"x", R"({"kind":"anchor","file":"a.rs","symbol":"f"})",
         R"({"kind":"symbol","path":"a.rs","symbol":"f","id":"x","label":"f · a.rs"})"},
        {"doc:p", R"({"kind":"session","title":"T","status":"draft","state":"s","review":"r","page_id":"q"})",
         R"({"kind":"doc","page":"q","status":"draft","state":"s","review":"r","title":"T","id":"doc:p","label":"T"})"},
        {"x", R"({"kind":7,"node_kind":"DOCS"})", R"({"kind":"doc","id":"x","label":"x"})"},
        {"x", R"({"kind":"fact","node_kind":"task"})", R"({"kind":"fact","id":"x","label":"x"})"},
        {"n", R"(["not","an","object"])", R"({"kind":"other","id":"n","label":"n"})"},
        {"file:a#", R"({"kind":"symbol"})", R"({"kind":"symbol","path":"a#","id":"file:a#","label":"· a#"})"},
    };
    for (const auto& c : cases) {
        // node takes a pointer, so the parsed record needs a name and a lifetime that covers the
        // call.
        const Json source = Json::parse(c.source);
        EXPECT_EQ(node(c.id, &source).dump(), c.want) << c.id << " " << c.source;
    }
}

// White space includes the Unicode kinds: no-break space, em space, U+0085 and the ideographic
// space. The limit counts characters, not bytes, and includes the ellipsis: five "é" with a limit
// of 4 become three and the ellipsis, although they take ten bytes. Text of exactly the limit is
// left whole.
TEST(GraphOneLine, CollapsesWhiteSpaceAndCutsByCharacters) {
    const struct {
        std::string text;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"  a\t\tb\r\n c\u00a0\u2003d  ", 400, "a b c d"},
        {"\u0085x\u3000y\u000b", 400, "x y"},
        {std::string(500, 'a'), 400, std::string(399, 'a') + "…"},
        {std::string(400, 'a'), 400, std::string(400, 'a')},
        {"ééééé", 4, "ééé…"},
        {"ab cd", 3, "ab…"},
        {"", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.text, c.max), c.want) << c.text;
}

// Keys are tried in the order given. "a" is blank and "b" is a number, so both are skipped; "c" is
// returned trimmed, and "d" is not reached.
TEST(GraphS, TakesTheFirstUsableText) {
    const Json o = {{"a", "  "}, {"b", 3}, {"c", " v "}, {"d", "w"}};
    EXPECT_EQ(s(o, {"a", "b", "c", "d"}), "v");
    EXPECT_EQ(s(o, {"x", "a"}), std::nullopt);
    // An array has no named fields, and "0" is not taken as an index.
    EXPECT_EQ(s(Json::array({"v"}), {"0"}), std::nullopt);
}

}  // namespace
}  // namespace corvex::graph
