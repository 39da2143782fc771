/*
 * Checks when a role that needs a Corvex model is turned away for an agent other than Claude Code,
 * and what the person is told. off_claude_refusal decides from a given role and a lookup function,
 * so it is tested without files. corvex_refusal first finds the role in roles.json and then asks
 * the model catalogue, so its fixture counts folder and catalogue reads to show that neither
 * happens without need. An empty optional means the session may go on.
 */
#include "session_start/role_refusal.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "agents/neighbours.hpp"
#include "support/fixtures.hpp"

namespace corvex::session_start {
namespace {

using namespace agents;

// The source is passed apart from the model because an absent source is a case of its own: only
// then does the model name decide.
roles::Role role(std::string name, std::optional<roles::ModelSource> source, std::string model) {
    roles::Role r;
    r.id = "r";
    r.name = std::move(name);
    r.source = source;
    r.model = std::move(model);
    return r;
}

TEST(ProductModelRefusal, WordsTheTwoRefusedCases) {
    auto codex = *profile("codex");
    std::vector<std::string> asked;
    // Notes each model it is asked about, so the test can tell a lookup that was skipped from one
    // that said no.
    auto listed = [&](const std::string& model) {
        asked.push_back(model);
        return model == "cv-large";
    };
    // A source of Corvex is enough by itself: the model is blank and the lookup is not used. The
    // advice offers only the subscription, as there is no model name to swap.
    EXPECT_EQ(off_claude_refusal(codex, role("Developer", roles::ModelSource::Corvex, ""), listed),
              "The role “Developer” runs on a model from Corvex, and Corvex cannot serve it for this session (Corvex "
              "models are not available for Codex CLI yet), so it did not start. Choose “Your subscription” for it "
              "under Settings › Roles, or start it again when models from Corvex are available.");
    // Without a source the trimmed name "cv-large" is found in the list, so the role is refused,
    // and the advice also offers choosing another model.
    EXPECT_EQ(off_claude_refusal(codex, role("Tester", std::nullopt, "  cv-large "), listed),
              "The role “Tester” runs on a model from Corvex, and Corvex cannot serve it for this session (Corvex "
              "models are not available for Codex CLI yet), so it did not start. Choose “Your subscription” or one of "
              "its models for it under Settings › Roles, or start it again when models from Corvex are available.");
    EXPECT_EQ(asked, std::vector<std::string>{"cv-large"});  // the model is tested trimmed

    // An unlisted model, a blank model, the person's own source even with a listed model, no role
    // at all, and Claude Code each lead to no refusal.
    EXPECT_EQ(off_claude_refusal(codex, role("T", std::nullopt, "opus"), listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(codex, role("T", std::nullopt, "   "), listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(codex, role("T", roles::ModelSource::Own, "cv-large"), listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(codex, std::nullopt, listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(*profile("claude"), role("D", roles::ModelSource::Corvex, ""), listed), std::nullopt);
}

// A catalogue with one offered model that counts its reads and can be made to fail.
class FakeModels : public ModelCatalog {
public:
    Result<Json> state(bool force) override {
        ++reads;
        forced = force;
        if (broken) return fail("no catalogue");
        return Json{{"offered", Json::array({"cv-large"})}};
    }
    bool lists(const Json& catalogue, const std::string& model) override {
        // Indexing a constant JSON value that is not an object is not allowed, so anything else
        // counts as listing nothing.
        if (!catalogue.is_object()) return false;
        for (const auto& m : catalogue["offered"]) {
            if (m == model) return true;
        }
        return false;
    }
    std::atomic<int> reads{0};
    // Starts as true so that finding it false later proves a read took place and did not force a
    // refresh.
    bool forced = true;
    bool broken = false;
};

class CorvexRefusalTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        models = std::make_shared<FakeModels>();
        set_neighbours(Neighbours{.models = models,
                                  .data_dir = [this]() -> Result<std::filesystem::path> {
                                      // Counts how often the data folder is asked for, which shows
                                      // whether a call got as far as reading roles.
                                      ++folder_asks;
                                      return app_data();
                                  }});
        // Own and Gateway share the listed model and differ only in source, so a different result
        // for them can only come from the source.
        test::write_file(app_data() / "roles.json", R"({"roles":[
            {"id":"own_role","name":"Own","model":"cv-large","source":"own"},
            {"id":"gateway","name":"Gateway","model":"cv-large"},
            {"id":"plain","name":"Plain","model":"opus"},
            {"id":"corvex_only","name":"Corvex only","source":"corvex"}]})");
    }
    std::shared_ptr<FakeModels> models;
    int folder_asks = 0;
};

TEST_F(CorvexRefusalTest, BlankOrMissingRolesAreNotRefused) {
    auto codex = *profile("codex");
    EXPECT_EQ(corvex_refusal(codex, std::nullopt), std::nullopt);
    EXPECT_EQ(corvex_refusal(codex, std::string("  \t")), std::nullopt);
    // Both calls so far had no usable role and must return before the folder is resolved.
    EXPECT_EQ(folder_asks, 0);
    // A role missing from the catalogue is no refusal here; role_guard is what reports it.
    EXPECT_EQ(corvex_refusal(codex, std::string("gone")), std::nullopt);
    EXPECT_EQ(corvex_refusal(codex, std::string("own_role")), std::nullopt);
    EXPECT_EQ(models->reads, 0);  // only a role without source and with a model reads the catalogue
}

TEST_F(CorvexRefusalTest, RoleOnAListedModelIsRefusedForAProtocolAgent) {
    auto gemini = *profile("gemini");
    // The padded id must still find the role, so ids are trimmed before the lookup.
    auto refusal = corvex_refusal(gemini, std::string(" gateway "));
    // The refusal is dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("The role “Gateway” runs on a model from Corvex"), std::string::npos);
    EXPECT_NE(refusal->find("(Corvex models are not available for Gemini CLI yet)"), std::string::npos);
    EXPECT_EQ(models->reads, 1);
    EXPECT_FALSE(models->forced);

    EXPECT_EQ(corvex_refusal(gemini, std::string("plain")), std::nullopt);
    EXPECT_TRUE(corvex_refusal(gemini, std::string("corvex_only")));
    EXPECT_EQ(corvex_refusal(*profile("claude"), std::string("corvex_only")), std::nullopt);
}

TEST_F(CorvexRefusalTest, FailedCatalogueReadCountsAsNoCatalogue) {
    models->broken = true;
    // The gateway role is refused when the catalogue can be read; when the read fails, its model
    // cannot be shown to be listed and the session may go on.
    EXPECT_EQ(corvex_refusal(*profile("gemini"), std::string("gateway")), std::nullopt);
}

TEST_F(CorvexRefusalTest, MissingDataFolderIsTheRefusal) {
    set_neighbours(Neighbours{.data_dir = []() -> Result<std::filesystem::path> { return fail("no data folder"); }});
    // The folder's error text itself becomes the refusal, so a failed lookup stops the session
    // instead of passing as no objection.
    EXPECT_EQ(corvex_refusal(*profile("gemini"), std::string("gateway")), "no data folder");
}

}  // namespace
}  // namespace corvex::session_start
