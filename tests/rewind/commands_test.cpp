// The checkpoint commands through the dispatcher, as the page calls them.
#include "rewind/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "review/commands.hpp"
#include "review/store.hpp"
#include "review/turns.hpp"
#include "rewind/remember.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "support/repo_builder.hpp"

namespace corvex::rewind {
namespace {

namespace t = corvex::test;

// One app: its data folder, its host and dispatcher, and a project with one
// commit, edited after the turn's checkpoint.
struct App {
    explicit App(const fs::path& place) : data(place / "data"), repo(place / "repo") {
        fs::create_directories(data);
        repo.file("a.txt", "one\n").commit_all();
        host.set_data_dir(data);
        auto registry = std::make_shared<command::Registry>();
        review::register_commands(*registry, turn_start_hook());
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    ~App() { dispatcher.reset(); }
    Json call(const std::string& name, const Json& payload) {
        auto got = t::invoke(*dispatcher, name, t::json_payload(payload.dump()));
        EXPECT_TRUE(got.answered) << name;
        EXPECT_TRUE(got.value) << name << " refused: " << got.rejection;
        return got.value ? *got.value : Json();
    }
    fs::path data;
    t::RepoBuilder repo;
    t::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

class RewindCommands : public t::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        review::testing::reset_dir();
    }
    void TearDown() override {
        review::testing::reset_dir();
        TempHomeTest::TearDown();
    }
    // A turn started in `app`'s project, then its file edited.
    void turn(App& app) {
        app.call("review_mark", {{"id", "s1"}, {"cwd", app.repo.path().string()}, {"phase", "start"}});
        t::write_file(app.repo.path() / "a.txt", "two\n");
    }
};

TEST_F(RewindCommands, PreviewThenRestoreInOneProcess) {
    // An app whose data folder is gone once it has ended, as after a
    // session's profile is removed; the next one in the same process keeps
    // its checkpoints in its own.
    {
        auto first = std::make_unique<App>(root() / "first");
        turn(*first);
        first->call("rewind_preview", {{"id", "s1"}, {"n", 1}, {"op", "op-1"}});
        const fs::path gone = first->data;
        first.reset();
        fs::remove_all(gone);
    }
    App app(root() / "second");
    turn(app);
    const Json preview = app.call("rewind_preview", {{"id", "s1"}, {"n", 1}, {"op", "op-2"}});
    EXPECT_FALSE(preview.is_null()) << preview.dump();
    const Json restored = app.call("rewind_restore", {{"id", "s1"}, {"n", 1}, {"op", "op-3"}});
    EXPECT_FALSE(restored.is_null()) << restored.dump();
    EXPECT_EQ(t::read_file(app.repo.path() / "a.txt"), "one\n");
    EXPECT_TRUE(fs::is_directory(app.data / "review")) << "the store is in this app's data folder";
}

}  // namespace
}  // namespace corvex::rewind
