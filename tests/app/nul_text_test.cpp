// A path, folder or argument with a NUL in it would reach the system cut at
// the NUL while everything before the system used the whole text. Every
// command below is given such a text for its folder or path: each is refused
// with the sentence, and nothing acts on the text before the NUL (an
// existing repository here), neither a program run there nor a file there.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "base/state_file.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/nofollow.hpp"
#include "platform/process.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNul = "contains a NUL character.";

class NulText : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fs::create_directories(app_data());
        host.set_data_dir(app_data());
        repo = std::make_unique<test::GitRepo>(root() / "project");
        repo->commit_file("notes.txt", "plain words\n");
        corvex = std::make_unique<test::FakeCorvex>(bin(), root());
        // No service: every companion call goes to its command line.
        corvex->scenario({{"cli", {{{"args", {"serve", "--daemon"}}, {"builtin", true}, {"fail", true}}}}});
        auto registry = std::make_shared<command::Registry>();
        register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        state = make_app_state(AppStateOptions{.data_dir = app_data()});
        dispatcher->manage(state);
    }
    void TearDown() override {
        dispatcher.reset();
        state.reset();
        corvex.reset();
        test::TempHomeTest::TearDown();
    }

    // The folder's text with a NUL and more after it: cut at the NUL it is
    // the repository.
    std::string cut(const fs::path& p) const { return p.string() + std::string(1, '\0') + "/../.."; }

    test::RecordingHost host;
    std::unique_ptr<test::GitRepo> repo;
    std::unique_ptr<test::FakeCorvex> corvex;
    std::shared_ptr<AppState> state;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(NulText, EveryCommandWithAFolderOrPathRefusesANul) {
    const std::string folder = cut(repo->path());
    const std::string nul(1, '\0');
    struct Case {
        const char* command;
        Json payload;
        const char* noun;
    };
    const std::vector<Case> cases = {
        {"attach_check", {{"paths", {repo->path().string() + "/notes.txt" + nul + " x.png"}}, {"remote", false}}, "path"},
        {"code_write", {{"cwd", folder}, {"path", "new.txt"}, {"text", "x"}, {"base", ""}}, "folder"},
        {"code_write", {{"cwd", repo->path().string()}, {"path", "new.txt" + nul + ".md"}, {"text", "x"}, {"base", ""}},
         "path"},
        {"code_read", {{"cwd", folder}, {"path", "notes.txt"}}, "folder"},
        {"code_stat", {{"cwd", repo->path().string()}, {"paths", {"notes.txt", "new.txt" + nul}}}, "path"},
        {"code_tree", {{"cwd", folder}}, "folder"},
        {"cloud_status", {{"cwd", folder}, {"force", true}}, "folder"},
        {"cloud_tasks", {{"cwd", folder}, {"force", true}}, "folder"},
        {"cloud_task_show", {{"cwd", folder}, {"number", 3}}, "folder"},
        {"local_tasks", {{"cwd", folder}}, "folder"},
        {"task_act", {{"cwd", folder}, {"verb", "stop"}, {"number", 3}, {"reason", "done"}}, "folder"},
        {"task_priority", {{"cwd", folder}, {"local", false}, {"number", 3}, {"priority", "high"}}, "folder"},
        {"task_bring", {{"cwd", folder}, {"vault", "v"}}, "folder"},
        {"worker_state", {{"cwd", folder}}, "folder"},
        {"pipelines_poll", {{"cwd", folder}, {"auto", false}}, "folder"},
        {"pr_review_me", {{"cwd", folder}, {"host", ""}}, "folder"},
        {"pr_review_detail", {{"cwd", folder}, {"host", ""}, {"number", 1}}, "folder"},
        {"bus_lease_claim",
         {{"projectRoot", folder}, {"kind", "path"}, {"resource", "a"}, {"minutes", 5}, {"owner", "me"}}, "folder"},
        {"worktree_top", {{"cwd", folder}}, "folder"},
    };
    for (const auto& c : cases) {
        auto answer = test::invoke(*dispatcher, c.command, command::Payload(c.payload), 30s);
        ASSERT_TRUE(answer.answered) << c.command;
        EXPECT_FALSE(answer.value) << c.command << ": " << answer.value->dump().substr(0, 200);
        EXPECT_TRUE(answer.rejection.starts_with(fmt::format("The {} \"", c.noun)) &&
                    answer.rejection.ends_with(kNul))
            << c.command << ": " << answer.rejection;
    }
    // Nothing ran, nor was written, in the folder before the NUL.
    for (const auto& run : corvex->run_entries()) {
        EXPECT_NE(run["cwd"], repo->path().string()) << run["argv"].dump();
        for (const auto& arg : run["argv"]) EXPECT_EQ(arg.get<std::string>().find(repo->path().string()), std::string::npos) << run["argv"].dump();
    }
    EXPECT_FALSE(fs::exists(repo->path() / "new.txt"));
    EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
}

// A folder or path inside a record of an argument (a sync target's folders,
// a session's working folder) is refused as a top-level one is.
TEST_F(NulText, FoldersInsideRecordsRefuseANul) {
    const std::string folder = cut(repo->path());
    const std::string here = repo->path().string();
    const Json session = {{"key", "s1"}, {"name", "one"}, {"cwd", folder}, {"id", "c1"}};
    const struct {
        const char* command;
        Json payload;
    } cases[] = {
        {"host_sync_tick",
         {{"targets", {{{"alias", "box"}, {"label", "box"}, {"root", folder}, {"remote_root", "/h/app"}}}},
          {"fetch", false}}},
        {"host_sync_tick",
         {{"targets",
           {{{"alias", "box"}, {"label", "box"}, {"root", here}, {"remote_root", "/h/app" + std::string(1, '\0')}}}},
          {"fetch", false}}},
        {"token_ledger_close", {{"session", session}, {"project", "p"}}},
        {"token_account", {{"list", {session}}, {"merges", Json::array()}}},
    };
    for (const auto& c : cases) {
        auto answer = test::invoke(*dispatcher, c.command, command::Payload(c.payload), 30s);
        ASSERT_TRUE(answer.answered) << c.command;
        EXPECT_FALSE(answer.value) << c.command << ": " << answer.value->dump().substr(0, 200);
        EXPECT_TRUE(answer.rejection.starts_with("The folder \"") && answer.rejection.ends_with(kNul))
            << c.command << ": " << answer.rejection;
    }
    EXPECT_FALSE(fs::exists(app_data() / "token-ledger.json"));
}

// Folders and ids that reach a store without a member name the call's own
// check knows: the ledger's project and conversation id, and a sync target
// given in its array form.
TEST_F(NulText, FoldersAndIdsOutsideNamedMembersRefuseANul) {
    const std::string folder = cut(repo->path());
    const std::string nul(1, '\0');
    const auto session = [](const std::string& id) {
        return Json{{"key", "s1"}, {"name", "one"}, {"cwd", "/w"}, {"id", id}};
    };
    const struct {
        const char* command;
        Json payload;
        const char* noun;
    } cases[] = {
        {"token_ledger_close", {{"session", session("")}, {"project", folder}}, "folder"},
        {"token_ledger_close", {{"session", session("c1" + nul + "x")}, {"project", "/p"}}, "conversation id"},
        {"host_sync_tick", {{"targets", {{"h1", "lab", folder, "/x"}}}, {"fetch", false}}, "folder"},
        {"host_sync_tick", {{"targets", {{"h1", "lab", repo->path().string(), "/x" + nul}}}, {"fetch", false}},
         "folder"},
    };
    for (const auto& c : cases) {
        auto answer = test::invoke(*dispatcher, c.command, command::Payload(c.payload), 30s);
        ASSERT_TRUE(answer.answered) << c.command;
        EXPECT_FALSE(answer.value) << c.command << ": " << answer.value->dump().substr(0, 200);
        EXPECT_TRUE(answer.rejection.starts_with(fmt::format("The {} \"", c.noun)) && answer.rejection.ends_with(kNul))
            << c.command << ": " << answer.rejection;
    }
    EXPECT_FALSE(fs::exists(app_data() / "token-ledger.json"));
    for (const auto& run : corvex->run_entries()) EXPECT_NE(run["cwd"], repo->path().string()) << run["argv"].dump();
}

// Every command of the table, given the text in every argument that names a
// folder or a path: whatever else it answers, nothing runs in the folder
// before the NUL and nothing is written there.
TEST_F(NulText, NoCommandOfTheTableActsOnTheTextBeforeTheNul) {
    const std::string folder = cut(repo->path());
    const std::string file = repo->path().string() + "/new.txt" + std::string(1, '\0') + ".md";
    Json payload = Json::object();
    for (const char* key : {"cwd", "rcwd", "root", "projectRoot", "dir", "folder"}) payload[key] = folder;
    for (const char* key : {"cwds", "roots"}) payload[key] = Json::array({folder});
    for (const char* key : {"path", "hostPath", "file", "dest"}) payload[key] = file;
    for (const char* key : {"paths", "files"}) payload[key] = Json::array({file});
    // Commands that end the app or hold the window are left out: they take no folder.
    const std::set<std::string> skipped = {"restart_app", "code_quit", "update_confirm", "update_keep"};
    std::size_t refused = 0;
    for (const auto& row : command::command_table()) {
        if (row.args == command::CommandArgs::None || skipped.contains(std::string(row.name))) continue;
        auto answer = test::invoke(*dispatcher, std::string(row.name), command::Payload(payload), 30s);
        EXPECT_TRUE(answer.answered) << row.name;
        if (answer.rejection.ends_with(kNul)) ++refused;
    }
    EXPECT_GE(refused, 100u);
    for (const auto& run : corvex->run_entries()) {
        EXPECT_NE(run["cwd"], repo->path().string()) << run["argv"].dump();
        for (const auto& arg : run["argv"])
            EXPECT_EQ(arg.get<std::string>().find(repo->path().string()), std::string::npos) << run["argv"].dump();
    }
    EXPECT_FALSE(fs::exists(repo->path() / "new.txt"));
    EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
}

// The same refusal where such text would reach the system from inside the
// program: the process starter and the file helpers.
TEST_F(NulText, TheProcessStarterAndTheFileHelpersRefuseANul) {
    const std::string nul(1, '\0');
    const fs::path marker = root() / "ran";
    const auto started = [&](process::Command c) {
        auto child = process::Child::start(std::move(c));
        if (child) (void)child->wait();
        return child ? std::string("started") : child.error().message;
    };
    const auto touch = [&] { return process::Command("/bin/sh", {"-c", "touch " + marker.string()}); };
    struct Case {
        const char* what;
        std::function<std::string()> run;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"an argument",
         [&] { return started(process::Command("/bin/sh", {"-c", "touch " + marker.string() + nul + "x"})); },
         "The argument \"touch " + marker.string() + "\\0x\" contains a NUL character."},
        {"the program", [&] { return started(process::Command("/bin/sh" + nul + "x", {"-c", "true"})); },
         "The program \"/bin/sh\\0x\" contains a NUL character."},
        {"the folder",
         [&] {
             auto c = touch();
             c.cwd = root().string() + nul + "x";
             return started(std::move(c));
         },
         "The folder \"" + root().string() + "\\0x\" contains a NUL character."},
        {"an environment value",
         [&] {
             auto c = touch();
             c.set_env("WHERE", "a" + nul + "b");
             return started(std::move(c));
         },
         "The environment value of WHERE \"a\\0b\" contains a NUL character."},
        {"a state file written",
         [&] {
             auto w = state_file::write_atomic(marker.string() + nul + "x", "bytes");
             return w ? std::string("written") : w.error().message;
         },
         "The path \"" + marker.string() + "\\0x\" contains a NUL character."},
        {"a state file read",
         [&] {
             test::write_file(marker, "bytes");
             auto r = state_file::read_bytes(marker.string() + nul + "x");
             fs::remove(marker);
             return r ? std::string("read") : r.error().message;
         },
         "The path \"" + marker.string() + "\\0x\" contains a NUL character."},
        {"a folder made",
         [&] {
             auto m = nofollow::make_folders(marker.string() + nul + "x");
             return m ? std::string("made") : m.error().message;
         },
         "The folder \"" + marker.string() + "\\0x\" contains a NUL character."},
        {"a file written at a place",
         [&] {
             auto here = hostfs::At::of(std::nullopt);
             auto w = here->write(marker.string() + nul + "x", "bytes", std::nullopt, false);
             return w ? std::string("written") : w.error().message;
         },
         "The path \"" + marker.string() + "\\0x\" contains a NUL character."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.said) << c.what;
        EXPECT_FALSE(fs::exists(marker)) << c.what << ": the text before the NUL was used";
    }
}

}  // namespace
}  // namespace corvex::app
