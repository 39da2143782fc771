// The tolerant field readers, the cutter, the shell quoter, references,
// anchor states and the anchor and note records, as tables.
#include "docs/fields.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/off_main.hpp"

namespace corvex::docs {
namespace {

Json FJ(const char* text) { return Json::parse(text); }

// The readers try the keys in the order given and take the first usable value. For text, blank
// strings, booleans, arrays and objects are passed over, and numbers are written out.
TEST(DocsFields, TextNumberAndListRules) {
    const Json v = FJ(R"({"blank":"  ","flag":true,"n":42,"f":2.5,"s":" hi ","neg":-1,"digits":"7","arr":[1,2],"obj":{}})");
    EXPECT_EQ(text_of(v, {"blank", "flag", "s"}), "hi");
    EXPECT_EQ(text_of(v, {"missing", "n"}), "42");
    EXPECT_EQ(text_of(v, {"f"}), "2.5");
    EXPECT_EQ(text_of(v, {"arr", "obj", "flag"}), std::nullopt);
    // An array has no named fields, so "0" is not taken as an index.
    EXPECT_EQ(text_of(FJ("[1]"), {"0"}), std::nullopt);
    // Only a whole number that is not negative counts: the string "7", -1 and 2.5 are skipped
    // before 42 is reached. Without it, the next line finds nothing.
    EXPECT_EQ(num(v, {"digits", "neg", "f", "n"}), 42u);
    EXPECT_EQ(num(v, {"digits", "neg", "f"}), std::nullopt);
    EXPECT_EQ(list(v, "arr").size(), 2u);
    EXPECT_TRUE(list(v, "obj").empty());
    EXPECT_TRUE(list(v, "missing").empty());
}

// The limit is in bytes and covers only the kept text. The marker, two newlines and an ellipsis,
// adds 5 bytes, so a cut result can be longer than the limit. Text that is exactly at the limit is
// returned without it.
TEST(DocsFields, CutKeepsCharactersWhole) {
    const std::string marker = "\x0a\x0a\xe2\x80\xa6";
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd" + marker},
        {"ab\u00e9z", 3, "ab" + marker},       // the cut falls inside é
        {"\u20ac\u20ac", 2, "" + marker},      // at worst empty
        {"ab\u00e9z", 4, "ab\u00e9" + marker},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut(c.in, c.max), c.out) << c.in << " " << c.max;
}

// Instead of comparing with a fixed quoted form, the test lets a real shell undo the quoting.
// Another way of quoting would pass too, as long as the text comes back unchanged.
TEST(DocsFields, QuotedReadsBackThroughAPosixShell) {
    for (const std::string text : {"plain", "", "it's", "a; rm -rf /", "$(touch /tmp/x) `y` \"z\"", "tab\there",
                                   "'''", "\u00e9 \\n"}) {
        const std::string q = docs::quoted(text);
        // Checked directly because the shell cannot show this mistake: printf %s prints nothing
        // for an empty argument and nothing for a missing one.
        if (text.empty()) {
            EXPECT_EQ(q, "''");
        }
        // The %s format prints its argument without reading backslashes in it and adds no newline,
        // so the output can be compared byte for byte.
        auto out = off_main::output_within(process::Command("/bin/sh", {"-c", "printf %s " + q}), std::chrono::seconds(30));
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->out, text) << q;
    }
}

// A negative count on the page is unusable, so stale is taken from the counts object as 4. A
// number written as a string is not used either, which leaves the fallback of 9. A negative
// fallback ends as 0, since the result is unsigned.
TEST(DocsFields, SummaryCountLooksInOrder) {
    const Json page = FJ(R"({"stale":-2,"gone":"3"})");
    const Json counts = FJ(R"({"stale":4})");
    EXPECT_EQ(summary_count(page, counts, {"anchors_to_verify", "to_verify", "stale"}, Json(9)), 4u);
    EXPECT_EQ(summary_count(page, Json(), {"anchors_gone", "gone", "missing"}, Json(9)), 9u);
    EXPECT_EQ(summary_count(page, Json(), {"anchors_gone", "gone", "missing"}, Json(-1)), 0u);
}

// A known kind before the colon is split off, in exact lower case only; otherwise the whole text
// stays the path, as with "SYM:parse" or "c:/x:y". The symbol starts after the first #, so "a#b"
// stays together, and a # with nothing behind it remains part of the path.
TEST(DocsFields, References) {
    const struct {
        const char* in;
        Ref ref;
    } cases[] = {
        {"sym:parse#x", {"sym", "parse", "x"}},
        {"SYM:parse", {"file", "SYM:parse", std::nullopt}},
        {"src/a.rs#", {"file", "src/a.rs#", std::nullopt}},
        {"#frag", {"file", "", "frag"}},
        {"dir:src/", {"dir", "src/", std::nullopt}},
        {"c:/x:y#a#b", {"file", "c:/x:y", "a#b"}},
        {"", {"file", "", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ref(c.in), c.ref) << c.in;
}

// Letter case is ignored but spaces are not, so " stale" is unknown here. Callers have to trim
// first. An unknown word gives no state at all, which leaves the choice of a default to the
// caller.
TEST(DocsFields, AnchorStates) {
    const struct {
        const char* word;
        const char* state;
    } cases[] = {{"Current", "fresh"}, {"OK", "fresh"},         {"covered", "noted"}, {"DELETED", "gone"},
                 {"Stale", "to_verify"}, {"drifted", "to_verify"}, {" stale", nullptr},  {"unknown", nullptr}};
    for (const auto& c : cases) {
        EXPECT_EQ(anchor_state(std::string(c.word)), c.state ? std::optional<std::string>(c.state) : std::nullopt)
            << c.word;
    }
    EXPECT_EQ(anchor_state(std::nullopt), std::nullopt);
}

// A ref of "README" alone gives no anchor, while the same item with its own path does. An unusable
// ref can leave the path empty and still give an anchor if a symbol is present. A line written as
// the string "7" is ignored in favour of start_line 3.
TEST(DocsFields, AnchorRecords) {
    const struct {
        const char* item;
        const char* page_state;
        const char* record;  // null: no anchor
    } cases[] = {
        {R"("sym:parse#x")", nullptr,
         R"({"kind":"sym","path":"parse","symbol":"x","line":null,"role":"derived","state":"fresh","section":null})"},
        {R"({"ref":"README"})", nullptr, nullptr},
        {R"({"ref":"README","path":"docs/a.md"})", nullptr,
         R"({"kind":"file","path":"docs/a.md","symbol":null,"line":null,"role":"derived","state":"fresh","section":null})"},
        {R"({"ref":"/abs:x#y","symbol":"f"})", nullptr,
         R"({"kind":"file","path":"","symbol":"f","line":null,"role":"derived","state":"fresh","section":null})"},
        {R"({"path":"a.rs","kind":"FUNCTION","state":"Stale","line":"7","start_line":3,"role":" owner ","section":5})",
         nullptr,
         R"({"kind":"function","path":"a.rs","symbol":null,"line":3,"role":"owner","state":"to_verify","section":"5"})"},
        {R"({"path":"a.rs","state":"Stale","noted":true})", nullptr,
         R"({"kind":"file","path":"a.rs","symbol":null,"line":null,"role":"derived","state":"noted","section":null})"},
        {R"({"path":"a.rs","state":"Stale","noted":"true"})", nullptr,
         R"({"kind":"file","path":"a.rs","symbol":null,"line":null,"role":"derived","state":"to_verify","section":null})"},
        {R"({"path":"a.rs","state":"weird","status":"gone"})", "gone",
         R"({"kind":"file","path":"a.rs","symbol":null,"line":null,"role":"derived","state":"gone","section":null})"},
        {R"({"path":"a.rs","state":"  ","status":"gone"})", nullptr,
         R"({"kind":"file","path":"a.rs","symbol":null,"line":null,"role":"derived","state":"gone","section":null})"},
        {R"({"path":"a.rs","state":"weird"})", nullptr,
         R"({"kind":"file","path":"a.rs","symbol":null,"line":null,"role":"derived","state":"fresh","section":null})"},
        {R"(7)", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A blank state falls through to status, but an unknown word such as "weird" with no page
        // state ends as fresh. Noted as a boolean true overrides Stale; the string "true" does
        // not.
        auto a = anchor(FJ(c.item), c.page_state ? std::optional<std::string>(c.page_state) : std::nullopt);
        if (!c.record) {
            EXPECT_FALSE(a) << c.item;
        } else {
            ASSERT_TRUE(a) << c.item;
            EXPECT_EQ(a->dump(), c.record) << c.item;
        }
    }
}

// A note without an id is named after its index, as in n3. Done becomes resolved and an unknown
// state becomes open. Covers are reduced to their paths, so "src/a.rs#f" becomes "src/a.rs", and
// the number 3 is dropped. Unlike an anchor, a note with an unknown anchor state gets null, not
// fresh.
TEST(DocsFields, NoteRecords) {
    const struct {
        const char* item;
        std::uint64_t index;
        const char* record;
    } cases[] = {
        {R"("  remember this  ")", 3,
         R"({"id":"n3","body":"remember this","state":"open","author":null,"at":null,"section":null,"covers":[],"anchor_state":null})"},
        {R"({"text":"b","status":"Done","note_id":"x","by":"ann","date":"d","section_id":"s1",)"
         R"("covers":["src/a.rs#f","sym:g",3],"anchor_state":" Stale "})",
         0,
         R"({"id":"x","body":"b","state":"resolved","author":"ann","at":"d","section":"s1","covers":["src/a.rs","g"],"anchor_state":"to_verify"})"},
        {R"({"body":"b","state":"pending","anchor_state":"odd"})", 1,
         R"({"id":"n1","body":"b","state":"open","author":null,"at":null,"section":null,"covers":[],"anchor_state":null})"},
    };
    for (const auto& c : cases) {
        auto n = note(FJ(c.item), c.index);
        ASSERT_TRUE(n) << c.item;
        EXPECT_EQ(n->dump(), c.record) << c.item;
    }
    // A note with nothing to read is no note, whether its body is only spaces or the item is an
    // empty string.
    EXPECT_FALSE(note(FJ(R"({"body":"   "})"), 0));
    EXPECT_FALSE(note(FJ(R"("")"), 0));
    const auto long_body = note(Json{{"body", std::string(9000, 'b')}}, 0);
    // 8000 bytes of the body are kept and the marker adds 5.
    EXPECT_EQ((*long_body)["body"].get<std::string>().size(), 8005u);
}

}  // namespace
}  // namespace corvex::docs
