/*
 * Runs the review commands by name through a dispatcher, against a worktree on disk, and compares
 * the JSON or the rejection text that comes back. SetUp joins the registry, a recording host and
 * the app state; call sends a command, and ok also expects it to succeed. Calls with the same
 * session id build on each other, so order matters: a start mark opens a turn, files change,
 * review_touch claims some of them, and an end mark closes the turn before it is listed or
 * rejected. The worktree opening is mostly tested directly, with a desktop that records its calls.
 */
#include "review/commands.hpp"

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "review/review_fixture.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_host.hpp"

namespace corvex::review {
namespace {

using test_support::kHere;
using test_support::ReviewTest;
namespace t = corvex::test;

class ReviewCommands : public ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        testing::reset_dir();  // the commands set the store up through the host
        // The host and the app state below must point at the same data directory.
        host.set_data_dir(app_data());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    t::Answer call(const std::string& name, const Json& args) {
        return t::invoke(*dispatcher, name, t::json_payload(args.dump()), std::chrono::seconds(30));
    }
    // A rejection is recorded as a failure but does not stop the test: the caller gets a null Json
    // and the later checks still run.
    Json ok(const std::string& name, const Json& args) {
        auto a = call(name, args);
        EXPECT_TRUE(a.value) << name << ": " << a.rejection;
        return a.value.value_or(Json());
    }
    // Declared before the dispatcher, which holds a pointer to it, so that it is destroyed after
    // the dispatcher.
    t::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

// A turn marked, its files listed and viewed, one file rejected and the
// reject undone, all through the front end's commands.
TEST_F(ReviewCommands, ATurnFromMarkToUndo) {
    const Json start = ok("review_mark", {{"id", "s1"}, {"cwd", top.string()}, {"phase", "start"}, {"host", "local"}});
    EXPECT_EQ(start["n"], 1);
    t::write_file(top / "b.txt", "b\n");
    t::write_file(top / "a.txt", "a\n");
    t::write_file(top / "README", "changed\n");
    // Of the three files written, only b.txt and README are claimed. That is why the end mark
    // counts 2 files and 1 outside. The host is given as "local", as an empty text and not at all,
    // and all three calls reach the same turn.
    ok("review_touch", {{"id", "s1"}, {"cwd", top.string()}, {"paths", {"b.txt", "README"}}, {"host", ""}});
    const Json end = ok("review_mark", {{"id", "s1"}, {"cwd", top.string()}, {"phase", "end"}});
    EXPECT_EQ(end["files"], 2);
    EXPECT_EQ(end["outside"], 1);

    std::vector<std::string> paths;
    for (const auto& f : ok("review_files", {{"id", "s1"}, {"turn", 1}})) paths.push_back(f["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"README", "a.txt", "b.txt"}));  // sorted by path, own or not

    const Json turns = ok("review_turns", {{"id", "s1"}, {"cwd", top.string()}});
    EXPECT_EQ(turns["git"], true);
    EXPECT_EQ(turns["turns"].size(), 1u);
    // The git key appears only when a cwd was sent; for a directory outside a repository it is
    // false.
    EXPECT_FALSE(ok("review_turns", {{"id", "s1"}}).contains("git"));
    EXPECT_EQ(ok("review_turns", {{"id", "s1"}, {"cwd", root().string()}})["git"], false);
    // An unknown id gives an empty record, not a rejection.
    EXPECT_EQ(ok("review_turns", {{"id", "new"}}).dump(),
              R"({"id":"new","root":"","turns":[],"base":null,"next":0,"loose":[]})");
    EXPECT_EQ(ok("review_project", {{"cwd", top.string()}}).size(), 1u);
    EXPECT_EQ(ok("review_file", {{"id", "s1"}, {"turn", 1}, {"path", "README"}})["own"], true);

    // The touch call did not name a.txt, so without force it is not taken back.
    EXPECT_EQ(call("review_reject_file", {{"id", "s1"}, {"turn", 1}, {"path", "a.txt"}, {"force", false}}).rejection,
              "This file changed outside this agent — the review does not take it back.");
    // The reject returns a token that review_undo accepts once: the first use brings "changed"
    // back, the second is refused.
    const Json token = ok("review_reject_file", {{"id", "s1"}, {"turn", 1}, {"path", "README"}, {"force", false}});
    EXPECT_EQ(t::read_file(top / "README"), "hello\n");
    EXPECT_EQ(ok("review_undo", {{"token", token}}), (top / "README").string());
    EXPECT_EQ(t::read_file(top / "README"), "changed\n");
    EXPECT_EQ(call("review_undo", {{"token", token}}).rejection, "Nothing to undo any more.");
    EXPECT_EQ(call("review_files", {{"id", "s1"}, {"turn", 9}}).rejection, "This turn is no longer kept.");
}

TEST_F(ReviewCommands, ArgumentsIdsAndHostsAreChecked) {
    // One path over the limit. They are all the same path, so repeats count too.
    EXPECT_EQ(call("review_touch", {{"id", "s1"}, {"cwd", top.string()},
                                    {"paths", std::vector<std::string>(2001, "a.txt")}})
                  .rejection,
              "Too many paths at once (at most 2,000).");
    EXPECT_EQ(call("review_tool", {{"id", std::string(129, 'a')}, {"cwd", top.string()}, {"phase", "start"},
                                   {"toolId", "t"}, {"host", "box"}})
                  .rejection,
              "bad session id");
    // The refused call named the host box, but nothing may be noted for an id that is too long.
    EXPECT_FALSE(noted_host(std::string(129, 'a')));
    EXPECT_EQ(call("review_tool", {{"id", "a b"}, {"cwd", "/"}, {"phase", "start"}, {"toolId", "t"}}).rejection,
              "bad session id");
    EXPECT_EQ(call("review_mark", {{"id", "s1"}, {"cwd", top.string()}, {"phase", "start"}, {"host", "-x"}}).rejection,
              "invalid host");
    EXPECT_EQ(call("review_mark", {{"id", "s1"}, {"cwd", top.string()}}).rejection,
              "invalid args `phase` for command `review_mark`: command review_mark missing required key phase");
    EXPECT_EQ(call("review_mark", {{"id", "../x"}, {"cwd", top.string()}, {"phase", "start"}}).rejection,
              "bad session id");
    // The mark was rejected, yet its host is noted. The outer optional says there is an entry; the
    // inner one is empty because the call named no host.
    EXPECT_EQ(noted_host("../x"), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    fs::create_directories(root() / "plain");
    // Outside a repository these commands answer null instead of failing, so a session in a plain
    // directory sees no errors. One set of arguments serves both commands.
    for (const char* name : {"review_mark", "review_tool"})
        EXPECT_EQ(ok(name, {{"id", "s9"}, {"cwd", (root() / "plain").string()}, {"phase", "start"}, {"toolId", "t"}}),
                  Json(nullptr));
    EXPECT_EQ(ok("review_touch", {{"id", "s9"}, {"cwd", (root() / "plain").string()}, {"paths", {"a"}}}), Json(nullptr));
    EXPECT_EQ(ok("review_project", {{"cwd", (root() / "plain").string()}}), Json::array());
}

// Only what really lies in the worktree opens, through the safe opening.
TEST_F(ReviewCommands, OpenExternalStaysInTheWorktree) {
    t::write_file(root() / "outside" / "secret.txt", "s\n");
    // The link makes out/secret.txt look like a path in the worktree although the file lies
    // outside, so checking the text of the path would not be enough.
    fs::create_symlink(root() / "outside", top / "out");
    t::RecordingDesktop desktop;
    ASSERT_TRUE(open_external(kHere, top.string(), "README", desktop));
    // An absolute path is accepted if it lies in the worktree, and it opens the same file as the
    // relative one.
    ASSERT_TRUE(open_external(kHere, top.string(), top.string() + "/README", desktop));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open " + (top / "README").string(),
                                                       "open " + (top / "README").string()}));
    EXPECT_EQ(open_external(kHere, top.string(), "out/secret.txt", desktop).error().message,
              "The file is not in the worktree.");
    EXPECT_EQ(open_external(kHere, top.string(), "../outside/secret.txt", desktop).error().message,
              "not a path inside the worktree");
    // A missing file gets the same sentence as one reached through the link, while a path with ..
    // is refused with a different one.
    EXPECT_EQ(open_external(kHere, top.string(), "nope.txt", desktop).error().message,
              "The file is not in the worktree.");
    // Still the two calls from above, so none of the refused paths reached the desktop.
    EXPECT_EQ(desktop.calls.size(), 2u);
    EXPECT_EQ(call("review_open_external", {{"cwd", top.string()}, {"path", "x"}, {"host", "bad host"}}).rejection,
              "invalid host");
}

}  // namespace
}  // namespace corvex::review
