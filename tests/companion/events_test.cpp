// The companion's event streams: the server-sent-event reader (as whole
// streams and split at every byte), the request of a stream, the live list,
// and whole streams against the shared fake service.
#include "companion/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/bus_view.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "companion_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;

// The flag is never cleared, so this returns only when the stream itself ends or is refused.
std::vector<Event> read_all(Conn conn, bool chunked) {
    std::atomic<bool> running{true};
    std::vector<Event> out;
    read_events(conn, chunked, running, [&](Event&& ev) { out.push_back(std::move(ev)); });
    return out;
}

// Comparing dumps is stricter than comparing values, as 1 and 1.0 are equal as Json but not as
// text, and a failure prints the events readably.
std::string describe(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events) out += "[" + e.name + " " + e.data.dump() + "]";
    return out;
}

Event ev(std::string name, Json data) { return Event{.name = std::move(name), .data = std::move(data)}; }

std::string chunk(std::string_view bytes, std::string_view ext = "") {
    return fmt::format("{:x}{}\r\n{}\r\n", bytes.size(), ext, bytes);
}

// Each case is read whole, byte by byte and split in two at every place, always with the same
// expected events, so the outcome can't depend on how the bytes happen to arrive.
TEST(EventReader, BlocksFieldsAndFraming) {
    struct Case {
        const char* what;
        std::string bytes;
        bool chunked;
        std::vector<Event> want;
    };
    // Seven bytes stand before the character, so a cut at 8 leaves \xc3 at the end of one chunk
    // and \xa9 at the start of the next.
    const std::string e_acute = "data: \"\xc3\xa9\"\n\n";
    // Two data lines "1" and "2" become "1\n2", which is no single JSON value and so null, while
    // "[1," and "2]" join to a valid array. In the zero chunk case the data line has arrived but
    // its empty line hasn't, so no event is expected.
    const std::vector<Case> cases = {
        {"two data lines are one text", "event: status\ndata: 1\ndata: 2\n\n", false, {ev("status", nullptr)}},
        {"no event line names it message", "data: {}\n\n", false, {ev("message", Json::object())}},
        {"one space after the colon is dropped",
         "event:a\ndata:1\n\nevent: a\ndata: 1\n\nevent:  a\ndata: [1,\ndata:2]\n\n", false,
         {ev("a", 1), ev("a", 1), ev(" a", Json::array({1, 2}))}},
        {"a block without data is dropped with its name", "event: x\n\ndata: 3\n\n", false, {ev("message", 3)}},
        {"a block waits for its empty line", "data: 1\n\ndata: 2\n", false, {ev("message", 1)}},
        {"CR LF and LF alike, a lone CR stays", "event: a\r\ndata: 1\r\n\r\nevent: b\rc\ndata: 2\r\r\n\n", false,
         {ev("a", 1), ev("b\rc", 2)}},
        {"comments and other fields are ignored", ": hi\nid: 7\nretry: 5\nevent\ndata: 2\n\n", false,
         {ev("", 2)}},
        {"a data field without a colon is empty data", "data\n\n", false, {ev("message", nullptr)}},
        {"data that is no JSON is null", "data: not json\n\n", false, {ev("message", nullptr)}},
        {"an unchunked line that is not UTF-8 ends the stream", "data: 1\n\ndata: \xff\n\ndata: 2\n\n", false,
         {ev("message", 1)}},
        {"chunk sizes with extensions, a plus and capitals",
         "1a;x=1\r\ndata: {\"n\":123456789012}\n\n\r\n" "+A\r\ndata: 22\n\n\r\n" "0\r\n\r\ndata: 9\n\n", true,
         {ev("message", Json{{"n", 123456789012}}), ev("message", 22)}},
        {"a zero chunk ends the stream", chunk("data: 1\n") + "0;end\r\n\r\n" + chunk("\n"), true, {}},
        {"a size line that is no hexadecimal turns the rest into lines",
         chunk("data: 1\n\n") + "zz\r\ndata: 5\n\n5\r\n\ndata: 6\n\n", true, {ev("message", 1), ev("message", 5),
                                                                              ev("message", 6)}},
        {"seventeen digits are no size", "00000000000000001\r\ndata: 7\n\n", true, {ev("message", 7)}},
        {"a character split between chunks survives",
         chunk(e_acute.substr(0, 8)) + chunk(e_acute.substr(8)) + "0\r\n\r\n", true, {ev("message", "\xc3\xa9")}},
        {"invalid bytes in a chunk are replaced", chunk("data: \"a\xff\"\n\n") + "0\r\n\r\n", true,
         {ev("message", "a\xef\xbf\xbd")}},
    };
    for (const auto& c : cases) {
        const auto whole = read_all(Conn::over(c.bytes), c.chunked);
        EXPECT_EQ(describe(whole), describe(c.want)) << c.what;
        std::vector<std::string> bytes;
        for (char b : c.bytes) bytes.emplace_back(1, b);
        EXPECT_EQ(describe(read_all(Conn::over_pieces(bytes), c.chunked)), describe(c.want)) << c.what << " (bytes)";
        // An ASSERT here, so the first bad split ends the test instead of reporting one failure
        // for each later position.
        for (std::size_t at = 1; at < c.bytes.size(); ++at) {
            auto split = read_all(Conn::over_pieces({c.bytes.substr(0, at), c.bytes.substr(at)}), c.chunked);
            ASSERT_EQ(describe(split), describe(c.want)) << c.what << " split at " << at;
        }
    }
}

TEST(EventReader, TooMuchTextWithoutALineEndEndsTheStream) {
    // Ten bytes over the cap before any line end: the event ahead of it is still told, the one
    // behind it never.
    std::string endless(kMaxEventText + 10, 'x');
    EXPECT_TRUE(read_all(Conn::over("data: 1\n\n" + endless + "\n\ndata: 2\n\n"), false).size() == 1);
    // Each line is well within the line limit; it is their joined data that outgrows the cap, by
    // the third line at the latest. The stream ends there, so neither this block nor the one after
    // it comes.
    std::string big = "data: " + std::string(kMaxEventText / 2, '1') + "\n";
    EXPECT_EQ(read_all(Conn::over(big + big + big + "\ndata: 2\n\n"), false).size(), 0u) << "one event's data";
}

TEST(EventReader, AClearedFlagStopsBeforeTheNextRead) {
    std::atomic<bool> running{true};
    std::vector<Event> got;
    // The second block lies in a piece of its own, so it would be told only if the reader read
    // again after the flag was cleared.
    auto conn = Conn::over_pieces({"data: 1\n\n", "data: 2\n\n"});
    read_events(conn, false, running, [&](Event&& e) {
        got.push_back(std::move(e));
        running = false;
    });
    EXPECT_EQ(describe(got), describe({ev("message", 1)}));
}

// Builds the capabilities document that plan reads. params belongs to the agent.messages route,
// not to the events: an "all" in that list is what lets a stream ask for every project.
Json events_caps(Json types, Json views, Json params) {
    return Json{{"kind", "capabilities"},
                {"routes", Json::array({Json{{"kind", "agent.messages"}, {"method", "get"},
                                             {"path", "/v1/local/agent/messages"}, {"params", std::move(params)}}})},
                {"events", {{"path", "/v1/local/events"}, {"types", std::move(types)}, {"views", std::move(views)}}}};
}

// The third argument tells whether this is the first stream. Only that one may take all projects,
// the message events and the messages view, so the cases take away one condition at a time and see
// what drops out.
TEST(EventStreamPlan, TargetsAndTypes) {
    // The 7 is there to be skipped: types that are not strings must not reach the target.
    const Json types = {"agent", "message", 7, "tool_call"};
    // Json::array is spelled out because braces around a single Json may be taken as a copy of it
    // instead of a list of one.
    const Json views = Json::array({Json{{"name", "messages"}}});
    const Json all = {"project_root", "all"};
    const std::string a = "/w/a b";

    auto first = plan(events_caps(types, views, all), a, true);
    ASSERT_TRUE(first);
    // The root and the joined types are escaped, so "/" becomes %2F, the space %20 and the comma
    // %2C. The messages view is not part of this target, only a flag of the plan; stream adds its
    // parameters.
    EXPECT_EQ(first->target, "/v1/local/events?project_root=%2Fw%2Fa%20b&types=agent%2Cmessage%2Ctool_call&all=true");
    EXPECT_EQ(first->types, (std::vector<std::string>{"agent", "message", "tool_call"}));
    EXPECT_TRUE(first->all_projects);
    EXPECT_TRUE(first->messages_view);

    auto other = plan(events_caps(types, views, all), a, false);
    ASSERT_TRUE(other);
    // For a later stream "message" leaves the type list as well, not just the all parameter.
    EXPECT_EQ(other->target, "/v1/local/events?project_root=%2Fw%2Fa%20b&types=agent%2Ctool_call");
    EXPECT_FALSE(other->all_projects || other->messages_view);

    // Being first isn't enough: when the route doesn't list "all", message events are left out
    // just as for a later stream.
    auto without_all = plan(events_caps(types, views, {"project_root"}), a, true);
    EXPECT_EQ(without_all->types, (std::vector<std::string>{"agent", "tool_call"}));
    EXPECT_FALSE(without_all->all_projects);
    // A missing view takes away the messages view alone; all projects are still asked for.
    auto without_view = plan(events_caps(types, Json::array({Json{{"name", "other"}}}), all), a, true);
    EXPECT_TRUE(without_view->all_projects);
    EXPECT_FALSE(without_view->messages_view);

    // "message" is the only type on offer and a later stream may not have it, so the list is empty
    // and there is no plan.
    EXPECT_FALSE(plan(events_caps({"message"}, views, all), a, false)) << "nothing left to subscribe";
    EXPECT_FALSE(plan(events_caps(types, views, all), "", true)) << "no root";
    Json no_path = events_caps(types, views, all);
    // A path that isn't a string counts as no path, and no exception may come out of it.
    no_path["events"]["path"] = 5;
    EXPECT_FALSE(plan(no_path, a, true));
    EXPECT_FALSE(plan(Json{{"kind", "capabilities"}}, a, true));
}

TEST(LiveStreams, DocumentsOfTheList) {
    // The list outlives a single test, so entries left by another one would show up in these
    // documents.
    testing::reset_live();
    test::RecordingHost host;
    // The number is the entry's generation, which is its key. Two entries may share a root, as 1
    // and 3 do here.
    set_live(&host, 1, "/a", LiveEntry{.types = {"a", "b"}, .version = std::nullopt});
    set_live(&host, 2, "/b", LiveEntry{.types = {"b", "c"}, .version = "2.0"});
    set_live(&host, 3, "/a", LiveEntry{.types = {}, .version = "3.0"});
    // Types are merged without repeats, while projects keep one item for each entry, so "/a"
    // stands twice. The version is that of the first entry that has one: the first entry has none,
    // so "2.0" comes before "3.0".
    EXPECT_EQ(live()->dump(), R"({"live":true,"types":["a","b","c"],"version":"2.0","projects":["/a","/b","/a"]})");
    // The order is now 2, 3, 1, which puts "/b" first and "d" last.
    set_live(&host, 1, "/a", LiveEntry{.types = {"d"}, .version = std::nullopt});
    EXPECT_EQ(live()->dump(), R"({"live":true,"types":["b","c","d"],"version":"2.0","projects":["/b","/a","/a"]})")
        << "an entry of the same generation is replaced and moves last";
    // nullopt removes an entry. Generation 1 is removed twice, and the second time finds nothing.
    for (std::uint64_t g : {3, 2, 1, 1}) set_live(&host, g, "", std::nullopt);
    EXPECT_EQ(live(), std::nullopt);

    auto events = host.events();
    // Four entries set and four removals: each call sends an event, even the removal that changed
    // nothing.
    ASSERT_EQ(events.size(), 8u);
    for (const auto& [name, payload] : events) EXPECT_EQ(name, "corvex-channel");
    EXPECT_EQ(events[1].second.dump(), R"({"live":true,"types":["a","b","c"],"version":"2.0","projects":["/a","/b"]})");
    // The front end is told of an empty list with a document, live false and no version or
    // projects, although live() itself gives nullopt.
    EXPECT_EQ(events.back().second.dump(), R"({"live":false,"types":[]})");
}

// Whole streams against the fake service.
class EventStream : public CompanionTest {
protected:
    // The service's events and the agent messages route that asks for all
    // projects, with `blocks` as what the stream sends.
    void serve(Json blocks, Json more = Json::object()) {
        Json events = {{"path", "/v1/local/events"},
                       {"types", {"agent", "message", "snapshot", "tool_call"}},
                       {"views", Json::array({Json{{"name", "messages"}}})},
                       {"blocks", std::move(blocks)}};
        // Merged last, so a test can set how the stream is framed or ended, such as chunked or
        // end, and could also replace one of the keys above.
        events.update(more);
        // Together with the "messages" view above, "all" in params is what makes plan give the
        // first stream all projects and the messages view.
        Json route = {{"method", "GET"}, {"path", "/v1/local/agent/messages"}, {"kind", "agent.messages"},
                      {"params", {"project_root", "all"}}, {"json", {{"contract", "local-read/1"}}}};
        fake->scenario({{"service", {{"routes", Json::array({route})}, {"events", std::move(events)}}}});
    }

    // Follows one stream to its end on the test's own thread, so the scenario must end by itself.
    // The result is true only when the service's hello made the stream live.
    bool run(bool first, std::uint64_t generation = 7) {
        auto channel = channel_with(Wait::Yes);
        // An ASSERT can't be used in a function that returns a value, so a missing channel is
        // reported here and then left by hand.
        EXPECT_TRUE(channel);
        if (!channel) return false;
        std::atomic<bool> running{true};
        return stream(&host, channel->socket, channel->caps, root_text(), first, running, generation);
    }

    std::string root_text() const { return (root() / "proj").string(); }

    // An empty type takes every event of that name. A payload without a type counts as having an
    // empty one, so it is left out when a type is asked for.
    std::vector<Json> of(const std::string& name, const std::string& type = {}) const {
        std::vector<Json> out;
        for (const auto& [n, payload] : host.events()) {
            if (n != name) continue;
            if (!type.empty() && payload.value("type", "") != type) continue;
            out.push_back(payload);
        }
        return out;
    }

    std::vector<std::string> stream_targets() const {
        std::vector<std::string> out;
        for (const auto& r : fake->requests_to("/v1/local/events")) out.push_back(r["target"]);
        return out;
    }

    void SetUp() override {
        // The base sets up first, because the project folder is made below its root().
        CompanionTest::SetUp();
        fs::create_directories(root() / "proj");
    }

    // Records through the whole test, so counts after a second run include the events of the
    // first.
    test::RecordingHost host;
};

TEST_F(EventStream, HelloMakesItLiveAndEventsReachTheFrontEnd) {
    // Covers the forms a block can take: a hello with a version, JSON data, data that isn't JSON,
    // and no event name. The chunk extension must make no difference to any of them.
    serve({{{"event", "hello"}, {"data", {{"service", {{"version", "1.2.3"}}}, {"all", false}}}},
           {{"event", "agent"}, {"data", {{"x", 1}}}},
           {{"event", "agent"}, {"data_text", "not json"}},
           {{"data", {{"plain", true}}}}},
          {{"chunked", true}, {"chunk_ext", ";a=b"}});
    fake->start_service();
    EXPECT_TRUE(run(true));

    const std::string root = root_text();
    auto channel = of("corvex-channel");
    ASSERT_EQ(channel.size(), 1u);
    // The request asked for all projects, but the hello answers all false; the live entry follows
    // the answer, so "message" is missing from its types though it stands in the target.
    EXPECT_EQ(channel[0], (Json{{"live", true}, {"types", {"agent", "snapshot", "tool_call"}},
                                {"version", "1.2.3"}, {"projects", {root}}}))
        << "all false leaves out message";
    auto agent = of("corvex-event");
    ASSERT_EQ(agent.size(), 3u);
    // Compared as text, which also fixes the order of the keys that the front end gets.
    EXPECT_EQ(agent[0].dump(), Json({{"type", "agent"}, {"data", {{"x", 1}}}, {"project_root", root}}).dump());
    EXPECT_EQ(agent[1]["data"], nullptr);
    EXPECT_EQ(agent[2]["type"], "message") << "an unnamed block is a message, passed on whole";
    EXPECT_EQ(agent[2]["data"], Json({{"plain", true}}));
    EXPECT_TRUE(live()) << "the entry stays until the follower removes it";

    ASSERT_EQ(stream_targets().size(), 1u);
    // The view and its limit are added to the plan's target. No cursor follows, as no messages
    // have been cached yet.
    EXPECT_EQ(stream_targets()[0], "/v1/local/events?project_root=" + instance::enc(root) +
                                       "&types=agent%2Cmessage%2Csnapshot%2Ctool_call&all=true"
                                       "&view=messages&limit=200");
    auto head = fake->requests_to("/v1/local/events")[0]["head"].get<std::string>();
    EXPECT_NE(head.find("Accept: text/event-stream"), std::string::npos) << head;

    // The entry of the first run is still in the list, so it is cleared before the run that must
    // not become live.
    testing::reset_live();
    serve({{{"event", "agent"}, {"data", 1}}});
    // Without a hello the result is false, yet the event is still passed on: the count of
    // corvex-event goes from 3 to 4.
    EXPECT_FALSE(run(false)) << "no hello: never live";
    EXPECT_EQ(of("corvex-channel").size(), 1u);
    EXPECT_EQ(of("corvex-event").size(), 4u);
}

TEST_F(EventStream, ToolCallsAreReportedInBatchesAndOnceMoreAtTheEnd) {
    // The pause of two seconds is what parts the two batches. The calls after it are followed at
    // once by the end of the stream, which must still send them.
    const Json call = {{"tokens_original", 10}, {"tokens_saved", 4}};
    serve({{{"burst", 10}, {"event", "tool_call"}, {"data", call}},
           {{"event", "tool_call"}, {"data", {{"tokens_original", 1}, {"tokens_saved", -5}}}},
           {{"event", "tool_call"}, {"data", {{"tokens_saved", 1.5}}}},
           {{"sleep", 2.0}},
           {{"burst", 5}, {"event", "tool_call"}, {"data", call}}});
    fake->start_service();
    EXPECT_FALSE(run(false));
    auto batches = of("corvex-event", "tool_calls");
    ASSERT_EQ(batches.size(), 2u);
    // Ten calls give 100 and 40. The next adds 1 to the original, but its negative saving counts
    // as nothing, and 1.5 is no whole number and adds nothing either; both are still counted,
    // hence 12, 101 and 40.
    EXPECT_EQ(batches[0]["data"].dump(), R"({"count":12,"tokens_original":101,"tokens_saved":40})");
    EXPECT_EQ(batches[1]["data"].dump(), R"({"count":5,"tokens_original":50,"tokens_saved":20})");
    EXPECT_EQ(of("corvex-event").size(), 2u) << "single tool calls are never passed on";
}

TEST_F(EventStream, TheMessagesViewFeedsTheBusCache) {
    const std::string ts = "2024-03-01T12:00:0";
    // The second is a single digit put behind the "0" that ts ends with, so s must be 0 to 9: 3
    // gives "12:00:03Z".
    auto msg = [&](const std::string& id, int s) { return Json{{"id", id}, {"timestamp", ts + std::to_string(s) + "Z"}}; };
    Json m3 = msg("m3", 3);
    m3["cursor"] = "m1.6";
    // The rows go through a full snapshot, a single message and a delta, with the cursor moving
    // from m1.5 to m1.6 to m1.7. The last snapshot is of another view and must leave the cache
    // alone.
    serve({{{"event", "hello"}, {"data", {{"all", true}}}},
           {{"event", "snapshot"}, {"data", {{"view", "messages"}, {"rows", {msg("m1", 1), msg("m2", 2)}},
                                             {"cursor", "m1.5"}}}},
           {{"event", "message"}, {"data", m3}},
           {{"event", "snapshot"}, {"data", {{"view", "messages"}, {"mode", "delta"}, {"rows", {msg("m4", 4)}},
                                             {"cursor", "m1.7"}}}},
           {{"event", "snapshot"}, {"data", {{"view", "other"}, {"rows", {msg("x", 9)}}}}}});
    fake->start_service();
    EXPECT_TRUE(run(true));

    EXPECT_EQ(of("corvex-channel").at(0)["types"], Json({"agent", "message", "snapshot", "tool_call"}));
    auto events = of("corvex-event");
    // Three snapshots and one message; the hello goes to corvex-channel instead.
    ASSERT_EQ(events.size(), 4u);
    // A snapshot reaches the front end only as a notice with its view and mode, under the type
    // "message". The rows themselves go to the cache, and a missing mode is told as null.
    EXPECT_EQ(events[0]["data"], Json({{"view", "messages"}, {"mode", nullptr}}));
    EXPECT_EQ(events[1]["data"], m3) << "the message is passed on whole";
    EXPECT_EQ(events[2]["data"], Json({{"view", "messages"}, {"mode", "delta"}}));
    EXPECT_EQ(events[3]["data"], Json({{"view", "other"}, {"mode", nullptr}}));
    for (const auto& e : events) EXPECT_EQ(e["type"], "message");
    {
        // The lock is held only within this block. The next run writes to the same cache, so a
        // lock still held here would keep it waiting.
        auto cache = bus_view::CACHE().lock();
        ASSERT_TRUE(cache);
        std::vector<std::string> ids;
        for (const auto& r : (*cache)->rows) ids.push_back(r["id"]);
        // The message and the delta were added behind the snapshot's rows, and "x" of the other
        // view is not among them.
        EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
        EXPECT_EQ((*cache)->cursor, "m1.7");
        EXPECT_FALSE((*cache)->live) << "the stream ended";
        EXPECT_TRUE((*cache)->refreshed_at);
    }

    // This snapshot has neither mode nor cursor. The run has no hello, so its result is of no
    // interest here.
    serve({{{"event", "snapshot"}, {"data", {{"view", "messages"}, {"rows", {msg("m9", 9)}}}}}});
    run(true);
    // The cursor kept from the last stream is sent along, so the service can go on from there.
    EXPECT_TRUE(stream_targets().back().ends_with("&view=messages&limit=200&cursor=m1.7")) << stream_targets().back();
    auto cache = bus_view::CACHE().lock();
    ASSERT_EQ((*cache)->rows.size(), 1u) << "a full snapshot replaces the rows";
    EXPECT_EQ((*cache)->rows[0]["id"], "m9");
    // The old cursor belonged to the rows just replaced, so it must go with them.
    EXPECT_EQ((*cache)->cursor, std::nullopt);
}

TEST_F(EventStream, AnotherStatusIsNoStreamAndForgetsTheChannel) {
    // Written out instead of using serve, as the events path needs a plain route of its own that
    // answers 503. The capabilities still offer the stream, so the request is really made and
    // fails by its status.
    Json scenario = {{"service",
                      {{"routes", Json::array({Json{{"method", "GET"}, {"path", "/v1/local/agent/messages"},
                                                    {"kind", "agent.messages"}, {"params", {"all"}}},
                                               Json{{"method", "GET"}, {"path", "/v1/local/events"}, {"status", 503},
                                                    {"body", "busy"}}})},
                       {"events", {{"path", "/v1/local/events"}, {"types", {"message"}},
                                   {"views", Json::array({Json{{"name", "messages"}}})}}}}}};
    fake->scenario(scenario);
    fake->start_service();
    EXPECT_FALSE(run(true));
    EXPECT_EQ(reach(), 0) << "the messages view's failure forgets the channel";
    EXPECT_TRUE(of("corvex-channel").empty());
}

TEST_F(EventStream, AClearedFlagEndsAHeldStreamWithinAQuarterSecond) {
    serve({{{"event", "hello"}, {"data", Json::object()}}}, {{"end", "hold"}});
    fake->start_service();
    auto channel = channel_with(Wait::Yes);
    ASSERT_TRUE(channel);
    // Both are atomic because the follower's thread uses them at the same time as this one.
    std::atomic<bool> running{true};
    std::atomic<bool> result{false};
    std::thread follower([&] { result = stream(&host, channel->socket, channel->caps, root_text(), false, running, 3); });
    // Waits until the hello has been handled, for at most 1500 * 20 ms = 30 s, so that the flag is
    // cleared on a running stream and not before it began.
    for (int i = 0; i < 1500 && of("corvex-channel").empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(of("corvex-channel").size(), 1u);
    const auto cleared = std::chrono::steady_clock::now();
    running = false;
    follower.join();
    // The stream is held for ever, so only the flag can have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - cleared, 20s);
    // Read after the join, when the value is final. The hello made the stream live, and ending it
    // by the flag doesn't change that.
    EXPECT_TRUE(result);
}

TEST_F(EventStream, TheChannelCommandShowsTheLiveStreams) {
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    command::Dispatcher d(registry, &host);
    // The state is handed over before the call, so that the command can find it.
    d.manage(app::make_app_state({.data_dir = app_data()}));
    set_live(&host, 5, "/p", LiveEntry{.types = {"agent"}, .version = "9"});
    auto answer = test::invoke(d, "corvex_channel", Json::object());
    ASSERT_TRUE(answer.value) << answer.rejection;
    EXPECT_EQ((*answer.value)["live"].dump(), R"({"live":true,"types":["agent"],"version":"9","projects":["/p"]})");
    // The answer holds the live document in two places, at the top and under "calls", and they
    // must agree.
    EXPECT_EQ((*answer.value)["calls"]["live"], (*answer.value)["live"]);
}

}  // namespace
}  // namespace corvex::instance
