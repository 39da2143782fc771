// Verification of the companion's chains and the export of its evidence:
// the way chosen by the capabilities, the summaries, the export's refusals
// in their order, one export at a time, and both command forms.
#include "gateway/evidence.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "../companion/companion_fixture.hpp"
#include "gateway/testing.hpp"
#include "support/recording_host.hpp"

namespace corvex::evidence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CompanionTest;

TEST(Evidence, ChainSummaries) {
    // All four keys are written even when a value is absent, which then becomes null. That keeps
    // "not known" apart from false, as in valid null beside present false.
    EXPECT_EQ(chain(true, 3, nullptr, std::nullopt).dump(),
              R"({"valid":true,"entries":3,"first_invalid_at":null,"present":null})");
    EXPECT_EQ(chain(std::nullopt, std::nullopt, Json{{"seq", 4}}, false).dump(),
              R"({"valid":null,"entries":null,"first_invalid_at":{"seq":4},"present":false})");
}

TEST(Evidence, ExportFolderNames) {
    // After the prefix come 1 to 40 digits or hyphens. The good names include suffixes of one
    // character and of 40, the bad ones an empty suffix and one of 41. A single hyphen is enough,
    // which is why the name with two hyphens at the end passes.
    for (const std::string& good : std::vector<std::string>{"corvex-evidence-2024-03-01-12-00-00", "corvex-evidence-1", "corvex-evidence--",
                                   "corvex-evidence-" + std::string(40, '7')}) {
        EXPECT_TRUE(export_name_ok(good)) << good;
    }
    // Letters and underscores are refused, and so are slashes and dots, which keeps the name from
    // leading out of the chosen parent folder.
    for (const std::string& bad : std::vector<std::string>{"corvex-evidence-", "corvex-evidence-2024_03", "corvex-evidence-2024a",
                                  "evidence-2024", "corvex-evidence-" + std::string(41, '7'), "Corvex-evidence-1",
                                  "corvex-evidence-1/../x"}) {
        EXPECT_FALSE(export_name_ok(bad)) << bad;
    }
}

// Adds an existing folder to export into and helpers that script the companion's command line. The
// export's own folder is left uncreated, since an existing one is refused.
class EvidenceTest : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        parent = root() / "exports";
        fs::create_directories(parent);
    }
    void TearDown() override {
        CompanionTest::TearDown();
    }

    // The command line: capabilities listing `commands` (none: no document),
    // then the given entries.
    void serve(std::optional<Json> commands, Json entries = Json::array()) const {
        // Without commands no capabilities entry is written, which stands for a companion that
        // cannot describe itself. This is not the same as an empty list of commands.
        Json cli = Json::array();
        if (commands) {
            cli.push_back({{"args", {"capabilities", "--json"}},
                           {"json", {{"kind", "capabilities"}, {"routes", Json::array()}, {"commands", *commands}}}});
        }
        for (auto& e : entries) cli.push_back(e);
        fake->scenario({{"cli", std::move(cli)}});
        // One test may serve several scenarios in turn, so what was remembered from the one before
        // is dropped once the new one is in place.
        gateway::testing::reset();
    }

    static Json answer(std::vector<std::string> args, Json doc, int exit = 0) {
        return {{"args", std::move(args)}, {"json", std::move(doc)}, {"exit", exit}};
    }

    std::string target(const std::string& name) const { return (parent / name).string(); }

    fs::path parent;
};

// The two chains name their fields differently: the audit counts in total_entries and the ledger
// in total. Both must end up as entries. The ledger has no source_present, so its present becomes
// null.
const Json kAudit = {{"kind", "audit.verify"}, {"valid", true}, {"total_entries", 10}, {"first_invalid_at", nullptr},
                     {"source_present", true}};
const Json kLedger = {{"kind", "ledger.verify"}, {"valid", false}, {"total", 5}, {"first_invalid_at", 3}};

TEST_F(EvidenceTest, TheCapabilitiesChooseTheWay) {
    // All three commands can be answered in every row, so the way that is taken depends on the
    // capabilities alone and not on which command happens to work.
    const Json chains = Json::array({answer({"audit", "verify", "--json"}, kAudit),
                                     answer({"savings", "verify", "--json"}, kLedger),
                                     answer({"value", "--all", "--json"},
                                            {{"audit", "broken"}, {"ledger", {{"intact", true}, {"entries", 2}}}})});
    const std::string audit = R"({"valid":true,"entries":10,"first_invalid_at":null,"present":true})";
    const std::string ledger = R"({"valid":false,"entries":5,"first_invalid_at":3,"present":null})";
    // In the combined document the audit is the string "broken" and not an object, so it becomes
    // null. The ledger uses other names again: intact turns into valid, and entries keeps its
    // name.
    const std::string combined = R"("audit":null,"ledger":{"valid":true,"entries":2,"first_invalid_at":null,"present":null})";
    struct Case {
        const char* what;
        std::optional<Json> commands;
        std::string want;  // the document without "at"
    };
    // The audit's verb decides the way: a ledger verb alone leads to the combined command. The
    // ledger's verb may stand under ledger or savings, and the command run is "savings verify" for
    // both. In the last row the audit can be verified only through the socket, so it is null, but
    // the way stays "verify" and the ledger is still read.
    const Case cases[] = {
        {"both groups list verify", Json{{"audit", {"verify"}}, {"ledger", {"verify"}}},
         R"({"via":"verify","audit":)" + audit + R"(,"ledger":)" + ledger + "}"},
        {"the ledger verb only under savings", Json{{"audit", {"verify"}}, {"savings", {"verify"}}},
         R"({"via":"verify","audit":)" + audit + R"(,"ledger":)" + ledger + "}"},
        {"ledger without audit", Json{{"ledger", {"verify"}}}, R"({"via":"value",)" + combined + "}"},
        {"no capabilities", std::nullopt, R"({"via":"value",)" + combined + "}"},
        {"the way reaches only the service", Json{{"audit", {Json{{"verb", "verify"}, {"via", {"socket"}}}}},
                                                  {"ledger", {"verify"}}},
         R"({"via":"verify","audit":null,"ledger":)" + ledger + "}"},
    };
    for (const auto& c : cases) {
        serve(c.commands, chains);
        Json doc = verify();
        // The time differs on each run, so it is checked for its type and removed before the exact
        // comparison.
        ASSERT_TRUE(doc["at"].is_number_unsigned()) << c.what;
        doc.erase("at");
        EXPECT_EQ(doc.dump(), c.want) << c.what;
    }
}

TEST_F(EvidenceTest, WithoutChainsTheDocumentSaysWhy) {
    // Neither the number 1 nor null is a chain object, so both chains are missing although the
    // command itself answered.
    serve(std::nullopt, Json::array({answer({"value", "--all", "--json"}, {{"audit", 1}, {"ledger", nullptr}})}));
    Json doc = verify();
    EXPECT_EQ(doc["error"], "Corvex gave no verification document.");
    // The error stands between the chains and the time, and both chain keys stay present as null.
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"via", "audit", "ledger", "error", "at"}));

    // Without the program the document has the same shape, but the error names the cause instead
    // of a missing document.
    fs::remove(fake->program());
    gateway::testing::reset();
    doc = verify();
    doc.erase("at");
    EXPECT_EQ(doc.dump(), R"({"via":"value","audit":null,"ledger":null,"error":"cor-vex is not on the login PATH."})");
}

TEST_F(EvidenceTest, ExportRefusalsComeInTheirOrder) {
    serve(Json{{"evidence", {"export"}}});
    const std::string good = "corvex-evidence-2024-03-01";
    test::write_file(parent / "file", "x");
    fs::create_directories(parent / "corvex-evidence-1");
    test::write_file(parent / "corvex-evidence-2", "x");
    // The link points to nothing. A plain existence check follows links and would call the name
    // free, so the link itself has to be noticed.
    fs::create_symlink(parent / "nowhere", parent / "corvex-evidence-3");
    // The first two rows have a bad folder and a bad name and must hear about the folder. The last
    // three use valid names that are taken by a folder, a file and the dangling link, which all
    // count as existing.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"exports", "bad"}, "Choose a folder that exists."},
        {{(parent / "file").string(), "bad"}, "Choose a folder that exists."},
        {{(parent / "missing").string(), good}, "Choose a folder that exists."},
        {{parent.string(), "corvex-evidence-"}, "Bad folder name."},
        {{parent.string(), "corvex-evidence-1_2"}, "Bad folder name."},
        {{parent.string(), "corvex-evidence-1"}, target("corvex-evidence-1") + " exists already."},
        {{parent.string(), "corvex-evidence-2"}, target("corvex-evidence-2") + " exists already."},
        {{parent.string(), "corvex-evidence-3"}, target("corvex-evidence-3") + " exists already."},
    };
    for (const auto& [args, sentence] : cases) {
        auto out = export_evidence(args.first, args.second);
        ASSERT_FALSE(out) << args.second;
        EXPECT_EQ(out.error().message, sentence) << args.first << " " << args.second;
    }
    EXPECT_TRUE(fake->runs().empty()) << "the companion is not asked before the folder is sound";
    EXPECT_FALSE(fs::exists(parent / good));
}

TEST_F(EvidenceTest, TheCompanionsExportDocument) {
    const std::string t = target("corvex-evidence-1");
    auto with = [&](Json doc, int exit = 0) {
        // The verb is listed for the socket only, and the command line is used all the same: for
        // an export its presence only selects the form of the command. Verification treats the
        // same marking as out of reach.
        serve(Json{{"evidence", {Json{{"verb", "export"}, {"via", {"socket"}}}}}},
              Json::array({answer({"evidence-export", "--json", "--output", t}, std::move(doc), exit)}));
        return export_evidence(parent.string(), "corvex-evidence-1");
    };
    // Exit 1 does not spoil a document of the right kind. The output is the companion's own, even
    // where it differs from the folder asked for. A file without a hash gets null, and so does the
    // absent ledger.
    auto ok = with({{"kind", "evidence.export"}, {"output", "/elsewhere"},
                    {"files", {{{"path", "a.json"}, {"bytes", 3}, {"sha256", "ab"}}, {{"path", "b.json"}, {"bytes", 1}}}},
                    {"audit", {{"intact", true}}}},
                   1);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->dump(),
              R"({"via":"contract","output":"/elsewhere","files":[{"path":"a.json","bytes":3,"sha256":"ab"},)"
              R"({"path":"b.json","bytes":1,"sha256":null}],"audit":{"intact":true},"ledger":null})");
    // A files field that is no list becomes null, and an absent output is filled with the
    // requested path.
    auto plain = with({{"kind", "evidence.export"}, {"files", "many"}});
    EXPECT_EQ(plain->dump(), R"({"via":"contract","output":")" + t + R"(","files":null,"audit":null,"ledger":null})");

    const std::string no_answer = "Corvex did not answer in time. Look into " + t + " before you export again.";
    // An error is quoted only when it carries a message; a bare string gives the general refusal.
    // A document of another kind leaves open whether files were written, so the sentence sends the
    // reader to the folder first.
    const std::pair<Json, std::string> refusals[] = {
        {Json{{"kind", "error"}, {"error", {{"message", "Disk full."}}}}, "Disk full."},
        {Json{{"kind", "error"}, {"error", "no room"}}, "Corvex refused the export."},
        {Json{{"kind", "evidence.list"}}, no_answer},
    };
    for (const auto& [doc, sentence] : refusals) {
        auto out = with(doc);
        ASSERT_FALSE(out) << doc.dump();
        EXPECT_EQ(out.error().message, sentence);
    }
    serve(Json{{"evidence", {"export"}}}, Json::array({Json{{"args", {"evidence-export", "--json", "--output", t}},
                                                            {"stdout", "nothing to read\n"}}}));
    EXPECT_EQ(export_evidence(parent.string(), "corvex-evidence-1").error().message, no_answer);
}

TEST_F(EvidenceTest, WithoutTheVerbTheSecondFormIsUsed) {
    const std::string t = target("corvex-evidence-9");
    const std::vector<std::string> args = {"evidence-export", "--format", "json", "--output", t};
    // This form's result has no audit or ledger keys, and files is null although the document
    // holds a list with a number in it.
    serve(std::nullopt, Json::array({answer(args, {{"output", t}, {"files", {1}}})}));
    auto ok = export_evidence(parent.string(), "corvex-evidence-9");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->dump(), R"({"via":"3.12","output":")" + t + R"(","files":null})");
    EXPECT_EQ(fake->count(args), 1);

    // The evidence group exists but lacks the export verb, so the second form is chosen again.
    // Here a failing exit discards the document, while the first form accepts one with exit 1.
    serve(Json{{"evidence", {"import"}}}, Json::array({answer(args, {{"output", t}}, 3)}));
    auto failed = export_evidence(parent.string(), "corvex-evidence-9");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Corvex did not answer in time. Look into " + t + " before you export again.")
        << "a document with a failed exit counts as no answer";
}

TEST_F(EvidenceTest, OneExportAtATime) {
    // The delay of 1.5 seconds keeps the first export running while the second is tried. The
    // prefix match lets the same entry serve each folder name used later.
    serve(Json{{"evidence", {"export"}}},
          Json::array({Json{{"args", {"evidence-export", "--json", "--output"}}, {"match", "prefix"}, {"delay", 1.5},
                            {"json", {{"kind", "evidence.export"}}}}}));
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher d(registry, &host);
    d.manage(app::make_app_state({.data_dir = app_data()}));
    auto call = [&](const std::string& p, const std::string& name) {
        return test::invoke(d, "cv_export", Json{{"parent", p}, {"name", name}}, 30s);
    };

    test::Answer first;
    // The thread writes first, so it may be read only after the join.
    std::thread slow([&] { first = call(parent.string(), "corvex-evidence-1"); });
    auto exporting = [&] {
        int n = 0;
        for (const auto& r : fake->runs()) n += !r.empty() && r[0] == "evidence-export";
        return n;
    };
    // Waits for the first export's run as long as its call may take; the
    // thread is joined on every way out.
    for (int i = 0; i < 1500 && exporting() == 0; ++i) std::this_thread::sleep_for(20ms);
    // FAIL returns from the test, and destroying a thread that was not joined ends the whole
    // process, so the join has to come before it.
    if (exporting() != 1) {
        slow.join();
        FAIL() << "the first export did not start: " << exporting() << " runs";
    }
    // Folder and name are both bad, yet the answer speaks of the running export: that check comes
    // before the others.
    auto second = call("relative", "bad name");
    EXPECT_EQ(second.rejection, "An export is already running.");
    slow.join();
    ASSERT_TRUE(first.value) << first.rejection;
    EXPECT_EQ((*first.value)["via"], "contract");
    EXPECT_EQ((*first.value)["output"], target("corvex-evidence-1"));
    EXPECT_EQ(fake->runs().back(),
              (std::vector<std::string>{"evidence-export", "--json", "--output", target("corvex-evidence-1")}));

    auto again = call(parent.string(), "corvex-evidence-2");
    EXPECT_TRUE(again.value) << again.rejection;
    // An empty name is refused after the export has begun its checks, so this is the refusal that
    // must release the lock for the call below.
    auto missing = call(parent.string(), "");
    EXPECT_EQ(missing.rejection, "Bad folder name.");
    EXPECT_TRUE(call(parent.string(), "corvex-evidence-3").value) << "the lock is free after a refusal";
}

TEST_F(EvidenceTest, TheVerifyCommandAnswersTheDocument) {
    serve(std::nullopt);
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher d(registry, &host);
    d.manage(app::make_app_state({.data_dir = app_data()}));
    // Finding no chains is not a rejection: the command succeeds, and the reason is in the
    // document's error field.
    auto answer = test::invoke(d, "cv_verify", Json::object(), 30s);
    ASSERT_TRUE(answer.value) << answer.rejection;
    EXPECT_EQ((*answer.value)["via"], "value");
    EXPECT_EQ((*answer.value)["error"], "Corvex gave no verification document.");
}

}  // namespace
}  // namespace corvex::evidence
