// One policy change: the checks in their order, from request to sentence or
// refusal, and the ways to the companion (service, unconfirmed post, command
// line), against the shared fake companion.
#include "attach/policy_layers.hpp"

#include <gtest/gtest.h>

#include "gateway_use_fixture.hpp"

namespace corvex::policy_layers {
namespace {

namespace fs = std::filesystem;
using test::J;
using test::local;

constexpr const char* kChangePath = "/v1/local/policies/change";

class PolicyChange : public test::GatewayUseTest {
protected:
    // Layers with a Cloud rule for config/secrets/, a security default, a
    // project rule that keeps vendor secrets out, and a personal rule.
    static Json normal_doc() {
        return local(J(R"({"kind":"policies.layers",
            "cloud":{"state":"ok","covers_everything":false,"vault":"team","version":3,"key_id":"k1","issued_at":"2026-01-01",
                     "rules":[{"id":"cloud:s","action":"exclude","match":"config/secrets/","origin":{"level":"vault","vault":"team"}}]},
            "project":{"revision":"r1","rules":[
                {"id":"security:env-guard","name":"env-guard","action":"exclude","match":"**/.env","origin":{"level":"security_default"}},
                {"id":"project:vendor-docs","name":"vendor-docs","action":"exclude","match":"vendor/secrets/*","origin":{"level":"project"}},
                {"id":"project:docs","name":"docs","action":"include","match":"docs/**"},
                {"id":"project:cfg","name":"cfg","action":"include","match":"config/**"}]},
            "personal":{"revision":"p1","rules":[{"id":"personal:mine","name":"mine","action":"include","match":"notes/**"}]}})"));
    }

    static Json layers_route() {
        return {{"kind", "policies.layers"}, {"method", "GET"}, {"path", "/v1/local/policies/layers"},
                {"params", {"project_root"}}, {"project", true}};
    }
    static Json change_route() {
        return {{"kind", "policies.changed"}, {"method", "POST"}, {"path", kChangePath}, {"params", {"project_root"}}};
    }

    // The service with these layers; a change is answered `changed`.
    Json scenario(const Json& doc, const Json& changed, bool cli_change = false) const {
        Json commands = {{"policy", cli_change ? Json({"layers", "change"}) : Json({"layers"})}};
        Json post = changed;
        post["method"] = "POST";
        post["path"] = kChangePath;
        Json get = {{"method", "GET"}, {"path", "/v1/local/policies/layers"}, {"json", doc}};
        Json service = Json::object();
        service["capabilities"] = caps(Json::array({layers_route(), change_route()}), Json{{"commands", commands}});
        service["routes"] = Json::array({get, post});
        return Json{{"service", service}};
    }

    void serve(const Json& doc, const Json& changed = {{"json", applied()}}) {
        if (!m_started) {
            service_up(scenario(doc, changed));
            m_started = true;
        } else {
            fake->scenario(scenario(doc, changed));
        }
    }

    static Json applied() { return local({{"kind", "policies.changed"}, {"applied", true}}); }

    // What one change came to: "error: <sentence>", "<code>: <message>" (and
    // " + hint" when the answer carries one), or "applied".
    std::string outcome(const std::string& level, const std::string& rev, const std::string& op, const Json& rule) {
        auto got = change(project.string(), level, rev, op, rule);
        if (!got) return "error: " + got.error().message;
        std::string hint = got->contains("hint") ? " + hint" : "";
        if (got->contains("refused"))
            return (*got)["refused"]["reason"].get<std::string>() + ": " +
                   (*got)["refused"]["message"].get<std::string>() + hint;
        if ((*got)["applied"] == true) return "applied" + hint;
        return got->dump();
    }

    bool m_started = false;
};

Json r(const char* name, const char* action, const char* match) {
    return {{"name", name}, {"action", action}, {"match", match}};
}

TEST_F(PolicyChange, ChecksInOrder) {
    serve(normal_doc());
    const std::string p512 = "p/" + std::string(510, 'x');
    Json long_reason = r("n", "exclude", "x/**");
    long_reason["reason"] = std::string(512, 'y');
    Json too_long_reason = long_reason;
    too_long_reason["reason"] = std::string(513, 'y');
    Json no_action = {{"name", "n"}, {"match", "x/**"}};
    Json by_id = {{"id", "project:docs"}, {"action", "include"}, {"match", "docs/**"}};

    struct Row {
        const char* level;
        std::string rev;
        const char* op;
        Json rule;
        std::string want;
    };
    const Row rows[] = {
        {"project", "", "add", r("n", "exclude", "x/**"), "error: The layer's revision is missing: read the layers again."},
        {"project", std::string(129, 'r'), "add", r("n", "exclude", "x/**"), "error: The layer's revision is missing: read the layers again."},
        {"project", std::string(128, 'r'), "add", r("n", "exclude", "x/**"), "policy.revision_changed: The rules changed since this list was read; check them and try again."},
        {"project", "r1", "add", nullptr, "error: The rule is not a rule object."},
        {"project", "r1", "add", Json::array(), "error: The rule is not a rule object."},
        {"project", "r1", "add", "rule", "error: The rule is not a rule object."},
        {"cloud", "r1", "add", r("n", "exclude", "x/**"), "policy.cloud_locked: Cloud rules are set in Corvex; no local layer changes them"},
        {"project", "r1", "edit", {{"id", "cloud:s"}}, "policy.cloud_locked: Cloud rules are set in Corvex; no local layer changes them"},
        {"team", "r1", "add", {{"name", "n"}, {"layer", "cloud"}}, "policy.cloud_locked: Cloud rules are set in Corvex; no local layer changes them"},
        {"team", "r1", "add", r("n", "exclude", "x/**"), "error: The level is project or personal, not team."},
        {"project", "r1", "delete", r("n", "exclude", "x/**"), "error: The change is add, edit or remove, not delete."},
        {"project", "r1", "add", {{"action", "exclude"}, {"match", "x/**"}}, "error: The rule needs a name."},
        {"project", "r1", "remove", {{"id", "security:whatever"}}, "policy.locked: whatever is a security default: it cannot be changed"},
        {"personal", "p1", "edit", r("env-guard", "exclude", "x/**"), "policy.locked: env-guard is a security default: it cannot be changed"},
        {"project", "r1", "edit", {{"id", "personal:x"}}, "error: That rule belongs to the personal rules, not the project rules; change it there."},
        {"project", "r1", "add", r("bad name", "exclude", "x/**"), "error: A rule name is 1 to 64 characters of A-Z a-z 0-9 _ . -"},
        {"project", "r1", "remove", r("bad name", "exclude", "x/**"), "error: no project rule named bad name"},
        {"project", "r1", "add", r("n", "exclude", "/x"), "error: The match is relative to the project folder: no leading / or ./ and no .. segment."},
        {"project", "r1", "add", r("n", "exclude", "./x"), "error: The match is relative to the project folder: no leading / or ./ and no .. segment."},
        {"project", "r1", "add", r("n", "exclude", "../x"), "error: The match is relative to the project folder: no leading / or ./ and no .. segment."},
        {"project", "r1", "add", r("n", "exclude", "a/../b"), "error: The match is relative to the project folder: no leading / or ./ and no .. segment."},
        {"project", "r1", "add", r("n", "exclude", "a/..b"), "applied"},
        {"project", "r1", "add", r("n", "exclude", "a/b.."), "applied"},
        {"project", "r1", "add", r("n", "exclude", ""), "error: The match is a path pattern of 1 to 512 characters on one line."},
        {"project", "r1", "add", {{"name", "n"}, {"action", "exclude"}}, "error: The match is a path pattern of 1 to 512 characters on one line."},
        {"project", "r1", "add", r("n", "exclude", "a\nb"), "error: The match is a path pattern of 1 to 512 characters on one line."},
        {"project", "r1", "add", r("n", "exclude", p512.c_str()), "applied"},
        {"project", "r1", "add", r("n", "exclude", (p512 + "x").c_str()), "error: The match is a path pattern of 1 to 512 characters on one line."},
        {"project", "r1", "add", no_action, "error: The rule needs an action."},
        {"project", "r1", "add", long_reason, "applied"},
        {"project", "r1", "add", too_long_reason, "error: The reason is at most 512 characters."},
        {"project", "stale", "add", r("n", "exclude", "x/**"), "policy.revision_changed: The rules changed since this list was read; check them and try again."},
        {"project", "r1", "add", r("docs", "exclude", "x/**"), "error: a project rule named docs exists"},
        {"project", "r1", "edit", r("nope", "exclude", "x/**"), "error: no project rule named nope"},
        {"project", "r1", "edit", by_id, "applied"},  // named after its id
        {"personal", "p1", "add", r("v", "include", "vendor/**"), "policy.loosens_higher_layer: vendor/** would let in files that the project rule vendor-docs (vendor/secrets/*) keeps out"},
        {"personal", "p1", "add", r("v", "exclude", "vendor/**"), "applied"},
        {"project", "r1", "add", r("v", "include", "vendor/**"), "applied"},  // the project layer is not above itself
        {"project", "r1", "add", r("c", "pin", "config/**"), "policy.loosens_higher_layer: config/** would let in files that the Cloud rule for config/secrets/ keeps out"},
        {"project", "r1", "remove", {{"id", "project:cfg"}}, "applied"},  // removals never loosen
    };
    std::size_t passed = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.level) + " " + row.op + " " + row.rule.dump());
        EXPECT_EQ(outcome(row.level, row.rev, row.op, row.rule), row.want);
        if (row.want == "applied") ++passed;
    }
    EXPECT_EQ(fake->requests_to(kChangePath).size(), passed) << "only changes that passed every check were sent";
}

TEST_F(PolicyChange, DamagedLayersAndTheReadFailing) {
    Json doc = normal_doc();
    doc["personal"] = {{"damaged", true}, {"error", "bad toml"}, {"revision", "p1"}};
    doc.erase("project");
    serve(doc);
    EXPECT_EQ(outcome("personal", "p1", "add", r("n", "exclude", "x/**")),
              "error: The personal rules file cannot be used (bad toml); nothing was changed.");
    EXPECT_EQ(outcome("project", "r1", "add", r("n", "exclude", "x/**")),
              "error: The project rules file cannot be used (it cannot be read); nothing was changed.");
    serve(local({{"kind", "policies.history"}}));
    EXPECT_EQ(outcome("project", "r1", "add", r("n", "exclude", "x/**")),
              "error: Nothing was changed: Corvex did not list the layers (Corvex answered with something the app does "
              "not recognise; nothing was used.).");
    EXPECT_EQ(outcome("project", "r1", "add", "not a rule"),
              "error: Nothing was changed: Corvex did not list the layers (Corvex answered with something the app does "
              "not recognise; nothing was used.).")
        << "the layers are read before the rule is looked at";
    EXPECT_TRUE(fake->requests_to(kChangePath).empty());
}

TEST_F(PolicyChange, RefusalDocumentsAndTheAnyDepthHint) {
    Json doc = normal_doc();
    doc["cloud"]["rules"].push_back(J(R"({"id":"cloud:env","action":"never_send","match":"*.env","origin":{"level":"org"}})"));
    serve(doc);
    auto got = change(project.string(), "project", "r1", "add", r("e", "mark_outdated", "docs/**"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(),
              R"({"level":"project","op":"add","rule_id":"project:e","applied":false,"revision":"r1","evidence":null,)"
              R"("checked":"app","refused":{"reason":"policy.loosens_higher_layer","layer":"cloud","rule":"cloud:env",)"
              R"("origin":{"level":"org"},"message":"docs/** would let in files that the Cloud rule for *.env keeps out",)"
              R"("current_revision":null},"hint":"The Cloud rule *.env has no fixed folder, so it can match a file in any )"
              R"(folder. While it is in force, no project or personal rule may include, pin or mark files outdated; rules )"
              R"(that exclude, redact or limit still work."})");

    got = change(project.string(), "cloud", "x", "add", r("n", "exclude", "x/**"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(),
              R"({"level":"cloud","op":"add","rule_id":null,"applied":false,"revision":null,"evidence":null,"checked":"app",)"
              R"("refused":{"reason":"policy.cloud_locked","layer":"cloud","rule":null,"origin":{"level":"vault",)"
              R"("vault":"team","version":3,"key_id":"k1","issued_at":"2026-01-01"},"message":"Cloud rules are set in )"
              R"(Corvex; no local layer changes them","current_revision":null}})");
    got = change(project.string(), "project", "r1", "edit", {{"id", "cloud:s"}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["refused"]["origin"], J(R"({"level":"vault","vault":"team"})")) << "the named Cloud rule's origin";

    got = change(project.string(), "project", "stale", "remove", {{"id", "project:docs"}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["revision"], "r1");
    EXPECT_EQ((*got)["refused"]["current_revision"], "r1");
    EXPECT_EQ((*got)["refused"]["layer"], "project");
    EXPECT_EQ((*got)["refused"]["rule"], nullptr);
    EXPECT_TRUE(fake->requests_to(kChangePath).empty()) << "nothing refused reaches the companion";
}

TEST_F(PolicyChange, FrozenCloudRules) {
    Json doc = normal_doc();
    doc["cloud"]["state"] = "invalid";
    doc["cloud"]["covers_everything"] = true;
    serve(doc);
    auto got = change(project.string(), "project", "r1", "add", r("d", "exclude", "docs2/**"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["refused"]["reason"], "policy.cloud_unreachable");
    EXPECT_EQ((*got)["refused"]["rule"], nullptr);
    EXPECT_EQ((*got)["refused"]["origin"]["level"], "vault");
    EXPECT_EQ((*got)["refused"]["message"],
              "The Cloud rules could not be verified and this rule touches what they cover; it can be changed once they "
              "are verified.");

    // Offline, not covering everything: the existing rule's pattern is what
    // the Cloud rule reaches, although the new one does not.
    doc["cloud"]["state"] = "offline_last_known";
    doc["cloud"]["covers_everything"] = false;
    serve(doc);
    got = change(project.string(), "project", "r1", "edit", r("cfg", "exclude", "docs2/**"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["refused"]["rule"], "cloud:s");
    EXPECT_EQ((*got)["refused"]["message"],
              "Cloud cannot be reached and this rule touches what its last rules cover; reconnect to change it.");
    EXPECT_EQ(outcome("project", "r1", "add", r("d", "exclude", "docs2/**")), "applied");
}

TEST_F(PolicyChange, ThroughTheServiceOncePassedOnWithTheHint) {
    Json doc = normal_doc();
    doc["cloud"]["rules"].push_back(J(R"({"id":"cloud:env","action":"exclude","match":"*.env"})"));
    const Json refused = local({{"kind", "policies.changed"}, {"applied", false}, {"refused", {{"rule", "cloud:env"}}}});
    serve(doc, {{"json", refused}});
    const Json rule = {{"name", "n"}, {"action", "exclude"}, {"match", "x/**"}, {"custom", {1, 2}}};
    auto got = change(project.string(), "project", "r1", "add", rule);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["refused"], refused["refused"]);
    EXPECT_TRUE(got->contains("hint"));
    auto posts = fake->requests_to(kChangePath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"].get<std::string>(),
              Json({{"project_root", project.string()}, {"level", "project"}, {"expected_revision", "r1"}, {"op", "add"},
                    {"rule", rule}})
                  .dump());
}

TEST_F(PolicyChange, AnUnconfirmedPostIsAnAnswerAndNeverSentAgain) {
    serve(normal_doc(), {{"close_unanswered", true}});
    auto got = change(project.string(), "personal", "p1", "remove", {{"id", "personal:mine"}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"applied":null,"unconfirmed":true,"level":"personal","op":"remove"})");
    EXPECT_EQ(fake->requests_to(kChangePath).size(), 1u);
    EXPECT_EQ(fake->count({"policy", "change"}), 0);
    for (const auto& run : fake->runs()) EXPECT_FALSE(run.size() > 1 && run[1] == "change");

    serve(normal_doc(), {{"status", 500}, {"body", "broken"}});
    got = change(project.string(), "personal", "p1", "remove", {{"id", "personal:mine"}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["unconfirmed"], true);
}

TEST_F(PolicyChange, OnTheCommandLineWhenTheServiceTakesNothingAndQuotedWhole) {
    // The route answers 404: nothing was sent, so the command line takes it.
    fake->scenario(Json());
    Json scen = scenario(normal_doc(), {{"status", 404}, {"body", "no"}}, true);
    scen["cli"] = {{{"args", {"policy", "change"}}, {"match", "prefix"}, {"stdout", "working\n"}, {"json", applied()}}};
    service_up(scen);
    const Json rule = {{"name", "q"},
                       {"action", "exclude"},
                       {"match", "a/'$(touch pwned)';`touch pwned2`\\ \"x\""},
                       {"reason", "it's \"quoted\"; $(touch pwned3) \\n"}};
    auto got = change(project.string(), "project", "r1", "add", rule);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, applied());
    EXPECT_EQ(fake->requests_to(kChangePath).size(), 1u);
    ASSERT_FALSE(fake->runs().empty());
    EXPECT_EQ(fake->runs().back(),
              (std::vector<std::string>{"policy", "change", "--json", "--project-root", project.string(), "--level",
                                        "project", "--expected-revision", "r1", "--op", "add", "--rule", rule.dump()}));
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(project / name));
        EXPECT_FALSE(fs::exists(home() / name));
    }

    // Its failure is the first line of its error output.
    scen["cli"] = {{{"args", {"policy", "change"}}, {"match", "prefix"}, {"stderr", "\nerror: layer is locked\n"}, {"exit", 1}}};
    fake->scenario(scen);
    auto failed = change(project.string(), "project", "r1", "add", r("n", "exclude", "x/**"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "layer is locked");

    // Without the verb, a route that takes nothing leaves nothing to try.
    fake->scenario(scenario(normal_doc(), {{"status", 404}, {"body", "no"}}));
    failed = change(project.string(), "project", "r1", "add", r("n", "exclude", "x/**"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Corvex on this computer does not offer the policy layers yet.");
}

TEST(PolicyChangeLine, EveryValueIsOneShellWord) {
    EXPECT_EQ(change_line("/p q", "project", "r'1", "add", Json{{"match", "a'b"}}),
              R"(cor-vex policy change --json --project-root '/p q' --level 'project' --expected-revision 'r'\''1' --op 'add' --rule '{"match":"a'\''b"}')");
}

}  // namespace
}  // namespace corvex::policy_layers
