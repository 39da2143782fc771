// The turn-on of task pickup: the statement this computer builds (budgets,
// vault ids, the previous opt-in), the readers of the companion's output,
// and the outcome of each answer.
#include "team_sign/optin_signer.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "chat_key/canonical.hpp"
#include "chat_key/prefixes.hpp"
#include "signer_fixture.hpp"

namespace corvex::optin_signer {
namespace {

// Runs turn_on against a link with scripted answers and keys held in memory, then compares the
// JSON it returns, the text the link was given and the signatures recorded. A statement that
// breaks a rule has to end before the link is asked anything, while an accepted one leaves exactly
// one text in the link. The signature test rebuilds the signed text from what was sent and signs
// it again with the same seed. The last test calls the output readers directly, without a link or
// keys.
constexpr const char* kVault = "0123456789abcdef0123456789abcdef";

// The defaults describe a turn-on that succeeds, so a test sets just the field it is about. The
// same answer comes back however often turn_on is called and whatever text it gets.
class ScriptedLink final : public Link {
public:
    bool is_offered = true;
    std::optional<std::string> id = std::string(test::kInstance);
    instance::Outcome answer = instance::Ran{true, R"({"ok":true,"worker_on":true})", ""};
    std::vector<std::string> inputs;
    // Lets a test tell a refusal made before the companion was asked from one made after.
    int offered_calls = 0;

    std::optional<std::string> instance() override { return id; }
    bool offered() override {
        ++offered_calls;
        return is_offered;
    }
    instance::Outcome turn_on(const std::string& text) override {
        // Stored before the answer is returned, so a scripted failure still leaves its text for
        // inspection.
        inputs.push_back(text);
        return answer;
    }
};

// The key comes from a fixed seed, which lets a test derive the same key again and recompute the
// signature.
class MemoryKeys final : public Keys {
public:
    std::vector<std::pair<std::string, std::int64_t>> records;
    Result<chat_key::OptinKey> key() override { return chat_key::OptinKey(test::seeded_key(3)); }
    void signed_turn_on(std::string_view key_id, std::int64_t count) override {
        // The id is copied because the view may not outlive the call.
        records.emplace_back(std::string(key_id), count);
    }
};

TEST(TurnOn, StatementRulesAndBudgets) {
    // This is 2^53-1, the last value before the refused one in the next budget row,
    // 9007199254740992.
    const Json big = Json::parse("9007199254740991");
    // Two kinds of refusal are kept apart. A budget that is no object, or an amount that is
    // negative, too large or written with a fraction, gives bad_budget, and 2.0 counts as a
    // fraction although its value is whole. An unknown budget key, or a vault or previous opt-in
    // of the wrong form, gives refused.
    const struct Row {
        const char* name;
        std::vector<std::string> vaults;
        // An empty optional means that no budget was passed, which is not the same input as a JSON
        // null.
        std::optional<Json> budget;
        std::optional<std::string> prev;
        const char* code;  // null: signed and sent
    } rows[] = {
        {"no vaults (budget not looked at)", {}, Json("x"), std::nullopt, "no_vaults"},
        {"largest budget", {kVault}, Json{{"tokens", big}}, std::nullopt, nullptr},
        {"budget over 2^53-1", {kVault}, Json::parse(R"({"tokens": 9007199254740992})"), std::nullopt, "bad_budget"},
        {"fraction", {kVault}, Json::parse(R"({"tokens": 1.5})"), std::nullopt, "bad_budget"},
        {"written with a fraction", {kVault}, Json::parse(R"({"tasks": 2.0})"), std::nullopt, "bad_budget"},
        {"negative", {kVault}, Json::parse(R"({"tokens": -1})"), std::nullopt, "bad_budget"},
        {"array", {kVault}, Json::parse("[1]"), std::nullopt, "bad_budget"},
        {"other budget key", {kVault}, Json{{"hours", 3}}, std::nullopt, "refused"},
        {"upper-case vault", {"0123456789ABCDEF0123456789ABCDEF"}, std::nullopt, std::nullopt, "refused"},
        {"empty vault", {""}, std::nullopt, std::nullopt, "refused"},
        {"vault twice", {kVault, kVault}, std::nullopt, std::nullopt, "refused"},
        {"uuid vault", {"01234567-89ab-cdef-0123-456789abcdef"}, std::nullopt, std::nullopt, nullptr},
        {"short previous opt-in", {kVault}, std::nullopt, std::string("opt_0123"), "refused"},
        {"upper-case previous opt-in", {kVault}, std::nullopt, std::string("opt_0123456789ABCDEF0123456789ABCDEF"),
         "refused"},
        {"previous opt-in", {kVault}, std::nullopt, std::string("opt_0123456789abcdef0123456789abcdef"), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so the counts checked below belong to this row alone.
        ScriptedLink link;
        MemoryKeys keys;
        const Json out = turn_on(link, keys, row.vaults, row.budget, row.prev);
        if (row.code) {
            EXPECT_EQ(out["code"], row.code) << out.dump();
            EXPECT_TRUE(link.inputs.empty());
            EXPECT_EQ(link.offered_calls, 0) << "refused before the companion is asked";
        } else {
            EXPECT_EQ(out["ok"], true) << out.dump();
            // A failed ASSERT leaves the whole test, so the rows after this one would not run.
            ASSERT_EQ(link.inputs.size(), 1u);
        }
    }
}

TEST(TurnOn, SignedStatementOnStandardInput) {
    // The first three values are the ways to say "no budget": absent, null and an empty object.
    // Only the fourth, with tasks set to 4, may put daily_budget in the statement.
    for (std::optional<Json> budget : {std::optional<Json>(), std::optional<Json>(Json(nullptr)),
                                       std::optional<Json>(Json::object()), std::optional<Json>(Json{{"tasks", 4}})}) {
        ScriptedLink link;
        MemoryKeys keys;
        // The empty string stands for no previous opt-in and must be sent as null, which is
        // checked below.
        ASSERT_EQ(turn_on(link, keys, {kVault}, budget, std::string(""))["ok"], true);
        ASSERT_EQ(link.inputs.size(), 1u);
        const std::string& text = link.inputs[0];
        ASSERT_TRUE(text.ends_with("}\n"));
        Json sent = Json::parse(text);
        std::vector<std::string> order;
        // Walks the members in the order they were sent; the expected order is not alphabetical,
        // so Json has to keep insertion order.
        for (auto it = sent.begin(); it != sent.end(); ++it) order.push_back(it.key());
        // The order of the tests matters: an absent budget must not be dereferenced, and a JSON
        // null is present but no object.
        const bool with_budget = budget && budget->is_object() && !budget->empty();
        std::vector<std::string> want = {"schema", "active", "vaults"};
        if (with_budget) want.push_back("daily_budget");
        want.insert(want.end(), {"prev_optin_id", "presence_signature"});
        EXPECT_EQ(order, want);
        EXPECT_TRUE(sent["prev_optin_id"].is_null());
        // The signature covers the statement with the instance id added.
        const std::string signature = sent["presence_signature"];
        // A signature cannot cover itself, so it is taken out before the text is rebuilt.
        sent.erase("presence_signature");
        // The id is signed but not sent: the member order checked above has no instance_id in it.
        sent["instance_id"] = test::kInstance;
        auto again = chat_key::signature_text(test::seeded_key(3),
                                              std::string(chat_key::kOptinSignPrefix) + chat_key::canonical(sent));
        ASSERT_TRUE(again);
        // Comparing the texts works because signing the same bytes with the same key gives the
        // same signature.
        EXPECT_EQ(signature, *again);
        ASSERT_EQ(keys.records.size(), 1u);
        EXPECT_EQ(keys.records[0], std::make_pair(test::seeded_key(3).key_id(), std::int64_t{1}));
    }
}

TEST(TurnOn, Outcomes) {
    const std::string line400(400, 'e');
    // Success needs both a good exit and a document that says so: ok true after a failed exit is
    // still a failure, and worker_on false after a good exit gives not_turned_on. For
    // optin_changed a fixed text replaces what the run printed.
    const struct Row {
        const char* name;
        bool offered;
        std::optional<std::string> instance;
        // An unexpected value means the command did not run. The text app_only is treated as a
        // code, while other text becomes the error under the code failed.
        instance::Outcome answer;
        Json want;
        // True wherever the command ran, even if it failed or printed nothing, because the signed
        // statement had been handed over by then.
        bool recorded;
    } rows[] = {
        {"not offered", false, test::kInstance, instance::Ran{}, Json{{"ok", false}, {"code", "not_offered"}}, false},
        {"no instance", true, std::nullopt, instance::Ran{}, Json{{"ok", false}, {"code", "not_connected"}}, false},
        {"no app key", true, test::kInstance, std::unexpected(std::string("app_only")),
         Json{{"ok", false},
              {"code", "app_only"},
              {"error", "Task pickup can only be turned on from Corvex Code itself. Nothing was changed."}},
         false},
        {"not found", true, test::kInstance, std::unexpected(std::string("cor-vex was not found on this computer")),
         Json{{"ok", false}, {"code", "failed"}, {"error", "cor-vex was not found on this computer"}}, false},
        {"progress lines then the document", true, test::kInstance,
         instance::Ran{true, "working\n[1,2]\n{\"ok\":true,\"worker_on\":true}\n", ""},
         Json{{"ok", true}, {"doc", {{"ok", true}, {"worker_on", true}}}}, true},
        {"no optin key under error", true, test::kInstance,
         instance::Ran{false, R"({"error":{"code":"no_optin_key"}})", ""}, Json{{"ok", false}, {"code", "no_optin_key"}},
         true},
        {"team did not turn it on", true, test::kInstance, instance::Ran{true, R"({"worker_on":false})", ""},
         Json{{"ok", false}, {"code", "not_turned_on"}}, true},
        {"failed exit with ok true", true, test::kInstance,
         instance::Ran{false, R"({"ok":true,"code":"team_stopped"})", "stopped by the team\n"},
         Json{{"ok", false}, {"code", "team_stopped"}, {"error", "stopped by the team"}}, true},
        {"changed elsewhere", true, test::kInstance, instance::Ran{false, R"({"code":"optin_changed"})", "whatever"},
         Json{{"ok", false},
              {"code", "optin_changed"},
              {"error", "Task pickup was changed somewhere else while you were deciding, so nothing was changed here. "
                        "Check the vaults again, then turn it on again."}},
         true},
        {"unknown code hides a known error code", true, test::kInstance,
         instance::Ran{false, R"({"code":"weird","error":{"code":"team_stopped"}})", ""},
         Json{{"ok", false}, {"code", "failed"}, {"error", R"({"code":"weird","error":{"code":"team_stopped"}})"}},
         true},
        {"silent run", true, test::kInstance, instance::Ran{true, "", ""},
         Json{{"ok", false}, {"code", "failed"}, {"error", "Corvex did not answer. Task pickup was not turned on."}},
         true},
        {"a long line is cut", true, test::kInstance, instance::Ran{false, "", "  \n" + line400 + "\n"},
         Json{{"ok", false}, {"code", "failed"}, {"error", std::string(300, 'e')}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLink link;
        link.is_offered = row.offered;
        link.id = row.instance;
        link.answer = row.answer;
        MemoryKeys keys;
        Json out = turn_on(link, keys, {kVault}, std::nullopt, std::nullopt);
        // Rows without an error text check the other members only, so any message in the answer is
        // dropped before the comparison.
        if (!row.want.contains("error")) out.erase("error");
        EXPECT_EQ(out, row.want);
        EXPECT_EQ(keys.records.size(), row.recorded ? 1u : 0u);
    }
}

TEST(TurnOnReaders, AnswerDocFirstLineEngineCode) {
    EXPECT_EQ(answer_doc("  {\"a\":1}  "), Json({{"a", 1}}));
    // The last line that holds an object wins, here b over a; carriage returns and the noise after
    // it are ignored.
    EXPECT_EQ(answer_doc("{\"a\":1}\r\n{\"b\":2}\r\nnoise\r\n"), Json({{"b", 2}}));
    // A string and an array are valid JSON but not objects, so neither counts as an answer.
    EXPECT_EQ(answer_doc("\"text\"\n[1]\n"), std::nullopt);
    // The second argument is preferred, but it has only blank lines here, so the first one is
    // used.
    EXPECT_EQ(first_line("out line\n", "\n  \n"), "out line");
    EXPECT_EQ(first_line("out", " err \n"), "err");
    // A code that is not a string is passed over and the one inside error is read.
    EXPECT_EQ(engine_code(Json{{"code", 5}, {"error", {{"code", "person_unproven"}}}}), "person_unproven");
    // A string code at the top settles the matter even when it is unknown, so the known code below
    // it is not used.
    EXPECT_EQ(engine_code(Json{{"code", "other"}, {"error", {{"code", "person_unproven"}}}}), std::nullopt);
    EXPECT_TRUE(says_no_optin_key(Json{{"error", "no_optin_key"}}));
    EXPECT_TRUE(says_no_optin_key(Json{{"reason", "no_optin_key"}}));
    // The same words under message do not count; error and reason do.
    EXPECT_FALSE(says_no_optin_key(Json{{"message", "no_optin_key"}}));
}

}  // namespace
}  // namespace corvex::optin_signer
