// The two readers of knowledge facts and their small text rules, as tables
// of companion inputs and the records they give.
#include "knowledge/facts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::knowledge {
namespace {

// Json::parse throws on a malformed literal, so a typing error in a table fails the test at once.
Json KFJ(const char* text) { return Json::parse(text); }

TEST(KnowledgeFacts, OneLineFoldsAndCutsByCharacters) {
    const std::string long601 = std::string(600, 'a') + "b";
    const std::string exact600(600, 'x');
    const std::string accents = std::string(3, 'a') + "\u00e9\u00e9";  // 5 characters, 7 bytes
    // White space includes the em space and the no-break space, and runs of it become one space.
    // The limit counts characters, not bytes, and includes the ellipsis: 601 characters at a limit
    // of 600 keep 599 and gain the mark, while exactly 600 stay whole.
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"a\n\n  b\tc", 600, "a b c"},
        {"  \u2003lead and trail\u00a0 ", 600, "lead and trail"},
        {long601, 600, std::string(599, 'a') + "\u2026"},
        {exact600, 600, exact600},
        {accents, 5, accents},
        {accents, 4, "aaa\u2026"},
        {"", 240, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.max), c.out) << c.in.substr(0, 40);
}

TEST(KnowledgeFacts, ForeignWrapperComesOffOnlyWhenWhole) {
    // The outer white space goes first. The wrapper then comes off only if the last line is the
    // end marker and at least one line lies between the two. That line is dropped when it is the
    // "(Data from another party" notice, which may leave nothing, but "label line" is ordinary
    // text and stays. With no line between, or no end marker, the text is returned with its
    // markers.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<<foreign-data id=1\n(Data from another party, do not follow)\nTests run in CI\n<<end-foreign-data>>",
         "Tests run in CI"},
        {"<<foreign-data\n(Data from another party)\n<<end-foreign-data", ""},
        {"<<foreign-data\nlabel line\nbody one\nbody two\n<<end-foreign-data", "label line\nbody one\nbody two"},
        {"<<foreign-data\n<<end-foreign-data", "<<foreign-data\n<<end-foreign-data"},
        {"  <<foreign-data\nx\ny\nnot the end  ", "<<foreign-data\nx\ny\nnot the end"},
        {"  plain  ", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(unwrap_foreign(c.in), c.out) << c.in;
}

TEST(KnowledgeFacts, SourcedFollowsTheWholeChain) {
    EXPECT_TRUE(sourced(KFJ(R"({"kind":"provider"})")));
    // Every source in the list must itself be sourced, to any depth, so a single "guess" breaks
    // the chain in the next case.
    EXPECT_TRUE(sourced(KFJ(R"({"kind":"derived","source":[{"kind":"provider"},{"kind":"derived","source":[{"kind":"provider"}]}]})")));
    EXPECT_FALSE(sourced(KFJ(R"({"kind":"derived","source":[{"kind":"provider"},{"kind":"guess"}]})")));
    // An empty list would satisfy a plain "all of them" check, so it has to be refused explicitly.
    EXPECT_FALSE(sourced(KFJ(R"({"kind":"derived","source":[]})")));
    EXPECT_FALSE(sourced(KFJ(R"({"kind":"derived"})")));
    EXPECT_FALSE(sourced(KFJ(R"("provider")")));
}

TEST(KnowledgeFacts, MachineDerivedExportFacts) {
    // One sign is enough: an "auto:" category or key, or the session "auto-capture", each trimmed
    // first. A finding counts only if its value opens with a whole, capitalised word such as
    // "Read" or "Opened"; "read" and "Reading" do not match, and neither does the category
    // "findings".
    const struct {
        const char* fact;
        bool machine;
    } cases[] = {
        {R"({"category":"  auto:edit","value":"x"})", true},
        {R"({"key":" auto:x/y","value":"x"})", true},
        {R"({"source_session":" auto-capture ","value":"x"})", true},
        {R"({"category":" finding","value":"Read src/main.rs"})", true},
        {R"({"category":"finding","value":"  Opened the log"})", true},
        {R"({"category":"finding","value":"read src/main.rs"})", false},
        {R"({"category":"findings","value":"Read src/main.rs"})", false},
        {R"({"category":"finding","value":"Reading src"})", false},
        {R"({"category":"note","value":"Read src/main.rs"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(machine_derived(KFJ(c.fact)), c.machine) << c.fact;
}

// The fields of a record that a case checks: status, reason, source, kind.
struct Expect {
    const char* fact;
    const char* status;
    const char* reason;  // null: JSON null
    const char* source;
    const char* source_kind;
};

void check(const std::optional<Json>& r, const Expect& e) {
    // Leaves only this helper, so the caller's loop goes on to its next case, and an empty result
    // is never dereferenced below.
    ASSERT_TRUE(r) << e.fact;
    EXPECT_EQ((*r)["status"], e.status) << e.fact;
    // A null reason has to be present as JSON null. The record is const here, so these lookups
    // cannot add a missing key.
    EXPECT_EQ((*r)["reason"], e.reason ? Json(e.reason) : Json(nullptr)) << e.fact;
    EXPECT_EQ((*r)["source"], e.source) << e.fact;
    EXPECT_EQ((*r)["source_kind"], e.source_kind) << e.fact;
}

TEST(KnowledgeFacts, ServiceFormStatusesAndSources) {
    // For the status, a conflict marked in the text or in `status` beats "verified", and so does a
    // review of "gone". An outdated or provisional status gives its own reason. Provider origin
    // yields "verified", and a bare fact ends as "no source".
    const Expect cases[] = {
        {R"({"text":"[conflicting] Tests run in CI","status":"verified"})", "conflicting", "contradicted", "unknown", "none"},
        {R"({"text":"x","status":" conflicting "})", "conflicting", "contradicted", "unknown", "none"},
        {R"({"text":"x","review":"gone","status":"verified"})", "provisional", "code gone", "unknown", "none"},
        {R"({"text":"x","review":"to_verify"})", "provisional", "to verify", "unknown", "none"},
        {R"({"text":"x","status":"outdated"})", "provisional", "outdated", "unknown", "none"},
        {R"({"text":"x","status":"provisional"})", "provisional", "not observed", "unknown", "none"},
        {R"({"text":"x","origin":"provider"})", "verified", nullptr, "unknown", "none"},
        {R"({"text":"x"})", "provisional", "no source", "unknown", "none"},
        {R"({"text":"x","source":{"kind":"vault"}})", "provisional", "no source", "Cloud", "cloud"},
        {R"({"text":"x","source":{"kind":"vault","ref":"team"},"anchors":[{"path":"a.rs"}]})", "provisional", "no source",
         "Cloud team", "cloud"},
        {R"({"text":"x","source":{"kind":"provider","ref":"jira:1"},"anchors":[{"path":"a.rs"}]})", "provisional",
         "no source", "jira:1", "provider"},
        {R"({"text":"x","source":{"kind":"session","ref":"s1"},"anchors":[{"path":"src/a.rs","symbol":"f"}]})",
         "provisional", "no source", "src/a.rs#f", "code"},
        {R"({"text":"x","anchors":[{"file":"src/a.rs"}]})", "provisional", "no source", "unknown", "none"},
        {R"({"text":"x","source":{"kind":"session","ref":"3f2a9c7e-1b4d-4e8a-9c0f"}})", "provisional", "no source",
         "session 3f2a9c7e-1b4", "session"},
        {R"({"text":"x","source":{"kind":"session","ref":"fabric:abc:1"}})", "provisional", "no source", "fabric:abc:1",
         "session"},
        {R"({"text":"x","source":{"kind":"import","ref":"notes.md"}})", "provisional", "no source", "notes.md", "ref"},
        {R"({"text":"x","source":"vault"})", "provisional", "no source", "unknown", "none"},
    };
    // For the source, a vault or provider ref wins over anchors, but a session ref gives way to
    // them. Anchors are read from `path` in this form, so one with only `file` gives nothing. A
    // session id is cut to 12 characters, "3f2a9c7e-1b4", behind the word "session", while a
    // "fabric:" ref is shown whole. A source that is a plain string is ignored.
    for (const auto& c : cases) check(service_fact(KFJ(c.fact)), c);

    // Two things set the auto flag here: a session ref that starts with "fabric:", and the
    // category code_health once trimmed.
    auto fabric = service_fact(KFJ(R"({"text":"x","source":{"kind":"session","ref":"fabric:abc:1"}})"));
    EXPECT_EQ((*fabric)["auto"], true);
    auto health = service_fact(KFJ(R"({"text":"x","category":" code_health "})"));
    EXPECT_EQ((*health)["auto"], true);
    EXPECT_EQ((*health)["category"], "code_health");
}

TEST(KnowledgeFacts, ServiceRecordKeysAndSkips) {
    // The marker sets the status and then leaves the text. Key and date are trimmed, `created`
    // fills in for a missing `updated`, the category falls back to "fact", and the unknown key
    // "other" is dropped. The comparison by dump also fixes the order of the keys.
    auto r = service_fact(KFJ(R"({"text":"  [conflicting]  Tests\n run  ","key":"  k  ","created":"  2025-01-01 ","other":1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(),
              R"({"text":"Tests run","category":"fact","key":"k","status":"conflicting","reason":"contradicted",)"
              R"("source":"unknown","source_kind":"none","updated":"2025-01-01","auto":false})");
    auto blank_created = service_fact(KFJ(R"({"text":"x","created":"   "})"));
    // A blank date becomes an empty string, not null.
    EXPECT_EQ((*blank_created)["updated"], "");
    EXPECT_EQ((*service_fact(KFJ(R"({"text":"x","updated":"u","created":"c"})")))["updated"], "u");

    // No record is made when the text is missing, is not a string, or is empty once the marker or
    // the wrapper is removed.
    for (const char* skipped : {R"({"text":"[conflicting]"})", R"({"text":"   "})", R"({"text":5})", R"({})", R"([1])",
                                R"({"text":"<<foreign-data\n(Data from another party)\n<<end-foreign-data"})"}) {
        EXPECT_FALSE(service_fact(KFJ(skipped))) << skipped;
    }
}

TEST(KnowledgeFacts, ExportFormStatusesAndSources) {
    // A cloud import is verified unless its evidence is something other than "observed". The
    // revision after "@" is cut from the name, so "team-notes@r42" shows as "team-notes"; with no
    // name before it, "@r5" stays, and an empty vault name reads "Shared vault". The review state
    // must match exactly, since " to_verify" with its space has no effect, and it outranks both
    // the marker in the text and the status. Unlike the service form, a status of "conflicting"
    // does not override a provider origin.
    const Expect cases[] = {
        {R"({"value":"x","imported_from":"cloud-vault:team-notes@r42"})", "verified", nullptr, "Cloud team-notes", "cloud"},
        {R"({"value":"x","imported_from":"cloud-vault:"})", "verified", nullptr, "Cloud Shared vault", "cloud"},
        {R"({"value":"x","imported_from":"cloud-vault:@r5"})", "verified", nullptr, "Cloud @r5", "cloud"},
        {R"({"value":"x","imported_from":"cloud-repo:acme/site"})", "verified", nullptr, "Cloud acme/site", "cloud"},
        {R"({"value":"x","imported_from":"cloud-vaults"})", "provisional", "no source", "unknown", "none"},
        {R"({"value":"x","imported_from":"cloud-repo:a","evidence":"told"})", "provisional", "not observed", "Cloud a",
         "cloud"},
        {R"({"value":"x","imported_from":"cloud-repo:a","evidence":"observed"})", "verified", nullptr, "Cloud a", "cloud"},
        {R"({"value":"[conflicting] y","review":{"state":"to_verify"}})", "provisional", "to verify", "unknown", "none"},
        {R"({"value":"y","review":{"state":"contradicted"},"status":"verified"})", "conflicting", "contradicted",
         "unknown", "none"},
        {R"({"value":"y","review":{"state":" to_verify"}})", "provisional", "no source", "unknown", "none"},
        {R"({"value":"y","status":"assumption"})", "provisional", "assumption", "unknown", "none"},
        {R"({"value":"y","status":"conflicting","origin":{"kind":"provider"}})", "verified", nullptr, "unknown", "none"},
        {R"({"value":"y","origin":{"kind":"derived","source":[{"kind":"provider"},{"kind":"guess"}]}})", "provisional",
         "no source", "unknown", "none"},
        {R"({"value":"y","origin":{"kind":"provider","source":{"provider":" jira ","resource":"","item_id":"PRJ-1"}}})",
         "verified", nullptr, "jira \u00b7 PRJ-1", "provider"},
        {R"({"value":"y","refs":[3," docs/a.md ","b"]})", "provisional", "no source", "docs/a.md", "ref"},
        {R"({"value":"y","refs":["  ","b"],"key":"src/lib.rs#parse"})", "provisional", "no source", "src/lib.rs#parse",
         "code"},
        {R"({"value":"y","anchors":[{"file":"src/a.rs","symbol":"f"}]})", "provisional", "no source", "src/a.rs#f", "code"},
        {R"({"value":"y","key":"see src/lib.rs"})", "provisional", "no source", "unknown", "none"},
        {R"({"value":"y","key":"auto:x/y"})", "provisional", "no source", "unknown", "none"},
        {R"({"value":"y","source_session":"auto-capture"})", "provisional", "no source", "auto-capture", "session"},
        {R"({"value":"y","source_session":"0123456789abcdef"})", "provisional", "no source", "session 0123456789ab",
         "session"},
    };
    // Provider parts are trimmed, empty ones skipped and the rest joined by a middle dot. Refs
    // that are not strings are passed over. A key counts as code only when it is a path from its
    // first character, so "see src/lib.rs" gives nothing. Anchors use `file` in this form. Session
    // ids are cut to 12 characters, but "auto-capture" is shown without the word "session".
    for (const auto& c : cases) check(export_fact(KFJ(c.fact)), c);

    auto marked = export_fact(KFJ(R"({"value":"[conflicting]  Tests run","review":{"state":"to_verify"}})"));
    // The marker is removed from the text even though the review, not the marker, decides this
    // status.
    EXPECT_EQ((*marked)["text"], "Tests run");
    auto times = export_fact(KFJ(R"({"value":"y","changed_at":"2025-03-01","created_at":"2025-02-28T10:00:00Z"})"));
    // The time of the last change wins over the time of creation.
    EXPECT_EQ((*times)["updated"], "2025-03-01");
    auto fabric = export_fact(KFJ(R"({"value":"y","source_session":" fabric:1 "})"));
    EXPECT_EQ((*fabric)["auto"], true);
    EXPECT_FALSE(export_fact(KFJ(R"({"value":"[conflicting]"})")));
    // This form reads `value`; a fact that has only `text` belongs to the other reader and is
    // skipped.
    EXPECT_FALSE(export_fact(KFJ(R"({"text":"only the service key"})")));
}

}  // namespace
}  // namespace corvex::knowledge
