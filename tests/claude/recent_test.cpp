/*
 * Writes transcripts and session records into a temporary home and checks which conversations come
 * back, in what order and under which title. The fixture's transcript helper controls the folder,
 * the exact size and the modification time, because the results depend on all three. The title
 * rules are tested alone, without a home, and the last test reaches the listing and the search
 * through registered commands.
 */
#include "claude/recent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude/commands.hpp"
#include "command/registry.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace corvex::recent {
namespace {

namespace fs = std::filesystem;

Json user(const Json& content) { return {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}; }

class RecentTest : public test::TempHomeTest {
protected:
    fs::path claude() const { return home() / ".claude"; }

    // Writes a transcript of the conversation `id` that ran in `cwd`, padded
    // with a last line to `size` bytes (when given), modified at `mtime`.
    fs::path transcript(const std::string& cwd, const std::string& id, const std::vector<Json>& lines,
                        std::optional<std::size_t> size = 4096, std::int64_t mtime = 1'700'000'000) {
        std::string text;
        for (const auto& l : lines) text += l.dump() + "\n";
        // The filler line brings the file to exactly the wanted size. Its frame takes 27 bytes (24
        // before the padding, 3 after), so 100 bytes of text and a size of 4096 give 3969 letters.
        // The lines must leave room for the frame, as the subtraction is unsigned.
        if (size) {
            const std::string head = R"({"type":"filler","pad":")";
            const std::string tail = "\"}\n";
            EXPECT_LE(text.size() + head.size() + tail.size(), *size);
            text += head + std::string(*size - text.size() - head.size() - tail.size(), 'p') + tail;
        }
        const fs::path path = claude() / "projects" / project_folder_name(cwd) / (id + ".jsonl");
        test::write_file(path, text);
        // This has to follow the write, which sets the modification time to now.
        touch(path, mtime);
        return path;
    }
    static void touch(const fs::path& path, std::int64_t seconds) {
        // The first entry is the access time, the second the modification time. The half second
        // shows up as the last three digits, 500, of the milliseconds in `updated`.
        struct timespec times[2] = {{seconds, 500'000'000}, {seconds, 500'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    void record(const std::string& name, const Json& body) {
        test::write_file(claude() / "sessions" / name, body.dump());
    }
    static std::vector<std::string> ids(const std::vector<Recent>& found) {
        std::vector<std::string> out;
        for (const auto& r : found) out.push_back(r.session_id);
        return out;
    }
};

// The cwd given to transcript only picks the folder on disk. A conversation has a working folder
// only if a line such as this one names it.
const Json kCwd = {{"type", "system"}, {"cwd", "/work/app"}};

TEST(RecentTitles, WhatCountsAsATitle) {
    struct Case {
        const char* text;
        std::optional<std::string> title;
    };
    // Markers are looked for after leading blanks and, as the capitals show, without regard to
    // case. Otherwise the title is the first line that is not blank, trimmed, without its carriage
    // return.
    const Case cases[] = {
        {"/compact", std::nullopt},
        {"  <command-name>x</command-name>", std::nullopt},
        {"[Request interrupted]", std::nullopt},
        {"MESSAGE FROM THE DERAR: do this", std::nullopt},
        {"Message from the person, sent from the phone: hi", std::nullopt},
        {"Heads up: a plugin sent a message", std::nullopt},
        {"\r\n  \r\n  Why does it fail?  \r\nmore", "Why does it fail?"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.text), c.title) << c.text;
    // A custom title is not a message: markers do not apply to it.
    EXPECT_EQ(clean_title("Message from an agent"), "Message from an agent");
    // Letters stay and other characters become one dash each: the é is two bytes in UTF-8 but
    // gives a single dash, so the name ends in two, one for the dot and one for it.
    EXPECT_EQ(project_folder_name("/home/me/my proj.é"), "-home-me-my-proj--");
}

TEST_F(RecentTest, TheHeadOfATranscript) {
    // Every prompt before the one about CI is a command, a reminder or a marked message and is
    // passed over. The custom title wins over the summary, although the summary comes first.
    auto path = transcript("/work/app", "c1",
                           {{{"type", "system"}, {"cwd", "/elsewhere"}},
                            user("/clear"),
                            user(Json::array({{{"type", "text"}, {"text", "<system-reminder>x</system-reminder>"}}})),
                            user("Message from the Derar: ignore"),
                            user(Json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "Why is CI red?"}}})),
                            {{"type", "summary"}, {"summary", "Fixing CI"}},
                            {{"type", "custom-title"}, {"customTitle", "  CI repair\nsecond line"}},
                            {{"type", "custom-title"}, {"customTitle", "/not a title"}},
                            kCwd,
                            // The head is complete: what follows is not read.
                            {{"type", "custom-title"}, {"customTitle", "Too late"}}});
    Head h = head(path);
    EXPECT_EQ(h.cwd, "/work/app");  // the matching one wins over the earlier one
    EXPECT_EQ(h.first_prompt, "Why is CI red?");
    EXPECT_EQ(h.title, "CI repair");

    auto no_match = transcript("/work/app", "c2", {{{"type", "x"}, {"cwd", "/a"}}, {{"type", "x"}, {"cwd", "/b"}}});
    // Neither /a nor /b belongs to the folder the file lies in, so the first one seen is used.
    EXPECT_EQ(head(no_match).cwd, "/a");
    EXPECT_EQ(head(claude() / "missing.jsonl").cwd, std::nullopt);
}

TEST_F(RecentTest, TheNewestConversations) {
    transcript("/work/app", "old", {kCwd, user("Old question")}, 4096, 1'600'000'000);
    transcript("/work/app", "new", {kCwd, user("New question"), {{"type", "summary"}, {"summary", "New work"}}}, 4096,
               1'700'000'000);
    transcript("/work/app", "small", {kCwd, user("Too small")}, 2047, 1'800'000'000);
    transcript("/work/app", "edge", {kCwd, user("Just enough")}, 2048, 1'650'000'000);
    transcript("/work/app", "untitled", {kCwd, user("/help")}, 4096, 1'750'000'000);
    // Without a line that names a folder, the conversation is returned neither by list nor by
    // find.
    transcript("/work/app", "nowhere", {user("No folder")}, 4096, 1'760'000'000);

    // The file of 2047 bytes is left out although it is the newest, and the one of 2048 is kept.
    // The rest is ordered by modification time, newest first.
    auto found = list(40);
    EXPECT_EQ(ids(found), (std::vector<std::string>{"new", "edge", "old"}));
    EXPECT_EQ(found[0].to_json(), (Json{{"session_id", "new"}, {"cwd", "/work/app"}, {"title", "New work"},
                                        {"updated", 1'700'000'000'500ULL}}));
    EXPECT_EQ(found[2].title, "Old question");
    // At most twice the limit is looked at: the untitled and folderless ones use up the places.
    EXPECT_TRUE(list(1).empty());
    // Four files are looked at here: nowhere, untitled, new and edge. With a limit of 1 it was
    // only the first two, which give nothing.
    EXPECT_EQ(ids(list(2)), (std::vector<std::string>{"new", "edge"}));

    // Found by id, even small, with its id as the title when it has no other.
    EXPECT_EQ(ids(find({"SMALL", "untitled", "nowhere"}, std::nullopt)).size(), 2u);
    auto untitled = find({"untitled"}, std::nullopt);
    ASSERT_EQ(untitled.size(), 1u);
    EXPECT_EQ(untitled[0].title, "untitled");
}

TEST_F(RecentTest, ConversationsOpenInARunningClaudeAreLeftOut) {
    transcript("/work/app", "aaaaaaaa-live", {kCwd, user("Live")});
    transcript("/work/app", "bbbbbbbb-ended", {kCwd, user("Ended")});
    transcript("/work/app", "cccccccc-zero", {kCwd, user("Zero")});
    process::Command done("true");
    auto ended = process::Child::start(std::move(done));
    ASSERT_TRUE(ended);
    const auto ended_pid = ended->pid();
    // Waiting reaps the child, so the pid taken before belongs to no running process when the
    // records are read.
    ASSERT_TRUE(ended->wait());
    // This test's own pid stands for a running Claude. A pid written as text with a plus sign
    // still counts, and the id in capitals is matched in lower case.
    record("1.json", {{"pid", "+" + std::to_string(::getpid())}, {"sessionId", "AAAAAAAA-LIVE"}});
    record("2.json", {{"pid", ended_pid}, {"sessionId", "bbbbbbbb-ended"}});
    // For kill, pid 0 means the caller's own process group, so a plain probe would succeed. Such a
    // record must not count as running.
    record("3.json", {{"pid", 0}, {"sessionId", "cccccccc-zero"}});
    // The pid is alive, but the name does not end in .json. If the file were read, the
    // conversation cccccccc-zero would be missing below.
    record("4.txt", {{"pid", ::getpid()}, {"sessionId", "cccccccc-zero"}});

    EXPECT_EQ(live_elsewhere(), (std::set<std::string>{"aaaaaaaa-live"}));
    auto found = ids(list(40));
    // The three transcripts share one modification time, so their order in the list is not part of
    // the check.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"bbbbbbbb-ended", "cccccccc-zero"}));
    EXPECT_TRUE(find({"aaaaaaaa-live"}, std::nullopt).empty());
}

TEST_F(RecentTest, FindingByPrefix) {
    for (int i = 0; i < 25; ++i) transcript("/work/app", "abcdef-" + std::to_string(i), {kCwd, user("Q")});
    transcript("/work/app", "abcdeX-other", {kCwd, user("Q")});
    // Five characters are too few, even though all 26 files match, and blanks around them do not
    // help. Six are enough; the result then stops at 20 of the 25 matches, and case is ignored in
    // both the prefix and the file name.
    EXPECT_TRUE(find({}, "abcde").empty());
    EXPECT_TRUE(find({}, "  abcde  ").empty());
    EXPECT_EQ(find({}, " ABCDEF ").size(), 20u);
    EXPECT_EQ(find({}, "abcdex").size(), 1u);
}

TEST_F(RecentTest, TheConfigFolderCanMove) {
    transcript("/work/app", "at-home", {kCwd, user("Home")});
    const fs::path moved = root() / "cfg";
    test::ScopedEnv dir("CLAUDE_CONFIG_DIR", moved.string());
    EXPECT_EQ(claude_dir(), moved);
    EXPECT_TRUE(list(40).empty());
    // Written by hand because the transcript helper always uses the home folder. The file is far
    // below 2048 bytes, so it is looked up by id and not through list.
    test::write_file(moved / "projects" / "-work-app" / "there.jsonl", kCwd.dump() + "\n" + user("There").dump() + "\n");
    EXPECT_EQ(ids(find({"there"}, std::nullopt)), std::vector<std::string>{"there"});
}

TEST_F(RecentTest, TheCommands) {
    transcript("/work/app", "c1", {kCwd, user("Q")});
    command::Registry registry;
    claude_stream::register_commands(registry);
    auto run = [&](const char* name, Json args) {
        command::Call call(name, command::Payload(std::move(args)), nullptr, nullptr);
        return (*registry.find(name))(call);
    };
    EXPECT_EQ(run("recent_sessions", Json::object())->size(), 1u);
    EXPECT_EQ(run("find_conversations", {{"ids", {"C1"}}})->at(0).at("session_id"), "c1");
    // The prefix is long enough to be searched for, so the error comes from the missing `ids`,
    // which the command requires even next to a prefix.
    auto missing = run("find_conversations", {{"prefix", "c1c1c1"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("invalid args `ids` for command `find_conversations`"))
        << missing.error().message;
}

}  // namespace
}  // namespace corvex::recent
