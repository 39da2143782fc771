// The pure rules of the companion's context and intel operations: sentences,
// checks of ids, targets, views, priorities, knowledge fields and provider
// settings, the lookups in a capabilities document, and the proofs of a
// knowledge write. No companion runs here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "gateway/context.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "gateway_helpers.hpp"
#include "gateway/refusal.hpp"

namespace corvex {
namespace {

using std::nullopt;
using std::optional;
using std::string;
using test::J;
using test::sentence;

// A member in the wrong form is left out while the rest of the refusal stands. A code that is not
// text falls back to "refused", and a missing message to an empty one. The policy part appears
// only with the code policy_denied, where it is present even if empty; the level
// "seventeen-chars-x" is dropped from it, while "high" is kept. Its members come out in a fixed
// order, cloud_code before action, whatever the order of the input.
TEST(RefusalReader, KeepsOnlyTheMembersThatPassTheirForm) {
    struct Case {
        const char* doc;
        const char* expected;
    };
    // The length limit for a field name is 64, inclusive: 64 letters are kept and 65 drop the
    // member altogether instead of being cut.
    const string long_field(65, 'a');
    const string field_64(64, 'a');
    const Case cases[] = {
        {R"({"kind":"error"})", R"({"ok":false,"code":"refused","error":""})"},
        {R"({"error":{"code":"bad_input","message":"No.","field":"file_path"}})",
         R"({"ok":false,"code":"bad_input","error":"No.","field":"file_path"})"},
        {R"({"error":{"code":"x","field":"File"}})", R"({"ok":false,"code":"x","error":""})"},
        {R"({"error":{"code":"x","field":"f1"}})", R"({"ok":false,"code":"x","error":""})"},
        {R"({"error":{"code":"x","field":"a b"}})", R"({"ok":false,"code":"x","error":""})"},
        {R"({"error":{"code":7,"message":"m"}})", R"({"ok":false,"code":"refused","error":"m"})"},
        {R"({"error":{"code":"policy_denied","message":"m","member":"Some One","level":"high"}})",
         R"({"ok":false,"code":"policy_denied","error":"m","policy":{"level":"high"}})"},
        {R"({"error":{"code":"policy_denied"}})", R"({"ok":false,"code":"policy_denied","error":"","policy":{}})"},
        {R"({"error":{"code":"policy_denied","action":"push","cloud_code":"p-1.x","level":"seventeen-chars-x"}})",
         R"({"ok":false,"code":"policy_denied","error":"","policy":{"cloud_code":"p-1.x","action":"push"}})"},
        {R"({"error":{"code":"other","level":"high","member":"m"}})", R"({"ok":false,"code":"other","error":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal::refused(J(c.doc), "").dump(), c.expected) << c.doc;

    Json with_field = {{"error", {{"field", field_64}}}};
    EXPECT_EQ(refusal::refused(with_field, "")["field"], field_64);
    with_field["error"]["field"] = long_field;
    EXPECT_FALSE(refusal::refused(with_field, "").contains("field"));
}

// The fallback sentence is used when the first line has nothing left to show: two bell characters
// before "second" give the fallback, not "second". Of a colour sequence just the escape byte goes,
// so "[31m" stays readable in the text.
TEST(CompanionFirstLine, ContextFormTakesTheFirstLineWithoutControls) {
    const string many(300, 'e');
    struct Case {
        string text;
        string expected;
    };
    const Case cases[] = {
        {"", "Corvex did not answer"},
        {"  \n  ", "Corvex did not answer"},
        {"  boom  \nsecond", "boom"},
        {"line\r\nnext", "line"},
        {"\x1b[31mred\x1b[0m and more", "[31mred[0m and more"},
        {"\x07\x07\nsecond", "Corvex did not answer"},
        {many, string(240, 'e')},
        {string(250, ' ') + "\xc3\xa9" + string(300, 'x'), "\xc3\xa9" + string(239, 'x')},
    };
    // The last row shows the order of the steps. The 250 leading spaces are trimmed before the
    // cut, or nothing would remain, and the cut counts characters: one two-byte letter and 239
    // more make 240 characters in 241 bytes.
    for (const auto& c : cases) EXPECT_EQ(context::first_line(c.text), c.expected) << c.text;
}

// Unlike the context form, this one drops what leads up to the cause: in "could not read the
// index: Error: disk full" everything through "Error: " goes. Repeated prefixes go too, as do the
// spaces after them. Its fallback sentence ends with a full stop, which the context form's does
// not.
TEST(CompanionFirstLine, IntelFormDropsErrorPrefixes) {
    struct Case {
        string text;
        string expected;
    };
    const Case cases[] = {
        {"", "Corvex did not answer."},
        {"error: Error: disk full", "disk full"},
        {"could not read the index: Error: disk full\nmore", "disk full"},
        {"\n\n   second line  \nthird", "second line"},
        {"error:   spaced", "spaced"},
        {"Error: plain", "plain"},
        {"nothing to drop", "nothing to drop"},
        {string(300, 'z'), string(240, 'z')},
    };
    for (const auto& c : cases) EXPECT_EQ(intel::first_line(c.text), c.expected) << c.text;
}

// The two functions treat long input differently: part refuses it with no value, while text cuts
// it to the limit.
TEST(IntelTextRules, PartAndTextCountCharacters) {
    EXPECT_EQ(intel::part("a\tb", 80), nullopt);
    EXPECT_EQ(intel::part(string(81, 'c'), 80), nullopt);
    // Spaces at the ends are trimmed before counting, so 83 characters pass a limit of 80 here.
    EXPECT_EQ(intel::part("  " + string(80, 'c') + " ", 80), string(80, 'c'));
    EXPECT_EQ(intel::part("   ", 80), nullopt);
    // Four characters in five bytes fit a limit of four, so bytes are not what is counted.
    EXPECT_EQ(intel::part("caf\xc3\xa9", 4), "caf\xc3\xa9");
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(intel::part("a\xc2\x85" "b", 80), nullopt) << "a C1 control";
    EXPECT_EQ(intel::text(string(5000, 'q'), 2000), string(2000, 'q'));
    // Here the cut comes before the trim: the first three characters are two spaces and "a", and
    // trimming leaves "a".
    EXPECT_EQ(intel::text("  ab  ", 3), "a");
}

// Lines that do not parse, and JSON that is not an object, are passed over, so log text around the
// answer does no harm. A broken last line falls back to the object before it.
TEST(IntelJsonLine, TakesTheLastLineThatIsAnObject) {
    EXPECT_EQ(intel::json_line("starting\n{\"x\":1}\nbye"), J(R"({"x":1})"));
    EXPECT_EQ(intel::json_line("{\"x\":1}\n  {\"y\":2}  \r\n"), J(R"({"y":2})"));
    EXPECT_EQ(intel::json_line("{\"a\":1}\n{not json}"), J(R"({"a":1})"));
    EXPECT_EQ(intel::json_line("[1,2]\nplain"), nullopt);
    EXPECT_EQ(intel::json_line(""), nullopt);
}

// The length runs from 1 to 128, and letters means ASCII letters: an accented one is refused, as
// are a space and a slash.
TEST(CompanionSessionId, AllowsLettersDigitsAndFourSigns) {
    EXPECT_TRUE(context::session_ok(string(128, 'a')));
    EXPECT_TRUE(context::session_ok("aZ0-.:_"));
    for (const string& bad : {string(129, 'a'), string(), string("a b"), string("a/b"), string("caf\xc3\xa9")})
        EXPECT_FALSE(context::session_ok(bad)) << bad;
}

// The result is the target relative to the folder, or no value when it is refused. A relative
// target is returned as written, even with its leading "./", but an empty piece, as in
// "src//main.rs" or "src/", a ".." anywhere, a drive letter or a control character refuses it.
TEST(ControlTarget, MustLieInsideTheProjectWithoutEmptyOrParentPieces) {
    struct Case {
        const char* folder;
        string target;
        optional<string> rest;
    };
    const Case cases[] = {
        {"/w/app", "src/main.rs", "src/main.rs"},
        {"/w/app", "./src", "./src"},
        {"/w/app", "src//main.rs", nullopt},
        {"/w/app", "src/", nullopt},
        {"/w/app", "../x", nullopt},
        {"/w/app", "a/../b", nullopt},
        {"/w/app", "C:x", nullopt},
        {"/w/app", "a\nb", nullopt},
        {"/w/app", "", nullopt},
        {"/w/app", "/w/app/src/a.rs", "src/a.rs"},
        {"/w/app/", "/w/app/a", "a"},
        {"/w/app", "/w/app", nullopt},
        {"/w/app", "/w/apple/a", nullopt},
        {"/", "/etc/x", "etc/x"},
        {"C:\\work\\app", "C:\\work\\app\\src\\x.rs", "src/x.rs"},
        {"C:\\work\\app", "C:\\work\\app", nullopt},
        {"C:\\work\\app", "C:\\work\\apple\\x", nullopt},
        {"C:\\work\\app", "c:\\work\\app\\x", nullopt},
        {"C:\\work\\app\\", "C:\\work\\app\\x", "x"},
        {"C:\\work\\app", "\\\\?\\C:\\work\\app\\x", "x"},
    };
    // Absolute targets are matched by whole components, so /w/apple is not inside /w/app, and the
    // folder itself leaves no rest and is refused. For Windows paths the rest is written with
    // forward slashes, a "\\?\" prefix is ignored, and the comparison is case-sensitive down to
    // the drive letter.
    for (const auto& c : cases) EXPECT_EQ(context::target_rest(c.folder, c.target), c.rest) << c.folder << " " << c.target;
}

// Values are trimmed before they are checked, but the names of views are case-sensitive: " full "
// passes and "Full" does not.
TEST(ControlArgs, ViewsPrioritiesAndUnknownActions) {
    EXPECT_EQ(*context::control_args("pin", "src/a", nullopt), J(R"({"action":"pin","target":"src/a","scope":"project"})"));
    EXPECT_EQ(*context::control_args("exclude", "a", nullopt),
              J(R"({"action":"exclude","target":"a","scope":"project","reason":"kept out in Corvex Code"})"));
    EXPECT_EQ(context::control_args("set_view", "a", string("  full ")).value()["value"], "full");
    EXPECT_EQ(context::control_args("set_priority", "a", string(" 0.5 ")).value()["value"], "0.50");
    // A wrong value and a missing one get the same sentence.
    for (const auto& value : {optional<string>("Full"), optional<string>()})
        EXPECT_EQ(sentence(context::control_args("set_view", "a", value)), "Pick one of Corvex's views.");
    EXPECT_EQ(sentence(context::control_args("set_priority", "a", nullopt)), "A priority is a number from 0 to 1.");
    EXPECT_EQ(sentence(context::control_args("explode", "a", nullopt)), "unknown action explode");
    // Of the 5000 characters 200 are kept, and the three bytes at the end are the UTF-8 form of
    // the ellipsis.
    EXPECT_EQ(sentence(context::control_args(string(5000, 'x'), "a", nullopt)),
              "unknown action " + string(200, 'x') + "\xe2\x80\xa6")
        << "an action is never echoed whole";
}

// The text is sent on with two decimals, so 0.333 becomes "0.33", and "-0" loses its sign. Values
// outside the range are refused, not clamped, and the number must fill the whole text. "NaN" and
// "inf" have rows of their own because common number parsers accept them.
TEST(ControlArgs, PriorityIsAWholeNumberTextFromZeroToOne) {
    struct Case {
        const char* value;
        optional<string> sent;
    };
    const Case cases[] = {
        {"1", "1.00"},   {"0.333", "0.33"}, {" 0.5 ", "0.50"}, {"0", "0.00"},  {"-0", "0.00"},
        {"1.01", nullopt}, {"-0.1", nullopt}, {"abc", nullopt}, {"", nullopt}, {"NaN", nullopt},
        {"0.5x", nullopt}, {"inf", nullopt},  {"0.5 0.6", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(context::priority_value(c.value), c.sent) << c.value;
}

TEST(CheckpointRef, ShortNameIsSevenBytesOnACharacterBoundary) {
    EXPECT_EQ(context::short_ref("0123456789abcdef"), "0123456");
    EXPECT_EQ(context::short_ref("abc"), "abc");
    EXPECT_EQ(context::short_ref("abcdefg"), "abcdefg");
    // The cut at byte 7 falls just before the two-byte letter, so it is allowed.
    EXPECT_EQ(context::short_ref("abcdefg\xc3\xa9"), "abcdefg");
    // Here byte 7 is the first half of the letter. The name is then returned whole, not cut one
    // byte earlier, so a short name can be longer than seven bytes.
    EXPECT_EQ(context::short_ref("abcdef\xc3\xa9x"), "abcdef\xc3\xa9x") << "byte 8 continues a character";
}

// An error document is recognised before the kind is compared, so its own message reaches the
// user. If that message is not text, a general sentence takes its place, and a missing document
// reads the same as one of another kind.
TEST(ContextAnswers, JudgeTheDocumentKind) {
    const Json doc = J(R"({"kind":"session.cost","usd":1})");
    EXPECT_EQ(context::answer(doc, "session.cost", context::Way::Service).dump(),
              R"({"state":"ok","via":"service","doc":{"kind":"session.cost","usd":1}})");
    EXPECT_EQ(context::answer(J(R"({"kind":"error","error":{"message":"No such session."}})"), "session.cost",
                              context::Way::Cli)
                  .dump(),
              R"({"state":"error","via":"cli","why":"No such session."})");
    EXPECT_EQ(context::answer(J(R"({"kind":"error","error":{"message":3}})"), "k", context::Way::Cli)["why"],
              "Corvex refused it.");
    EXPECT_EQ(context::answer(nullopt, "k", context::Way::Cli)["why"], "Corvex answered with something else.");
    EXPECT_EQ(context::answer(J(R"({"kind":"other"})"), "k", context::Way::Cli)["why"],
              "Corvex answered with something else.");
    // A failure with no known way writes "via" as null, whereas an unsupported answer has no "via"
    // member.
    EXPECT_EQ(context::failed("Nope.", nullopt).dump(), R"({"state":"error","via":null,"why":"Nope."})");
    EXPECT_EQ(context::unsupported("checkpoints.list").dump(),
              R"({"state":"unsupported","why":"Corvex is not installed on this computer."})");
}

// Either half, ledger or audit, can mark the chain as broken, but only with a boolean false. A
// missing member, the text "false" and the number 0 do not raise the alarm.
TEST(ValueReceipts, ChainBrokenOnlyForABooleanFalse) {
    auto ok = [](const char* doc) { return Json{{"state", "ok"}, {"via", "service"}, {"doc", J(doc)}}; };
    struct Case {
        const char* doc;
        bool broken;
    };
    const Case cases[] = {
        {R"({"ledger":{"intact":false},"audit":{"intact":true}})", true},
        {R"({"ledger":{},"audit":{"intact":false}})", true},
        {R"({"ledger":{"intact":true},"audit":{"intact":true}})", false},
        {R"({})", false},
        {R"({"ledger":{"intact":"false"},"audit":{"intact":0}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(context::receipt_of("s1", ok(c.doc))["chain_broken"], c.broken) << c.doc;

    // A value the companion sent under this name is overwritten but keeps its position; where
    // there was none, the member is added at the end.
    EXPECT_EQ(context::receipt_of("s1", ok(R"({"chain_broken":"x","n":1})")).dump(), R"({"chain_broken":false,"n":1})")
        << "replaced in place";
    EXPECT_EQ(context::receipt_of("s1", ok(R"({"n":1})")).dump(), R"({"n":1,"chain_broken":false})");
    // Without a document the receipt carries the session id and a sentence. The "unsupported" mark
    // separates a kind that cannot be had from a read that failed, as in the next check.
    EXPECT_EQ(context::receipt_of("s1", context::unsupported("session.value"))
                  .dump(),
              R"({"session_id":"s1","error":"Corvex is not installed on this computer.","unsupported":true})");
    EXPECT_EQ(context::receipt_of("s1", context::failed("Gone.", context::Way::Cli)).dump(),
              R"({"session_id":"s1","error":"Gone."})");
    EXPECT_EQ(context::receipt_of("s1", J(R"({"state":"error","why":4})")).dump(),
              R"({"session_id":"s1","error":"Corvex gave no answer."})");
}

// In the loose document overlays.list has a route that takes no project root. That route is passed
// over, and the answer falls to the command line if the kind is listed there, else to neither.
// session.cost needs no project, so the same sort of route is enough for it.
TEST(KindOffered, ProjectKindsNeedAProjectRoute) {
    const Json loose = J(R"({"routes":[{"kind":"overlays.list","path":"/v1/o","params":["all"]},
                                       {"kind":"session.cost","path":"/v1/c","params":[]}]})");
    const Json tied = J(R"({"routes":[{"kind":"overlays.list","path":"/v1/o","params":["project_root"]},
                                      {"kind":"checkpoints.list","path":"/v1/k","project":true}]})");
    using context::Via;
    EXPECT_EQ(context::offered("overlays.list", &loose, {"overlays.list"}), Via::Cli);
    EXPECT_EQ(context::offered("overlays.list", &loose, {}), Via::Neither);
    EXPECT_EQ(context::offered("session.cost", &loose, {}), Via::Service);
    // Either sign ties a route to a project: project_root among its params, or "project" set to
    // true.
    EXPECT_EQ(context::offered("overlays.list", &tied, {}), Via::Service);
    EXPECT_EQ(context::offered("checkpoints.list", &tied, {}), Via::Service);
    // With no capabilities document, the list of command-line kinds alone decides.
    EXPECT_EQ(context::offered("task.trace", nullptr, {"task.trace"}), Via::Cli);
    EXPECT_EQ(context::offered("task.trace", nullptr, {}), Via::Neither);
}

// A verb written as a plain string means it runs from the command line, while an object names its
// ways in "via". "check" appears in both forms, and the first entry, socket, decides.
TEST(CapsLookups, VerbWaysFirstEntryWins) {
    const Json caps = J(R"({"commands":{
        "policy":[{"verb":"show"}, {"verb":"list","via":["cli",3,"socket"]}, "layers"],
        "provider":[{"verb":"check","via":["socket"]}, "check"],
        "odd":"not an array"}})");
    EXPECT_TRUE(health::has(caps, "policy", "show"));
    EXPECT_FALSE(intel::cli_verb(caps, "policy", "show"));
    // An empty list and no value differ: "show" is known but names no way to run it, whereas a
    // command that is missing or not an array gives no value.
    EXPECT_EQ(intel::verb_via(caps, "policy", "show"), std::vector<string>{});
    // The number among the ways is skipped without spoiling the others.
    EXPECT_EQ(intel::verb_via(caps, "policy", "list"), (std::vector<string>{"cli", "socket"}));
    EXPECT_EQ(intel::verb_via(caps, "policy", "layers"), std::vector<string>{"cli"});
    EXPECT_EQ(intel::verb_via(caps, "provider", "check"), std::vector<string>{"socket"});
    EXPECT_FALSE(intel::cli_verb(caps, "provider", "check"));
    EXPECT_EQ(intel::verb_via(caps, "odd", "x"), nullopt);
    EXPECT_EQ(intel::verb_via(caps, "missing", "x"), nullopt);
    EXPECT_FALSE(health::has(nullopt, "policy", "show"));
}

// True means the command line. Either sign is enough for the service: a boolean true in
// tool_calls, or a tools route that takes project_root or projectRoot. In the third row the flag
// is false, yet the route still sends the call to the service. The text "yes" is no boolean and
// does not count.
TEST(CapsLookups, ToolCallsGoToTheServiceOnlyWhenItTakesAProjectRoot) {
    struct Case {
        const char* caps;  // nullptr: no document
        bool cli;
    };
    const Case cases[] = {
        {nullptr, true},
        {R"({"tool_calls":{"project_root":true},"routes":[]})", false},
        {R"({"tool_calls":{"project_root":false},"routes":[{"path":"/v1/tools/call","params":["project_root"]}]})", false},
        {R"({"routes":[{"path":"/v1/tools/call","params":["projectRoot"]}]})", false},
        {R"({"routes":[{"path":"/v1/tools/call","params":["all"]}]})", true},
        {R"({"tool_calls":{"project_root":"yes"},"routes":[]})", true},
        {R"({"tool_calls":true})", true},
    };
    for (const auto& c : cases) {
        const Json doc = c.caps ? J(c.caps) : Json();
        EXPECT_EQ(intel::via_for(c.caps ? &doc : nullptr), c.cli) << (c.caps ? c.caps : "none");
    }
    const Json caps = J(R"({"routes":[{"kind":"policies.list"}],"commands":{"policy":["layers"]}})");
    // One source is enough: the list is offered through its route although the policy command
    // lacks that verb, and the layers through the verb although no route has that kind.
    EXPECT_TRUE(intel::offers(caps, "policies.list", "policy", "list"));
    EXPECT_TRUE(intel::offers(caps, "policies.layers", "policy", "layers"));
    EXPECT_FALSE(intel::offers(caps, "providers.list", "provider", "list"));
}

// The second argument is the sentence for a document that is not offered; a failed read brings its
// own. The "code" member lets a caller tell the two apart without reading the sentence.
TEST(KindOffered, WrapsTheThreeOutcomes) {
    EXPECT_EQ(intel::offered({J(R"({"n":1})")}, "x").dump(), R"({"available":true,"doc":{"n":1}})");
    EXPECT_EQ(intel::offered({intel::DocRead::Failed{"Broke."}}, "x").dump(), R"({"available":false,"why":"Broke."})");
    EXPECT_EQ(intel::offered({intel::DocRead::NotOffered{}}, "Not yet.").dump(),
              R"({"available":false,"why":"Not yet.","code":"not_offered"})");
}

// The contract member is what marks a document as a local read: one with the right kind but no
// contract is turned away just like no document at all.
TEST(LocalDoc, OnlyALocalReadDocumentThatIsNoRefusal) {
    // Anything but a failure is reported as a document, so the helper does not tell a document
    // from a read that was not offered.
    auto why = [](const intel::DocRead& r) {
        auto* f = std::get_if<intel::DocRead::Failed>(&r.outcome);
        return f ? f->why : string("(a document)");
    };
    EXPECT_EQ(why(intel::local_doc(J(R"({"contract":"local-read/1","kind":"providers.list"})"))), "(a document)");
    EXPECT_EQ(why(intel::local_doc(J(R"({"contract":"local-read/1","kind":"error","error":{"message":" Denied.\n"}})"))),
              "Denied.");
    EXPECT_EQ(why(intel::local_doc(J(R"({"kind":"providers.list"})"))), "Corvex answered something else.");
    EXPECT_EQ(why(intel::local_doc(nullopt)), "Corvex answered something else.");
}

// The first argument says whether the command was a write. A write that timed out, or ended well
// but printed nothing, may still have taken effect, so its sentence says it is not confirmed and
// was not sent again. A read in the same position gets the plain reason.
TEST(CliReply, WritesAreNotConfirmedReadsPassTheText) {
    using instance::Ran;
    const instance::Outcome late = std::unexpected(string("cor-vex did not answer in time"));
    const string nc_late =
        "Not confirmed (cor-vex did not answer in time). The card's list shows whether it happened; nothing was sent again.";
    EXPECT_EQ(sentence(context::cli_reply(true, late)), nc_late);
    EXPECT_EQ(sentence(context::cli_reply(false, late)), "cor-vex did not answer in time");
    EXPECT_EQ(context::cli_reply(true, Ran{true, "  done\n", ""}).value(), "done");
    EXPECT_EQ(sentence(context::cli_reply(true, Ran{true, " \n ", ""})),
              "Not confirmed (cor-vex printed nothing). The card's list shows whether it happened; nothing was sent again.");
    EXPECT_EQ(sentence(context::cli_reply(false, Ran{true, " \n ", ""})), "Corvex answered nothing.");
    // A run that failed gives the first line of its error output, or of its normal output when the
    // error output is blank. This holds for a write too, which then gets no "Not confirmed".
    EXPECT_EQ(sentence(context::cli_reply(false, Ran{false, "out line", "err line\nmore"})), "err line");
    EXPECT_EQ(sentence(context::cli_reply(true, Ran{false, "out line", "  "})), "out line");
}

// Entries without text, such as an image, are skipped, and the rest are joined by line breaks.
// With isError set the text becomes the error, shortened by the same prefix rule as first_line.
TEST(ResultText, ContentTextsOrOneSentence) {
    EXPECT_EQ(intel::result_text(J(R"({"content":[{"text":"a"},{"type":"image"},{"text":"b"}]})")).value(), "a\nb");
    EXPECT_EQ(sentence(intel::result_text(J(R"({"content":[{"text":"error: Error: nope"}],"isError":true})"))), "nope");
    // An empty content list and an absent one get different sentences, and a "text" member outside
    // the list does not stand in for it.
    EXPECT_EQ(sentence(intel::result_text(J(R"({"content":[]})"))), "Corvex answered nothing.");
    EXPECT_EQ(sentence(intel::result_text(J(R"({"text":"x"})"))), "Corvex answered without a result.");
    EXPECT_EQ(sentence(intel::result_text(Json())), "Corvex answered without a result.");
}

}  // namespace
}  // namespace corvex
