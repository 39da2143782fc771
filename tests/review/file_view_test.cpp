/*
 * Tests what the review returns for one file of a turn: its before and after sides, or a sentence
 * under "hidden" when the text is held back. The first two tests need no repository and check the
 * name rule and the conversion of one side. The FileView tests work on a real turn that SetUp
 * builds and closes, with its number kept in n. A test then sets what the fake companion answers
 * to ctx_read, or removes the companion, before it asks for a view, because that answer decides
 * whether text is shown.
 */
#include "review/file_view.hpp"

#include <gtest/gtest.h>

#include "companion/instance_testing.hpp"
#include "review/review_fixture.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::review {
namespace {

using test_support::kHere;
using test_support::ReviewTest;
namespace t = corvex::test;

// Expected in three different cases: a withheld name, an answer that lacks the file's text, and a
// deleted file whose copy is refused. The tests compare whole sentences, so new wording in the
// review has to be matched here.
constexpr const char* kMasked = "Corvex masks or withholds this file — accept or reject it as a whole.";
constexpr const char* kStart =
    "Start Corvex to see the contents — the review shows only what Corvex lets through. Accept or reject it as a "
    "whole meanwhile.";

// Case and folder do not matter ("a/.ENV.prod" is withheld), but position does: "id_rsa" must
// start the name, so "my_id_rsa" is shown, and "pem" counts only as an extension.
TEST(ReviewView, NamesWithheldTable) {
    for (const std::string name : {".env", ".env.local", "a/.ENV.prod", "server.PEM", "k.key", "x.p12", "x.pfx",
                                   "a.keystore", "b.jks", "c.asc", "id_rsa", "id_ed25519.pub", "id_ecdsa_x",
                                   ".npmrc", ".netrc", ".pypirc", "credentials", "d/credentials.json",
                                   "secrets.json", ".htpasswd"})
        EXPECT_TRUE(withheld_by_name(name)) << name;
    for (const std::string name : {"env", "a.env", ".envrc", "key.txt", "my_id_rsa", "credentials.yaml", "pem"})
        EXPECT_FALSE(withheld_by_name(name)) << name;
}

TEST(ReviewView, SideValuesTable) {
    struct Case {
        Side side;
        Json value;  // null for text
    };
    // Exactly kViewLimit bytes still come back as text; the row with one more "a" becomes
    // too_large with size kViewLimit + 1.
    const std::string edge(kViewLimit, 'a');
    const Case cases[] = {
        {Side{Side::Absent{}}, Json(nullptr)},
        {Side{Side::TooLarge{99}}, Json{{"too_large", true}, {"size", 99}}},
        {Side{edge + "a"}, Json{{"too_large", true}, {"size", kViewLimit + 1}}},
        {Side{std::string("a\0b", 3)}, Json{{"binary", true}, {"size", 3}}},
        {Side{std::string("\xff\xfe")}, Json{{"binary", true}, {"size", 2}}},
    };
    // std::get throws if the other alternative is held, so each row also proves that the side came
    // back as JSON and not as text.
    for (const auto& c : cases) EXPECT_EQ(std::get<Json>(side_value(c.side)), c.value) << c.value.dump();
    EXPECT_EQ(std::get<std::string>(side_value(Side{edge})).size(), kViewLimit);
    EXPECT_EQ(std::get<std::string>(side_value(Side{std::string(" \n")})), " \n");
}

class FileView : public ReviewTest {
protected:
    // The base comes first because it makes root(), repo and top. The commit comes before the
    // start mark, so a.txt and gone.txt have a before side; what is written between the marks is
    // the turn's change.
    void SetUp() override {
        ReviewTest::SetUp();
        testing::reset_verdicts();
        fake = std::make_unique<t::FakeCorvex>(bin(), root());
        repo->file("gone.txt", "old\n").file("a.txt", "before\n").commit_all();
        mark_turn("start");
        t::write_file(top / "a.txt", "after\n");
        fs::remove(top / "gone.txt");
        t::write_file(top / ".env.local", "TOKEN=1\n");
        // The length is given because of the zero byte: without it the string would end after two
        // bytes.
        t::write_file(top / "cert.p12", std::string("\x30\x82\0\x01", 4));
        repo->sparse("edge.txt", kViewLimit + 1);
        repo->link("ln", "a.txt");
        touch_paths({"a.txt", "gone.txt"});
        n = mark_turn("end")->n;
    }
    // The fake was built on the base's folders, so it goes before the base is torn down.
    void TearDown() override {
        fake.reset();
        ReviewTest::TearDown();
    }
    void serve_read(const Json& answer) {
        fake->scenario({{"service", {{"tools", {{"ctx_read", answer}}}}}});
        fake->start_service();
    }
    // A refusal fails the test and gives a null value, so tests that expect a refusal call
    // file_view directly.
    Json view(const std::string& path) {
        auto v = file_view("s1", n, path);
        EXPECT_TRUE(v) << v.error().message;
        return v.value_or(Json());
    }
    // A refused read still has status 200; only isError inside the result tells it from a good
    // one.
    static Json text_answer(const std::string& text, bool error = false) {
        return {{"status", 200},
                {"json", {{"result", {{"isError", error}, {"content", {{{"type", "text"}, {"text", text}}}}}}}}};
    }
    std::unique_ptr<t::FakeCorvex> fake;
    std::uint32_t n = 0;
};

TEST_F(FileView, WithoutTheCompanionTextIsWithheldButOtherSidesShow) {
    fake->stop_services();
    fs::remove(bin() / "cor-vex");
    const Json a = view("a.txt");
    EXPECT_EQ(a["hidden"], kStart);
    EXPECT_EQ(a["before"], nullptr);
    EXPECT_EQ(a["own"], true);
    EXPECT_EQ(a["ended"], true);
    EXPECT_EQ(a["special"], false);
    EXPECT_EQ(a["unchanged_since"], true);
    EXPECT_EQ(a["abs"], (top / "a.txt").string());
    // The name is one that withheld_by_name catches, yet nothing is hidden: a binary side is
    // described by its size alone, 4 bytes here, so there is no text to hold back.
    const Json p12 = view("cert.p12");
    EXPECT_FALSE(p12.contains("hidden"));
    EXPECT_EQ(p12["before"], nullptr);
    EXPECT_EQ(p12["after"], (Json{{"binary", true}, {"size", 4}}));
    EXPECT_EQ(view("edge.txt")["after"], (Json{{"too_large", true}, {"size", kViewLimit + 1}}));
    EXPECT_EQ(view("gone.txt")["hidden"], kStart);
    const Json ln = view("ln");
    EXPECT_EQ(ln["special"], true);
    EXPECT_EQ(ln["hidden"], "A link or submodule — change it by hand.");
    EXPECT_EQ(file_view("s1", n + 7, "a.txt").error().message, "This turn is no longer kept.");
    EXPECT_EQ(file_view("s1", n, "../a.txt").error().message, "not a path inside the worktree");
}

TEST_F(FileView, TheCompanionsReadDecides) {
    // One fixed answer serves all reads, so it holds the lines of both sides of a.txt and the old
    // line of gone.txt.
    serve_read(text_answer("before\nafter\nold\n"));
    const Json a = view("a.txt");
    EXPECT_FALSE(a.contains("hidden"));
    EXPECT_EQ(a["before"], (Json{{"text", "before\n"}}));
    EXPECT_EQ(a["after"], (Json{{"text", "after\n"}}));
    const Json gone = view("gone.txt");
    EXPECT_EQ(gone["before"], (Json{{"text", "old\n"}}));
    EXPECT_EQ(gone["after"], nullptr);
    EXPECT_EQ(gone["unchanged_since"], true);
    // Withheld by its name: no copy of it is sent for the mask check.
    const auto before = fake->requests_to("/v1/tools/call").size();
    EXPECT_EQ(view(".env.local")["hidden"], kMasked);
    const auto after = fake->requests_to("/v1/tools/call");
    for (std::size_t i = before; i < after.size(); ++i)
        EXPECT_EQ(after[i]["body"].get<std::string>().find("/check/"), std::string::npos);
}

TEST_F(FileView, AnAnswerWithoutTheTextMasks) {
    serve_read(text_answer("[masked]"));
    EXPECT_EQ(view("a.txt")["hidden"], kMasked);
}

TEST_F(FileView, ARefusedReadHidesTheFile) {
    serve_read(text_answer("not in this project", true));
    EXPECT_EQ(view("a.txt")["hidden"], "Corvex does not show this file in this project — accept or reject it as a whole.");
    // Deleted: there is no real file to ask about; its copy is refused: masked.
    EXPECT_EQ(view("gone.txt")["hidden"], kMasked);
}

// The second start mark takes "after\n" as the before side and the later write makes "now\n" the
// after side, which is why the answer holds both lines. With no end mark, the after side can only
// come from the worktree.
TEST_F(FileView, ARunningTurnShowsTheWorktreeNow) {
    serve_read(text_answer("after\nnow\n"));
    n = mark_turn("start")->n;
    t::write_file(top / "a.txt", "now\n");
    const Json a = view("a.txt");
    EXPECT_EQ(a["ended"], false);
    EXPECT_EQ(a["after"], (Json{{"text", "now\n"}}));
}

}  // namespace
}  // namespace corvex::review
