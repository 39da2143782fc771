// The commands about this computer and the places it reaches, through the
// real dispatcher: each reads its arguments, picks the place a host names
// and answers in the form its module gives, on real folders and a real git.
#include "place_commands/commands.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::place_commands {
namespace {

namespace fs = std::filesystem;
using test::invoke;

// Runs commands by name through a dispatcher whose registry is filled by `register_commands`, so
// argument checks and rejections are tested along with the work itself.
class PlaceCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    void TearDown() override {
        // The dispatcher goes first, while the temporary home its commands worked in is still set
        // up.
        dispatcher.reset();
        test::TempHomeTest::TearDown();
    }
    // Checks only that the command exists and answered. A rejection is an answer too, so the
    // refusal tests use this and look at `value` and `rejection` themselves.
    test::Answer call(const std::string& name, const Json& args) {
        auto got = invoke(*dispatcher, name, command::Payload(args));
        EXPECT_TRUE(got.found) << name;
        EXPECT_TRUE(got.answered) << name;
        return got;
    }
    // For calls that must succeed: a rejection fails the test and its sentence is printed with the
    // arguments.
    Json answer(const std::string& name, const Json& args) {
        auto got = call(name, args);
        EXPECT_TRUE(got.value) << name << " " << args.dump() << ": " << got.rejection;
        return got.value.value_or(Json());
    }

    // Declared before the dispatcher, which holds its address: members are destroyed in reverse
    // order, so the host outlives it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(PlaceCommands, AProjectFolderTellsItsRepositoryAndWhatCanBeRunInIt) {
    const fs::path project = root() / "project";
    test::GitRepo repo(project, "trunk");
    // `prebuild` is missing from the targets expected below, since npm runs it by itself before
    // `build`.
    repo.commit_file("package.json", R"({"scripts":{"prebuild":"x","build":"vite build","test":"vitest"}})");
    // `check: all` has to give the target `check` alone, without its prerequisite.
    repo.commit_file("Makefile", "all:\n\ttrue\ncheck: all\n\ttrue\n");
    // Needs the commits made above, because git checks out HEAD into the new worktree.
    repo.git({"worktree", "add", "-q", (root() / "second").string()});

    const Json info = answer("project_info", {{"root", project.string()}});
    EXPECT_EQ(info["exists"], true);
    EXPECT_EQ(info["repo"], true);
    EXPECT_EQ(info["branch"], "trunk");
    // Only linked worktrees count: the project's own checkout is not among them, so one `worktree
    // add` gives 1.
    EXPECT_EQ(info["worktrees"], 1);
    EXPECT_EQ(info["worktree_paths"], Json::array({fs::canonical(root() / "second").string()}));
    // A folder that does not exist is a normal answer with every field present, not a rejection.
    EXPECT_EQ(answer("project_info", {{"root", (root() / "none").string()}}).dump(),
              R"({"exists":false,"repo":false,"branch":null,"worktrees":0,"worktree_paths":[]})");

    // The same targets whether the host is left out, null or blank: this computer.
    const Json targets = Json::parse(R"([
      {"kind":"npm","name":"build","command":"npm run build","source":"package.json"},
      {"kind":"npm","name":"test","command":"npm run test","source":"package.json"},
      {"kind":"make","name":"all","command":"make all","source":"Makefile"},
      {"kind":"make","name":"check","command":"make check","source":"Makefile"}
    ])");
    // The first entry is an empty optional and leaves the key out; the second holds a JSON null,
    // which is sent as such.
    for (const std::optional<Json>& host_arg : {std::optional<Json>(), std::optional<Json>(nullptr),
                                                std::optional<Json>(" ")}) {
        Json args = {{"cwd", project.string()}};
        if (host_arg) args["host"] = *host_arg;
        EXPECT_EQ(answer("run_targets", args), targets) << args.dump();
    }
}

TEST_F(PlaceCommands, AFolderListingGivesItsSubFoldersInNameOrder) {
    const fs::path dir = root() / "list";
    // `.hidden` and `Bundle.app` must not show up in the listing, and neither must the plain file.
    // `gamma` gets a `.git` folder so that exactly one entry is marked as a repository.
    for (const char* name : {"beta", "Alpha", ".hidden", "Bundle.app", "gamma/.git"}) fs::create_directories(dir / name);
    test::write_file(dir / "file.txt", "not a folder");
    // A link to a folder is listed like a folder, under its own name.
    fs::create_directory_symlink(dir / "beta", dir / "linked");

    // The path goes in as `list/beta/..` and must come back resolved to `list`, with the parent
    // taken from the resolved form.
    const Json listed = answer("list_dir", {{"path", (dir / "beta" / "..").string()}, {"host", nullptr}});
    EXPECT_EQ(listed["path"], fs::canonical(dir).string());
    EXPECT_EQ(listed["parent"], fs::canonical(root()).string());
    EXPECT_EQ(listed["git"], false);
    EXPECT_EQ(listed["dirs"], Json::parse(R"([{"name":"Alpha","git":false},{"name":"beta","git":false},
                                              {"name":"gamma","git":true},{"name":"linked","git":false}])"));
    // The file system root has nothing above it, so its parent is null.
    EXPECT_EQ(answer("list_dir", {{"path", "/"}})["parent"], nullptr);
}

TEST_F(PlaceCommands, ArgumentsHostsAndMissingFoldersAreRefusedWithASentence) {
    test::write_file(root() / "plain.txt", "x");
    // Three sorts of refusal: a missing or wrongly typed argument, told with the argument and
    // command names; a host name that is not acceptable; and a path that cannot be listed. A host
    // starting with `-` would be read by ssh as an option, and one with a space is no single name.
    // A file and a missing path get different sentences.
    const struct {
        const char* name;
        Json args;
        std::string rejection;
    } rows[] = {
        {"project_info", Json::object(),
         "invalid args `root` for command `project_info`: command project_info missing required key root"},
        {"project_info", {{"root", 7}},
         "invalid args `root` for command `project_info`: invalid type: integer `7`, expected a string"},
        {"run_targets", {{"cwd", root().string()}, {"host", "-oProxyCommand=x"}}, "invalid host"},
        {"run_targets", {{"cwd", root().string()}, {"host", 3}},
         "invalid args `host` for command `run_targets`: invalid type: integer `3`, expected a string"},
        {"remote_link", Json::object(),
         "invalid args `alias` for command `remote_link`: command remote_link missing required key alias"},
        {"list_dir", {{"path", root().string()}, {"host", "a b"}}, "invalid host"},
        {"list_dir", {{"path", (root() / "plain.txt").string()}}, "not a folder"},
        {"list_dir", {{"path", (root() / "none").string()}}, "No such file or directory (os error 2)"},
    };
    for (const auto& r : rows) {
        auto got = call(r.name, r.args);
        EXPECT_FALSE(got.value) << r.name << " " << r.args.dump();
        EXPECT_EQ(got.rejection, r.rejection) << r.name << " " << r.args.dump();
    }
    // A folder that cannot be listed is the one refusal of the targets.
    auto missing = call("run_targets", {{"cwd", (root() / "none").string()}});
    // Only the presence of a sentence is required here, not its wording.
    EXPECT_FALSE(missing.value);
    EXPECT_FALSE(missing.rejection.empty());
}

TEST_F(PlaceCommands, ThisComputersFactsAndAHostNeverReachedAreToldAsTheyAre) {
    const Json info = answer("platform_info", Json::object());
    EXPECT_EQ(info["os"], "linux");
    // Compared with the platform module's own value so that the test holds on any processor, while
    // `os` ties it to Linux.
    EXPECT_EQ(info["arch"], platform::platform_info().arch);
    EXPECT_TRUE(info["shells"].is_array() && !info["shells"].empty()) << info.dump();
    EXPECT_EQ(info["keychain"], true);
    // No connection is made to answer: a host never reached is down, without an error.
    EXPECT_EQ(answer("remote_link", {{"alias", "never-reached"}}).dump(),
              R"({"up":false,"reconnecting":false,"error":null,"since_ms":0,"rtt_ms":null,"home":null})");
}

}  // namespace
}  // namespace corvex::place_commands
