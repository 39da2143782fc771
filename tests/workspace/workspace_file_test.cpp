/*
 * Exercises the workspace document, the picture stored beside it, the session ids recorded in it
 * and the session names kept by id. Most tests work on real files in a temporary directory: they
 * save or plant content, load it through the API, and often read the bytes back directly so that a
 * fault shared by save and load would still show. Session names are set and read by id alone, with
 * no path involved. The last test goes through the command registry instead, to check how JSON
 * arguments and results map onto the same functions.
 */
#include "workspace/workspace_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "base/base64.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/hostile.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;
namespace ws = workspace::workspace_file;

class WorkspaceFile : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fs::create_directories(app_data());
    }
    fs::path file() { return app_data() / "workspace.json"; }
    // Counts the direct children of the data directory without descending, so a lone workspace
    // file gives 1 and any leftover beside it raises the count.
    size_t entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(app_data()), fs::directory_iterator())); }
};

TEST_F(WorkspaceFile, AnyJsonValueIsStoredExactlyAsSent) {
    EXPECT_EQ(ws::load_workspace(file()), "") << "nothing saved yet";
    // A bare number or null is accepted as readily as an object. The uneven spacing and the
    // newline in the last text would be lost if the save parsed and re-serialised the document
    // instead of writing the text as given.
    for (std::string_view text : {"42", "null", "[]", "{ \"projects\" : [ {\"root\": \"/p\"} ],\n  \"b\":1 }"}) {
        ASSERT_TRUE(ws::save_workspace(file(), text)) << text;
        EXPECT_EQ(test::read_file(file()), text);
        EXPECT_EQ(ws::load_workspace(file()), text);
        EXPECT_EQ(entries(), 1u) << "no temporary sibling is left behind";
    }
}

TEST_F(WorkspaceFile, TextThatIsNotJsonIsRefusedAndTheOldFileStays) {
    ASSERT_TRUE(ws::save_workspace(file(), "{\"a\":1}"));
    // Empty, cut short, and complete but followed by more text: the last one shows that parsing
    // must consume the whole input, not just a valid prefix.
    for (std::string_view bad : {"", "{\"a\":", "{\"a\":1} trailing"}) {
        auto r = ws::save_workspace(file(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("line 1, column"), std::string::npos) << r.error().message;
        EXPECT_EQ(test::read_file(file()), "{\"a\":1}");
    }
}

TEST_F(WorkspaceFile, UnreadableOrNonUtf8WorkspaceLoadsAsEmpty) {
    // The byte 0xFF never occurs in valid UTF-8.
    test::write_file(file(), "{\"a\":\"\xff\"}");
    EXPECT_EQ(ws::load_workspace(file()), "");
    fs::remove(file());
    // A directory under the file's name makes reading fail regardless of the user's permissions,
    // so this also holds when the tests run as root.
    fs::create_directory(file());
    EXPECT_EQ(ws::load_workspace(file()), "");
}

// What the load could not read or parse is set aside before a save writes
// the page's fresh document over it; so is such a file when no load of the
// process read it first. A good file, or one the load read, is replaced.
TEST_F(WorkspaceFile, ASaveSetsAsideAnOldFileThatCouldNotBeRead) {
    const std::string fresh = "{\"projects\":[]}";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        bool loaded_first;
    };
    // The inner lambda copies the text because it is stored in the case table and called after
    // this helper has returned.
    const auto text = [](std::string t) { return [t](const fs::path& f) { test::write_file(f, t); }; };
    const std::vector<Case> cases = {
        {"not UTF-8", text("{\"a\":\"\xff\"}"), true},
        {"not JSON", text("{\"a\":"), true},
        {"a pipe", [](const fs::path& f) { test::make_fifo(f); }, true},
        {"larger than a workspace may be",
         [](const fs::path& f) {
             // resize_file needs an existing file, so an empty one is created first and then
             // extended to one byte over the limit.
             test::write_file(f, "");
             fs::resize_file(f, ws::kMaxWorkspaceBytes + 1);
         },
         true},
        {"not JSON, never loaded", text("[1,"), false},
        {"JSON but no workspace, never loaded", text("[1, 2]"), false},
        {"a pipe, never loaded", [](const fs::path& f) { test::make_fifo(f); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a store of its own: what a process saw is remembered by name.
        const fs::path dir = app_data() / c.what;
        fs::create_directories(dir);
        const fs::path f = dir / "workspace.json";
        c.plant(f);
        // Type and size are noted before the save moves the file. symlink_status does not open the
        // path, so a pipe cannot block here, and the size is asked for only on a regular file
        // because file_size reports an error for a pipe.
        const auto kind = fs::symlink_status(f).type();
        const auto size = kind == fs::file_type::regular ? fs::file_size(f) : 0;
        // Only the effect of the load on the later save matters here, so its result is dropped.
        if (c.loaded_first) (void)ws::load_workspace(f);
        ASSERT_TRUE(ws::save_workspace(f, fresh));
        EXPECT_EQ(test::read_file(f), fresh);
        const fs::path aside = dir / "workspace.json.damaged";
        // An equal type shows that a pipe was set aside as a pipe, not read and copied into a
        // regular file.
        EXPECT_EQ(fs::symlink_status(aside).type(), kind);
        if (kind == fs::file_type::regular) {
            EXPECT_EQ(fs::file_size(aside), size);
        }
        // Once written, later saves replace it without setting more aside.
        ASSERT_TRUE(ws::save_workspace(f, "[]"));
        EXPECT_FALSE(fs::exists(dir / "workspace.json.damaged-2"));
    }
    // A good file is replaced, whether or not a load read it.
    for (bool loaded : {true, false}) {
        const fs::path dir = app_data() / (loaded ? "good, loaded" : "good, never loaded");
        fs::create_directories(dir);
        test::write_file(dir / "workspace.json", "{\"old\":1}");
        if (loaded) {
            EXPECT_EQ(ws::load_workspace(dir / "workspace.json"), "{\"old\":1}");
        }
        ASSERT_TRUE(ws::save_workspace(dir / "workspace.json", fresh));
        EXPECT_EQ(test::read_file(dir / "workspace.json"), fresh);
        EXPECT_FALSE(fs::exists(dir / "workspace.json.damaged")) << dir;
    }
}

TEST_F(WorkspaceFile, PictureLimitsAndRoundTrip) {
    EXPECT_EQ(ws::load_avatar(file()), std::nullopt);
    // 4 * 1024 * 1024 = 4,194,304 bytes, exactly the limit. The limit applies to the decoded
    // picture: its base64 text has 5,592,408 characters and is still accepted.
    const std::string exact(4'194'304, '\x89');
    const std::string b64 = base64::encode(exact);
    ASSERT_TRUE(ws::save_avatar(file(), b64));
    EXPECT_EQ(test::read_file(app_data() / "avatar.png").size(), 4'194'304u);
    EXPECT_EQ(ws::load_avatar(file()), b64);

    // One byte more is refused, and the refusal must leave the stored picture untouched.
    auto r = ws::save_avatar(file(), base64::encode(exact + "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The picture is larger than 4 MB");
    EXPECT_EQ(ws::load_avatar(file()), b64) << "the old picture stays";

    ASSERT_TRUE(ws::save_avatar(file(), "aGk="));
    EXPECT_EQ(test::read_file(app_data() / "avatar.png"), "hi");
    // "aGk" lacks its closing "=", and in "aG!k" the "!" is character code 33 at zero-based offset
    // 2. Both fail before the stored "hi" is replaced.
    EXPECT_EQ(ws::save_avatar(file(), "aGk").error().message, "Invalid padding");
    EXPECT_EQ(ws::save_avatar(file(), "aG!k").error().message, "Invalid symbol 33, offset 2.");
    EXPECT_EQ(test::read_file(app_data() / "avatar.png"), "hi");

    ASSERT_TRUE(ws::save_avatar(file(), std::nullopt));
    EXPECT_FALSE(fs::exists(app_data() / "avatar.png"));
    EXPECT_TRUE(ws::save_avatar(file(), std::nullopt)) << "removing a missing picture is fine";
    EXPECT_EQ(ws::load_avatar(file()), std::nullopt);
}

TEST(WorkspaceFilePaths, AWorkspacePathWithoutAParent) {
    // The picture's directory comes from the workspace path, and a bare file name has an empty
    // parent. Loading treats that as no picture, while saving reports an error.
    EXPECT_EQ(ws::load_avatar("workspace.json"), std::nullopt);
    EXPECT_EQ(ws::save_avatar("workspace.json", "aGk=").error().message, "no app data dir");
}

TEST(RecordedSessions, ReadsIdsOfTheWorkspaceFile) {
    test::TempDir dir;
    auto file = dir / "workspace.json";
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> ids;
    };
    // An empty list and nullopt differ: a sessions array without usable ids gives the former,
    // while a missing or non-array sessions value or broken JSON gives the latter. In the first
    // case the entries without a string id are skipped one by one, leaving a and b in order.
    const Case cases[] = {
        {R"({"sessions":[{"id":"a"},{"name":"x"},{"id":3},"s",{"id":"b"}]})",
         std::vector<std::string>{"a", "b"}},
        {R"({"sessions":[]})", std::vector<std::string>{}},
        {R"({"sessions":{"id":"a"}})", std::nullopt},
        {R"({"layout":{}})", std::nullopt},
        {R"({"sessions":[)", std::nullopt},
    };
    for (const auto& c : cases) {
        test::write_file(file, c.text);
        EXPECT_EQ(ws::recorded_session_ids(file), c.ids) << c.text;
    }
    EXPECT_EQ(ws::recorded_session_ids(dir / "missing.json"), std::nullopt);
}

// Repeats a whole string, since the std::string fill constructor repeats a single char and "名"
// takes three bytes in UTF-8.
std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(SessionNames, AcceptedNamesAreTrimmedAndAnythingElseClearsTheEntry) {
    const std::string id = "sess-1.a:b_C";
    ws::set_session_name(id, "  Review bot \n");
    EXPECT_EQ(ws::session_name(id), "Review bot");

    struct Case {
        std::string name;
        std::optional<std::string> stored;
    };
    // The limit of 128 counts characters, not bytes: 128 times "名" is 384 bytes and passes.
    // Control characters inside a name, including U+0085, reject it, while the wide space U+3000
    // is trimmed at the ends like an ordinary one.
    for (const Case& c : {Case{repeat("n", 128), repeat("n", 128)}, Case{repeat("名", 128), repeat("名", 128)},
                          Case{repeat("n", 129), std::nullopt}, Case{"   ", std::nullopt},
                          Case{"a\tb", std::nullopt}, Case{"a\nb", std::nullopt},
                          Case{"a\u0085b", std::nullopt}, Case{"\u3000wide\u3000", "wide"}}) {
        // A known name is set first, so nullopt afterwards proves that a rejected name clears the
        // entry rather than leaving the old one.
        ws::set_session_name(id, "previous");
        ws::set_session_name(id, c.name);
        EXPECT_EQ(ws::session_name(id), c.stored) << c.name;
    }

    for (const std::string& bad : {std::string("a/b"), std::string("a b"), std::string(""), std::string(129, 'i')}) {
        ws::set_session_name(bad, "Name");
        EXPECT_EQ(ws::session_name(bad), std::nullopt) << bad;
    }
    // The longest accepted id, one character shorter than the last refused one above.
    ws::set_session_name(std::string(128, 'i'), "Name");
    EXPECT_EQ(ws::session_name(std::string(128, 'i')), "Name");
}

TEST_F(WorkspaceFile, CommandsReadTheirArguments) {
    command::Registry registry;
    ws::register_commands(registry);
    auto state = app::make_app_state({.data_dir = app_data()});
    // Runs a command by name as a caller would. The name must be a registered one, because the
    // result of find is dereferenced directly.
    auto call = [&](const std::string& name, Json payload) {
        command::Call c(name, std::move(payload), state, nullptr);
        return (*registry.find(name))(c);
    };
    EXPECT_EQ(call("load_workspace", Json::object()).value(), Json(""));
    ASSERT_TRUE(call("save_workspace", Json{{"json", "[1]"}}));
    EXPECT_EQ(call("load_workspace", Json::object()).value(), Json("[1]"));
    EXPECT_FALSE(call("save_workspace", Json::object())) << "json is required";

    // A missing picture is JSON null, whereas a missing workspace is an empty string.
    EXPECT_EQ(call("load_avatar", Json::object()).value(), Json(nullptr));
    ASSERT_TRUE(call("save_avatar", Json{{"data", "aGk="}}));
    EXPECT_EQ(call("load_avatar", Json::object()).value(), Json("aGk="));
    ASSERT_TRUE(call("save_avatar", Json{{"data", nullptr}}));
    EXPECT_EQ(call("load_avatar", Json::object()).value(), Json(nullptr));
    ASSERT_TRUE(call("save_avatar", Json::object())) << "an absent picture removes it too";

    // The command itself answers null, so the trimmed name is checked through the direct function.
    EXPECT_EQ(call("session_name", Json{{"id", "abc"}, {"name", " N "}}).value(), Json(nullptr));
    EXPECT_EQ(ws::session_name("abc"), "N");
}

}  // namespace
}  // namespace corvex
