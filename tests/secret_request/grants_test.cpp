/*
 * Checks the two places where permissions are remembered: files in a data folder for a project,
 * and process memory for a session. Project grants and item names are saved, read back through the
 * functions and also compared with the raw file, including files with invalid, odd or damaged
 * content. Session grants are put, replaced and forgotten by session name. The last test covers
 * the records that carry an answer and its facts, and which JSON they refuse.
 */
#include "secret_request/grants.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "secret_request/records.hpp"
#include "support/fixtures.hpp"

namespace corvex::secret_request {
namespace {

namespace fs = std::filesystem;

class SecretGrants : public test::TempHomeTest {
protected:
    fs::path data() const { return root() / "data"; }
};

TEST_F(SecretGrants, ItemsAreValidSortedAndOnce) {
    test::write_file(items_file(data()), Json{{project_id("/p"), {"B", "A", "B", 7, "1x"}}}.dump());
    EXPECT_EQ(list_items(data(), "/p"), (std::vector<std::string>{"A", "B"}));
    // A project is told by its exact text, so the same path with a slash at the end is another
    // project.
    EXPECT_TRUE(list_items(data(), "/p/").empty());
    EXPECT_TRUE(list_items(data(), "").empty());
    ASSERT_TRUE(add_item(data(), "/p", "C"));
    // Adding a name writes back the cleaned list, so the number, the repeat and the invalid name
    // are gone from the file as well.
    EXPECT_EQ(read_json(items_file(data()))[project_id("/p")], Json::array({"A", "B", "C"}));
    EXPECT_EQ(test::mode_of(items_file(data())) & 0777, 0600u);
}

TEST_F(SecretGrants, ProjectGrants) {
    ASSERT_TRUE(save_project_grant(data(), "/p", "TOKEN", Source::op("op://v/i/f")));
    ASSERT_TRUE(save_project_grant(data(), "/p", "KEY", Source::vault(item_key("/p", "KEY"))));
    EXPECT_EQ(project_grant(data(), "/p", "TOKEN")->reference, "op://v/i/f");
    EXPECT_EQ(project_grant(data(), "/p", "KEY")->key, item_key("/p", "KEY"));
    EXPECT_FALSE(project_grant(data(), "/p/", "TOKEN"));
    // A pasted value is refused here, which keeps the secret itself out of the grants file. A
    // vault key is accepted only if it belongs to the same project, as the next check shows.
    EXPECT_EQ(save_project_grant(data(), "/p", "X", Source::pasted(Secret("abcd"))).error().message,
              "Only a reference or an item of this project is kept.");
    EXPECT_FALSE(save_project_grant(data(), "/p", "X", Source::vault(item_key("/other", "X"))));
    // A vault grant is stored by its item name, KEY, and not by the full key, which the reader
    // builds again from the project and the name.
    EXPECT_EQ(read_json(grants_file(data())).dump(),
              R"({"/p":{"TOKEN":{"source":"op","reference":"op://v/i/f"},"KEY":{"source":"keychain","item":"KEY"}}})");

    // Three entries that parse as JSON but hold no usable grant: a reference without its field, an
    // invalid item name and a source that is not kept. They read as no grant instead of an error.
    test::write_file(grants_file(data()), R"({"/p": {"A": {"source": "op", "reference": "op://v/i"},
        "B": {"source": "keychain", "item": "1x"}, "C": {"source": "paste"}}})");
    for (const char* name : {"A", "B", "C"}) EXPECT_FALSE(project_grant(data(), "/p", name)) << name;

    // Valid JSON of the wrong shape is replaced by a new object, unlike text that does not parse,
    // which the next test finds moved aside.
    test::write_file(grants_file(data()), "[1, 2]");
    ASSERT_TRUE(save_project_grant(data(), "/q", "T", Source::op("op://v/i/f")));
    EXPECT_EQ(read_json(grants_file(data())).dump(), R"({"/q":{"T":{"source":"op","reference":"op://v/i/f"}}})");
}

TEST_F(SecretGrants, ADamagedGrantsFileIsMovedAsideNeverOverwritten) {
    test::write_file(grants_file(data()), "{not json");
    ASSERT_TRUE(save_project_grant(data(), "/p", "T", Source::op("op://v/i/f")));
    EXPECT_EQ(test::read_file(fs::path(grants_file(data()).string() + ".damaged")), "{not json");
    EXPECT_TRUE(project_grant(data(), "/p", "T"));
}

TEST_F(SecretGrants, ForgettingAndSources) {
    ASSERT_TRUE(save_project_grant(data(), "/p", "A", Source::op("op://v/i/f")));
    ASSERT_TRUE(save_project_grant(data(), "/p", "B", Source::op("op://v/i/g")));
    Json doc = sources(data(), "/p", "A", true, false);
    // The hint is pasted into JSON text as it is, so it can't hold a quote or a backslash. Parsing
    // and dumping again gives both sides the same form, and the order of the fields counts.
    EXPECT_EQ(doc.dump(), Json::parse(R"({"op": true, "keychain": false, "vault": "system keyring", "items": [],
        "grant": {"source": "op", "reference": "op://v/i/f"}, "setup": ")" + setup_hints()[0] +
                                      R"(", "ttl": 300})")
                              .dump());
    EXPECT_EQ(sources(data(), "", "A", false, true)["grant"], nullptr);
    ASSERT_TRUE(forget_project_grant(data(), "/p", "A"));
    ASSERT_TRUE(forget_project_grant(data(), "/nowhere", "A"));
    ASSERT_TRUE(forget_project_grant(data(), "/p", "B"));
    EXPECT_EQ(read_json(grants_file(data())), Json::object());
}

TEST_F(SecretGrants, ManyThreadsLoseNoUpdate) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The names differ between threads and steps, so any lost update shows in the
                // final counts.
                const std::string name = "N" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(save_project_grant(data(), "/p", name, Source::op("op://v/i/f")));
                if (i % 2) {
                    EXPECT_TRUE(forget_project_grant(data(), "/p", name));
                }
                EXPECT_TRUE(add_item(data(), "/p", name));
            }
        });
    }
    for (auto& t : threads) t.join();
    const Json grants = read_json(grants_file(data()))["/p"];
    // Each of the 8 threads saves 20 grants and forgets the 10 with odd numbers, which leaves 8
    // times 10. Items are not forgotten, so all 160 stay.
    EXPECT_EQ(grants.size(), 80u);
    EXPECT_EQ(list_items(data(), "/p").size(), 160u);
}

TEST(SecretSessionGrants, HeldForgottenAndReplaced) {
    put_session_grant("s-b", "X", Source::op("op://v/i/f"));
    put_session_grant("s-a", "X", Source::op("op://v/i/f"));
    put_session_grant("s-a", "Y", Source::pasted(Secret("abcd")));
    // The same session and name replace the pasted value, so one grant is left for Y.
    put_session_grant("s-a", "Y", Source::op("op://v/i/g"));
    // The sessions come sorted and once each, though s-b was put first and s-a holds two names.
    EXPECT_EQ(held(), (std::vector<std::string>{"s-a", "s-b"}));
    EXPECT_EQ(session_grant("s-a", "Y")->reference, "op://v/i/g");
    forget_session("s-a");
    forget_session("s-none");
    EXPECT_FALSE(session_grant("s-a", "X"));
    EXPECT_EQ(held(), std::vector<std::string>{"s-b"});
    // The session grants outlive this test in the process, so the last one is removed for whatever
    // runs next.
    forget_session("s-b");
}

TEST(SecretRecords, AnswersAndFacts) {
    auto empty = Answer::read(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->allow);
    EXPECT_FALSE(Answer::read(Json::parse(R"({"allow": "yes"})")));
    EXPECT_TRUE(Answer::read(Json::parse(R"({"allow": true, "extra": 1})")));
    const std::string twice = R"({"allow": true, "allow": false})";
    // The parsed document holds one value for the repeated key, so the repeat can be seen only in
    // the text passed beside it.
    EXPECT_FALSE(Answer::read(Json::parse(twice), twice));
    auto pasted = Answer::read(Json::parse(R"({"allow": true, "source": "paste", "value": "MARKER-v", "reference": "op://a/b/c"})"));
    ASSERT_TRUE(pasted);
    // The debug text shows that a value was given, but not the value, and leaves the reference to
    // the two dots. An empty value stays empty, so the two cases can be told apart.
    EXPECT_EQ(pasted->debug(), R"(Answer { allow: true, scope: "", source: "paste", value: "redacted", replace: false, .. })");
    EXPECT_EQ(empty->debug(), R"(Answer { allow: false, scope: "", source: "", value: "", replace: false, .. })");
    auto facts = Facts::read(Json::parse(R"({"label": "L", "gone": ["a"], "x": 1})"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->gone, std::vector<std::string>{"a"});
    EXPECT_FALSE(Facts::read(Json::parse(R"({"trusted": "yes"})")));
    // The elements of the list are checked too: one number among the names refuses the whole
    // record.
    EXPECT_FALSE(Facts::read(Json::parse(R"({"gone": [1]})")));
}

}  // namespace
}  // namespace corvex::secret_request
