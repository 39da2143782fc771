// The status card read from one companion answer: the edge cases as one
// table of answers and the members they must give.
#include <gtest/gtest.h>

#include "cloud/cloud.hpp"
#include "cloud/vault_cloud.hpp"
#include "support/fixtures.hpp"

namespace corvex::cloud {
namespace {

const std::string kM = "\n@@CORVEX-CLOUD-HUMAN@@\n";

class StatusCard : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::set_now_ms([] { return std::int64_t{1'700'000'000'123}; });
    }
    void TearDown() override {
        testing::set_now_ms({});
        TempHomeTest::TearDown();
    }
};

TEST_F(StatusCard, EdgeCases) {
    const std::string long_line(300, 'w');
    const struct {
        const char* what;
        std::string answer;
        std::vector<std::pair<const char*, std::string>> want;  // pointer, JSON
    } rows[] = {
        {"JSON alone",
         R"({"connected":true,"available":true,"org":{"name":"Acme"},"last_seen":"yesterday","url":"HTTPS://Cloud.Acme.io/x"})",
         {{"/ok", "true"}, {"/workspace", R"("Acme")"}, {"/last_contact", R"("yesterday")"}, {"/rights", "[]"},
          {"/project", "null"}, {"/capture", "null"}, {"/cloud", R"("https://cloud.acme.io")"},
          {"/cloud_url", R"("HTTPS://Cloud.Acme.io/x")"}, {"/web_url", R"("HTTPS://Cloud.Acme.io/x")"},
          {"/checked_at", "1700000000123"}, {"/team_stop_waiting", "false"}, {"/team_stop_offered", "false"}}},
        {"empty", "", {{"", R"({"ok":false,"error":"no answer"})"}}},
        {"only the marker", "@@CORVEX-CLOUD-HUMAN@@\n", {{"", R"({"ok":false,"error":"no answer"})"}}},
        {"plain words after blank lines", "\n  \nnot signed in\nmore", {{"", R"({"ok":false,"error":"not signed in"})"}}},
        {"a long first line", long_line, {{"/error", "\"" + std::string(240, 'w') + "\""}}},
        {"indented and empty labels fall back",
         R"({"org":{"name":"Acme"}})" + kM + "  Workspace: Hidden\nWorkspace:\nWorkspace: Later\n",
         {{"/workspace", R"("Acme")"}}},
        {"a 25-byte label and a brace before the colon are no labels; the first Project wins",
         R"({})" + kM + "Project Name That Is Long: x\n{Project: y\nProject: p → v (shared)\nProject: q\n",
         {{"/project", R"({"name":"p","shared":true,"vault":"v"})"}}},
        {"JSON rights keep their strings",
         R"({"rights":["read",5,"write"]})" + kM + "Rights: admin\n", {{"/rights", R"(["read","write"])"}}},
        {"an empty JSON rights array hides the text form", R"({"rights":[]})" + kM + "Rights: admin\n",
         {{"/rights", "[]"}}},
        {"text rights drop empty and two-word pieces", R"({})" + kM + "Rights: a, ,two words,b\n",
         {{"/rights", R"(["a","b"])"}}},
        {"a policy off without a level", R"({"metrics_v2":{"sharing":{"policy":{"value":false},"state":"on"}}})",
         {{"/metrics_rule_off", R"("org")"}, {"/metrics_sharing", R"("on")"}}},
        {"a policy off with a level", R"({"metrics_v2":{"sharing":{"policy":{"value":false,"level":""}}}})",
         {{"/metrics_rule_off", R"("")"}}},
        {"a policy on", R"({"metrics_v2":{"sharing":{"policy":{"value":true,"level":"team"}}}})",
         {{"/metrics_rule_off", "null"}}},
        {"team stop null", R"({"team_stop":null})",
         {{"/team_stop_waiting", "true"}, {"/team_stop_offered", "true"}, {"/team_stop_unknown", "true"}}},
        {"a project waiting", R"({})" + kM + "Project: app → waiting for your yes\n",
         {{"/project", R"j({"name":"app","shared":false,"vault":null,"waiting":true,"note":"waiting for your yes"})j"}}},
        {"a project without an arrow", R"({})" + kM + "Project: app (shared)\n",
         {{"/project", R"j({"name":"app (shared)","shared":false,"vault":null,"waiting":false,"note":""})j"}}},
        {"an arrow and only the suffix", R"({})" + kM + "Project: app → (shared)\n",
         {{"/project", R"j({"name":"app","shared":false,"vault":null,"waiting":false,"note":"(shared)"})j"}}},
        {"connected as a string", R"({"connected":"true","available":1})",
         {{"/connected", "false"}, {"/available", "false"}, {"/account", "null"}}},
        {"person, email, instance, role, slug, admin, contract",
         R"({"person":{"display_name":"P","email":"p@x"},"instance":{"label":"L","id":"I"},"org":{"role":"owner","slug":"acme"},"company":{"admin":true},"contract":"c/1","org_settings":{"metrics_upload":false}})",
         {{"/person", R"("P")"}, {"/person_email", R"("p@x")"}, {"/instance", R"("L")"}, {"/instance_id", R"("I")"},
          {"/role", R"("owner")"}, {"/org_slug", R"("acme")"}, {"/company_admin", "true"},
          {"/contract", R"("c/1")"}, {"/metrics_team", "false"}}},
        {"the capture gate and last contact from the text form",
         R"({"last_seen":"json"})" + kM + "Last contact: 2 min ago\nCapture gate: 4 considered, 2 captured\n",
         {{"/last_contact", R"("2 min ago")"},
          {"/capture", R"({"considered":4,"captured":2,"rejected":{}})"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Json card = parse_status(row.answer);
        for (const auto& [pointer, json] : row.want) {
            const auto ptr = Json::json_pointer(pointer);
            ASSERT_TRUE(card.contains(ptr)) << pointer << " in " << card.dump();
            EXPECT_EQ(card.at(ptr).dump(), Json::parse(json).dump()) << pointer;
        }
    }
}

// The text form may carry any number of labelled lines (the runner takes up
// to 64 MiB): a million distinct labels are read in one pass, and the first
// line of a label still wins. Compared label by label with every earlier one,
// this answer would take hours.
TEST_F(StatusCard, AMillionLabelsAreReadInOnePass) {
    std::string answer = R"({"connected":true})" + kM;
    answer.reserve(16u << 20);
    for (int i = 0; i < 1'000'000; ++i) answer += "L" + std::to_string(i) + ": v\n";
    answer += "Project: app → vault (shared)\nProject: later → other (shared)\n";
    const Json card = parse_status(answer);
    EXPECT_EQ(card["project"].dump(), R"({"name":"app","shared":true,"vault":"vault"})");
}

// Of a text form's labels only those the card reads are kept, each with its
// first line's value; the many others the companion may print are not.
TEST_F(StatusCard, OnlyTheLabelsTheCardReadsAreKept) {
    std::string text = "Workspace: Acme\nPlan: Team\nRights: read, write\nLast contact: now\n";
    for (int i = 0; i < 1000; ++i) text += "Note " + std::to_string(i) + ": n\n";
    text += "Project: app → v (shared)\nCapture gate: 1 considered\nProject: later\nworkspace: lower\nOwner: x\n";
    const StatusLabels labels = status_labels(text);
    const StatusLabels want = {{"Workspace", "Acme"},
                               {"Rights", "read, write"},
                               {"Last contact", "now"},
                               {"Project", "app → v (shared)"},
                               {"Capture gate", "1 considered"}};
    EXPECT_EQ(labels, want);
}

TEST_F(StatusCard, MembersKeepTheirOrder) {
    const Json card = parse_status(R"({"connected":true})");
    std::vector<std::string> keys;
    for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> want = {
        "ok", "available", "connected", "workspace", "org", "person", "person_email", "instance", "instance_id",
        "account", "rights", "last_contact", "metrics_sharing", "metrics_team", "metrics_rule_off", "web_url",
        "cloud", "cloud_url", "team_stop", "team_stop_released", "may_stop", "may_release", "team_stop_unknown",
        "team_stop_waiting", "team_stop_offered", "role", "org_slug", "company_admin", "project", "contract",
        "capture", "checked_at"};
    EXPECT_EQ(keys, want);
}

TEST_F(StatusCard, AVaultProvenForAnotherCloudBelongsToAnotherAccount) {
    ASSERT_TRUE(vault_cloud::confirm(" Team-Vault ", "https://other.example/x"));
    ASSERT_TRUE(vault_cloud::confirm("same", "https://cloud.example"));
    const std::string json = R"({"url":"https://cloud.example/app"})";
    Json foreign = parse_status(json + kM + "Project: app → Team-Vault (shared)\n");
    EXPECT_EQ(foreign["project"].dump(),
              R"({"name":"app","shared":false,"vault":null,"cloud":"https://other.example","waiting":false,"foreign":"Team-Vault","note":"belongs to another account"})");
    Json same = parse_status(json + kM + "Project: app → SAME (shared)\n");
    EXPECT_EQ(same["project"].dump(), R"({"name":"app","shared":true,"vault":"SAME","cloud":"https://cloud.example"})");
    Json unknown = parse_status(json + kM + "Project: app → never (shared)\n");
    EXPECT_EQ(unknown["project"].dump(), R"({"name":"app","shared":true,"vault":"never"})");
}

}  // namespace
}  // namespace corvex::cloud
