// Cloud computer writes: the checks of a request, the acknowledgement and
// its billing terms, the whole task against the fake service, and the
// readers of companion answers they rest on.
#include "companion/computers.hpp"

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_channel.hpp"
#include "companion_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvex::computers {
namespace {

using test::CompanionTest;

// Eight characters with a hyphen, which the request id check accepts. The cases below show it
// refusing 5 characters, 65 characters and a dot, and accepting 64.
const std::string kRid = "req-0001";

// A test names just the fields it changes. Passing {} for id means no id at all, not the default
// "pc-1", while an empty string is a value that is present, as the empty role case below needs.
WriteFields fields(std::string action, std::optional<std::string> id = "pc-1", std::optional<std::string> name = {},
                   std::optional<std::string> role = {}, std::string rid = kRid, bool yes = false) {
    return WriteFields{.action = std::move(action), .id = std::move(id), .name = std::move(name),
                       .role = std::move(role), .request_id = std::move(rid), .yes = yes};
}

// The write's (path, id, body) as one JSON value, or the refusal sentence.
Json outcome(const WriteFields& f) {
    // write_of answers a variant: a string is the refusal sentence and a Write is the request to
    // send. Turning both into Json lets one expected column hold either, since a JSON string never
    // equals an object.
    auto w = write_of(f);
    if (auto* refusal = std::get_if<std::string>(&w)) return *refusal;
    const auto& ok = std::get<Write>(w);
    // An absent id is written as null, so a create that drops its id can be told from one that
    // kept it.
    return Json{{"path", ok.path}, {"id", ok.id ? Json(*ok.id) : Json(nullptr)}, {"body", ok.body}};
}

// The order of checks shows in the cases with two faults. "Unknown" with a 65 character request id
// is refused for the request id, so that check comes before the action. A create with role
// "weave-host" and no name is refused for the role, so the role comes before the name.
TEST(ComputerWrites, RequestsAreCheckedInOrder) {
    const std::string id64(64, 'i');
    struct Case {
        WriteFields f;
        Json expected;
    };
    // The accepted rows also fix what is filled in or left out. Stop drops yes even when it is
    // true, and a false yes is never written. Create ignores the id, takes the role general when
    // none is given, and with role weave_host and no name uses the name weave-host. An id may have
    // 64 characters but not 65.
    const Case cases[] = {
        {fields("stop", "pc-1", {}, {}, kRid, true),
         {{"path", "/v1/local/cloud/computers/{id}/stop"}, {"id", "pc-1"}, {"body", {{"request_id", kRid}}}}},
        {fields("start", id64, {}, {}, kRid, true),
         {{"path", "/v1/local/cloud/computers/{id}/start"}, {"id", id64}, {"body", {{"request_id", kRid}, {"yes", true}}}}},
        {fields("create", "ignored", {}, "weave_host"),
         {{"path", "/v1/local/cloud/computers"}, {"id", nullptr},
          {"body", {{"request_id", kRid}, {"name", "weave-host"}, {"role", "weave_host"}}}}},
        {fields("create", {}, "box-1", {}, kRid, true),
         {{"path", "/v1/local/cloud/computers"}, {"id", nullptr},
          {"body", {{"request_id", kRid}, {"name", "box-1"}, {"role", "general"}, {"yes", true}}}}},
        {fields("stop", {}, {}, {}, "short"), "The request id is not valid."},
        {fields("Unknown", {}, {}, {}, std::string(65, 'r')), "The request id is not valid."},
        {fields("stop", {}, {}, {}, "req.0001"), "The request id is not valid."},
        {fields("stop", {}, {}, {}, std::string(64, 'r')), "The computer's id is not valid."},
        {fields("start", id64 + "x"), "The computer's id is not valid."},
        {fields("stop", "a/b"), "The computer's id is not valid."},
        {fields("create", {}, {}, "weave-host"), "Unknown role."},
        {fields("create", {}, {}, ""), "Unknown role."},
        {fields("create", {}, {}, {}),
         "Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit."},
        {fields("Stop"), "Unknown action."},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.f), c.expected) << c.f.action << " " << c.expected.dump();
}

TEST(ComputerWrites, Names) {
    // The digits count the position, so the last name ends in 1 at its 31st character and still
    // passes. In the refused list the same pattern runs on to a 2 at the 32nd.
    for (const char* good : {"a", "1-box", "abc-123", "x234567890123456789012345678901"}) EXPECT_TRUE(name_ok(good)) << good;
    for (const char* bad : {"", "-box", "Box", "box_1", "x2345678901234567890123456789012", "b x"}) {
        EXPECT_FALSE(name_ok(bad)) << bad;
    }
}

// The terms are compared as dumped text because that also fixes the key order and the number form:
// the integer 3 must come out as 3.0, which a comparison of JSON values would not notice.
TEST(ComputerWrites, BillingTerms) {
    // The key topup_usd is present but null, and it stays null although balance_usd is 5. The next
    // document lacks the key, and there the balance is used.
    const Json full = {{"basis", "billed"}, {"usd_per_hour", 0.5}, {"free_hours_left", 3},
                       {"topup_usd", nullptr}, {"balance_usd", 5}, {"topup_state", "pending"}};
    EXPECT_EQ(terms(&full).dump(),
              R"({"basis":"billed","usd_per_hour":0.5,"free_hours_left":3.0,"topup_usd":null,"topup_state":"pending"})");
    // With no basis the value of billing takes its place. A negative price and a number written as
    // a string both become null instead of being passed on, and the missing topup_state is null
    // too.
    const Json fallback = {{"billing", "free"}, {"usd_per_hour", -1}, {"free_hours_left", "2"}, {"balance_usd", 5}};
    EXPECT_EQ(terms(&fallback).dump(),
              R"({"basis":"free","usd_per_hour":null,"free_hours_left":null,"topup_usd":5.0,"topup_state":null})");
    EXPECT_EQ(terms(nullptr).dump(),
              R"({"basis":null,"usd_per_hour":null,"free_hours_left":null,"topup_usd":null,"topup_state":null})");
}

// An acknowledgement needs both the contract and the kind; without either the answer is unreadable
// and carries sent true, because the request did go out. A missing billing gives null, while a
// present one gives all five term keys. The code confirmation_required survives only with details
// to show as terms; without them it becomes needs_person.
TEST(ComputerWrites, Acknowledgements) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"contract":"local-read/1","kind":"cloud.computer.ack","action":"start","id":"pc","name":7,"state":"starting","billing":{"basis":"free"}})",
         R"({"ok":true,"action":"start","id":"pc","name":null,"state":"starting","billing":{"basis":"free","usd_per_hour":null,"free_hours_left":null,"topup_usd":null,"topup_state":null}})"},
        {R"({"contract":"local-read/1","kind":"cloud.computer.ack"})",
         R"({"ok":true,"action":null,"id":null,"name":null,"state":null,"billing":null})"},
        {R"({"contract":"local-read/1","kind":"error","error":{"code":"confirmation_required","message":"Confirm","details":{"basis":"billed","usd_per_hour":0.5}}})",
         R"({"ok":false,"code":"confirmation_required","error":"Confirm","terms":{"basis":"billed","usd_per_hour":0.5,"free_hours_left":null,"topup_usd":null,"topup_state":null}})"},
        {R"({"contract":"local-read/1","error":{"code":"confirmation_required","message":"Confirm"}})",
         R"({"ok":false,"code":"needs_person","error":"Confirm"})"},
        {R"({"contract":"local-read/1","kind":"cloud.computers"})",
         R"({"ok":false,"code":"internal","error":"Corvex answered something the app cannot read.","sent":true})"},
        {R"({"kind":"cloud.computer.ack"})",
         R"({"ok":false,"code":"internal","error":"Corvex answered something the app cannot read.","sent":true})"},
        {"not json", R"({"ok":false,"code":"internal","error":"Corvex answered something the app cannot read.","sent":true})"},
    };
    for (const auto& [body, answer] : cases) EXPECT_EQ(parse_ack(body).dump(), answer) << body;
}

// The document has to start a line and run to the end of the text. Words after the closing brace
// leave nothing, a brace inside a log line is passed over, and of two objects on separate lines
// the last one counts. An array is not taken.
TEST(CloudDoc, JsonDocOfOutput) {
    const std::pair<const char*, const char*> cases[] = {
        {"log line\n{\"a\":1}\n", R"({"a":1})"},
        {"[1,2]", ""},
        {"{\n  \"a\": 1\n}\ndone\n", ""},
        {"brace { in a log line\n{\"b\":2}", R"({"b":2})"},
        {"{\"a\":1}\n{\"b\":2}", R"({"b":2})"},
        {"{\"whole\":{\"n\":1}}", R"({"whole":{"n":1}})"},
        {"{broken\nno brace here", ""},
        {"", ""},
    };
    for (const auto& [text, doc] : cases) {
        // No document is compared as an empty string, which cannot be mistaken for a result
        // because no JSON value dumps to nothing.
        auto got = cloud::json_doc(text);
        EXPECT_EQ(got ? got->dump() : std::string(), doc) << text;
    }
}

TEST(CloudDoc, RefusalsAndCleaning) {
    using cloud::Refusal;
    // The kind "error" or the mere presence of an error key, even a null one, makes a refusal; ok
    // false alone does not. A missing code becomes internal but an empty one is kept, and a
    // message that is not text gets the standard sentence. Line breaks are removed without a
    // space, hence "Notconnected".
    const std::pair<Json, std::optional<Refusal>> cases[] = {
        {Json{{"kind", "error"}}, Refusal{"internal", "Corvex could not answer."}},
        {Json{{"error", "plain words"}}, Refusal{"internal", "plain words"}},
        {Json{{"error", {{"code", "not_connected"}, {"message", "  Not\nconnected  "}}}},
         Refusal{"not_connected", "Notconnected"}},
        {Json{{"error", nullptr}}, Refusal{"internal", "Corvex could not answer."}},
        {Json{{"error", {{"code", ""}, {"message", 5}}}}, Refusal{"", "Corvex could not answer."}},
        {Json{{"kind", "list"}, {"ok", false}}, std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& [answer, refusal] : cases) EXPECT_EQ(cloud::local_error(answer), refusal) << answer.dump();

    EXPECT_EQ(cloud::clean("a\tb", 240), "ab");
    std::string long_text;
    // Each round adds one character of two bytes. The limit counts characters, so 300 of them are
    // cut to 240, which is 480 bytes; a limit in bytes would give 240 here.
    for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";
    EXPECT_EQ(cloud::clean(long_text, 240).size(), 480u);
    EXPECT_TRUE(cloud::is_local_read(Json{{"contract", "local-read/1"}}));
    EXPECT_FALSE(cloud::is_local_read(Json{{"contract", "local-read/2"}}));
}

class ComputerWriteTask : public CompanionTest {
protected:
    // Sets a scenario whose service lists this one route, so a test that moves from stop to start
    // no longer offers stop. The caller's answer holds the status and body; kind, method and path
    // are filled in here, with the method in lower case on purpose of the match.
    void ack_route(const char* path, Json answer) const {
        answer["kind"] = "cloud.computer.ack";
        answer["method"] = "post";
        answer["path"] = path;
        fake->scenario({{"service", {{"routes", Json::array({answer})}}}});
    }
};

// The cases build on each other. The client keeps what it learned of the service's routes, so
// invalidate is called where the listed routes change; the cases between keep the stop route and
// alter just its answer.
TEST_F(ComputerWriteTask, EveryOutcomeIsAnAnswer) {
    fake->start_service();
    EXPECT_EQ(write(fields("stop", {}, {}, {}, "bad")).dump(),
              R"({"ok":false,"code":"invalid_argument","error":"The request id is not valid.","sent":false})");
    EXPECT_TRUE(fake->requests().empty()) << "a refused request is never sent";

    const std::string not_offered =
        R"({"ok":false,"code":"not_offered","sent":false,"error":"This Corvex cannot do this yet. It comes with a Corvex update."})";
    EXPECT_EQ(write(fields("stop")).dump(), not_offered) << "no route listed";

    ack_route("/v1/local/cloud/computers/{id}/stop", {{"close_unanswered", true}});
    instance::invalidate();
    // The connection closes after the request was taken, so nobody can tell whether the computer
    // was stopped. That is why the code is unknown with sent true, and the sentence asks for a
    // look at the list before another try.
    EXPECT_EQ(write(fields("stop")).dump(),
              R"({"ok":false,"code":"unknown","sent":true,"error":"Corvex did not answer (bad status line: ). It may have been done: check the list before you start it again."})");

    // A 404 with a body that is no local-read answer means the route is not there, so it reads the
    // same as a route that was never listed, with sent false.
    ack_route("/v1/local/cloud/computers/{id}/stop", {{"status", 404}, {"body", "<html/>"}});
    EXPECT_EQ(write(fields("stop")).dump(), not_offered);

    ack_route("/v1/local/cloud/computers/{id}/stop", {{"status", 500}, {"body", "oops"}});
    EXPECT_EQ(write(fields("stop"))["error"],
              "Corvex did not answer (the Corvex service answered 500). It may have been done: check the list before "
              "you start it again.");

    // The status is 500 as before, but now the body is a local-read error. Its own code and
    // message win over the status, so the outcome is a plain refusal and not an unknown one.
    ack_route("/v1/local/cloud/computers/{id}/stop",
              {{"status", 500},
               {"json", {{"contract", "local-read/1"}, {"error", {{"code", "quota"}, {"message", "Out of hours"}}}}}});
    EXPECT_EQ(write(fields("stop")).dump(), R"({"ok":false,"code":"quota","error":"Out of hours"})");

    ack_route("/v1/local/cloud/computers/{id}/start",
              {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.computer.ack"}, {"action", "start"},
                         {"id", "pc 1"}, {"state", "starting"}}}});
    instance::invalidate();
    auto started = write(fields("start", "pc-1", {}, {}, kRid, true));
    EXPECT_EQ(started["ok"], true);
    EXPECT_EQ(started["state"], "starting");
    // The {id} of the listed path is filled with the requested id, pc-1. The body is compared as
    // the raw text received, so the order of its keys counts as well.
    auto sent = fake->requests_to("/v1/local/cloud/computers/pc-1/start").at(0);
    EXPECT_EQ(sent["body"], R"({"request_id":"req-0001","yes":true})");
}

TEST_F(ComputerWriteTask, TheCommandTakesItsArgumentsByTheirFrontEndNames) {
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    // The dispatcher is given the host by address, so the host is declared first and destroyed
    // after it.
    test::RecordingHost host;
    command::Dispatcher d(registry, &host);
    d.manage(app::make_app_state({.data_dir = app_data()}));

    // The argument is spelled requestId here, not request_id. A null id is accepted as no id, and
    // the too short "x" is refused by the write itself, so the command still returns a value. No
    // service is started, as nothing is sent.
    auto refused = test::invoke(d, "cloud_computer_write",
                                test::json_payload(R"({"action":"stop","id":null,"requestId":"x","yes":false})"));
    ASSERT_TRUE(refused.value) << refused.rejection;
    EXPECT_EQ((*refused.value)["code"], "invalid_argument");
    // A missing argument is different from a bad one: the call is rejected before the write runs,
    // there is no value, and the rejection names the argument.
    auto missing = test::invoke(d, "cloud_computer_write", test::json_payload(R"({"action":"stop","yes":false})"));
    EXPECT_FALSE(missing.value);
    EXPECT_NE(missing.rejection.find("requestId"), std::string::npos) << missing.rejection;
}


// Builds a capabilities document from (kind, method, path) triples, the form in which the service
// lists its routes.
Json caps_with(std::initializer_list<std::tuple<const char*, const char*, const char*>> routes) {
    Json list = Json::array();
    for (const auto& [kind, method, path] : routes) list.push_back({{"kind", kind}, {"method", method}, {"path", path}});
    return Json{{"kind", "capabilities"}, {"routes", std::move(list)}};
}

// A verb is true when one route matches in kind, method and path together. The method may be in
// any case, so "Post" gives stop, but GET does not give start. The right path under the kind
// cloud.computers gives nothing, and routes that are not a list give three times false.
TEST(ComputerList, VerbsFollowTheListedWriteRoutes) {
    EXPECT_EQ(verbs(caps_with({{"cloud.computer.ack", "post", "/v1/local/cloud/computers"},
                               {"cloud.computer.ack", "GET", "/v1/local/cloud/computers/{id}/start"},
                               {"cloud.computer.ack", "Post", "/v1/local/cloud/computers/{id}/stop"}}))
                  .dump(),
              R"({"create":true,"start":false,"stop":true})");
    EXPECT_EQ(verbs(caps_with({{"cloud.computers", "POST", "/v1/local/cloud/computers/{id}/stop"}})).dump(),
              R"({"create":false,"start":false,"stop":false})");
    EXPECT_EQ(verbs(Json{{"routes", "none"}}).dump(), R"({"create":false,"start":false,"stop":false})");
}

TEST(ComputerList, AnswersForWhatTheServiceSays) {
    const Json caps = caps_with({{"cloud.computer.ack", "POST", "/v1/local/cloud/computers"}});
    // This text hides the function verbs within the test. Each expected answer ends with it,
    // failures included, because the verbs come from caps and not from the body.
    const std::string verbs = R"("verbs":{"create":true,"start":false,"stop":false})";
    const std::string unreadable =
        R"({"ok":false,"offered":true,"code":"internal","error":"Corvex answered something the app cannot read.","computers":[],)" +
        verbs + "}";
    // Another kind is a good answer that is not offered. An available that is no boolean counts as
    // false. In the long list, computer a loses its numeric role and has its numeric team and
    // negative balance set to null, while its price of 0 is kept. For b and c the unusable price
    // is dropped whole. The last three entries lack a state, have a numeric id or are no object,
    // and are left out.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", unreadable},
        {R"({"kind":"cloud.computers","computers":[]})", unreadable},
        {R"({"contract":"local-read/1","kind":"error","error":{"code":"no_team","message":"Join a team first."}})",
         R"({"ok":false,"offered":true,"code":"no_team","error":"Join a team first.","computers":[],)" + verbs + "}"},
        {R"({"contract":"local-read/1","kind":"cloud.machines","computers":[{"id":"a","name":"a","state":"on"}]})",
         R"({"ok":true,"offered":false,"computers":[],)" + verbs + "}"},
        {R"({"contract":"local-read/1","kind":"cloud.computers","available":"yes","computers":{}})",
         R"({"ok":true,"offered":true,"available":false,"computers":[],)" + verbs + "}"},
        {R"({"contract":"local-read/1","kind":"cloud.computers","available":true,"computers":[
             {"id":"a","name":"box","state":"running","role":7,"stop_reason":"idle","scope":{"kind":"team","team":3},
              "price":{"usd_per_hour":0},"balance":{"usd":-1,"state":"ok","free_hours_left":2,"usd_per_hour":0.25}},
             {"id":"b","name":"b","state":"stopped","role":"weave_host","price":{"usd_per_hour":-1}},
             {"id":"c","name":"c","state":"x","price":{"usd_per_hour":"1"},"balance":"none"},
             {"id":"d","name":"d"}, {"id":5,"name":"e","state":"on"}, "f"]})",
         R"({"ok":true,"offered":true,"available":true,"computers":[)"
         R"({"id":"a","name":"box","state":"running","stop_reason":"idle","scope":{"kind":"team","team":null},)"
         R"("price":{"usd_per_hour":0.0},"balance":{"usd":null,"state":"ok","free_hours_left":2.0,"usd_per_hour":0.25}},)"
         R"({"id":"b","name":"b","state":"stopped","role":"weave_host"},{"id":"c","name":"c","state":"x"}],)" +
             verbs + "}"},
    };
    for (const auto& [body, answer] : cases) EXPECT_EQ(list_answer(body, caps).dump(), answer) << body;
}

// The limit counts the computers kept, not the entries read. The list has 72 entries, two of them
// unusable; if those counted, 62 computers would remain and the last would be pc-61 instead of
// pc-63.
TEST(ComputerList, AtMostSixtyFourComputersAreKept) {
    Json computers = Json::array({Json{{"id", "bad"}}});
    for (int i = 0; i < 70; ++i) {
        computers.push_back({{"id", "pc-" + std::to_string(i)}, {"name", "n"}, {"state", "on"}});
        if (i == 10) computers.push_back("not an object");
    }
    Json doc = {{"contract", "local-read/1"}, {"kind", "cloud.computers"}, {"computers", computers}};
    auto answer = list_answer(doc.dump(), Json::object());
    ASSERT_EQ(answer["computers"].size(), 64u);
    EXPECT_EQ(answer["computers"].front()["id"], "pc-0");
    EXPECT_EQ(answer["computers"].back()["id"], "pc-63");
}

class ComputerListTask : public CompanionTest {
protected:
    void serve(Json list_route) const {
        // The stop route is there to be listed, which makes the verb stop true in the full answer
        // below. Its status 500 plays no part, as the listing does not call it.
        Json write = {{"kind", "cloud.computer.ack"}, {"method", "POST"}, {"path", "/v1/local/cloud/computers/{id}/stop"},
                      {"status", 500}};
        fake->scenario({{"service", {{"routes", Json::array({std::move(list_route), write})}}}});
    }
};

TEST_F(ComputerListTask, TheListAsTheCommandAnswersIt) {
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher d(registry, &host);
    d.manage(app::make_app_state({.data_dir = app_data()}));
    // Runs the command as the front end would. A rejection fails the test here and gives an empty
    // string, so the comparison that follows fails without reading a missing value.
    auto listing = [&] {
        auto answer = test::invoke(d, "cloud_computers", Json::object());
        EXPECT_TRUE(answer.value) << answer.rejection;
        return answer.value ? answer.value->dump() : std::string();
    };

    // While the client is held, the listing must answer no_service at once and must not start a
    // daemon, which the count of zero runs confirms. This comes before start_service, so no
    // service is there to answer.
    instance::set_held(true);
    EXPECT_EQ(listing(), R"({"ok":false,"offered":false,"code":"no_service","computers":[]})");
    EXPECT_EQ(fake->count({"serve", "--daemon"}), 0);
    instance::set_held(false);

    serve({{"kind", "cloud.computers"}, {"method", "GET"}, {"path", "/v1/local/cloud/machines"}});
    fake->start_service();
    EXPECT_EQ(listing(), R"({"ok":true,"offered":false,"computers":[]})") << "the kind at another path";

    // The lower case method still matches, so the list is offered. The body lacks the contract,
    // and the command then says no_answer, whereas list_answer given such a body says internal.
    serve({{"kind", "cloud.computers"}, {"method", "get"}, {"path", "/v1/local/cloud/computers"},
           {"json", {{"kind", "cloud.computers"}, {"computers", Json::array()}}}});
    instance::invalidate();
    const std::string no_answer =
        R"({"ok":false,"offered":true,"code":"no_answer","error":"Corvex did not answer. Try again in a moment.","computers":[]})";
    EXPECT_EQ(listing(), no_answer) << "no local-read contract";

    // The route is the same as before and only its answer changes, so the client's view of the
    // routes can stay and invalidate is not called.
    serve({{"kind", "cloud.computers"}, {"method", "GET"}, {"path", "/v1/local/cloud/computers"},
           {"status", 200},
           {"json", {{"contract", "local-read/1"}, {"kind", "cloud.computers"}, {"available", true},
                     {"computers", Json::array({Json{{"id", "pc-1"}, {"name", "one"}, {"state", "running"}}})}}}});
    EXPECT_EQ(listing(),
              R"({"ok":true,"offered":true,"available":true,"computers":[{"id":"pc-1","name":"one","state":"running"}],"verbs":{"create":false,"start":false,"stop":true}})");
    ASSERT_FALSE(fake->requests_to("/v1/local/cloud/computers").empty());
    EXPECT_EQ(fake->requests_to("/v1/local/cloud/computers").back()["query"], "") << "no query parameters";

    serve({{"kind", "cloud.computers"}, {"method", "GET"}, {"path", "/v1/local/cloud/computers"},
           {"close_unanswered", true}});
    EXPECT_EQ(listing(), no_answer);
}

}  // namespace
}  // namespace corvex::computers
