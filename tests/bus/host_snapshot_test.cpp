// The bus of a host and posts there: the real host file service run by the
// local python3 (its HOME the test's own) with the shared fake companion on
// its PATH, so every read crosses the real protocol.
#include "bus/host_snapshot.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bus/posts.hpp"
#include "hostfs/link.hpp"
#include "hostfs/program.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::bus {
namespace {

namespace fs = std::filesystem;

namespace t = corvex::test;
using namespace std::chrono_literals;

// Outer spaces and trailing slashes go first and repeats are dropped after that, which is why
// "/srv/app" appears once. Relative paths, a bare "~" or "/" and a path with a zero byte are left
// out.
TEST(BusHostRoots, Normalised) {
    // The length is given because the constructor would otherwise stop at the zero byte.
    const std::string nul("/srv/a\0b", 8);
    EXPECT_EQ(host_roots({" /srv/app/ ", "/srv/app", "~/src/x//", "relative/dir", "~", "/", nul, "~/src/x"}),
              (std::vector<std::string>{"/srv/app", "~/src/x"}));
    // Of twenty roots the first sixteen stay, so the last kept is /r15.
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(fmt::format("/r{}", i));
    const auto kept = host_roots(twenty);
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(kept.back(), "/r15");
}

// Runs the host's file service as a local process and answers the companion's calls from a
// scenario. The clock, the process to start and the reader hook are settings shared by the whole
// process, so each test sets them up and clears them again.
class BusHost : public t::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        hostfs::testing::reset();
        // A refusal is remembered beyond a single call, so one left from an earlier test would
        // hide the first all-projects read of the next.
        testing::reset_refusals();
        src = fs::canonical(home()) / "src";
        for (const char* r : {"r1", "r2", "r3"}) fs::create_directories(src / r);
        fake = std::make_unique<t::FakeCorvex>(bin(), root());
        live(false);
        testing::set_clock([this] { return m_now; });
    }
    void TearDown() override {
        // The clock and the reader hooks capture this, so they have to be cleared before the
        // fixture is gone. The fake goes after the link to the host is reset, because the
        // service's process may still call it.
        testing::set_clock({});
        testing::set_reader_hook({});
        testing::reset_refusals();
        hostfs::testing::reset();
        fake.reset();
        TempHomeTest::TearDown();
    }
    // The host's service; `old` lacks the one-request read of several roots.
    void live(bool old) {
        hostfs::testing::Hooks hooks;
        hooks.retry_after = 0ms;
        // home is copied into the closure, because the hook runs later, when a link is opened.
        hooks.start = [home = home(), old](const std::string&) -> Result<process::Command> {
            std::string code = hostfs::loader();
            if (old) {
                // Puts a different loader in place: it reads exactly as many bytes as the program
                // has, removes the entry for bus_lists and runs the rest. The count matters, since
                // the requests follow on the same input and must stay there for the program to
                // read.
                code = fmt::format(
                    R"(import sys;exec(compile(sys.stdin.buffer.read({}).replace(b'"bus_lists": op_bus_lists,', b''),"hostfs_helper","exec")))",
                    hostfs::program_text().size());
            }
            // -I keeps the user's Python settings and packages out, and -u sends replies without
            // buffering, so the caller does not wait for a full buffer.
            process::Command c("python3", {"-I", "-u", "-c", code});
            c.set_env("HOME", home.string());
            return c;
        };
        hostfs::testing::set_hooks(hooks);
        // A link that is already open would go on using the old process; closing it makes the next
        // call start one through the new hooks.
        hostfs::close("h1");
    }
    // The process ends at once with 255, the status ssh uses when it cannot connect.
    void offline() {
        hostfs::testing::Hooks hooks;
        hooks.retry_after = 0ms;
        hooks.start = [](const std::string&) -> Result<process::Command> {
            return process::Command("sh", {"-c", "exit 255"});
        };
        hostfs::testing::set_hooks(hooks);
        hostfs::close("h1");
    }
    std::string root_of(const char* name) const { return (src / name).string(); }
    static Json msg(const std::string& id, const std::string& ts, const std::string& from = "a1") {
        return {{"id", id}, {"timestamp", ts}, {"from", from}};
    }
    // Counts the reads over all projects, which shows whether a remembered refusal was used or the
    // call was made again.
    int all_projects_runs() const { return fake->count(hostfs::cv::bus_list(300)); }

    const hostfs::At host = *hostfs::At::of(std::string("h1"));
    fs::path src;
    std::unique_ptr<t::FakeCorvex> fake;
    // The tests move this time forward by hand, so a wait of 60 seconds costs nothing.
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::now();
};

// With one answer for all projects the roots are not needed. An app_session_id is taken as the
// session only if it has the form of one: "ws 1" has a space, so that session is null. The machine
// is added to the usual fifteen and sixteen members, which makes 16 and 17.
TEST_F(BusHost, AllProjectsAnsweredGivesRowsAndRecordsWithTheMachine) {
    fake->scenario({{"bus",
                     {{"agents", {{{"agent_id", "a1"}, {"app_session_id", "ws-1:a_b.c"}},
                                  {{"agent_id", "a2"}, {"app_session_id", "ws 1"}}}},
                      {"messages", {msg("m1", "2024-01-01T00:00:01Z"), msg("m2", "2024-01-01T00:00:02Z", "a2")}}}}});
    const Json doc = host_snapshot(host, {root_of("r1")});
    ASSERT_EQ(doc["ok"], true) << doc.dump();
    EXPECT_FALSE(doc.contains("degraded"));
    EXPECT_EQ(doc["host"], "h1");
    ASSERT_EQ(doc["agents"].size(), 2u);
    EXPECT_EQ(doc["agents"][0].size(), 16u);
    EXPECT_EQ(doc["agents"][0]["session"], "ws-1:a_b.c");
    EXPECT_EQ(doc["agents"][1]["session"], nullptr);
    EXPECT_EQ(doc["agents"][1]["machine"], "h1");
    ASSERT_EQ(doc["messages"].size(), 2u);
    // The newest message comes first, the reverse of the order in the scenario.
    EXPECT_EQ(doc["messages"][0]["id"], "m2");
    EXPECT_EQ(doc["messages"][1]["from_session"], "ws-1:a_b.c");
    EXPECT_EQ(doc["messages"][1].size(), 17u);
    EXPECT_EQ(doc["messages"][1]["machine"], "h1");
}

TEST_F(BusHost, ARefusedAllProjectsReadGoesProjectByProjectAndIsRemembered) {
    // The three roots cover different outcomes: r1 exits with 1 but still hands over messages,
    // which are used; r2 writes just a log and counts as failed; r3 answers normally with a
    // repeated id and two messages without one.
    fake->scenario(
        {{"bus",
          {{"agents", Json::array()},
           {"refuse_all", "Pick a project."},
           {"projects",
            {{root_of("r1"), {{"messages", {msg("dup", "2024-01-01T00:00:05Z"), msg("x1", "2024-01-01T00:00:01Z")}},
                              {"exit", 1}}},
             {root_of("r2"), {{"log", "\n  warming up the index  \nstill warming"}}},
             {root_of("r3"), {{"messages", {msg("dup", "2024-01-01T00:00:09Z"), msg("x3", "2024-01-01T00:00:03Z"),
                                            Json{{"timestamp", "2024-01-01T00:00:02Z"}},
                                            Json{{"timestamp", "2024-01-01T00:00:02Z"}}}}}}}}}}});
    const std::vector<std::string> roots{root_of("r1"), root_of("r2"), root_of("r3")};
    const Json doc = host_snapshot(host, roots);
    ASSERT_EQ(doc["ok"], true) << doc.dump();
    // A failed root does not spoil the result: ok stays true, and degraded tells why the reads
    // were split, how many roots were asked and which failed. The log of r2 is put on one line to
    // serve as its error.
    EXPECT_EQ(doc["degraded"].dump(),
              Json({{"reason", "Pick a project."},
                    {"roots", 3},
                    {"failed", {{{"root", root_of("r2")}, {"error", "warming up the index  still warming"}}}}})
                  .dump());
    std::vector<Json> ids;
    for (const auto& m : doc["messages"]) ids.push_back(m["id"]);
    // Sorted by time the kept ones are second 5, 3, 2, 2 and 1. The copy of "dup" from r3 has
    // second 9 and would be newer, but the order of the roots decides, not the time.
    EXPECT_EQ(ids, (std::vector<Json>{"dup", "x3", nullptr, nullptr, "x1"}))
        << "a repeated id keeps the earlier root's copy; messages without an id all stay";
    EXPECT_EQ(doc["messages"][0]["timestamp"], "2024-01-01T00:00:05Z");
    EXPECT_EQ(all_projects_runs(), 1);

    m_now += 30s;
    EXPECT_EQ(host_snapshot(host, roots)["ok"], true);
    EXPECT_EQ(all_projects_runs(), 1) << "remembered for 60 s";
    // With no roots there is nothing to fall back on, so the remembered refusal cannot be used and
    // the count goes up to 2.
    EXPECT_EQ(host_snapshot(host, {})["error"], "Pick a project.") << "without roots the call is made";
    EXPECT_EQ(all_projects_runs(), 2);
    // The step is longer than 60 s, so even the refusal just received has run out.
    m_now += 61s;
    EXPECT_EQ(host_snapshot(host, roots)["ok"], true);
    EXPECT_EQ(all_projects_runs(), 3) << "asked again after 60 s";

    // Every root failing: one sentence with the count and the first error.
    fake->scenario({{"bus", {{"agents", Json::array()}, {"refuse_all", "Pick a project."},
                             {"projects", {{root_of("r2"), {{"error", "no index"}}}}}}}});
    // r2 stands first in the list, so its error is the one quoted after the reason.
    const Json none = host_snapshot(host, {root_of("r2"), root_of("r1")});
    EXPECT_EQ(none.dump(),
              Json({{"ok", false}, {"error", "Pick a project. Reading each of 2 project(s) failed too: no index"},
                    {"host", "h1"}})
                  .dump());
}

TEST_F(BusHost, WithoutTheOneRequestReadReadersRunAndAPanicIsItsRootsError) {
    // The service now lacks the combined read, so the roots are read one by one through readers,
    // where the hook can step in.
    live(true);
    fake->scenario({{"bus",
                     {{"agents", Json::array()},
                      {"refuse_all", "Pick a project."},
                      {"projects", {{root_of("r1"), {{"messages", {msg("a", "2024-01-01T00:00:01Z")}}}},
                                    {root_of("r3"), {{"messages", {msg("c", "2024-01-01T00:00:03Z")}}}}}}}}});
    // An exception in one reader has to stay with its root: it becomes that root's error text, and
    // the messages of the other two still arrive.
    testing::set_reader_hook([this](const std::string& r) {
        if (r == root_of("r2")) throw std::runtime_error("reader fault");
    });
    const Json doc = host_snapshot(host, {root_of("r1"), root_of("r2"), root_of("r3")});
    ASSERT_EQ(doc["ok"], true) << doc.dump();
    EXPECT_EQ(doc["degraded"]["failed"],
              Json::parse(fmt::format(R"([{{"root":"{}","error":"the read panicked"}}])", root_of("r2"))));
    ASSERT_EQ(doc["messages"].size(), 2u);
    EXPECT_EQ(doc["messages"][0]["id"], "c");
    EXPECT_EQ(fake->count(hostfs::cv::bus_list_project(300, root_of("r1"))), 1) << "one process for that root";
}

TEST_F(BusHost, OfflineAndOlderCompanions) {
    // The answer has the kind "agents", not the one expected of a presence list, which is taken to
    // mean a companion too old for it. Presence is read first, so no messages are asked for after
    // that.
    fake->scenario({{"cli", {{{"args", hostfs::cv::presence_list()}, {"json", {{"kind", "agents"}}}}}},
                    {"bus", Json::object()}});
    EXPECT_EQ(host_snapshot(host, {})["error"], "Corvex on h1 has no presence.list (needs agent-bus/1).");
    EXPECT_EQ(all_projects_runs(), 0) << "no messages read";
    // An At made from no name stands for this machine; the answer then has no host member.
    EXPECT_EQ(host_snapshot(*hostfs::At::of(std::nullopt), {}).dump(), R"({"ok":false,"error":"not a host"})");

    // The host out of reach: the file service's offline error, with the host.
    hostfs::testing::reset();
    offline();
    const Json out = host_snapshot(host, {root_of("r1")});
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("offline:")) << out.dump();
    EXPECT_EQ(out["host"], "h1");
}

TEST_F(BusHost, PostsOnTheHost) {
    fake->scenario({{"bus", {{"ids", {"h-1", 7, "h-2"}},
                             {"agents", {{{"agent_id", "orch"}, {"app_session_id", "s-1"}, {"status", "active"}}}}}}});
    // The ids are not counted on a host; a number is skipped.
    auto ids = post_at(host, {"x"}, "hello", "~/src/r1", std::nullopt);
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(*ids, (std::vector<std::string>{"h-1", "h-2"}));
    const auto runs = fake->run_entries();
    ASSERT_FALSE(runs.empty());
    // The last run is the post; index 6 is the message and 8 the project folder.
    const Json argv = runs.back()["argv"];
    ASSERT_EQ(argv.size(), 9u) << argv.dump();
    EXPECT_EQ(argv[6], "hello");
    const std::string sent_root = argv[8];
    // Just the ends are compared, because the host may spell its home in a different way, for
    // example through a link.
    EXPECT_TRUE(sent_root.starts_with("/") && sent_root.ends_with("/src/r1")) << "the host's home put in for ~: "
                                                                              << sent_root;
    // An empty project is refused on a host with a sentence of its own.
    EXPECT_EQ(post_at(host, {}, "hi", std::string(""), std::nullopt).error().message, kNoProjectOnHost);
    // "~" is expanded for a host only, so the local path comes back as it was. "~app" means
    // another user's home and is left alone too.
    EXPECT_EQ(host_root(*hostfs::At::of(std::nullopt), "~/src"), "~/src");
    EXPECT_EQ(host_root(host, "~app"), "~app");

    // The session s-1 is looked up among the agents to find "orch", in whose name the post is
    // made; the session id goes along in the environment of the process.
    const Json cloud = post_cloud(host, "#team/vault", "half done", "progress", std::nullopt, "~/src/r1", "s-1");
    EXPECT_EQ(cloud["ok"], true) << cloud.dump();
    EXPECT_EQ(cloud["machine"], "h1");
    EXPECT_EQ(fake->run_entries().back()["env"]["COR_VEX_SESSION_ID"], "s-1");
    EXPECT_EQ(fake->run_entries().back()["argv"][4], "orch") << "posted --as the Orchestrator's agent";
    // No agent has the session s-2, so the result carries a code that callers can test. It names
    // the machine as well, since that is where the agent is missing.
    const Json missing = post_cloud(host, "#team/vault", "half done", "progress", std::nullopt, "~/src/r1", "s-2");
    EXPECT_EQ(missing["code"], "orchestrator_not_registered");
    EXPECT_EQ(missing["machine"], "h1");
    EXPECT_FALSE(post_cloud(host, "#team", "x", "progress", std::nullopt, "/p", "s-1").contains("machine"));
}

}  // namespace
}  // namespace corvex::bus
