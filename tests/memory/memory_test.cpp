// `queen_memory` and `queen_memory_forget` against the shared fake companion
// and its service: where the list comes from, the recovery's reads in the
// companion's argument log, the one slot, and every outcome of a removal.
#include "memory/memory.hpp"

#include <gtest/gtest.h>

#include "../graph/graph_fixture.hpp"
#include "base/utf8.hpp"
#include "companion/instance_routes.hpp"
#include "memory/reader.hpp"

namespace corvex::memory {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
const Words kList = {"knowledge", "list"};
const Words kRemove = {"knowledge", "remove"};

Json qm_list(const Json& facts) {
    return {{"contract", "local-read/1"}, {"kind", "knowledge.list"}, {"facts", facts}, {"total", facts.size()}};
}
Json qm_fact(const std::string& category, const std::string& key) { return {{"category", category}, {"key", key}}; }
Json qm_entry(const Words& args, Json answer) {
    answer["args"] = args;
    return answer;
}
const Json kWithheld = {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "withheld"}, {"message", "m"}}}};

class QueenMemory : public test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        queen = utf8::lossy(state->queen_dir.native());
        fs::create_directories(queen);
    }
    // The scenario: `cli` entries (no service unless `routes` are given).
    void scenario(Json cli, Json routes = nullptr) {
        if (routes.is_null()) cli.push_back(qm_entry({"serve", "--daemon"}, {{"builtin", true}, {"fail", true}}));
        Json s = {{"cli", cli}};
        if (!routes.is_null()) s["service"] = {{"routes", routes}};
        fake->scenario(s);
        if (!routes.is_null()) fake->start_service();
    }
    Words list_args(std::uint64_t limit) const {
        return {"knowledge", "list", "--json", "--project-root", queen, "--limit", std::to_string(limit)};
    }
    static Json list_route(Json answer) {
        answer["method"] = "GET";
        answer["path"] = "/v1/local/knowledge";
        answer["kind"] = "knowledge.list";
        answer["params"] = {"project_root", "limit"};
        return answer;
    }
    static Json remove_route(Json answer) {
        answer["method"] = "POST";
        answer["path"] = "/v1/local/knowledge/removed";
        answer["kind"] = "knowledge.removed";
        answer["params"] = {"project_root"};
        return answer;
    }
    Json forget_call(const std::string& category, const std::string& key) {
        return call("queen_memory_forget", {{"category", category}, {"key", key}});
    }
    std::string queen;
};

TEST_F(QueenMemory, ArgumentsAndTheFolder) {
    scenario(Json::array());
    EXPECT_EQ(call("queen_memory", {{"host", "-box"}}), "!invalid host");
    EXPECT_EQ(call("queen_memory", {{"host", "box"}}), "!a host needs the Orchestrator's folder there");
    EXPECT_EQ(call("queen_memory", {{"host", "box"}, {"cwd", "  "}}), "!a host needs the Orchestrator's folder there");
    EXPECT_EQ(call("queen_memory", {{"force", "yes"}}),
              "!invalid args `force` for command `queen_memory`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(call("queen_memory_forget", {{"key", "k"}}),
              "!invalid args `category` for command `queen_memory_forget`: command queen_memory_forget missing "
              "required key category");
    fs::remove_all(queen);
    EXPECT_EQ(call("queen_memory", {{"cwd", project}}), failed("The Orchestrator's folder is missing.", false));
    EXPECT_EQ(forget_call("c", "k"), "!The Orchestrator's folder is missing.");
    EXPECT_TRUE(runs_of(kList).empty());
    EXPECT_EQ(testing::slot_key(), std::nullopt);
}

TEST_F(QueenMemory, TheServiceFirstAndItsRefusalStands) {
    scenario(Json::array(), Json::array({list_route({{"json", qm_list(Json::array({qm_fact("c", "k")}))}})}));
    const Json first = call("queen_memory", {{"cwd", "/elsewhere"}});
    EXPECT_EQ(first.dump(), R"({"ok":true,"facts":[{"category":"c","key":"k"}],"total":1,"truncated":false})");
    auto requests = fake->requests_to("/v1/local/knowledge");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["query"], "project_root=" + instance::enc(queen) + "&limit=1000");
    EXPECT_TRUE(runs_of(kList).empty());

    // The service's refusal with an error status is the answer: no command line.
    scenario(Json::array(), Json::array({list_route(
                                {{"status", 500},
                                 {"json", {{"contract", "local-read/1"}, {"kind", "error"},
                                           {"error", {{"code", "db"}, {"message", "store locked"}}}}}})}));
    EXPECT_EQ(call("queen_memory", {{"force", true}}), failed("store locked", false));
    EXPECT_TRUE(runs_of(kList).empty());
}

TEST_F(QueenMemory, WithoutTheServiceTheCommandLineAndTheSlot) {
    scenario(Json::array({qm_entry(list_args(1000), {{"stdout", "note\n"}, {"json", qm_list(Json::array({qm_fact("c", "k")}))}})}));
    memory::testing::set_clock([] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); });
    const Json first = call("queen_memory", Json::object());
    EXPECT_EQ(first["facts"].size(), 1u) << first;
    EXPECT_EQ(runs_of(kList), (std::vector<Words>{list_args(1000)}));
    EXPECT_EQ(testing::slot_key(), queen);

    memory::testing::set_clock([] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + std::chrono::seconds(29); });
    EXPECT_EQ(call("queen_memory", Json::object()), first);
    EXPECT_EQ(runs_of(kList).size(), 1u);
    EXPECT_EQ(call("queen_memory", {{"force", true}}), first);
    EXPECT_EQ(runs_of(kList).size(), 2u);

    // Another folder takes the one slot; the first folder is read again.
    const std::string other = (root() / "other").string();
    fs::create_directories(other);
    EXPECT_EQ(list_at(std::nullopt, other, false, std::nullopt)["ok"], false);  // no scenario entry: a failure
    EXPECT_EQ(testing::slot_key(), queen);                                        // failures are not kept
    scenario(Json::array({qm_entry({"knowledge", "list", "--json", "--project-root", other, "--limit", "1000"},
                                {{"json", qm_list(Json::array())}}),
                          qm_entry(list_args(1000), {{"json", qm_list(Json::array({qm_fact("c", "k")}))}})}));
    EXPECT_EQ(list_at(std::nullopt, other, false, std::nullopt)["ok"], true);
    EXPECT_EQ(testing::slot_key(), other);
    const std::size_t before = runs_of(kList).size();
    call("queen_memory", Json::object());
    EXPECT_EQ(runs_of(kList).size(), before + 1);

    memory::testing::set_clock([] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(2); });
    call("queen_memory", Json::object());
    EXPECT_EQ(runs_of(kList).size(), before + 2);
}

TEST_F(QueenMemory, AWithheldListIsReadAgainPartByPart) {
    const Json cli = Json::array({
        qm_entry(list_args(1000), {{"json", kWithheld}, {"exit", 1}}),
        qm_entry({"knowledge", "list", "--json", "--project-root", queen, "--limit", "200", "--category", "handoff"},
              {{"stderr", "timeout"}, {"exit", 1}}),
        qm_entry({"knowledge", "list", "--json", "--project-root", queen, "--limit", "50", "--category", "handoff",
               "--query", "it's $x"},
              {{"json", qm_list({qm_fact("handoff", "other"), qm_fact("handoff", "it's $x")})}}),
        qm_entry(list_args(200), {{"json", kWithheld}}),
        qm_entry(list_args(50), {{"json", qm_list({qm_fact("handoff", "it's $x"), qm_fact("notes", "n")})}}),
    });
    scenario(cli);
    const Json got = call("queen_memory", {{"handoff", "  it's $x "}});
    EXPECT_EQ(got["facts"].dump(), R"([{"category":"handoff","key":"it's $x"},{"category":"notes","key":"n"}])");
    EXPECT_EQ(got["withheld"], true);
    EXPECT_EQ(got["ok"], true);
    std::vector<Words> runs = runs_of(kList);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[2].back(), "it's $x");
    EXPECT_EQ(runs[3], list_args(200));
    EXPECT_EQ(runs[4], list_args(50));
    EXPECT_EQ(testing::slot_key(), queen);  // a partial answer is kept

    // A handoff key that a command line would take for an option is dropped,
    // as is one with a line feed.
    for (const char* key : {"--all", "a\nb"}) {
        const std::size_t before = runs_of(kList).size();
        call("queen_memory", {{"force", true}, {"handoff", key}});
        runs = runs_of(kList);
        ASSERT_EQ(runs.size(), before + 4) << key;  // the list, handoff 200, all 200, all 50
        for (std::size_t i = before; i < runs.size(); ++i) {
            EXPECT_EQ(std::find(runs[i].begin(), runs[i].end(), "--query"), runs[i].end()) << key;
        }
    }
}

TEST_F(QueenMemory, TheServiceConfirmsARemoval) {
    const struct {
        Json answer;
        std::string want;
    } cases[] = {
        {{{"json", {{"contract", "local-read/1"}, {"kind", "knowledge.removed"}, {"removed", true}}}}, "Removed a b/k'1."},
        {{{"json", {{"contract", "local-read/1"}, {"kind", "knowledge.removed"}, {"removed", false}}}}, "a b/k'1 was not there."},
        {{{"json", {{"contract", "local-read/1"}, {"kind", "knowledge.removed"}, {"removed", "yes"}}}},
         "!Corvex did not confirm it; the list shows whether it is gone."},
        {{{"status", 403}, {"json", {{"contract", "local-read/1"}, {"error", {{"code", "forbidden"}, {"message", " not yours "}}}}}},
         "!not yours"},
        {{{"status", 500}, {"body", "oops"}},
         "!Corvex did not confirm it (the Corvex service answered 500); the list shows whether it is gone."},
    };
    for (const auto& c : cases) {
        scenario(Json::array({qm_entry(list_args(1000), {{"json", qm_list(Json::array())}})}),
                 Json::array({remove_route(c.answer)}));
        ASSERT_EQ(list_at(std::nullopt, queen, true, std::nullopt)["ok"], true);
        ASSERT_EQ(testing::slot_key(), queen);
        const std::size_t posts = fake->requests_to("/v1/local/knowledge/removed").size();
        EXPECT_EQ(forget_call(" a b ", " k'1\t"), c.want);
        const auto requests = fake->requests_to("/v1/local/knowledge/removed");
        ASSERT_EQ(requests.size(), posts + 1) << c.want;  // sent once, never again
        EXPECT_EQ(requests.back()["body"], Json({{"id", "a b/k'1"}, {"project_root", queen}}).dump(-1));
        EXPECT_EQ(testing::slot_key(), std::nullopt) << c.want;
        EXPECT_TRUE(runs_of(kRemove).empty()) << c.want;
        fake->stop_services();
        instance::testing::reset();
    }
}

TEST_F(QueenMemory, WithoutTheServiceTheCommandLineRemoves) {
    const Json ok_list = qm_entry(list_args(1000), {{"json", qm_list(Json::array())}});
    // A 404 without a document means no such route: the command line runs.
    scenario(Json::array({ok_list, qm_entry({"knowledge", "remove", "--category", "c;$(x)", "--key", "k"},
                                        {{"stdout", "  Removed.  \n"}, {"stderr", "  note \n"}})}),
             Json::array({remove_route({{"status", 404}, {"body", "not here"}})}));
    EXPECT_EQ(forget_call("c;$(x)", "k"), "Removed.\nnote");
    EXPECT_EQ(runs_of(kRemove).size(), 1u);
    fake->stop_services();
    instance::testing::reset();

    const struct {
        Json answer;
        std::string want;
    } cases[] = {
        {{{"exit", 0}}, ""},
        {{{"stderr", "\n  no such entry \nmore"}, {"exit", 1}}, "!no such entry"},
        {{{"exit", 3}}, "!cor-vex knowledge remove failed"},
    };
    for (const auto& c : cases) {
        scenario(Json::array({ok_list, qm_entry({"knowledge", "remove", "--category", "c", "--key", "k"}, c.answer)}));
        ASSERT_EQ(list_at(std::nullopt, queen, true, std::nullopt)["ok"], true);
        EXPECT_EQ(forget_call("c", "k"), c.want);
        EXPECT_EQ(testing::slot_key(), std::nullopt);
    }

    // A part that a command line would take for an option never reaches it,
    // and the slot stays.
    ASSERT_EQ(list_at(std::nullopt, queen, true, std::nullopt)["ok"], true);
    const std::size_t removes = runs_of(kRemove).size();
    EXPECT_EQ(forget_call("c", "--all"), "!Unknown entry.");
    EXPECT_EQ(forget_call("-c", "k"), "!Unknown entry.");
    EXPECT_EQ(forget_call("c", std::string(201, 'k')), "!Unknown entry.");
    EXPECT_EQ(runs_of(kRemove).size(), removes);
    EXPECT_EQ(testing::slot_key(), queen);
}

}  // namespace
}  // namespace corvex::memory
