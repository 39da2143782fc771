// The tool catalogue: the whole of it against a golden file a person read,
// the shape rules every entry keeps, and the edge cases of single entries.
#include "orchestrator_tools/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "orchestrator_tools/plan_tool.hpp"
#include "secret_request/request.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"

namespace corvex::queen {
namespace {

// Gives null for an unknown name and records no failure itself, so a caller must check that it got
// an object before it draws conclusions from a missing member.
const Json& catalogue_entry(std::string_view name) {
    static const Json none;
    for (const auto& entry : tools())
        if (entry["name"] == name) return entry;
    return none;
}

// Walks every schema below `schema`, property schemas and item schemas included.
void catalogue_walk(const Json& schema, const std::string& where, const std::function<void(const Json&, const std::string&)>& see) {
    // The schema itself is seen before its parts, and `where` grows with each step: the strings
    // inside the answers of cloud_message_session are seen at
    // "cloud_message_session/properties/answers/items/anyOf/1/items".
    see(schema, where);
    // The keys under `properties` are argument names, not keywords, so the map itself is never
    // handed to `see`; otherwise an argument called "name" would count as an unknown keyword.
    if (auto p = schema.find("properties"); p != schema.end())
        for (const auto& [name, sub] : p->items()) catalogue_walk(sub, where + "/properties/" + name, see);
    // Together with `properties` and `anyOf` these are the places where the walk finds schemas
    // within schemas. A new keyword that holds schemas needs its own step, or what lies below it
    // goes unseen.
    if (auto i = schema.find("items"); i != schema.end()) catalogue_walk(*i, where + "/items", see);
    if (auto a = schema.find("anyOf"); a != schema.end())
        for (std::size_t n = 0; n < a->size(); ++n) catalogue_walk((*a)[n], where + "/anyOf/" + std::to_string(n), see);
}

// Byte for byte, as a person read it: names, descriptions with their
// characters, schemas and annotations, every key in its place.
TEST(ToolCatalogue, MatchesTheGoldenFileByteForByte) {
    const std::string golden =
        test::read_file(std::filesystem::path(CORVEX_SOURCE_DIR) / "tests/orchestrator_tools/catalogue.golden.json");
    // Stops at an empty text, before the comparison would print the whole catalogue as a
    // difference.
    ASSERT_FALSE(golden.empty());
    // `dump(2)` indents by two spaces and ends without a newline, so one is added. The golden file
    // must have just this layout: other spacing fails the test even when the JSON means the same.
    EXPECT_EQ(tools().dump(2) + "\n", golden);
}

TEST(ToolCatalogue, OrderNamesAnnotationsAndTheEntriesOfOthers) {
    const Json& all = tools();
    // Fatal, like the check of the names below, because fixed positions up to 39 are read
    // afterwards.
    ASSERT_EQ(all.size(), 40u);
    const auto names = tool_names();
    ASSERT_EQ(names.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(all[i]["name"], names[i]) << i;
    EXPECT_EQ(names.front(), "cloud_overview");
    // Indexes count from zero, so this is the 37th tool. A tool put in before it shifts these
    // positions and has to be reflected here.
    EXPECT_EQ(names[36], "cloud_move_everything");
    EXPECT_EQ(names[37], "cloud_request_secret");
    EXPECT_EQ(names[38], "cloud_open");
    EXPECT_EQ(names.back(), "cloud_propose_plan");
    // A set drops duplicates, so a name used twice would leave fewer than 40.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 40u);
    // Positions 38 and 40 are the definitions of their own modules, unchanged.
    EXPECT_EQ(all[37].dump(), secret_request::tool().dump());
    // Compares the written text, so a different order of keys counts as a change too.
    EXPECT_EQ(all[39].dump(), plan_tool::tool().dump());

    const std::set<std::string> read_only = {"cloud_overview", "cloud_session",   "cloud_messages", "cloud_roles",
                                             "cloud_projects", "cloud_status",    "cloud_tasks",    "cloud_pipelines",
                                             "cloud_knowledge", "cloud_docs",     "cloud_memory",   "cloud_history",
                                             "cloud_related",  "cloud_reminders"};
    // Gathers the tools that do carry annotations. Comparing the two sets at the end catches both
    // a tool that lost the hint and one that gained it without being listed.
    std::set<std::string> annotated;
    for (const auto& entry : all) {
        const std::string name = entry["name"];
        SCOPED_TRACE(name);
        EXPECT_TRUE(name.starts_with("cloud_"));
        // A vector and not a set, so the order of the keys is checked along with their presence.
        std::vector<std::string> keys;
        for (const auto& [k, v] : entry.items()) keys.push_back(k);
        if (entry.contains("annotations")) {
            annotated.insert(name);
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
            // The exact text also rules out any further hint beside this one.
            EXPECT_EQ(entry["annotations"].dump(), R"({"readOnlyHint":true})");
        } else {
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
        }
        // Borrows the string without a copy, and throws if the description is not a string, which
        // fails the test.
        const std::string& text = entry["description"].get_ref<const std::string&>();
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(annotated, read_only);
}

// Every schema as MCP clients read it: an open object at the root, only the
// keywords the argument check knows, no limits as keywords, and the only
// numbers those of one enumeration.
TEST(ToolCatalogue, SchemasUseOnlyTheKnownKeywordsAndNoLimits) {
    const std::set<std::string> known = {"type", "properties", "required", "enum", "items", "anyOf", "description"};
    // Gets one entry for each number found in an enumeration, not one for each schema, so [1,2,3]
    // leaves the same place three times.
    std::vector<std::string> numbers_at;
    for (const auto& entry : tools()) {
        const Json& schema = entry["inputSchema"];
        const std::string name = entry["name"];
        std::vector<std::string> keys;
        for (const auto& [k, v] : schema.items()) keys.push_back(k);
        // Exactly these three keys, in this order, even when nothing is required. Other tests read
        // `properties` and `required` at the root without looking first, and rely on this.
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required"})) << name;
        EXPECT_EQ(schema["type"], "object") << name;
        // A failed `ASSERT_TRUE` in the lambda leaves only that one visit; the walk goes on with
        // the other schemas.
        catalogue_walk(schema, name, [&](const Json& s, const std::string& where) {
            ASSERT_TRUE(s.is_object()) << where;
            for (const auto& [k, v] : s.items()) EXPECT_TRUE(known.contains(k)) << where << " has " << k;
            // A required name that is not among the properties could never be described to a
            // caller. For cloud_move_sessions both "sessions" and "folder" must be declared.
            if (auto r = s.find("required"); r != s.end()) {
                EXPECT_TRUE(r->is_array()) << where;
                for (const auto& n : *r) EXPECT_TRUE(s["properties"].contains(n)) << where << " requires " << n;
            }
            if (auto e = s.find("enum"); e != s.end())
                for (const auto& v : *e)
                    if (v.is_number()) numbers_at.push_back(where);
        });
    }
    // The three equal places are the values 1, 2 and 3 of the priority. A number in an enumeration
    // anywhere else, or a fourth priority, fails here.
    EXPECT_EQ(numbers_at, (std::vector<std::string>(3, "cloud_project/properties/priority")));
}

// The single entries' edge cases: (tool, JSON pointer, the value there; null: no such member).
TEST(ToolCatalogue, EdgeCasesOfSingleEntries) {
    const Json empty_schema = Json::parse(R"({"type":"object","properties":{},"required":[]})");
    const Json strings = Json::parse(R"({"type":"string"})");
    struct Case {
        const char* tool;
        const char* pointer;
        // Since null stands for "no such member", this table cannot ask for a member whose value
        // is null.
        Json expected;
    } cases[] = {
        {"cloud_overview", "/inputSchema/required", Json::array()},
        {"cloud_roles", "/inputSchema", empty_schema},
        {"cloud_projects", "/inputSchema", empty_schema},
        {"cloud_session", "/inputSchema/required", Json::array({"session"})},
        {"cloud_start_session", "/inputSchema/required", Json::array({"name", "cwd", "prompt"})},
        {"cloud_start_session", "/inputSchema/properties/task", Json::parse(R"~({"type":"integer","description":"Shared task number (optional, never required): when a task exists, the start becomes cloud_start_on_task on it in this project (it claims the task and puts the number in the brief)"})~")},
        {"cloud_set_role", "/inputSchema/required", Json::array({"session", "role"})},
        {"cloud_folder", "/inputSchema/required", Json::array({"action", "name"})},
        {"cloud_folder", "/inputSchema/properties/action", Json::parse(R"({"type":"string","enum":["create","rename","delete"]})")},
        {"cloud_project", "/inputSchema/required", Json::array({"project"})},
        {"cloud_project", "/inputSchema/properties/priority", Json::parse(R"({"type":"integer","enum":[1,2,3]})")},
        {"cloud_project", "/inputSchema/properties/authority", Json::parse(R"({"type":"string","enum":["observe","organise","execute"]})")},
        {"cloud_move_sessions", "/inputSchema/required", Json::array({"sessions", "folder"})},
        {"cloud_move_sessions", "/inputSchema/properties/folder/type", Json::array({"string", "null"})},
        {"cloud_move_sessions", "/inputSchema/properties/sessions/items", strings},
        {"cloud_rename_session", "/inputSchema/properties", Json::parse(R"({"session":{"type":"string"},"name":{"type":"string"}})")},
        {"cloud_resume_session", "/inputSchema/required", Json::array({"conversation"})},
        {"cloud_message_session", "/inputSchema/required", Json::array({"session", "text"})},
        {"cloud_message_session", "/inputSchema/properties/answers/items", Json::parse(R"({"anyOf":[{"type":"string"},{"type":"array","items":{"type":"string"}}]})")},
        {"cloud_pipelines", "/inputSchema/required", Json::array({"project"})},
        {"cloud_propose_task", "/inputSchema/required", Json::array({"project", "title", "acceptance"})},
        {"cloud_task_decide", "/inputSchema/required", Json::array({"project", "number", "accept"})},
        {"cloud_task_priority", "/inputSchema/properties/priority", Json::parse(R"({"type":"string","enum":["high","normal"]})")},
        {"cloud_budget", "/inputSchema/required", Json::array()},
        {"cloud_budget", "/annotations", nullptr},
        {"cloud_budget", "/inputSchema/properties/hold/type", Json::array({"object", "null"})},
        {"cloud_start_on_task", "/inputSchema/required", Json::array({"project", "task"})},
        {"cloud_start_on_task", "/inputSchema/properties/task/type", Json::array({"integer", "string"})},
        {"cloud_memory", "/inputSchema/properties/kind/enum", Json::array({"all", "person", "agent", "reminder", "episode", "other"})},
        {"cloud_related", "/inputSchema/properties/depth/description", "Hops to follow (1-3, default 2)"},
        {"cloud_reminders", "/inputSchema", Json::parse(R"({"type":"object","properties":{"all":{"type":"boolean"}},"required":[]})")},
        {"cloud_remind_cancel", "/inputSchema", Json::parse(R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})")},
        {"cloud_remind", "/inputSchema/required", Json::array({"text"})},
        {"cloud_remind", "/inputSchema/properties/on/required", Json::array({"event"})},
        {"cloud_remind", "/inputSchema/properties/on/properties/event", Json::parse(R"({"type":"string","enum":["session.done","session.asks","session.fails","folder.done","note.merge","note.install","app.front"]})")},
        {"cloud_remind", "/inputSchema/properties/for/enum", Json::array({"queen", "person"})},
        {"cloud_conversation_message", "/inputSchema/required", Json::array({"conversation", "text"})},
        {"cloud_conversation_message", "/inputSchema/properties/text", strings},
        {"cloud_move_everything", "/inputSchema/required", Json::array()},
        {"cloud_open", "/inputSchema/properties/session", strings},
        {"cloud_propose_plan", "/inputSchema/required", Json::array({"title", "project", "folders"})},
        {"cloud_propose_plan", "/inputSchema/properties/folders/items/required", Json::array({"name", "sessions"})},
        {"cloud_propose_plan", "/inputSchema/properties/folders/items/properties/sessions/description", nullptr},
        {"cloud_propose_plan", "/inputSchema/properties/folders/items/properties/sessions/items/required", Json::array({"name", "prompt"})},
        {"cloud_propose_plan", "/annotations", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + c.pointer);
        const Json& entry = catalogue_entry(c.tool);
        // Needed above all for the cases that expect no member: a misspelt tool gives null, which
        // contains nothing, and the case would pass without having looked at any entry.
        ASSERT_TRUE(entry.is_object());
        // Each part after a slash is one step down, so
        // "/inputSchema/properties/folders/items/required" leads to what a single folder of a plan
        // must have.
        const auto pointer = Json::json_pointer(c.pointer);
        if (c.expected.is_null()) {
            EXPECT_FALSE(entry.contains(pointer));
            continue;
        }
        // Fatal, because `at` throws when the pointer leads nowhere.
        ASSERT_TRUE(entry.contains(pointer));
        EXPECT_EQ(entry.at(pointer).dump(), c.expected.dump());  // key order counts
    }
}

TEST(ToolCatalogue, BuiltOnceTheSameForEveryReader) {
    // Compares addresses, not contents: every call must give the same object. The references
    // handed out by helpers such as `catalogue_entry` point into it and would dangle if each call
    // built a new one.
    EXPECT_EQ(&tools(), &tools());
    EXPECT_EQ(tool_list().dump(), tools().dump());
}

TEST(ToolCatalogue, InputSchemaKeepsItsMembersAndTheGivenOrder) {
    Json props = Json::object();
    // "b" goes in before "a" on purpose: an object that sorted its keys would put "a" first, and
    // the text below would differ.
    props["b"] = Json{{"type", "string"}};
    props["a"] = Json{{"type", "integer"}};
    EXPECT_EQ(input_schema(props, {"b", "a"}).dump(),
              R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}},"required":["b","a"]})");
    // With nothing given, both members are still written, as {} and [], and not as null or left
    // out. This is the shape that tools without arguments have.
    EXPECT_EQ(input_schema(Json::object(), {}).dump(), R"({"type":"object","properties":{},"required":[]})");
}

}  // namespace
}  // namespace corvex::queen
