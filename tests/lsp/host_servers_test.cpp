// A language server on a host, through a real ssh connection and the host
// file service: the host's own companion (the shared fake) admits, the shared
// fake server runs there, and the host reader's long poll carries its
// diagnostics and replies.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "code/save.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "lsp/lookup.hpp"
#include "lsp/registry.hpp"
#include "lsp/sync.hpp"
#include "remote/master.hpp"
#include "support/build_paths.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> list;
    Json wait(std::size_t n) {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return list.size() > n; })) << "event " << n;
        return list.size() > n ? list[n] : Json();
    }
};

class LspOnHost : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
        code::testing::forget_probed_hosts();
        testing::reset();
        fs::create_directories(sshd->host_bin());
        script("cor-vex", "COR_VEX_FAKE_LOG='" + host("cor-vex.log") + "' exec '" +
                              test::FakeCorvex::source().string() + "' \"$@\"");
        script("rust-analyzer", "LSP_ECHO_MODE=serve,diagnose LSP_ECHO_LOG='" + host("lsp.log") +
                                    "' LSP_ECHO_REPLIES='" + host("replies.json") + "' exec '" +
                                    (fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/lsp-echo").string() + "' \"$@\"");
        folder = fs::canonical(sshd->host_home()) / "src/app";
        fs::create_directories(folder / "src");
    }
    void TearDown() override {
        testing::reset();
        code::testing::forget_probed_hosts();
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        SshdTest::TearDown();
    }
    void script(const std::string& name, const std::string& body) const {
        test::write_file(sshd->host_bin() / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(sshd->host_bin() / name, fs::perms::owner_all);
    }
    std::string host(const std::string& name) const { return (sshd->host_home() / name).string(); }
    std::vector<int> pids() const {
        std::vector<int> out;
        std::ifstream in(host("lsp.log"));
        for (std::string line; std::getline(in, line);) {
            const Json j = Json::parse(line);
            if (j.contains("pid")) out.push_back(j["pid"].get<int>());
        }
        return out;
    }
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    Sink sink() {
        return [ev = events](const std::string& name, const Json& payload) {
            if (name != "lsp-diagnostics") return;
            std::lock_guard lock(ev->m);
            ev->list.push_back(payload);
            ev->cv.notify_all();
        };
    }
    fs::path folder;
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

TEST_F(LspOnHost, OpenEditHoverDefinitionAndStopOnTheHost) {
    const std::string cwd = folder.string();
    EXPECT_EQ(open(at(), cwd, "src/main.rs", "fn main() {}\n", sink()).dump(), R"({"state":"ready","lang":"Rust"})");
    const Json first = events->wait(0);
    EXPECT_EQ(first.dump(), Json({{"cwd", cwd}, {"host", sshd->alias()}, {"path", "src/main.rs"},
                                  {"diagnostics", Json::array()}}).dump());
    change(at(), cwd, "src/main.rs", "ERROR\n");
    EXPECT_EQ(events->wait(1)["diagnostics"].size(), 1u);

    test::write_file(folder / "src/lib.rs", "pub fn helper() {}\n");
    const Json loc = {{"uri", uri_of((folder / "src/lib.rs").string())},
                      {"range", {{"start", {{"line", 0}, {"character", 7}}}, {"end", {{"line", 0}, {"character", 13}}}}}};
    test::write_file(host("replies.json"),
                     Json({{"textDocument/hover", {{"contents", "fn helper()"}}}, {"textDocument/definition", loc}}).dump());
    EXPECT_EQ(hover(at(), cwd, "src/main.rs", 0, 3).value_or("failed"), "fn helper()");
    EXPECT_EQ(definition(at(), cwd, "src/main.rs", 0, 3).value_or("failed").dump(),
              R"({"path":"src/lib.rs","line":0,"character":7})");
    // The same folder on this computer has no server.
    EXPECT_EQ(hover(*hostfs::At::of(std::nullopt), cwd, "src/main.rs", 0, 3).value_or("failed"), nullptr);

    ASSERT_EQ(pids().size(), 1u);
    const int pid = pids()[0];
    stop(at(), cwd);
    EXPECT_EQ(testing::registered(), 0u);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fs::exists("/proc/" + std::to_string(pid) + "/cmdline") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/cmdline")) << "the host's server is gone";
    EXPECT_EQ(hover(at(), cwd, "src/main.rs", 0, 3).value_or("failed"), nullptr);
}

TEST_F(LspOnHost, TheHostsRefusalsReachTheOpenAnswer) {
    const std::string cwd = folder.string();
    test::write_file(host("scenario.json"),
                     Json({{"cli", Json::array({{{"args", {"client", "exec"}}, {"match", "prefix"},
                                                 {"json", {{"kind", "error"}, {"error", {{"code", "forbidden"}, {"message", "Not on this host."}}}}}}})}})
                         .dump());
    script("cor-vex", "COR_VEX_FAKE_SCENARIO='" + host("scenario.json") + "' exec '" +
                          test::FakeCorvex::source().string() + "' \"$@\"");
    EXPECT_EQ(open(at(), cwd, "a.rs", "", sink()).dump(),
              R"({"state":"refused","lang":"Rust","note":"No language server for Rust: Not on this host."})");
    EXPECT_TRUE(pids().empty());
}

}  // namespace
}  // namespace corvex::lsp
