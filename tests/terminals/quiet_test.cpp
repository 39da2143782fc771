#include "terminals/quiet.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "command/registry.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "terminals/term_reattach.hpp"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using quiet::Candidate;
using quiet::Running;
using quiet::TimedRow;

std::vector<std::string> ids(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(Quiet, DescendantsFindEachProcessBelowTheRootOnce) {
    std::vector<TimedRow> rows = {
        {10, 1, 500}, {11, 10, 400}, {12, 11, 300}, {13, 10, 200}, {20, 1, 100},
        // A reused id that points back up the tree.
        {10, 12, 50},
    };
    auto d = quiet::descendants(rows, 10);
    std::set<procs::Pid> pids;
    for (const auto& x : d) pids.insert(x.pid);
    EXPECT_EQ(pids, (std::set<procs::Pid>{11, 12, 13}));
    EXPECT_EQ(d.size(), 3u);
    EXPECT_TRUE(quiet::descendants(rows, 20).empty());
}

TEST(Quiet, LateWorkCompanionsAndMissingSessions) {
    // Session "a": program 300 s old. Children started 90 s after it (age 210)
    // are within the grace; one started 91 s after it (age 209) is late.
    std::vector<TimedRow> rows = {
        {100, 1, 300}, {101, 100, 210},          // a: quiet
        {200, 1, 300}, {201, 200, 290}, {202, 201, 209},  // b: late grandchild
        {300, 1, 1000}, {301, 1, 1000}, {302, 301, 999},  // c with a busy companion
        {400, 1, 1000},                           // d: alone
        {500, 1, 10},                             // e: young session, young child
        {501, 500, 1},
    };
    std::vector<Running> running = {{"a", 100}, {"b", 200}, {"c", 300}, {"c-term", 301},
                                    {"d", 400}, {"e", 500},  {"gone", 999}};
    std::vector<Candidate> cands = {
        {"a", std::nullopt},
        {"b", std::nullopt},
        {"c", "c-term"},
        {"d", "not-running"},  // companion not running: judged alone
        {"e", std::nullopt},
        {"gone", std::nullopt},     // its process is not in the table
        {"unknown", std::nullopt},  // no such running session
        {"a", std::nullopt},        // listed twice, answered twice
    };
    EXPECT_EQ(quiet::quiet_among(rows, running, cands), ids({"a", "d", "e", "a"}));
    EXPECT_TRUE(quiet::quiet_among(rows, {}, cands).empty());
}

TEST(Quiet, CandidatesReadFromObjectsAndPairs) {
    auto read = [](const char* text) { return Candidate::from_json(Json::parse(text)); };
    auto a = read(R"({"id":"s1","companion":"s2"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "s1");
    EXPECT_EQ(a->companion, "s2");
    auto b = read(R"({"id":"s1"})");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->companion, std::nullopt);
    auto c = read(R"(["s1", null])");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "s1");
    EXPECT_EQ(c->companion, std::nullopt);
    auto d = read(R"(["s1", "s2"])");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->companion, "s2");

    for (const char* bad : {R"({"companion":"x"})", R"({"id":3})", R"(["s1"])", R"(["s1","s2","s3"])",
                            R"({"id":"s1","companion":4})", R"("s1")"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}

TEST(Quiet, LiveTableJudgesRealSessions) {
    // Two young "sessions": one runs a child, one runs nothing; a young
    // child is never late work, but any process below a companion is.
    auto start = [](std::string script) {
        auto c = process::Child::start(process::Command("sh", {"-c", std::move(script)}));
        if (!c) throw std::runtime_error(c.error().message);
        return std::move(*c);
    };
    auto busy = start("sleep 60 & wait");
    auto idle = start("exec sleep 60");
    auto busy_pid = static_cast<procs::Pid>(busy.pid());
    ASSERT_TRUE(test::eventually([&] { return !quiet::descendants(quiet::timed_rows(), busy_pid).empty(); }));

    std::vector<Running> running = {{"busy", busy_pid}, {"idle", static_cast<procs::Pid>(idle.pid())}};
    auto answer = quiet::quiet_sessions(running, {{"busy", std::nullopt},
                                                  {"idle", std::nullopt},
                                                  {"idle", "busy"},
                                                  {"busy", "idle"}});
    EXPECT_EQ(answer, ids({"busy", "idle", "busy"}));

    idle.terminate();
    EXPECT_EQ(quiet::quiet_sessions(running, {{"idle", std::nullopt}}), std::vector<std::string>{});
}

TEST(KeptSessions, NoTerminalIsKeptInThisBuild) {
    command::Registry reg;
    term_reattach::register_commands(reg);
    const auto* handler = reg.find("kept_sessions");
    ASSERT_NE(handler, nullptr);
    test::TempDir data;
    auto state = app::make_app_state({.data_dir = data.path()});
    command::Call call("kept_sessions", Json::parse(R"({"ids":["a","b"]})"), state, nullptr);
    auto answer = (*handler)(call);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json::array());
    EXPECT_FALSE(std::filesystem::exists(data / "kept"));

    command::Call bad("kept_sessions", Json::parse(R"({"ids":"a"})"), state, nullptr);
    auto refused = (*handler)(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "invalid args `ids` for command `kept_sessions`: invalid type: string \"a\", expected a sequence");
}

}  // namespace
}  // namespace corvex
