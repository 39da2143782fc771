// The layer document's marks, and the layers and history read from the
// shared fake companion.
#include "attach/policy_layers.hpp"

#include <gtest/gtest.h>

#include "gateway_use_fixture.hpp"

namespace corvex::policy_layers {
namespace {

using test::GatewayUseTest;
using test::J;
using test::local;

// The marks of each rule of a layer, in order ("-" where a rule has none).
std::vector<std::string> marks(const Json& doc, const char* layer, const char* mark_name) {
    std::vector<std::string> out;
    for (const Json& r : doc[layer]["rules"]) out.push_back(r.is_object() && r.contains(mark_name) ? r[mark_name].dump() : "-");
    return out;
}

TEST(PolicyMarks, AnyDepthOnCloudRules) {
    Json doc = J(R"({"kind":"policies.layers","cloud":{"rules":[
        {"id":"cloud:a","action":"exclude","match":"*.env"},
        {"id":"cloud:b","action":"exclude","match":"secrets/"},
        {"id":"cloud:c","action":"exclude","match":"config/secrets/"},
        {"id":"cloud:d","action":"never_send","match":"config/*.pem"},
        {"id":"cloud:e","action":"include","match":"*.env"},
        {"id":"cloud:f","action":"never_send","match":"**/id_rsa"},
        {"id":"cloud:g","action":"exclude"},
        "not a rule"]}})");
    mark(doc);
    EXPECT_EQ(marks(doc, "cloud", "any_depth"),
              (std::vector<std::string>{"true", "true", "false", "false", "false", "true", "false", "-"}));
    EXPECT_EQ(doc["cloud"]["rules"][0].dump(), R"({"id":"cloud:a","action":"exclude","match":"*.env","any_depth":true})");
}

TEST(PolicyMarks, WaitsForCloudTable) {
    const Json project = J(R"([{"id":"project:a","action":"include","match":"config/**"},
                                {"id":"project:b","action":"include","match":"docs/**"},
                                {"id":"project:c","action":"include"}])");
    const Json personal = J(R"([{"id":"personal:a","action":"pin","match":"src/main.rs"}])");
    const Json cloud_rules = J(R"([{"id":"cloud:s","action":"exclude","match":"config/secrets/"}])");
    struct Row {
        Json state;
        bool covers;
        std::vector<std::string> project;
        std::vector<std::string> personal;
    };
    const Row rows[] = {
        {"offline_last_known", true, {"true", "true", "true"}, {"true"}},
        {"invalid", false, {"true", "false", "false"}, {"true"}},  // reached rules only; an exact path is reached
        {"ok", true, {"false", "false", "false"}, {"false"}},
        {nullptr, true, {"false", "false", "false"}, {"false"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.state.dump());
        Json doc = {{"kind", "policies.layers"},
                    {"cloud", {{"state", r.state}, {"covers_everything", r.covers}, {"rules", cloud_rules}}},
                    {"project", {{"rules", project}, {"revision", "r1"}}},
                    {"personal", {{"rules", personal}}}};
        mark(doc);
        EXPECT_EQ(marks(doc, "project", "waits_for_cloud"), r.project);
        EXPECT_EQ(marks(doc, "personal", "waits_for_cloud"), r.personal);
    }
}

TEST(PolicyMarks, MissingLayersAreAddedAndOddShapesLeftAlone) {
    Json doc = J(R"({"kind":"policies.layers","contract":"local-read/1","project":{"revision":"r"}})");
    mark(doc);
    EXPECT_EQ(doc.dump(),
              R"({"kind":"policies.layers","contract":"local-read/1","project":{"revision":"r","rules":null},)"
              R"("cloud":{"rules":null},"personal":{"rules":null}})");

    Json odd = J(R"({"kind":"policies.layers","cloud":"gone","project":{"rules":{"a":1}},"personal":{"rules":[7,{"id":"personal:x"}]}})");
    mark(odd);
    EXPECT_EQ(odd["cloud"], "gone");
    EXPECT_EQ(odd["project"]["rules"].dump(), R"({"a":1})");
    EXPECT_EQ(odd["personal"]["rules"].dump(), R"([7,{"id":"personal:x","waits_for_cloud":false}])");
}

TEST(PolicyMarks, OfKind) {
    EXPECT_TRUE(of_kind(J(R"({"kind":"policies.layers"})"), "policies.layers"));
    auto wrong = of_kind(J(R"({"kind":"policies.history"})"), "policies.layers");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "Corvex answered with something the app does not recognise; nothing was used.");
}

// ---------------------------------------------------------------------------

class PolicyLayers : public GatewayUseTest {
protected:
    Json layers_doc() const {
        return local(J(R"({"kind":"policies.layers","cloud":{"state":"invalid","covers_everything":true,"rules":[]},
                           "project":{"revision":"r1","rules":[{"id":"project:a","action":"include","match":"a/**"}]},
                           "personal":{"revision":"p1","rules":[]},"extra":{"kept":true}})"));
    }
    static Json layers_route() {
        return {{"kind", "policies.layers"}, {"method", "GET"}, {"path", "/v1/local/policies/layers"},
                {"params", {"project_root"}}, {"project", true}};
    }
};

TEST_F(PolicyLayers, ThroughTheServiceWithMarksAndCapsLast) {
    service_up({{"service",
                 {{"capabilities", caps({layers_route()}, {{"commands", {{"policy", {"history"}}}}})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/policies/layers"}, {"json", layers_doc()}}}}}}});
    auto got = command("policy_layers", {{"cwd", project.string()}});
    ASSERT_TRUE(got) << got.error().message;
    Json want_doc = layers_doc();
    want_doc["project"]["rules"][0]["waits_for_cloud"] = true;
    want_doc["cloud"]["rules"] = Json::array();
    EXPECT_EQ(got->dump(), Json({{"available", true},
                                 {"doc", want_doc},
                                 {"caps", {{"layers", true}, {"change", false}, {"history", true}}}})
                               .dump());
    auto asked = fake->requests_to("/v1/local/policies/layers");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0]["target"].get<std::string>().find("project_root="), std::string::npos);
}

TEST_F(PolicyLayers, OnTheCommandLineAndHistory) {
    const Json history_doc = local({{"kind", "policies.history"}, {"changes", {{{"op", "add"}}}}});
    service_up({{"service", {{"capabilities", caps(Json::array(), {{"commands", {{"policy", {"layers", "history", "change"}}}}})}}},
                {"cli",
                 {{{"args", {"policy", "layers", "--json", "--project-root", project.string()}}, {"stdout", "note\n"}, {"json", layers_doc()}},
                  {{"args", {"policy", "history", "--json", "--project-root", project.string()}}, {"json", history_doc}}}}});
    Json got = layers(project.string());
    ASSERT_EQ(got["available"], true) << got.dump();
    EXPECT_EQ(got["doc"]["extra"], Json({{"kept", true}}));
    EXPECT_EQ(got["doc"]["project"]["rules"][0]["waits_for_cloud"], true);
    EXPECT_EQ(history(project.string()), Json({{"available", true}, {"doc", history_doc}}));
}

TEST_F(PolicyLayers, WrongKindFolderMissingAndNotOffered) {
    service_up({{"service", {{"capabilities", caps(Json::array(), {{"commands", {{"policy", {"layers"}}}}})}}},
                {"cli", {{{"args", {"policy", "layers"}}, {"match", "prefix"}, {"json", local({{"kind", "policies.history"}})}}}}});
    EXPECT_EQ(layers(project.string()).dump(),
              R"({"available":false,"why":"Corvex answered with something the app does not recognise; nothing was used."})");
    EXPECT_EQ(history(project.string()).dump(),
              R"({"available":false,"why":"Corvex on this computer does not offer the policy layers yet.","code":"not_offered"})");

    const auto before = fake->log().size();
    test::write_file(project / "file", "x");
    EXPECT_EQ(layers((project / "file").string()).dump(), R"({"available":false,"why":"The project folder is missing."})");
    EXPECT_EQ(layers("").dump(), R"({"available":false,"why":"The project folder is missing."})");
    EXPECT_EQ(fake->log().size(), before) << "the companion is not asked";

    fake->stop_services();
    instance::invalidate();
    service_down();
    auto got = command("policy_layers", {{"cwd", project.string()}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"available":false,"why":"Corvex on this computer does not offer the policy layers yet.",)"
                           R"("code":"not_offered","caps":{"layers":false,"change":false,"history":false}})");
}

}  // namespace
}  // namespace corvex::policy_layers
