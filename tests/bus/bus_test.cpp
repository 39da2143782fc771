/*
 * Checks how loosely typed records from the bus become rows of a fixed shape. agent_row turns
 * presence entries into rows, while routed_message and registry_message bring two different
 * message formats to the same sixteen members, looking up sessions by agent id on the way. A wrong
 * or absent input gives a null or default member, so the set of members stays the same even for
 * something that is not an object. notice_action filters the task buttons a message may carry, and
 * both message functions put its result in task_action.
 */
#include "bus/bus.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::bus {
namespace {

// Comparing dumps rather than values fixes the order of the members as well as their content. The
// session is passed in by the caller and is not read from the entry.
TEST(BusAgentRow, MembersAreIndependentAndComplete) {
    const Json empty = agent_row(Json::object(), std::string("ws-1"));
    const Json want_empty = Json::parse(R"({"agent_id":null,"role":null,"status":null,"status_message":null,
        "project_root":null,"last_active":null,"host":null,"pid":0,"alive":false,"session":"ws-1",
        "app_session":null,"display_name":null,"kind":null,"instance":null,"vault":null})");
    EXPECT_EQ(empty.dump(), Json(want_empty).dump()) << "all fifteen, in order";
    EXPECT_EQ(agent_row(Json("not an object"), std::nullopt).size(), 15u);

    const std::string long_name(200, 'n');
    // Every row gives one entry and the one member it decides, so a wrong type in one place is
    // seen not to depend on the rest.
    const struct {
        const char* entry;
        const char* member;
        Json want;
    } rows[] = {
        {R"({"pid":-5})", "pid", 0},
        {R"({"pid":12.5})", "pid", 0},
        {R"({"pid":"42"})", "pid", 0},
        {R"({"pid":42})", "pid", 42},
        {R"({"alive":"true"})", "alive", false},
        {R"({"alive":true})", "alive", true},
        {R"({"transport":"ssh"})", "host", nullptr},
        {R"({"transport":{"host":"box"}})", "host", "box"},
        {R"({"agent_id":7})", "agent_id", 7},
        {R"({"app_session_id":"   "})", "app_session", nullptr},
        {R"({"app_session_id":" ws a "})", "app_session", " ws a "},
        {"{\"display_name\":\"\\u0007  Ada\\n\"}", "display_name", "Ada"},
        {R"({"display_name":"   "})", "display_name", ""},
        {R"({"display_name":""})", "display_name", nullptr},
        {R"({"display_name":5})", "display_name", nullptr},
        {R"({"instance":{"name":" laptop "}})", "instance", "laptop"},
        {R"({"project":{"vault":"team"}})", "vault", "team"},
        {R"({"kind":"claude"})", "kind", "claude"},
    };
    // A few outcomes are easy to mix up. A pid that is negative, fractional or a string becomes 0.
    // A blank app_session_id is null, yet " ws a " keeps its spaces. For display_name emptiness is
    // tested before trimming, so "" gives null while three spaces give an empty string.
    for (const auto& r : rows) {
        EXPECT_EQ(agent_row(Json::parse(r.entry), std::nullopt)[r.member], r.want) << r.entry;
    }
    Json named;
    // The two length rules differ: a display name is cut to 128 characters, but an app session
    // over 256 is dropped as a whole, since a cut id would no longer name the same session.
    named["display_name"] = long_name;
    EXPECT_EQ(agent_row(named, std::nullopt)["display_name"], std::string(128, 'n'));
    Json long_app;
    long_app["app_session_id"] = std::string(257, 'a');
    EXPECT_EQ(agent_row(long_app, std::nullopt)["app_session"], nullptr);
    long_app["app_session_id"] = std::string(256, 'a');
    EXPECT_EQ(agent_row(long_app, std::nullopt)["app_session"], std::string(256, 'a'));
}

TEST(BusMessages, RoutedShape) {
    // The entry with the empty key is there for the lookups further down that end up with an empty
    // sender.
    const SessionMap sessions{{"a1", "ws-a"}, {"b2", "ws-b"}, {"", "ws-empty"}};
    // cursor has no place in the result. The two sessions come from the map, and remote is true
    // because remote_address is not empty.
    const Json full = routed_message(Json::parse(R"({"id":"m1","from":"a1","to":"b2","category":"note",
        "priority":"high","message":"hi","timestamp":"2024-01-01T00:00:00Z","project_root":"/p","read_by":["b2"],
        "task_id":9,"thread":"t","remote_address":"host-a","cursor":"m1.5"})"),
                                     sessions);
    const Json want = Json::parse(R"({"id":"m1","from":"a1","to":"b2","category":"note","priority":"high",
        "message":"hi","timestamp":"2024-01-01T00:00:00Z","project_root":"/p","from_session":"ws-a",
        "to_session":"ws-b","read_by":["b2"],"task_id":9,"thread":"t","remote":true,"remote_address":"host-a",
        "task_action":null})");
    EXPECT_EQ(full.dump(), Json(want).dump());

    // With nothing to read there are still sixteen members, and so there are for a bare number.
    const Json bare = routed_message(Json::object(), {});
    EXPECT_EQ(bare.size(), 16u);
    EXPECT_EQ(bare["id"], nullptr);
    EXPECT_EQ(bare["timestamp"], nullptr);
    EXPECT_EQ(routed_message(Json(3), {}).size(), 16u);

    // A sender that is not a string becomes "", and the lookup then runs with that empty name.
    // This map has no such key, so the session is null; with the map above the same input finds
    // ws-empty.
    const Json numbered = routed_message(Json::parse(R"({"from":7,"remote_address":""})"), {{"a", "ws"}});
    EXPECT_EQ(numbered["from"], "");
    EXPECT_EQ(numbered["from_session"], nullptr);
    EXPECT_EQ(numbered["remote"], false);
    EXPECT_EQ(numbered["remote_address"], nullptr);
    EXPECT_EQ(routed_message(Json::parse(R"({"from":7})"), sessions)["from_session"], "ws-empty");
    // An absent recipient stays null and is not looked up as an empty name, or ws-empty would turn
    // up here as well.
    const Json to_all = routed_message(Json::parse(R"({"from":"a1"})"), sessions);
    EXPECT_EQ(to_all["to"], nullptr);
    EXPECT_EQ(to_all["to_session"], nullptr);
}

// A snapshot hands its entries and messages over to be moved out of; the rows
// must be those made from a copy the caller keeps.
TEST(BusRows, MovedOutOfEqualsCopied) {
    // A full entry, an empty one and one that is no object, so that the moving path meets present,
    // absent and unusable members.
    const Json entries[] = {
        Json::parse(R"({"agent_id":"a1","role":"lead","status":"active","status_message":"on it","project_root":"/p",
            "last_active":"2024-01-01T00:00:00Z","transport":{"host":"box"},"pid":42,"alive":true,
            "app_session_id":"ws-1","display_name":" Ada ","kind":"claude","instance":{"name":"laptop"},
            "project":{"vault":"team"}})"),
        Json::object(),
        Json("not an object"),
    };
    for (const auto& e : entries) {
        // Json(e) is a temporary and can be moved from; plain e is an lvalue and has to be left as
        // it was.
        EXPECT_EQ(agent_row(Json(e), std::string("ws-1")).dump(), agent_row(e, std::string("ws-1")).dump()) << e;
    }
    const SessionMap sessions{{"cloud", "ws-c"}, {"b2", "ws-b"}};
    // The long text is past any small-string buffer, so a move really takes its storage. The
    // second message has one id as sender and recipient, and the ids are needed for the session
    // lookup too: moving one out before that lookup would show up as a difference.
    const Json messages[] = {
        Json::parse(R"({"id":"m1","from":"cloud","to":"b2","category":"note","priority":"high",
            "message":")" + std::string(300, 'x') + R"(","timestamp":"2024-01-01T00:00:00Z","project_root":"/p",
            "read_by":["b2"],"task_id":9,"thread":"t","remote_address":"host-a",
            "task_action":{"task":3,"actions":["claim","show"]}})"),
        Json::parse(R"({"from":"b2","to":"b2","message":"self"})"),
        Json(3),
    };
    for (const auto& m : messages) {
        EXPECT_EQ(routed_message(Json(m), sessions).dump(), routed_message(m, sessions).dump()) << m;
    }
    // The input lists claim before show; the result has them in the fixed order.
    EXPECT_EQ(routed_message(Json(messages[0]), sessions)["task_action"],
              Json::parse(R"({"task":3,"actions":["show","claim"]})"));
}

TEST(BusMessages, RegistryShapeAndRelayMark) {
    // The address is what lies between "cloud:" and the last colon after it: "cloud:a:b:c" gives
    // "a:b". With no further colon the whole rest is taken, so "cloud:" alone is remote with an
    // empty address, which is not the same as null. The prefix is matched with its case.
    const struct {
        const char* request_id;
        bool remote;
        Json address;
    } rows[] = {
        {"cloud:team-7:42", true, "team-7"}, {"cloud:a:b:c", true, "a:b"}, {"cloud:solo", true, "solo"},
        {"cloud:", true, ""},                {"Cloud:x", false, nullptr},  {"local:1", false, nullptr},
    };
    for (const auto& r : rows) {
        // The registry names its members differently: from_agent and to_agent become from and to,
        // and the thread is found in the metadata.
        Json e = Json::parse(R"({"id":"r1","from_agent":"a1","to_agent":"b2","metadata":{"cloud.thread":"th"}})");
        e["metadata"]["cor_vex.request_id"] = r.request_id;
        const Json rec = registry_message(e, {{"b2", "ws-b"}});
        EXPECT_EQ(rec["remote"], r.remote) << r.request_id;
        EXPECT_EQ(rec["remote_address"], r.address) << r.request_id;
        EXPECT_EQ(rec["thread"], "th");
        EXPECT_EQ(rec["from"], "a1");
        EXPECT_EQ(rec["to_session"], "ws-b");
    }
    // Metadata that is not an object is treated as if there were none.
    const Json no_meta = registry_message(Json::parse(R"({"from_agent":"local-tasks","metadata":"x"})"), {});
    EXPECT_EQ(no_meta.size(), 16u);
    EXPECT_EQ(no_meta["thread"], nullptr);
    EXPECT_EQ(no_meta["remote"], false);
    // Here the action is a string holding JSON, so it has to be parsed a second time.
    const Json action = registry_message(
        Json::parse(R"({"from_agent":"local-tasks","metadata":{"cor_vex.task_action":"{\"task\":3,\"actions\":[\"claim\"]}"}})"),
        {});
    EXPECT_EQ(action["task_action"], Json::parse(R"({"task":3,"actions":["claim"]})"));
}

TEST(BusMessages, NoticeActions) {
    // A notice needs a sender of exactly "cloud" or "local-tasks", a task that is a whole number
    // above zero, and at least one known action. Unknown actions and non-strings are dropped,
    // repeats are merged and the rest put in a fixed order: decline, show, open, show becomes
    // show, decline.
    const struct {
        const char* from;
        const char* value;
        const char* want;  // null: none
    } rows[] = {
        {"cloud", R"({"task":12,"actions":["decline","show","open","show"]})", R"({"task":12,"actions":["show","decline"]})"},
        {"local-tasks", R"("{\"task\":3,\"actions\":[\"claim\"]}")", R"({"task":3,"actions":["claim"]})"},
        {"local-tasks", R"("not json")", nullptr},
        {"cloud", R"({"task":0,"actions":["show"]})", nullptr},
        {"cloud", R"({"task":-2,"actions":["show"]})", nullptr},
        {"cloud", R"({"task":1.5,"actions":["show"]})", nullptr},
        {"cloud", R"({"task":"12","actions":["show"]})", nullptr},
        {"cloud", R"({"task":12,"actions":["open"]})", nullptr},
        {"cloud", R"({"task":12,"actions":"show"})", nullptr},
        {"cloud", R"({"task":12,"actions":[1,"verify","accept","claim"]})", R"({"task":12,"actions":["claim","verify","accept"]})"},
        {"Cloud", R"({"task":12,"actions":["show"]})", nullptr},
        {"agent-1", R"({"task":12,"actions":["show"]})", nullptr},
    };
    for (const auto& r : rows) {
        // Parsing r.value gives an object in most rows but a string in the two that hold quoted
        // text; "not json" then fails the inner parse and gives no action.
        auto got = notice_action(r.from, Json::parse(r.value));
        if (!r.want) {
            EXPECT_FALSE(got) << r.from << " " << r.value;
        } else {
            ASSERT_TRUE(got) << r.from << " " << r.value;
            EXPECT_EQ(got->dump(), Json::parse(r.want).dump());
        }
    }
    const Json routed =
        routed_message(Json::parse(R"({"from":"cloud","task_action":{"task":4,"actions":["show"]}})"), {});
    EXPECT_EQ(routed["task_action"]["task"], 4);
}

}  // namespace
}  // namespace corvex::bus
