// The adapter installer: the pinned lock, the tree check, npm's run and its
// faults, the set-up lock, and an installed adapter run by real node. npm is
// the shared fake (tests/fakes/npm) installing the fixture tree of a small
// fixture lock (tests/fakes/bridge-fixture); nothing is fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "acp/acp_fixture.hpp"
#include "acp/bridge.hpp"
#include "acp/commands.hpp"
#include "acp/session.hpp"
#include "base/json_parse.hpp"
#include "support/event_host.hpp"

namespace corvex::acp_bridge {
namespace {

namespace fs = std::filesystem;
using acp::testing::AcpTest;

const fs::path kFixture = fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/bridge-fixture";

std::optional<fs::path> real_node(const fs::path& skip) {
    const char* path = ::getenv("PATH");
    std::string list = path ? path : "";
    for (std::size_t start = 0; start <= list.size();) {
        const auto end = std::min(list.find(':', start), list.size());
        const fs::path dir = list.substr(start, end - start);
        if (!dir.empty() && dir != skip && ::access((dir / "node").c_str(), X_OK) == 0) return dir / "node";
        start = end + 1;
    }
    return std::nullopt;
}

class Bridges : public AcpTest {
protected:
    void SetUp() override {
        AcpTest::SetUp();
        for (const char* name : {"npm", "node"}) {
            fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes" / name, bin() / name);
        }
        const auto node = real_node(bin());
        ASSERT_TRUE(node) << "these tests run the fixture adapter with the real node";
        env.push_back(std::make_unique<test::ScopedEnv>("FAKE_NODE_REAL", node->string()));
        env.push_back(std::make_unique<test::ScopedEnv>("FAKE_NODE_VERSION", "v20.11.1"));
        env.push_back(std::make_unique<test::ScopedEnv>("FAKE_NPM_LOG", (root() / "npm.log").string()));
        env.push_back(std::make_unique<test::ScopedEnv>("FAKE_NPM_SCENARIO", (root() / "npm.json").string()));
        tree = root() / "tree";
        bridges = root() / "data" / "acp-bridges";
        fs::copy(kFixture, tree, fs::copy_options::recursive);
        lock = test::read_file(kFixture / "package-lock.json");
        bridge = Bridge{.package = "@fixture/acp-adapter",
                        .version = "1.0.0",
                        .bin = "fixture-acp",
                        .label = "the Fixture bridge",
                        .native = "its fixture",
                        .lock = lock};
        npm_does({{"tree", tree.string()}});
    }

    void npm_does(const Json& scenario) { test::write_file(root() / "npm.json", scenario.dump()); }

    std::vector<Json> npm_runs() const {
        std::vector<Json> out;
        if (!fs::exists(root() / "npm.log")) return out;
        std::istringstream lines(test::read_file(root() / "npm.log"));
        for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
        return out;
    }

    Status set_up(Settings settings = {}) {
        return set_up_in(bridges, bridge, bin() / "npm", std::nullopt,
                         [this](std::string_view step) {
                             std::lock_guard lock_steps(steps_mutex);
                             steps.emplace_back(step);
                         },
                         settings);
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        if (!fs::exists(bridges)) return out;
        for (const auto& e : fs::directory_iterator(bridges)) {
            if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
        }
        return out;
    }

    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    fs::path tree;
    fs::path bridges;
    std::string lock;
    Bridge bridge;
    std::mutex steps_mutex;
    std::vector<std::string> steps;
};

TEST(PinnedLock, IsNpmsLockOfThePinnedVersions) {
    auto doc = parse_json(kCodexLock);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(kCodexLock.ends_with("}\n"));
    EXPECT_EQ((*doc)["lockfileVersion"], 3);
    EXPECT_EQ((*doc)["requires"], true);
    const Json& packages = (*doc)["packages"];
    EXPECT_EQ(packages[""].dump(),
              R"({"name":"corvex-acp-bridge","dependencies":{"@agentclientprotocol/codex-acp":"2.6.0"}})");
    const std::map<std::string, std::string> table = {
        {"@agentclientprotocol/codex-acp", "2.6.0"}, {"@agentclientprotocol/sdk", "2.4.0"},
        {"@openai/codex", "0.166.0"},                {"@openai/codex-darwin-arm64", "0.166.0-darwin-arm64"},
        {"@openai/codex-darwin-x64", "0.166.0-darwin-x64"}, {"@openai/codex-linux-arm64", "0.166.0-linux-arm64"},
        {"@openai/codex-linux-x64", "0.166.0-linux-x64"},   {"@openai/codex-win32-arm64", "0.166.0-win32-arm64"},
        {"@openai/codex-win32-x64", "0.166.0-win32-x64"},   {"bundle-name", "4.1.1"},
        {"cross-spawn", "7.0.6"},                    {"default-browser", "5.5.1"},
        {"default-browser-id", "5.0.1"},             {"define-lazy-prop", "3.0.0"},
        {"diff", "9.0.0"},                           {"is-docker", "3.0.0"},
        {"is-in-ssh", "1.0.0"},                      {"is-inside-container", "1.0.0"},
        {"is-wsl", "3.1.1"},                         {"isexe", "2.0.0"},
        {"open", "11.0.4"},                          {"path-key", "3.1.1"},
        {"powershell-utils", "0.2.1"},               {"run-applescript", "7.1.0"},
        {"shebang-command", "2.0.0"},                {"shebang-regex", "3.0.0"},
        {"vscode-jsonrpc", "9.0.3"},                 {"which", "2.0.2"},
        {"wsl-utils", "1.0.1"},                      {"zod", "4.6.7"}};
    std::map<std::string, std::string> pinned;
    for (const auto& [key, entry] : packages.items()) {
        if (key.empty()) continue;
        ASSERT_TRUE(key.starts_with("node_modules/")) << key;
        pinned[key.substr(13)] = entry["version"].get<std::string>();
        EXPECT_TRUE(entry["resolved"].get<std::string>().starts_with("https://")) << key;
        EXPECT_TRUE(entry["integrity"].get<std::string>().starts_with("sha512-")) << key;
        const bool native = key.starts_with("node_modules/@openai/codex-");
        EXPECT_EQ(entry.value("optional", false), native) << key;
        if (native) {
            EXPECT_EQ(entry["os"].size(), 1u) << key;
        }
    }
    EXPECT_EQ(pinned, table);
    EXPECT_EQ(packages["node_modules/@agentclientprotocol/codex-acp"]["bin"].dump(), R"({"codex-acp":"dist/index.js"})");
    EXPECT_EQ(dir_in("/b", codex()), fs::path("/b/agentclientprotocol-codex-acp/2.6.0"));
    EXPECT_EQ(setup_note(codex()),
              "Set up installs codex-acp 2.6.0 from registry.npmjs.org into the app's folder, with the native Codex "
              "program it runs.");
}

TEST_F(Bridges, SetsUpVerifiesAndMovesIntoPlaceWithNpmTightlyHeld) {
    test::ScopedEnv npm_var("npm_config_registry", "http://elsewhere.invalid/");
    test::ScopedEnv npm_upper("NPM_CONFIG_USERCONFIG", "/tmp/x");
    test::ScopedEnv node_options("NODE_OPTIONS", "--require /tmp/evil.js");
    ASSERT_TRUE(set_up());
    EXPECT_EQ(steps, (std::vector<std::string>{"download", "check", "done"}));
    const fs::path dir = dir_in(bridges, bridge);
    EXPECT_EQ(dir, bridges / "fixture-acp-adapter" / "1.0.0");
    EXPECT_EQ(test::read_file(dir / "package.json"),
              "{\n  \"name\": \"corvex-acp-bridge\",\n  \"private\": true,\n  \"description\": \"Set up by Corvex "
              "Code; do not edit.\",\n  \"dependencies\": {\n    \"@fixture/acp-adapter\": \"1.0.0\"\n  }\n}");
    EXPECT_FALSE(fs::exists(dir / ".npm-config"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    auto runs = npm_runs();
    ASSERT_EQ(runs.size(), 1u);
    const std::string stage = runs[0]["cwd"];
    EXPECT_TRUE(fs::path(stage).filename().string().starts_with(".stage-")) << stage;
    EXPECT_EQ(runs[0]["argv"], Json({"ci", "--prefix", stage, "--global=false", "--ignore-scripts", "--omit=dev",
                                     "--no-audit", "--no-fund", "--update-notifier=false", "--userconfig",
                                     stage + "/.npm-config/user", "--globalconfig", stage + "/.npm-config/global",
                                     "--registry", "https://registry.npmjs.org/"}));
    const Json& env_seen = runs[0]["env"];
    EXPECT_FALSE(env_seen.contains("npm_config_registry"));
    EXPECT_FALSE(env_seen.contains("NPM_CONFIG_USERCONFIG"));
    EXPECT_FALSE(env_seen.contains("NODE_OPTIONS"));
    EXPECT_TRUE(env_seen["PATH"].get<std::string>().starts_with(bin().string() + ":")) << env_seen["PATH"];

    auto run = installed_in(bridges, bridge);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->program, (bin() / "node").string());
    EXPECT_EQ(run->args, std::vector<std::string>{(dir / "node_modules/@fixture/acp-adapter/dist/index.js").string()});

    // Already installed and intact: only "done", npm not run again.
    steps.clear();
    ASSERT_TRUE(set_up());
    EXPECT_EQ(steps, std::vector<std::string>{"done"});
    EXPECT_EQ(npm_runs().size(), 1u);

    // `installed` checks the tree again each time.
    test::write_file(dir / "node_modules/tiny-dep/package.json", R"({"version":"2.0.1"})");
    EXPECT_FALSE(installed_in(bridges, bridge));
}

TEST_F(Bridges, RealNodeRunsTheInstalledAdapterBeforeTheLaunchArguments) {
    ASSERT_TRUE(set_up());
    seams.installed_bridge = [this](const std::string& package) -> std::optional<acp::Installed> {
        if (package != bridge.package) return std::nullopt;
        return installed_in(bridges, bridge);
    };
    auto r = request();
    r.profile.launch.binary = "not-installed";
    r.profile.launch.adapter = bridge.package;
    r.profile.launch.args = {"--launch"};
    auto started = start(r);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->agent_session_id, "fixture:--launch");
}

TEST_F(Bridges, TheTreeCheckNamesTheFirstFault) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::optional<std::string> fault;
    };
    const std::vector<Case> cases = {
        {"intact, npm's own dot files ignored",
         [](const fs::path& d) { test::write_file(d / "node_modules/.package-lock.json", "{}"); }, std::nullopt},
        {"an extra package", [](const fs::path& d) { test::write_file(d / "node_modules/extra/package.json", "{}"); },
         "node_modules/extra is not in the pinned lock"},
        {"a nested extra package",
         [](const fs::path& d) {
             test::write_file(d / "node_modules/@fixture/acp-adapter/node_modules/tiny-dep/package.json",
                              R"({"version":"2.0.0"})");
         },
         "node_modules/@fixture/acp-adapter/node_modules/tiny-dep is not in the pinned lock"},
        {"a missing package", [](const fs::path& d) { fs::remove_all(d / "node_modules/tiny-dep"); },
         "node_modules/tiny-dep is missing"},
        {"a wrong version",
         [](const fs::path& d) { test::write_file(d / "node_modules/tiny-dep/package.json", R"({"version":"2.0.1"})"); },
         "node_modules/tiny-dep is not at its pinned version"},
        {"a package without package.json", [](const fs::path& d) { fs::remove(d / "node_modules/tiny-dep/package.json"); },
         "node_modules/tiny-dep has no package.json"},
        {"a linked package folder",
         [](const fs::path& d) {
             fs::rename(d / "node_modules/tiny-dep", d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "node_modules/tiny-dep");
         },
         "tiny-dep is not a package folder"},
        {"a file among the packages", [](const fs::path& d) { test::write_file(d / "node_modules/stray", "x"); },
         "stray is not a package folder"},
        {"an optional package of another system at another version",
         [](const fs::path& d) {
             test::write_file(d / "node_modules/@fixture/native-other/package.json", R"({"version":"0.9.0"})");
         },
         "node_modules/@fixture/native-other is not at its pinned version"},
        {"another lock", [](const fs::path& d) { test::write_file(d / "package-lock.json", R"({"packages":{}})"); },
         "package-lock.json is not the app's pinned one"},
        {"no lock", [](const fs::path& d) { fs::remove(d / "package-lock.json"); }, "package-lock.json is missing"},
    };
    for (const auto& c : cases) {
        const fs::path d = root() / "case";
        fs::remove_all(d);
        fs::copy(kFixture, d, fs::copy_options::recursive);
        c.spoil(d);
        auto checked = verify_tree(d, lock);
        if (c.fault) {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().message, *c.fault) << c.what;
        } else {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().message;
        }
    }
    EXPECT_EQ(verify_tree(kFixture, R"({"packages":[]})").error().message,
              "package-lock.json is not the app's pinned one");
}

TEST_F(Bridges, AFailedSetUpLeavesNothingAndSaysWhy) {
    npm_does({{"exit", 1},
              {"stderr", "npm error code E404\nnpm error 404 Not Found - GET https://x/@fixture%2facp-adapter\n"
                         "npm error A complete log of this run can be found in: /tmp/x.log\n\n"}});
    EXPECT_EQ(set_up().error().message,
              "Could not set up the Fixture bridge: a pinned package is no longer on registry.npmjs.org.\n"
              "A complete log of this run can be found in: /tmp/x.log");
    EXPECT_EQ(steps, std::vector<std::string>{"download"});

    test::write_file(tree / "node_modules/extra/package.json", "{}");
    npm_does({{"tree", tree.string()}});
    EXPECT_EQ(set_up().error().message,
              "Could not set up the Fixture bridge: the installed files do not match the app's pinned list.\n"
              "node_modules/extra is not in the pinned lock");
    fs::remove_all(tree / "node_modules/extra");

    test::write_file(tree / "node_modules/@fixture/acp-adapter/package.json",
                     R"({"version":"1.0.0","bin":{"fixture-acp":"../../../../outside.js"}})");
    EXPECT_EQ(set_up().error().message,
              "Could not set up the Fixture bridge: its program was not found after the install.");
    EXPECT_FALSE(fs::exists(dir_in(bridges, bridge)));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    npm_does({{"hang", true}});
    Settings quick;
    quick.npm_limit = std::chrono::milliseconds(400);
    EXPECT_EQ(set_up(quick).error().message,
              "Setting up the Fixture bridge took longer than five minutes and was stopped.");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(NpmFault, CodesReasonsAndDetails) {
    struct Case {
        std::string err;
        std::optional<std::string> code;
        std::string reason;
        std::string detail;
    };
    const std::string host = "registry.npmjs.org";
    const std::vector<Case> cases = {
        {"npm error code E503\nnpm error 503 Service Unavailable\n", "E503",
         host + " did not answer. Set it up again in a few minutes", "503 Service Unavailable"},
        {"npm ERR! code EINTEGRITY\nnpm ERR! sha512-x integrity checksum failed\n", "EINTEGRITY",
         "a downloaded package did not match the checksum the app expects, so nothing was installed",
         "sha512-x integrity checksum failed"},
        {"request failed, reason: connect ECONNREFUSED 127.0.0.1:443\n", "ECONNREFUSED",
         host + " could not be reached. Check the internet connection, then set it up again",
         "request failed, reason: connect ECONNREFUSED 127.0.0.1:443"},
        {"", std::nullopt, "npm stopped with an error", "no reason given"},
        {"npm error code EACCES\n", "EACCES", "the app's folder could not be written", "code EACCES"},
        {"npm error code ENOSPC\n", "ENOSPC", "the disk is full", "code ENOSPC"},
        {"npm error code EBADENGINE\n", "EBADENGINE", "it needs Node.js 20 or newer", "code EBADENGINE"},
        {"npm error code ELOCKVERIFY\n", "ELOCKVERIFY", "npm did not accept the app's pinned package list",
         "code ELOCKVERIFY"},
        {"npm error code ETARGET\n", "ETARGET", "a pinned package is no longer on " + host, "code ETARGET"},
        {"npm error code eperm\n", "eperm", "npm stopped with an error", "code eperm"},
        {"xEPERM only inside a word\n", std::nullopt, "npm stopped with an error", "xEPERM only inside a word"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(npm_fault(c.err), (NpmFault{c.code, c.reason, c.detail})) << c.err;
    }
}

TEST_F(Bridges, TheRunnerMustBeNode20OrNewer) {
    struct Case {
        std::optional<std::string> version;  // none: no node beside npm
        bool passes;
    };
    for (const auto& c : std::vector<Case>{{"v18.19.0", false}, {"v20.0.0", true}, {"v22.3.1", true},
                                           {"twenty", false}, {"v", false}, {std::nullopt, false}}) {
        fs::remove_all(bridges);
        test::ScopedEnv version("FAKE_NODE_VERSION", c.version.value_or(""));
        if (!c.version) fs::remove(bin() / "node");
        auto outcome = set_up();
        EXPECT_EQ(bool(outcome), c.passes) << c.version.value_or("no node");
        if (!c.passes) {
            EXPECT_EQ(outcome.error().message,
                      "Setting up the Fixture bridge needs Node.js 20 or newer. Install Node.js from nodejs.org, then "
                      "look again.");
        }
    }
    EXPECT_EQ(node_major(" v20.11.1\n"), 20u);
}

TEST_F(Bridges, AnotherAppsSetUpBlocksUntilItsLockIsStale) {
    fs::create_directories(bridges);
    const fs::path file = bridges / ".setup.lock";
    test::write_file(file, "4242");
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_EQ(set_up().error().message,
              "Setting up the Fixture bridge already runs in another window. Wait until it is done, then look again.");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(npm_runs().empty());

    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(7));
    ASSERT_TRUE(set_up());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Bridges, ASecondSetUpInThisAppWaitsThenAnswersDone) {
    npm_does({{"tree", tree.string()}, {"sleep", 1.0}});
    Status first;
    std::thread t([&] { first = set_up(); });
    for (int i = 0; i < 500 && npm_runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> second_steps;
    auto second = set_up_in(bridges, bridge, bin() / "npm", std::nullopt,
                            [&](std::string_view step) { second_steps.emplace_back(step); });
    t.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second_steps, std::vector<std::string>{"done"});
    EXPECT_EQ(npm_runs().size(), 1u);
}

TEST_F(Bridges, OtherVersionsAndLeftoverStagesAreSwept) {
    test::write_file(bridges / ".stage-1-2/package.json", "{}");
    test::write_file(bridges / "fixture-acp-adapter/0.9.0/package.json", "{}");
    ASSERT_TRUE(set_up());
    EXPECT_FALSE(fs::exists(bridges / ".stage-1-2"));
    EXPECT_FALSE(fs::exists(bridges / "fixture-acp-adapter/0.9.0"));
    EXPECT_TRUE(fs::exists(bridges / "fixture-acp-adapter/1.0.0"));
}

TEST_F(Bridges, TheSetUpCommandRefusesWhatNeedsNoBridgeAndNeedsNpm) {
    EXPECT_EQ(acp::bridge_setup("nope", nullptr).error().message, "nope is not a known agent.");
    EXPECT_EQ(acp::bridge_setup("gemini", nullptr).error().message, "Gemini CLI needs no bridge.");
    // A login PATH without npm.
    fake_program("login-shell", "#!/bin/sh\nprintf '\\n__CLOUD_PATH__%s\\n' '" + (root() / "empty").string() + "'\n");
    EXPECT_EQ(acp::bridge_setup("codex", nullptr).error().message,
              "Setting up the Codex bridge needs Node.js 20 or newer. Install Node.js from nodejs.org, then look "
              "again.");
    EXPECT_FALSE(installed(codex().package));
    EXPECT_FALSE(can_set_up());
}

TEST_F(Bridges, TheSetUpCommandReportsItsStepsForTheAgent) {
    // The fixture tree is no install of the Codex bridge's lock: npm "succeeds",
    // the check refuses, and nothing is moved into place.
    test::EventHost events;
    auto outcome = acp::bridge_setup("codex", &events);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message,
              "Could not set up the Codex bridge: the installed files do not match the app's pinned list.\n"
              "package-lock.json is not the app's pinned one");
    std::vector<std::string> shown;
    for (const auto& e : events.events()) {
        if (e.name == "acp-bridge") shown.push_back(e.payload.dump());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{R"({"agent":"codex","step":"download"})",
                                               R"({"agent":"codex","step":"check"})"}));
    EXPECT_FALSE(fs::exists(dir_in(root(), codex())));
    ASSERT_EQ(npm_runs().size(), 1u);
    EXPECT_TRUE(npm_runs()[0]["cwd"].get<std::string>().starts_with((app_data() / "acp-bridges/.stage-").string()));
}

}  // namespace
}  // namespace corvex::acp_bridge
