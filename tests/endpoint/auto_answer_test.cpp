#include "endpoint/auto_answer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json decision(int n = 0) {
    return {{"id", fmt::format("d{}", n)},
            {"key", "k"},
            {"at", "2025-01-01T00:00:00Z"},
            {"answers", ordered_json::array({{{"question", "Go on?"}, {"answer", "Yes"}}})}};
}

ordered_json store(ordered_json taken = ordered_json::array({decision()})) {
    return {{"v", 2}, {"settings", {{"on", true}, {"minutes", 30}, {"extra", "kept"}}}, {"taken", std::move(taken)}};
}

std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The message for a document, or "" when it is valid.
std::string verdict(const std::string& text) {
    auto r = auto_answer::validate(text);
    return r ? "" : r.error().message;
}
std::string verdict(const ordered_json& doc) { return verdict(doc.dump()); }

ordered_json with_decision_member(const std::string& member, const ordered_json& value) {
    auto d = decision();
    d[member] = value;
    return store(ordered_json::array({d}));
}

TEST(AutoAnswerValidate, TopLevelChecksInOrder) {
    EXPECT_EQ(verdict(store()), "");
    EXPECT_EQ(verdict(store(ordered_json::array())), "") << "an empty taken list is fine";

    auto doc = store();
    doc["v"] = "2";
    EXPECT_EQ(verdict(doc), "Unknown auto-take version.");
    doc.erase("v");
    EXPECT_EQ(verdict(doc), "Unknown auto-take version.");
    EXPECT_EQ(verdict(std::string("[2]")), "Unknown auto-take version.");
    doc = store();
    doc["v"] = 2.0;
    EXPECT_EQ(verdict(doc), "Unknown auto-take version.");

    doc = store();
    doc["settings"] = ordered_json::array();
    EXPECT_EQ(verdict(doc), "The auto-take store has no settings.");
    doc = store();
    doc["settings"]["on"] = 1;
    EXPECT_EQ(verdict(doc), "\"on\" must be true or false.");

    for (const ordered_json& minutes : {ordered_json(0), ordered_json(1441), ordered_json(90.5), ordered_json("30"),
                                        ordered_json(-1)}) {
        doc = store();
        doc["settings"]["minutes"] = minutes;
        EXPECT_EQ(verdict(doc), "Minutes must be 1 to 1440.") << minutes.dump();
    }
    for (int minutes : {1, 1440}) {
        doc = store();
        doc["settings"]["minutes"] = minutes;
        EXPECT_EQ(verdict(doc), "");
    }

    doc = store();
    doc["taken"] = ordered_json::object();
    EXPECT_EQ(verdict(doc), "The auto-take store has no taken list.");

    ordered_json fifty = ordered_json::array();
    for (int i = 0; i < 50; ++i) fifty.push_back(decision(i));
    EXPECT_EQ(verdict(store(fifty)), "");
    fifty.push_back(decision(50));
    EXPECT_EQ(verdict(store(fifty)), "At most 50 taken decisions.");
}

TEST(AutoAnswerValidate, SizeIsCheckedBeforeParsing) {
    std::string text = store().dump();
    text += std::string(262'144 - text.size(), ' ');
    EXPECT_EQ(verdict(text), "");
    EXPECT_EQ(verdict(text + " "), "The auto-take store is too large.");
    EXPECT_EQ(verdict(std::string(262'145, '{')), "The auto-take store is too large.");
    const std::string parse = verdict(std::string("{\"v\":"));
    EXPECT_NE(parse.find("parse error"), std::string::npos) << parse;
}

TEST(AutoAnswerValidate, DecisionMembers) {
    EXPECT_EQ(verdict(with_decision_member("id", std::string(128, 'x'))), "");
    EXPECT_EQ(verdict(with_decision_member("id", std::string(129, 'x'))), "A taken decision has no valid id.");
    // 43 three-byte characters: 129 bytes, fewer than 128 characters.
    EXPECT_EQ(verdict(with_decision_member("id", repeat("€", 43))), "A taken decision has no valid id.");
    EXPECT_EQ(verdict(with_decision_member("key", "")), "A taken decision has no valid key.");
    EXPECT_EQ(verdict(with_decision_member("at", 5)), "A taken decision has no valid at.");
    EXPECT_EQ(verdict(store(ordered_json::array({"not an object"}))), "A taken decision has no valid id.");

    EXPECT_EQ(verdict(with_decision_member("name", repeat("ж", 200))), "") << "characters, not bytes";
    EXPECT_EQ(verdict(with_decision_member("name", repeat("ж", 201))), "\"name\" is not valid.");
    EXPECT_EQ(verdict(with_decision_member("conv", nullptr)), "\"conv\" is not valid.");
    EXPECT_EQ(verdict(with_decision_member("conv", std::string(128, 'c'))), "");
    EXPECT_EQ(verdict(with_decision_member("withdrawn", std::string(65, 'w'))), "\"withdrawn\" is not valid.");
    EXPECT_EQ(verdict(with_decision_member("kept", std::string(64, 'k'))), "");
    EXPECT_EQ(verdict(with_decision_member("kept", false)), "\"kept\" is not valid.");

    auto d = decision();
    d.erase("answers");
    EXPECT_EQ(verdict(store(ordered_json::array({d}))), "A taken decision has no answers.");
    ordered_json answers = ordered_json::array();
    for (int i = 0; i < 8; ++i) answers.push_back({{"question", ""}, {"answer", ""}});
    EXPECT_EQ(verdict(with_decision_member("answers", answers)), "");
    answers.push_back({{"question", "q"}, {"answer", "a"}});
    EXPECT_EQ(verdict(with_decision_member("answers", answers)), "A taken decision has too many answers.");
    EXPECT_EQ(verdict(with_decision_member("answers", ordered_json::array())), "");

    auto answer = [](const ordered_json& q, const ordered_json& a) {
        return with_decision_member("answers", ordered_json::array({{{"question", q}, {"answer", a}}}));
    };
    EXPECT_EQ(verdict(answer(repeat("ä", 2000), repeat("b", 2000))), "");
    EXPECT_EQ(verdict(answer(repeat("ä", 2001), "")), "A taken answer has no valid question.");
    EXPECT_EQ(verdict(answer("", repeat("b", 2001))), "A taken answer has no valid answer.");
    EXPECT_EQ(verdict(with_decision_member("answers", ordered_json::array({{{"question", "q"}}}))),
              "A taken answer has no valid answer.");
}

class AutoAnswerStore : public test::TempHomeTest {
protected:
    fs::path dir() { return app_data(); }
    fs::path file() { return app_data() / "auto-answer.json"; }
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fs::create_directories(app_data());
    }
};

TEST_F(AutoAnswerStore, MissingAndEmptyStoresLoadAsEmptyText) {
    EXPECT_EQ(auto_answer::load(dir()).value(), "");
    test::write_file(file(), "");
    EXPECT_EQ(auto_answer::load(dir()).value(), "");
    EXPECT_TRUE(fs::exists(file())) << "an empty store is not damaged";
}

TEST_F(AutoAnswerStore, SavedTextIsKeptExactlyWithUnknownMembers) {
    const std::string text = "{ \"v\": 2, \"settings\": {\"on\": false, \"minutes\": 5, \"later\": [1]},\n"
                             "  \"taken\": [], \"zeta\": {\"deep\": null} }";
    ASSERT_TRUE(auto_answer::save(dir(), text));
    EXPECT_EQ(test::read_file(file()), text);
    EXPECT_EQ(auto_answer::load(dir()).value(), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(AutoAnswerStore, AnInvalidSaveLeavesTheOldStore) {
    const std::string good = store().dump();
    ASSERT_TRUE(auto_answer::save(dir(), good));
    auto doc = store();
    doc["settings"]["minutes"] = 0;
    auto r = auto_answer::save(dir(), doc.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Minutes must be 1 to 1440.");
    EXPECT_EQ(auto_answer::load(dir()).value(), good);
}

TEST_F(AutoAnswerStore, DamagedStoresAreMovedAsideUnderNamesOfTheirOwn) {
    test::write_file(file(), "{\"v\":1}");
    auto told = auto_answer::load_at(dir(), 1700000000123);
    ASSERT_FALSE(told);
    EXPECT_EQ(told.error().message,
              "The auto-take store auto-answer.json could not be used (Unknown auto-take version), so it was set "
              "aside as auto-answer.json.damaged-1700000000123.");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(auto_answer::load(dir()).value(), "") << "the next load finds none";
    EXPECT_EQ(test::read_file(dir() / "auto-answer.json.damaged-1700000000123"), "{\"v\":1}");

    // A second damaged store in the same millisecond does not replace the first.
    test::write_file(file(), "garbage");
    EXPECT_FALSE(auto_answer::load_at(dir(), 1700000000123));
    EXPECT_EQ(test::read_file(dir() / "auto-answer.json.damaged-1700000000123-1"), "garbage");
    test::write_file(file(), "third");
    EXPECT_FALSE(auto_answer::load_at(dir(), 1700000000123));
    EXPECT_EQ(test::read_file(dir() / "auto-answer.json.damaged-1700000000123-2"), "third");
    EXPECT_EQ(test::read_file(dir() / "auto-answer.json.damaged-1700000000123"), "{\"v\":1}");
}

TEST_F(AutoAnswerStore, AnUnreadableStoreIsReported) {
    fs::create_directory(file());
    auto r = auto_answer::load(dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The auto-take store could not be read: Is a directory (os error 21). auto-answer.json was left as it "
              "is; nothing is saved over it until it can be read.");
}

TEST_F(AutoAnswerStore, CommandsUseTheDataFolder) {
    command::Registry registry;
    auto_answer::register_commands(registry);
    auto state = app::make_app_state({.data_dir = app_data()});
    const std::string text = store().dump();
    command::Call save("auto_answer_save", Json{{"json", text}}, state, nullptr);
    auto saved = (*registry.find("auto_answer_save"))(save);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(test::read_file(file()), text);

    command::Call bad("auto_answer_save", Json{{"json", "[]"}}, state, nullptr);
    EXPECT_EQ((*registry.find("auto_answer_save"))(bad).error().message, "Unknown auto-take version.");

    command::Call load("auto_answer_load", Json::object(), state, nullptr);
    EXPECT_EQ((*registry.find("auto_answer_load"))(load).value(), Json(text));
}

}  // namespace
}  // namespace corvex
