// The memory reader on the companion's answer forms and texts, and the
// recovery of a withheld list against a scripted loader: which reads it
// makes, in which order, and what it gathers.
#include "memory/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvex::memory {
namespace {

std::string lr(const std::string& members) { return R"({"contract":"local-read/1",)" + members + "}"; }

TEST(MemoryReader, AnswersForEveryForm) {
    const std::string newer = R"({"ok":false,"needs_update":true,"reason":"Needs a newer Corvex (Local Read v1: cor-vex knowledge list --json).","facts":[],"total":0})";
    const std::string empty = R"({"ok":true,"facts":[],"total":0})";
    const auto failure = [](const std::string& reason) {
        return failed(reason, false).dump();
    };
    const struct {
        const char* what;
        std::string out;
        std::string err;
        std::string want;
    } cases[] = {
        {"a list after progress and another object", "loading…\n{\"kind\":\"knowledge.list\"}\n" +
             lr(R"("kind":"knowledge.list","facts":[{"category":"c","key":"k","x":1}],"total":5,"truncated":true)"),
         "", R"({"ok":true,"facts":[{"category":"c","key":"k","x":1}],"total":5,"truncated":true})"},
        {"no total counts the facts", lr(R"("kind":"knowledge.list","facts":[1,2])"), "",
         R"({"ok":true,"facts":[1,2],"total":2,"truncated":false})"},
        {"a negative total", lr(R"("kind":"knowledge.list","facts":[1],"total":-3,"truncated":null)"), "",
         R"({"ok":true,"facts":[1],"total":1,"truncated":null})"},
        {"a fractional total", lr(R"("kind":"knowledge.list","facts":[1],"total":2.5)"), "",
         R"({"ok":true,"facts":[1],"total":1,"truncated":false})"},
        {"a text total", lr(R"("kind":"knowledge.list","facts":[],"total":"9")"), "",
         R"({"ok":true,"facts":[],"total":0,"truncated":false})"},
        {"facts as an object", lr(R"("kind":"knowledge.list","facts":{"a":1},"total":4)"), "",
         R"({"ok":true,"facts":[],"total":4,"truncated":false})"},
        {"nested in another object", R"({"wrap":)" + lr(R"("kind":"knowledge.list","facts":[])") + "}", "",
         R"({"ok":true,"facts":[],"total":0,"truncated":false})"},
        {"withheld, release code named",
         lr(R"("kind":"error","error":{"code":"withheld","message":"blocked by release.unadmitted_content"})"), "",
         R"({"ok":false,"needs_update":false,"withheld":true,"reason":"Corvex withheld the records (release.unadmitted_content): a record trips the gateway's redaction floor.","facts":[],"total":0})"},
        {"withheld, another message", lr(R"("kind":"error","error":{"code":"withheld","message":"no"})"), "",
         R"({"ok":false,"needs_update":false,"withheld":true,"reason":"Corvex withheld the records: a record trips the gateway's redaction floor.","facts":[],"total":0})"},
        {"no project", lr(R"("kind":"error","error":{"code":"no_project","message":"x"})"), "", empty},
        {"not found", lr(R"("kind":"error","error":{"code":"not_found"})"), "", empty},
        {"another code without a message", lr(R"("kind":"error","error":{"code":"boom"})"), "",
         failure("Corvex reported an error.")},
        {"another code with a message", lr(R"("kind":"error","error":{"code":"boom","message":" as said "})"), "",
         failure(" as said ")},
        {"a kind that is a number", lr(R"("kind":3)"), "", failure("Unexpected answer from Corvex.")},
        {"another kind", lr(R"("kind":"docs.list")"), "", failure("Unexpected answer from Corvex (docs.list).")},
        {"another contract is no document", R"({"contract":"local-read/2","kind":"knowledge.list"})", "",
         failure(R"({"contract":"local-read/2","kind":"knowledge.list"})")},
        {"Usage on standard error", "", "Usage: cor-vex knowledge <COMMAND>", newer},
        {"usage in lower case only", "", "usage: no", failure("usage: no")},
        {"nothing stored", "No knowledge stored for this folder\n", "", empty},
        {"blank lines then a word", "\n  \r\n   word   \nmore", "", failure("word")},
        {"a long first line", std::string(300, 'x'), "", failure(std::string(240, 'x'))},
        {"nothing at all", "", "", failure("Corvex did not answer.")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.out, c.err).dump(), c.want) << c.what;
}

TEST(MemoryReader, CleanPartAndFirstLine) {
    EXPECT_EQ(clean_part("  word \t"), "word");
    EXPECT_EQ(clean_part(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(clean_part(" it's; a/b \"q\" "), "it's; a/b \"q\"");
    for (const std::string& bad : {std::string(), std::string("   "), std::string(201, 'a'), std::string("a\tb"),
                                  std::string("a\nb"), std::string("a\x7f" "b"), std::string("a\xc2\x9f" "b")}) {
        EXPECT_EQ(clean_part(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(first_line("\r\n \n ééé \r\nx"), "ééé");
    EXPECT_EQ(first_line(std::string(250, 'e') + "é"), std::string(240, 'e'));
    EXPECT_EQ(first_line(" \n\t"), "");
}

// A loader that answers from a script and records each read as
// "category|query|limit".
struct Scripted {
    std::vector<std::string> reads;
    std::function<Json(const std::string&)> answer;
    Loader loader() {
        return [this](const std::optional<std::string>& category, const std::optional<std::string>& query,
                      std::uint64_t limit) {
            const std::string read = fmt::format("{}|{}|{}", category.value_or("-"), query.value_or("-"), limit);
            reads.push_back(read);
            return answer(read);
        };
    }
};

Json list_of(const Json& facts) { return {{"ok", true}, {"facts", facts}, {"total", facts.size()}}; }
Json fact(const Json& category, const Json& key) {
    Json f = Json::object();
    if (!category.is_null()) f["category"] = category;
    if (!key.is_null()) f["key"] = key;
    return f;
}

TEST(MemoryRecovery, ReadsInOrderAndGathersOnce) {
    const std::string tail = " The other records were read one part at a time; only the part with that record is missing.";
    const Json held = withheld("release.unadmitted_content");
    const struct {
        const char* what;
        std::optional<std::string> handoff;
        std::function<Json(const std::string&)> answer;
        std::vector<std::string> reads;
        Json facts;
    } cases[] = {
        {"handoff read works: no keyed read; all categories at 200",
         "h1",
         [](const std::string& r) {
             if (r == "handoff|-|200") return list_of({fact("handoff", "h1"), fact("handoff", "h2")});
             return list_of({fact("handoff", "h2"), fact("notes", "n"), fact(nullptr, "n")});
         },
         {"handoff|-|200", "-|-|200"},
         Json::array({fact("handoff", "h1"), fact("handoff", "h2"), fact("notes", "n"), fact(nullptr, "n")})},
        {"handoff read fails: keyed read filters by the exact key; 200 withheld, 50 works, 12 never made",
         "h1",
         [&](const std::string& r) {
             if (r == "handoff|-|200") return failed("x", false);
             if (r == "handoff|h1|50")
                 return list_of({fact("handoff", "h1x"), fact("handoff", "h1"), fact("handoff", 7)});
             if (r == "-|-|200") return held;
             return list_of({fact("handoff", "h1"), fact(7, "k"), fact(nullptr, "k"), fact(nullptr, "k")});
         },
         {"handoff|-|200", "handoff|h1|50", "-|-|200", "-|-|50"},
         Json::array({fact("handoff", "h1"), fact(7, "k")})},
        {"no key: no keyed read; every read fails",
         std::nullopt,
         [](const std::string&) { return failed("down", false); },
         {"handoff|-|200", "-|-|200", "-|-|50", "-|-|12"},
         Json::array()},
        {"an empty answer counts as read",
         std::nullopt,
         [](const std::string& r) { return r == "-|-|50" ? empty_ok() : failed("down", false); },
         {"handoff|-|200", "-|-|200", "-|-|50"},
         Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted script;
        script.answer = c.answer;
        const Json got = or_recover(held, script.loader(), c.handoff);
        EXPECT_EQ(script.reads, c.reads);
        Json want = Json::object();
        want["ok"] = true;
        want["facts"] = c.facts;
        want["total"] = c.facts.size();
        want["withheld"] = true;
        want["reason"] = held["reason"].get<std::string>() + tail;
        EXPECT_EQ(got.dump(), want.dump());
    }
}

TEST(MemoryRecovery, AnythingButAWithheldAnswerComesBackUnread) {
    Scripted script;
    script.answer = [](const std::string&) { return empty_ok(); };
    for (const Json& a : {empty_ok(), failed("x", true), Json{{"ok", false}, {"withheld", "true"}}, Json(3)}) {
        EXPECT_EQ(or_recover(a, script.loader(), "k"), a);
    }
    EXPECT_TRUE(script.reads.empty());
    const Json bare = or_recover(Json{{"withheld", true}}, script.loader(), std::nullopt);
    EXPECT_EQ(bare["reason"], "Corvex withheld the records. The other records were read one part at a time; only "
                              "the part with that record is missing.");
}

}  // namespace
}  // namespace corvex::memory
