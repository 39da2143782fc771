// The bus snapshot of this computer against the shared fake companion: its
// sources in order (presence, live cache, the two list routes, the registry
// file), its refusals, and the process walk that ties agents to terminals.
#include "bus/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "../companion/companion_fixture.hpp"
#include "app/state_setup.hpp"
#include "bus/commands.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/bus_view.hpp"
#include "companion/events.hpp"
#include "companion/instance_channel.hpp"
#include "platform/process.hpp"
#include "support/recording_host.hpp"

namespace corvex::bus {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// The walk goes from a pid up through its parents until it meets a terminal's pid. It gives up at
// parent 0 or 1, at a process that is its own parent and at a pid the table lacks. With an empty
// table only the pid itself is compared.
TEST(BusProcessWalk, Table) {
    const TerminalMap terminals{{100, "ws-t"}};
    const struct {
        const char* what;
        ParentMap parents;
        Pid pid;
        std::optional<std::string> want;
    } rows[] = {
        {"no parent map: the pid itself", {}, 100, "ws-t"},
        {"no parent map: no walk", {}, 5, std::nullopt},
        {"the pid is the terminal", {{100, 1}}, 100, "ws-t"},
        {"a grandchild", {{7, 6}, {6, 100}, {100, 1}}, 7, "ws-t"},
        {"its own parent", {{7, 7}}, 7, std::nullopt},
        {"parent 1", {{7, 1}}, 7, std::nullopt},
        {"parent 0", {{7, 0}}, 7, std::nullopt},
        {"not in the table", {{8, 100}}, 7, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(session_of(r.pid, r.parents, terminals), r.want) << r.what;
}

// A real chain of `bash -c` children, `depth` deep below its top; the
// deepest prints its pid and waits for its standard input to close.
struct BashChain {
    // After construction the leaf is exactly depth parent steps below child: with depth 2 the top
    // runs with n=2, its child with n=1, and the leaf with n=0 prints its pid.
    explicit BashChain(int depth) {
        // The script carries its own text in $0 so that each level can start the next with n one
        // lower. The exit after the nested bash matters: a shell may replace itself with its last
        // command, and that would take a level out of the chain.
        const std::string script =
            R"(n=$1; if [ "$n" -gt 0 ]; then bash -c "$0" "$0" $((n - 1)); exit $?; fi; echo $$; read -r _)";
        // With -c the first argument after the script becomes $0 and the next $1, which is why the
        // script is passed twice.
        process::Command c("bash", {"-c", script, script, std::to_string(depth)});
        c.in = process::Stdio::pipe();
        c.out = process::Stdio::pipe();
        auto started = process::Child::start(std::move(c));
        EXPECT_TRUE(started) << started.error().message;
        child.emplace(std::move(*started));
        // The leaf prints only when all levels above it are running, so reading this line also
        // waits for the chain to be complete.
        std::string line;
        char ch = 0;
        while (::read(child->stdout_fd().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        leaf = static_cast<Pid>(std::stoul(line));
    }
    // Standard input is closed first: that ends the leaf's read, and the shells above it then exit
    // one after another. Waiting with the pipe still open would block.
    ~BashChain() {
        child->stdin_fd().reset();
        (void)child->wait();
    }
    // Optional because the child is started in the constructor's body and put in place afterwards.
    std::optional<process::Child> child;
    Pid leaf = 0;
};

// Pins the limit of the walk at fifteen parent steps, on real processes and a real parent table.
TEST(BusProcessWalk, ATerminalAsFifteenthAncestorIsFoundAsSixteenthNot) {
    for (const auto& [depth, found] : {std::pair{15, true}, std::pair{16, false}}) {
        BashChain chain(depth);
        const TerminalMap terminals{{static_cast<Pid>(chain.child->pid()), "ws-top"}};
        // The parent table is read after the chain stands; an earlier one would lack its
        // processes.
        const auto session = session_of(chain.leaf, parent_map(), terminals);
        EXPECT_EQ(session.has_value(), found) << depth;
        if (found) {
            EXPECT_EQ(*session, "ws-top");
        }
        // The registry row of that agent: alive, with the same finding.
        Json entry{{"agent_id", "a"}, {"pid", chain.leaf}};
        const Json row = registry_row(entry, parent_map(), terminals);
        EXPECT_EQ(row["alive"], true);
        EXPECT_EQ(row["session"].is_string(), found);
    }
}

// Gives each test a fake companion and a way to ask for the snapshot directly or through the
// registered command. The direct call can name terminals; the command uses those of the app state,
// which has none here.
class BusSnapshot : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The live cache is shared by the whole process, so it is emptied before and after each
        // test, or messages of one test could answer another.
        bus_view::testing::reset();
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry, {});
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state(app::AppStateOptions{.data_dir = app_data()}));
    }
    void TearDown() override {
        dispatcher.reset();
        bus_view::testing::reset();
        CompanionTest::TearDown();
    }
    // Goes the way of the command, so a refusal comes back as a document with ok false and not as
    // a rejection. A rejection fails the test and gives a null document.
    Json via_command() {
        auto answer = test::invoke(*dispatcher, "bus_snapshot", test::json_payload("{}"));
        EXPECT_TRUE(answer.value) << answer.rejection;
        return answer.value.value_or(Json());
    }
    fs::path registry_file() const { return fake->data_dir() / "agents/registry.json"; }
    // The message ids in the document's order; an id that is not a string shows up as "?" and so
    // spoils the comparison.
    static std::vector<std::string> ids_of(const Json& doc) {
        std::vector<std::string> out;
        for (const auto& m : doc["messages"]) out.push_back(m["id"].is_string() ? m["id"].get<std::string>() : "?");
        return out;
    }
    // The second must be a single digit, because the format puts a fixed 0 before it.
    static Json msg(const std::string& id, const std::string& from, int second) {
        return {{"id", id}, {"from", from}, {"to", "a2"}, {"timestamp", fmt::format("2024-03-01T12:00:0{}Z", second)}};
    }

    // Declared before the dispatcher, which holds a pointer to it: members are destroyed in
    // reverse, so the host outlives its user.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(BusSnapshot, ServiceUpGivesPresenceAndReversedMessages) {
    // Agent a1 is dead but names the terminal session ws-1, while a2 is alive with a session no
    // terminal has and no usable pid. Together they separate the match by session from the match
    // by process.
    fake->scenario({{"bus",
                     {{"agents", {{{"agent_id", "a1"}, {"app_session_id", "ws-1"}, {"alive", false}},
                                  {{"agent_id", "a2"}, {"pid", 0}, {"alive", true}, {"app_session_id", "ws-9"}}}},
                      {"messages", {msg("a", "a1", 1), msg("b", "a1", 2), msg("c", "a2", 3)}}}}});
    fake->start_service();
    // The terminal's pid is made up; a1 is placed by the session name alone.
    const Json doc = snapshot({{4242, "ws-1"}});
    ASSERT_EQ(doc["ok"], true) << doc.dump();
    ASSERT_EQ(doc["agents"].size(), 2u);
    // A row built from presence has 15 fields, one built from the registry file has 10.
    EXPECT_EQ(doc["agents"][0].size(), 15u);
    EXPECT_EQ(doc["agents"][0]["session"], "ws-1") << "its app session is a terminal's, alive or not";
    EXPECT_EQ(doc["agents"][1]["session"], nullptr) << "no terminal's session and pid 0";
    EXPECT_EQ(ids_of(doc), (std::vector<std::string>{"c", "b", "a"}));
    // A message takes its session from its sender's agent row: "a" came from a1 in ws-1, "c" from
    // a2, which has none.
    EXPECT_EQ(doc["messages"][2]["from_session"], "ws-1");
    EXPECT_EQ(doc["messages"][0]["from_session"], nullptr);
    const auto asked = fake->requests_to("/v1/local/presence");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["query"], "all=true&all_projects=true");
    EXPECT_EQ(fake->requests_to("/v1/local/bus")[0]["query"], "all=true&limit=300");
    EXPECT_TRUE(fake->requests_to("/v1/local/agent/messages").empty()) << "the second list route is not read";
    EXPECT_FALSE(fs::exists(registry_file()));

    // The list was handed to the live cache: served once the stream is live.
    {
        // The lock is held only within this block, so it is released before the next snapshot is
        // taken.
        auto held = bus_view::CACHE().lock();
        ASSERT_TRUE(held);
        EXPECT_EQ((*held)->rows.size(), 3u);
    }
    const Json again = via_command();
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["agents"][0]["session"], nullptr) << "this app runs no terminal";
}

TEST_F(BusSnapshot, AnAlivePresenceAgentIsPlacedByItsProcessChain) {
    // Nothing names its terminal: the agent's process is found below the
    // terminal's, fifteen levels down, and not at sixteen.
    BashChain near(15), far(16);
    // The session "other" belongs to no terminal, so a1 is left to the process walk. Agent a3
    // shares its live pid, which shows that the alive flag decides and not the process.
    fake->scenario({{"bus",
                     {{"agents", {{{"agent_id", "a1"}, {"pid", near.leaf}, {"alive", true}, {"app_session_id", "other"}},
                                  {{"agent_id", "a2"}, {"pid", far.leaf}, {"alive", true}},
                                  {{"agent_id", "a3"}, {"pid", near.leaf}, {"alive", false}}}},
                      {"messages", Json::array()}}}});
    fake->start_service();
    const Json doc = snapshot({{static_cast<Pid>(near.child->pid()), "ws-near"},
                               {static_cast<Pid>(far.child->pid()), "ws-far"}});
    ASSERT_EQ(doc["agents"].size(), 3u) << doc.dump();
    EXPECT_EQ(doc["agents"][0]["session"], "ws-near");
    EXPECT_EQ(doc["agents"][1]["session"], nullptr);
    EXPECT_EQ(doc["agents"][2]["session"], nullptr) << "a dead agent's process is not looked up";
}

TEST_F(BusSnapshot, SecondRouteAndRegistryFallbacks) {
    // Only the second list route: its messages, reversed.
    fake->scenario({{"bus", {{"routes", {"presence.list", "agent.messages"}},
                             {"messages", {msg("a", "x", 1), msg("b", "x", 2)}}}}});
    fake->start_service();
    EXPECT_EQ(ids_of(snapshot({})), (std::vector<std::string>{"b", "a"}));

    // A list answer without a messages array: the registry gives them, and
    // the second route is not read.
    test::write_file(registry_file(), R"({"agents":[{"agent_id":"r1"}],"scratchpad":[
        {"id":"older","timestamp":"2024-01-01T00:00:01Z","from_agent":"r1"},
        {"id":"none"},
        {"id":"newer","timestamp":"2024-01-01T00:00:02Z"}]})");
    // The list route still answers, but its document holds only the contract and the kind.
    fake->scenario({{"bus", {{"routes", {"presence.list", "bus.list"}}}},
                    {"service", {{"routes", {{{"method", "GET"}, {"path", "/v1/local/bus"}, {"kind", "bus.list"},
                                              {"json", {{"contract", "local-read/1"}, {"kind", "bus.list"}}}}}}}}});
    instance::testing::reset();  // the capabilities are asked afresh
    // The first half of this test already read the second route, so the count is compared with its
    // value here and not with zero.
    const auto before = fake->requests_to("/v1/local/agent/messages").size();
    const Json doc = snapshot({});
    ASSERT_EQ(doc["ok"], true) << doc.dump();
    // Scratchpad messages are sorted newest first by timestamp, and one without a timestamp goes
    // last.
    EXPECT_EQ(ids_of(doc), (std::vector<std::string>{"newer", "older", "none"}));
    EXPECT_TRUE(doc["agents"].empty()) << "presence answered: the registry's agents are not used";
    EXPECT_EQ(fake->requests_to("/v1/local/agent/messages").size(), before);
}

TEST_F(BusSnapshot, ServiceDownReadsTheRegistryOrRefuses) {
    // No service: refused with the path and the system's reason.
    const Json missing = via_command();
    EXPECT_EQ(missing["ok"], false);
    const std::string error = missing["error"];
    EXPECT_TRUE(error.starts_with(registry_file().string() + ": ")) << error;
    EXPECT_EQ(missing.size(), 2u);

    test::write_file(registry_file(), "not json");
    // A file that was read but does not parse is named by its bare name, while one that cannot be
    // read or is too large is named by its full path.
    EXPECT_TRUE(via_command()["error"].get<std::string>().starts_with("registry.json: ")) << via_command().dump();

    // Over the limit: refused, naming the size, and never parsed.
    test::write_file(registry_file(), "");
    // Growing the empty file sets its size to one byte over the limit, 16777216 + 1 = 16777217,
    // without writing that much text.
    fs::resize_file(registry_file(), kRegistryMax + 1);
    EXPECT_EQ(via_command()["error"], registry_file().string() + ": the file holds 16777217 bytes, more than the " +
                                           "16777216 bytes (16 MiB) the app reads");

    // The registry's agents and newest 300 scratchpad messages.
    Json pad = Json::array();
    // Message i is stamped i seconds after midnight, so r304 at 00:05:04 is the newest. Of the 305
    // the five oldest, r000 to r004, fall away and r005 comes last.
    for (int i = 0; i < 305; ++i) {
        pad.push_back({{"id", fmt::format("r{:03}", i)}, {"timestamp", fmt::format("2024-01-01T00:{:02}:{:02}Z", i / 60, i % 60)},
                       {"from_agent", "self"}, {"to_agent", "other"}});
    }
    BashChain chain(1);
    // The first agent is a live process one step below the terminal. The second has a pid higher
    // than any Linux gives out, so it counts as not alive.
    Json doc_in{{"agents", {{{"pid", chain.leaf}, {"agent_id", "self"}}, {{"agent_id", "gone"}, {"pid", 999999999}}}},
                {"scratchpad", pad}};
    test::write_file(registry_file(), doc_in.dump());
    const Json doc = snapshot({{static_cast<Pid>(chain.child->pid()), "ws-term"}});
    ASSERT_EQ(doc["ok"], true) << doc.dump().substr(0, 300);
    ASSERT_EQ(doc["agents"].size(), 2u);
    EXPECT_EQ(doc["agents"][0].size(), 10u);
    EXPECT_EQ(doc["agents"][0]["session"], "ws-term");
    EXPECT_EQ(doc["agents"][1]["alive"], false);
    ASSERT_EQ(doc["messages"].size(), 300u);
    EXPECT_EQ(doc["messages"][0]["id"], "r304");
    EXPECT_EQ(doc["messages"][299]["id"], "r005");
    // The sender in from_agent is matched to the registry's own agent row, which the process walk
    // tied to the terminal.
    EXPECT_EQ(doc["messages"][0]["from_session"], "ws-term");
}

// Emits to a waiting test: the stream's events arrive on its own thread.
class BusEventHost final : public command::Host {
public:
    // Called on the stream's thread while the test waits on its own, so the list is touched only
    // under the mutex.
    void deliver(command::Event event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event, payload);
        m_cv.notify_all();
    }
    void request_exit(int) override {}
    std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }
    // Waits for the first event named `name` whose payload's data holds view.
    bool wait_for_view(const std::string& name) {
        // The whole list is searched at each wake and once before waiting, so an event that came
        // before this call still counts. After ten seconds without a match the answer is false and
        // the test does not hang.
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 10s, [&] {
            for (const auto& [n, p] : m_events) {
                if (n == name && p.contains("data") && p["data"].value("view", "") == "messages") return true;
            }
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, Json>> m_events;
};

TEST_F(BusSnapshot, TheLiveCacheFedByTheStreamStandsInForTheRoutes) {
    // The stream's ids differ from the one the list route would give, so the ids in the answer
    // tell which source was used.
    Json snapshot_block = {{"event", "snapshot"},
                           {"data", {{"view", "messages"},
                                     {"rows", {msg("live-1", "x", 1), msg("live-2", "x", 2)}},
                                     {"cursor", "m1.2"}}}};
    Json hello = {{"event", "hello"}, {"data", {{"all", true}}}};
    // The snapshot is to be taken while the stream is still live, so the fake holds the connection
    // after the two blocks.
    Json events_doc = {{"path", "/v1/local/events"},
                       {"types", {"message", "snapshot"}},
                       {"views", Json::array({Json{{"name", "messages"}}})},
                       {"end", "hold"},
                       {"blocks", Json::array({hello, snapshot_block})}};
    Json bus_doc = {{"agents", Json::array()}, {"messages", Json::array({msg("from-route", "x", 1)})}};
    fake->scenario({{"bus", bus_doc}, {"service", {{"events", events_doc}}}});
    fake->start_service();
    auto channel = instance::channel_with(instance::Wait::Yes);
    ASSERT_TRUE(channel);
    BusEventHost events;
    std::atomic<bool> running{true};
    // The thread uses this test's locals by reference and runs until running turns false, so it
    // must be joined before they go.
    std::thread follower(
        [&] { (void)instance::stream(&events, channel->socket, channel->caps, root().string(), true, running, 5); });
    // The result is kept and not asserted at once: leaving the test here would destroy a thread
    // that is still joinable, which ends the whole program.
    const bool delivered = events.wait_for_view("corvex-event");
    Json doc;
    if (delivered) doc = snapshot({});
    // Stopping and joining come before the assertions for that reason, and only after the
    // snapshot, which needs the live stream.
    running = false;
    follower.join();
    ASSERT_TRUE(delivered);
    ASSERT_EQ(doc["ok"], true) << doc.dump();
    // Rows from the live cache are turned round just like those of the list route, the newest
    // first.
    EXPECT_EQ(ids_of(doc), (std::vector<std::string>{"live-2", "live-1"}));
    EXPECT_TRUE(fake->requests_to("/v1/local/bus").empty()) << "the live cache answered";
    // The stream stopped: the routes are read again.
    EXPECT_EQ(ids_of(snapshot({})), (std::vector<std::string>{"from-route"}));
}

}  // namespace
}  // namespace corvex::bus
