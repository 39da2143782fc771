#include "roles/worker_mcp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "orchestrator/caller.hpp"
#include "support/fixtures.hpp"

namespace corvex::roles {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "3f2a9c1e-0b4d-4e6f-8a7b-9c0d1e2f3a4b";

class WorkerMcp : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(dir());
        caller::reset_for_tests();
        // The application state's set-up is what tells the callers a worker's lead.
        (void)app::make_app_state({.data_dir = dir()});
    }
    fs::path dir() const { return root() / "data"; }
    fs::path touch(const std::string& name, std::chrono::seconds age) {
        const fs::path p = dir() / name;
        test::write_file(p, "{}");
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
        return p;
    }
    void TearDown() override {
        caller::reset_for_tests();
        TempHomeTest::TearDown();
    }
    std::optional<caller::Root> lead_of(const std::string& session) {
        auto held = caller::roots();
        auto it = held->find(session);
        if (it == held->end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(WorkerMcp, TheFileNamesTheAgentEndpointAndTheSession) {
    auto file = worker_mcp_config(dir(), 47731, "agent-tok", kId, std::nullopt);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(*file, dir() / (std::string("worker-mcp-") + kId + ".json"));
    EXPECT_EQ(test::mode_of(*file) & 0777, 0600u);
    EXPECT_EQ(test::read_file(*file), std::string(R"({
  "mcpServers": {
    "cloud": {
      "type": "http",
      "url": "http://127.0.0.1:47731/agent/agent-tok",
      "headers": {
        "X-WS-Session": ")") + kId + R"("
      }
    }
  }
})");
    // Written again, the file is replaced and no temporary stays.
    ASSERT_TRUE(worker_mcp_config(dir(), 47732, "agent-tok", kId, std::nullopt));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(WorkerMcp, RefusedIdsAndNoReceiverWriteNothing) {
    const std::string bad[] = {"3f2g", "3f 2a", "3f_2a", std::string(65, 'a'), ""};
    for (const auto& id : bad) {
        auto r = worker_mcp_config(dir(), 47731, "t", id, std::nullopt);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, "invalid session id");
    }
    EXPECT_TRUE(worker_mcp_config(dir(), 47731, "t", std::string(64, 'A'), std::nullopt));
    fs::remove(dir() / ("worker-mcp-" + std::string(64, 'A') + ".json"));
    auto closed = worker_mcp_config(dir(), 0, "t", kId, std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "The app's receiver is not listening, so a worker has no endpoint to reach.");
    EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(WorkerMcp, HelpersOfHelpersAreRecordedUnderTheFirstLead) {
    ASSERT_TRUE(worker_mcp_config(dir(), 1, "t", "b1", std::string_view("a1")));
    ASSERT_TRUE(worker_mcp_config(dir(), 1, "t", "c1", std::string_view("b1")));
    EXPECT_EQ(lead_of("b1")->root, "a1");
    EXPECT_EQ(lead_of("c1")->root, "a1");
    // Ignored: a lead equal to the session, or one that breaks the id rule.
    ASSERT_TRUE(worker_mcp_config(dir(), 1, "t", "d1", std::string_view("d1")));
    ASSERT_TRUE(worker_mcp_config(dir(), 1, "t", "e1", std::string_view("lead!")));
    EXPECT_FALSE(lead_of("d1"));
    EXPECT_FALSE(lead_of("e1"));
    // A start again clears the ended time and keeps the root.
    caller::forget("c1");
    ASSERT_TRUE(lead_of("c1")->ended);
    ASSERT_TRUE(worker_mcp_config(dir(), 1, "t", "c1", std::string_view("ff")));
    EXPECT_EQ(lead_of("c1"), (caller::Root{.root = "a1", .ended = std::nullopt}));
}

TEST_F(WorkerMcp, ForgetRemovesTheFileAndItsTemporariesOnly) {
    ASSERT_TRUE(worker_mcp_config(dir(), 1, "t", "ab", std::nullopt));
    touch(".worker-mcp-ab.json.tmp", 0s);
    touch(".worker-mcp-ab.json.tmp-123-4", 0s);
    touch("worker-mcp-abc.json", 0s);
    forget_worker_mcp_config(dir(), "ab");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"worker-mcp-abc.json"});

    touch("worker-mcp-a_b.json", 0s);
    forget_worker_mcp_config(dir(), "a_b");
    EXPECT_TRUE(fs::exists(dir() / "worker-mcp-a_b.json"));
}

TEST_F(WorkerMcp, TheSweepRemovesOnlyOldFilesOfEndedSessions) {
    touch("worker-mcp-aa.json", 2h);               // removed
    touch(".worker-mcp-bb.json.tmp", 2h);          // removed
    touch(".worker-mcp-bc.json.tmp-77-0", 2h);     // removed
    touch("worker-mcp-cc.json", 2h);               // kept: recorded
    touch("worker-mcp-dd.json", 30min);            // kept: young
    touch("worker-mcp-.json", 2h);                 // no id
    touch("Worker-mcp-ee.json", 2h);               // other shape
    touch("worker-mcp-ff.json.bak", 2h);           // other shape
    fs::create_directories(dir() / "worker-mcp-ab.json");
    fs::create_symlink(dir() / "worker-mcp-cc.json", dir() / "worker-mcp-ad.json");
    const fs::path future = touch("worker-mcp-ae.json", 0s);
    fs::last_write_time(future, fs::file_time_type::clock::now() + 1h);

    auto keep = [](std::string_view id) { return id == "cc"; };
    EXPECT_EQ(sweep_worker_mcp_configs(dir(), keep, 1h), 3u);
    for (const char* gone : {"worker-mcp-aa.json", ".worker-mcp-bb.json.tmp", ".worker-mcp-bc.json.tmp-77-0"})
        EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
    for (const char* kept : {"worker-mcp-cc.json", "worker-mcp-dd.json", "worker-mcp-.json", "Worker-mcp-ee.json",
                             "worker-mcp-ff.json.bak", "worker-mcp-ab.json", "worker-mcp-ae.json"})
        EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(dir() / "worker-mcp-ad.json"));
    EXPECT_EQ(sweep_worker_mcp_configs(root() / "missing", keep, 1h), 0u);
}

TEST_F(WorkerMcp, AtStartTheWorkspaceFileDecidesWhatIsKept) {
    touch("worker-mcp-aa.json", 2h);
    touch("worker-mcp-cc.json", 2h);
    // No workspace file, no sweep: the call decides that before it hands
    // anything to a thread, so nothing can still be on its way.
    sweep_ended_workers(dir());
    EXPECT_TRUE(fs::exists(dir() / "worker-mcp-aa.json"));

    test::write_file(dir() / "workspace.json", R"({"sessions":[{"id":"cc"}]})");
    sweep_ended_workers(dir());
    for (int i = 0; i < 3000 && fs::exists(dir() / "worker-mcp-aa.json"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(dir() / "worker-mcp-aa.json"));
    EXPECT_TRUE(fs::exists(dir() / "worker-mcp-cc.json"));
}

}  // namespace
}  // namespace corvex::roles
