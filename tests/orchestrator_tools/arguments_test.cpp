// The check of a call's arguments against its tool's schema: the verdicts and
// paths of the cases that matter, and every verdict against a JSON Schema
// 2020-12 validator's on a table of cases built from the whole catalogue.
#include "orchestrator_tools/arguments.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orchestrator_tools/catalogue.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"

namespace corvex::queen {
namespace {

using namespace std::chrono_literals;

// Hands back a reference into the array that `tools()` keeps, so nothing is copied and callers may
// hold it while they check. Names are compared one by one, and the first match wins.
const Json& args_schema_of(std::string_view tool) {
    for (const auto& entry : tools())
        if (entry["name"] == tool) return entry["inputSchema"];
    // `ADD_FAILURE` notes the failure and lets the function go on, where an `ASSERT_*` would not
    // compile in a function that returns a value.
    ADD_FAILURE() << "no tool " << tool;
    // Static, because the caller gets a reference that must outlive this call. An empty schema has
    // no keywords, so the caller can go on after the failure is noted.
    static const Json none = Json::object();
    return none;
}

// The smallest value a schema admits: required members only, first enum values.
Json args_sample(const Json& schema) {
    // The enumeration comes before the type: for an action of create, rename or delete the sample
    // must be "create", as the plain "x" of the string branch would not fit.
    if (auto e = schema.find("enum"); e != schema.end()) return e->front();
    // A schema made of alternatives may have no `type` of its own, so this must come before `type`
    // is read. The first alternative is enough for a fitting value.
    if (auto a = schema.find("anyOf"); a != schema.end()) return args_sample(a->front());
    const Json& t = schema["type"];
    // A list of types is settled by its first name: ["integer","string"] gives 1,
    // ["string","null"] gives "x" and ["object","null"] gives an object.
    const std::string type = t.is_array() ? t.front().get<std::string>() : t.get<std::string>();
    if (type == "string") return "x";
    if (type == "integer") return 1;
    if (type == "boolean") return true;
    // An empty array fits whatever `items` says, since the schemas set no least length; a sample
    // plan therefore has no folders at all.
    if (type == "array") return Json::array();
    // Whatever the branches above did not take is built as an object, so a schema with a further
    // type, such as "number", needs a branch of its own before this line.
    Json out = Json::object();
    // Optional members are left out, and without `required` the sample stays {}. For
    // cloud_session, which requires only `session`, the result is {"session":"x"}.
    if (auto r = schema.find("required"); r != schema.end())
        for (const auto& name : *r) out[name.get<std::string>()] = args_sample(schema["properties"][name.get<std::string>()]);
    return out;
}

// `base` comes by value, so the caller's minimal arguments stay as they were and can serve for the
// next case. A name already there is replaced, a new one is added.
Json args_with(Json base, const std::string& name, Json value) {
    base[name] = std::move(value);
    return base;
}

// The smallest valid plan with `folders` folders of `sessions` sessions each.
Json args_plan(int folders, int sessions) {
    // `folders` starts as an array, not as null, so a plan with no folders still has the right
    // type. args_plan(1, 2) gives one folder "f0" with the sessions "s0" and "s1", each with the
    // prompt "go".
    Json plan = Json{{"title", "t"}, {"project", "p"}, {"folders", Json::array()}};
    for (int f = 0; f < folders; ++f) {
        Json folder = Json{{"name", "f" + std::to_string(f)}, {"sessions", Json::array()}};
        for (int s = 0; s < sessions; ++s)
            folder["sessions"].push_back(Json{{"name", "s" + std::to_string(s)}, {"prompt", "go"}});
        plan["folders"].push_back(std::move(folder));
    }
    return plan;
}

// (tool, arguments, the failing argument's path; none: the call passes).
TEST(ToolArguments, VerdictsAndPathsOfTheCasesThatMatter) {
    struct Case {
        const char* tool;
        Json arguments;
        // Members are joined with dots and array elements carry an index from zero, so the second
        // session of the first folder is `folders[0].sessions[1]`.
        std::optional<std::string> path;
    } cases[] = {
        {"cloud_overview", Json::object(), std::nullopt},
        {"cloud_overview", nullptr, std::nullopt},  // null counts as {}
        {"cloud_overview", Json{{"unlisted", Json::array({1})}}, std::nullopt},  // schemas are open
        {"cloud_session", Json::object(), "session"},
        {"cloud_session", Json{{"session", "a"}, {"turns", 2.0}}, std::nullopt},
        {"cloud_session", Json{{"session", "a"}, {"turns", 2.5}}, "turns"},
        {"cloud_session", Json{{"session", "a"}, {"turns", true}}, "turns"},
        {"cloud_session", Json{{"session", "a"}, {"turns", "3"}}, "turns"},
        {"cloud_session", Json{{"session", nullptr}}, "session"},
        {"cloud_start_session", Json{{"name", "n"}, {"prompt", "p"}}, "cwd"},  // the first missing in required order
        {"cloud_move_sessions", Json{{"sessions", Json::array({"a"})}}, "folder"},  // out of the folder is null, not absent
        {"cloud_move_sessions", Json{{"sessions", Json::array({"a"})}, {"folder", nullptr}}, std::nullopt},
        {"cloud_move_sessions", Json{{"sessions", Json::array({"a", 2})}, {"folder", "f"}}, "sessions[1]"},
        {"cloud_project", Json{{"project", "p"}, {"priority", 2}}, std::nullopt},
        {"cloud_project", Json{{"project", "p"}, {"priority", 2.0}}, std::nullopt},  // enum compares JSON values
        {"cloud_project", Json{{"project", "p"}, {"priority", 4}}, "priority"},
        {"cloud_project", Json{{"project", "p"}, {"priority", "1"}}, "priority"},
        {"cloud_project", Json{{"project", "p"}, {"authority", "rule"}}, "authority"},
        {"cloud_budget", Json{{"action", "hold"}, {"hold", nullptr}}, std::nullopt},  // ends the hold
        {"cloud_budget", Json{{"hold", Json{{"reason", "r"}}}}, std::nullopt},
        {"cloud_budget", Json{{"hold", "until friday"}}, "hold"},
        {"cloud_budget", Json{{"shares", Json{{"Masterplan", nullptr}}}}, std::nullopt},
        {"cloud_start_on_task", Json{{"project", "p"}, {"task", "#398"}}, std::nullopt},
        {"cloud_start_on_task", Json{{"project", "p"}, {"task", 398}}, std::nullopt},
        {"cloud_start_on_task", Json{{"project", "p"}, {"task", 39.5}}, "task"},
        {"cloud_message_session", Json{{"session", "s"}, {"text", "t"}, {"answers", Json::parse(R"(["1",["a","b"]])")}}, std::nullopt},
        {"cloud_message_session", Json{{"session", "s"}, {"text", "t"}, {"answers", Json::parse(R"(["1",["a",2]])")}}, "answers[1]"},
        {"cloud_message_session", Json{{"session", "s"}, {"text", "t"}, {"answers", "1"}}, "answers"},
        {"cloud_remind", Json{{"text", "t"}, {"on", Json::object()}}, "on.event"},
        {"cloud_remind", Json{{"text", "t"}, {"on", Json{{"event", "session.gone"}}}}, "on.event"},
        {"cloud_remind", Json{{"text", "t"}, {"on", Json{{"event", "app.front"}, {"repeat", 1}}}}, "on.repeat"},
        {"cloud_propose_plan", args_plan(5, 2), std::nullopt},  // five folders: the front end's limit, not the schema's
        {"cloud_propose_plan", args_with(args_plan(1, 1), "summary", 3), "summary"},
        {"cloud_propose_plan",
         [] {
             Json p = args_plan(2, 2);
             // Only the second session loses its prompt, so the expected path proves that the
             // check went past a valid element and counted it.
             p["folders"][0]["sessions"][1].erase("prompt");
             return p;
         }(),
         "folders[0].sessions[1].prompt"},
        {"cloud_propose_plan",
         [] {
             Json p = args_plan(1, 2);
             p["folders"][0]["sessions"][1]["task"] = 2.5;
             return p;
         }(),
         "folders[0].sessions[1].task"},
        {"cloud_propose_plan", Json{{"title", "t"}, {"project", "p"}, {"folders", Json::array({"api"})}}, "folders[0]"},
        {"cloud_request_secret", Json{{"name", "TOKEN"}, {"purpose", "p"}, {"scope", "forever"}}, "scope"},
    };
    for (const auto& c : cases) {
        // All cases share the assertions below, so the trace is what tells which call a failure
        // belongs to.
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        auto verdict = check_arguments(c.tool, args_schema_of(c.tool), c.arguments);
        if (!c.path) {
            // The verdict is empty when the call passes and holds the sentence otherwise. The
            // streamed part runs only when the expectation fails, which is when there is a
            // sentence to dereference.
            EXPECT_FALSE(verdict) << *verdict;
            continue;
        }
        // Must be fatal: the next line dereferences the verdict.
        ASSERT_TRUE(verdict);
        // The closing backtick is part of the prefix, so a verdict on `on` does not count for the
        // expected `on.event`. What follows the path is left to the test of the sentences.
        EXPECT_TRUE(verdict->starts_with(std::string(c.tool) + " was not called: its argument `" + *c.path + "` "))
            << *verdict;
    }
}

// Compares whole sentences, one for each way to fail. An empty verdict equals no text, so a call
// that wrongly passes fails here too.
TEST(ToolArguments, TheSentencesSayWhatIsWrong) {
    // When the arguments themselves are of the wrong type there is no member to name, so the
    // sentence speaks of "its arguments" and has no path.
    EXPECT_EQ(check_arguments("cloud_session", args_schema_of("cloud_session"), Json::array()),
              "cloud_session was not called: its arguments must be a JSON object, not an array. Nothing was done; "
              "correct the call and make it again.");
    EXPECT_EQ(check_arguments("cloud_session", args_schema_of("cloud_session"), Json{{"session", "s"}, {"turns", 2.5}}),
              "cloud_session was not called: its argument `turns` must be an integer, not a number with a fraction. "
              "Nothing was done; correct the call and make it again.");
    // 5 is an integer and so passes the type; only the enumeration stops it, and the sentence
    // lists the values it admits.
    EXPECT_EQ(check_arguments("cloud_project", args_schema_of("cloud_project"), Json{{"project", "p"}, {"priority", 5}}),
              "cloud_project was not called: its argument `priority` must be one of 1, 2, 3. Nothing was done; "
              "correct the call and make it again.");
    EXPECT_EQ(check_arguments("cloud_budget", args_schema_of("cloud_budget"), Json{{"hold", 1}}),
              "cloud_budget was not called: its argument `hold` must be an object or null, not an integer. Nothing "
              "was done; correct the call and make it again.");
    // No alternative of the `anyOf` fits, so the sentence names them all, joined with "or", and
    // the path points at the element, not at `answers`.
    EXPECT_EQ(check_arguments("cloud_message_session", args_schema_of("cloud_message_session"),
                              Json{{"session", "s"}, {"text", "t"}, {"answers", Json::array({true})}}),
              "cloud_message_session was not called: its argument `answers[0]` must be a string or an array of "
              "strings, not true. Nothing was done; correct the call and make it again.");
    EXPECT_EQ(check_arguments("cloud_set_role", args_schema_of("cloud_set_role"), Json{{"session", "s"}}),
              "cloud_set_role was not called: its argument `role` is missing. Nothing was done; correct the call "
              "and make it again.");
}

// Every schema is valid against the 2020-12 meta-schema, and on cases made
// from every tool (minimal, each required member missing, every property
// given each kind of value, and the nested ones) the check's verdict is the
// validator's.
TEST(ToolArguments, EveryVerdictIsTheJsonSchemaValidatorsToo) {
    test::TempDir dir;
    // Has a whole number written as 2.0 next to 2.5, because an integer in JSON Schema is judged
    // by value and not by notation. The last object fits the `on` of cloud_remind.
    const Json kinds = Json::parse(R"(["s", 7, 2.0, 2.5, true, false, null, [], {}, ["s"], [1], [["s"]], {"event":"app.front"}])");
    Json schemas = Json::object();
    Json cases = Json::array();
    auto add = [&](const std::string& tool, Json arguments) {
        cases.push_back(Json{{"tool", tool}, {"arguments", std::move(arguments)}});
    };
    for (const auto& entry : tools()) {
        const std::string tool = entry["name"];
        const Json& schema = entry["inputSchema"];
        // The schemas travel with the cases, so the validator judges by the very definitions the
        // check is given.
        schemas[tool] = schema;
        const Json minimal = args_sample(schema);
        add(tool, minimal);
        // An unlisted member must not change the verdict, as the schemas are open.
        add(tool, args_with(minimal, "not_listed", 1));
        // Each round starts from a fresh copy of the minimal call, so exactly one required member
        // is missing. A tool that requires nothing adds no case here.
        for (const auto& name : schema["required"]) {
            Json without = minimal;
            without.erase(name.get<std::string>());
            add(tool, std::move(without));
        }
        for (const auto& [name, sub] : schema["properties"].items()) {
            for (const auto& v : kinds) add(tool, args_with(minimal, name, v));
            // For an enumeration of strings this value has the right type, so the enumeration
            // alone decides.
            if (sub.contains("enum")) add(tool, args_with(minimal, name, "not-one-of-them"));
        }
        // Null is left out on purpose: the check counts it as {}, while a validator refuses null
        // where the type is "object", so the two would differ by design.
        for (const Json& not_object : {Json::array(), Json("s"), Json(5)}) add(tool, not_object);
    }
    // The loop above replaces whole top-level members only; these go inside `on`. No verdict is
    // written down, the validator supplies it.
    for (const char* on : {R"({})", R"({"event":"app.front"})", R"({"event":"app.back"})",
                           R"({"event":"folder.done","folder":"api","repeat":true})", R"({"event":"note.merge","session":7})",
                           R"({"session":"a"})"})
        add("cloud_remind", Json{{"text", "t"}, {"on", Json::parse(on)}});
    // Each answer is a string or an array of strings: [] and [[]] pass for want of a least length,
    // [null] fails, and [[["a"]]] is one level too deep.
    for (const char* answers : {R"(["a",["b","c"]])", R"([["a"],3])", R"([null])", R"([])", R"([[]])", R"([[["a"]]])"})
        add("cloud_message_session", Json{{"session", "s"}, {"text", "t"}, {"answers", Json::parse(answers)}});
    // Many folders and many sessions, to show that neither judge finds a limit in the schema.
    add("cloud_propose_plan", args_plan(5, 1));
    add("cloud_propose_plan", args_plan(1, 9));
    // Kept as JSON text, so that 2.0 reaches both judges as a number with a decimal point and "2"
    // as a string.
    for (const char* task : {"2.0", "2.5", "\"2\"", "true"}) {
        Json p = args_plan(2, 2);
        p["folders"][1]["sessions"][0]["task"] = Json::parse(task);
        add("cloud_propose_plan", std::move(p));
    }
    {
        Json p = args_plan(2, 2);
        p["folders"][1].erase("sessions");
        add("cloud_propose_plan", std::move(p));
    }
    for (const char* task : {"398", "\"#398\"", "398.0", "398.5", "null", "[398]"})
        add("cloud_start_on_task", Json{{"project", "p"}, {"task", Json::parse(task)}});

    const auto input = dir / "cases.json";
    test::write_file(input, Json{{"schemas", schemas}, {"cases", cases}}.dump());
    // `-I` runs Python isolated from the user's environment variables and own packages. A helper
    // that does not start, runs out of time or ends with an error fails the test; it is not
    // skipped.
    auto out = off_main::output_within(
        process::Command("python3", {"-I", (std::filesystem::path(CORVEX_SOURCE_DIR) /
                                            "tests/orchestrator_tools/schema_oracle.py").string(),
                                     input.string()}),
        60s, {});
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->status.code, 0) << out->err;
    const Json oracle = Json::parse(out->out);
    // One entry for each tool, null when its schema is valid. The number is fixed, so a tool added
    // to the catalogue has to be counted here as well.
    ASSERT_EQ(oracle["meta"].size(), 40u);
    for (const auto& [tool, error] : oracle["meta"].items()) EXPECT_TRUE(error.is_null()) << tool << ": " << error;
    // Verdicts are matched to cases by position alone, so the lengths must agree before the loop
    // indexes both.
    ASSERT_EQ(oracle["verdicts"].size(), cases.size());
    std::size_t passes = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string tool = cases[i]["tool"];
        // An empty verdict means the call passes, hence the negation; as a bool it then adds 0 or
        // 1 to the count.
        const bool ours = !check_arguments(tool, schemas[tool], cases[i]["arguments"]);
        passes += ours;
        EXPECT_EQ(ours, oracle["verdicts"][i].get<bool>()) << tool << " " << cases[i]["arguments"].dump();
    }
    // Both verdicts occur in numbers: the table is not all passes or all failures.
    EXPECT_GT(passes, 100u);
    EXPECT_GT(cases.size() - passes, 500u);
}

}  // namespace
}  // namespace corvex::queen
