/*
 * Checks how a session's transcript is located, read in windows from the end of the file, cached
 * and served to the surface commands. The fixture lays out a projects folder below a temporary
 * home, one subfolder per working-folder slug, and the tests write JSONL files there. Lookups go
 * from working folder and id to a path, then to a shared parsed transcript whose stamp tells a
 * caller whether anything changed. The testing:: hooks expose the window sizes used, and reading
 * that list also empties it, so a test sees just the reads made since its last look.
 */
#include "session_data/reader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/recording_desktop.hpp"
#include "surface/transcripts.hpp"
#include "transcript_fixture.hpp"

namespace corvex::session_data {
namespace {

using test::line;

class Transcripts : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        projects = home() / ".claude" / "projects";
    }

    fs::path write(const std::string& folder_slug, const std::string& id, const std::string& text) {
        const fs::path p = projects / folder_slug / (id + ".jsonl");
        test::write_file(p, text);
        return p;
    }

    static void append(const fs::path& p, const std::string& text) {
        std::ofstream out(p, std::ios::app | std::ios::binary);
        out << text;
    }

    // `items` user messages, each padded to about `bytes`, then `tail` more
    // lines that are no chat items.
    static std::string users(int items, std::size_t bytes, int first = 0) {
        // `first` shifts the uuids so that two batches in one file do not share any. The closing
        // dot keeps the padding inside the text, where trimming the ends cannot remove it.
        std::string out;
        for (int i = 0; i < items; ++i)
            out += line("user", "u" + std::to_string(first + i), "m" + std::to_string(i) + std::string(bytes, ' ') + ".");
        return out;
    }

    fs::path projects;
};

TEST_F(Transcripts, Slugs) {
    EXPECT_EQ(slug("/home/ann/my.proj"), "-home-ann-my-proj");
    // The two-byte "ü" turns into one dash, so the replacement works on characters and not on
    // bytes.
    EXPECT_EQ(slug("C:\\Work\\ü"), "C--Work--");
    EXPECT_EQ(slug("C:\\Users\\ann\\my app"), "C--Users-ann-my-app");
}

TEST_F(Transcripts, PathRule) {
    const auto p = write("-w-proj", "0A1b-2c", "{}\n");
    EXPECT_EQ(transcript_path("/w/proj", "0A1b-2c"), p);
    // Found under another folder's slug too.
    EXPECT_EQ(transcript_path("/elsewhere", "0A1b-2c"), p);
    // This id is well formed but has no file, unlike the malformed ones below.
    EXPECT_FALSE(transcript_path("/w/proj", "0a1b-2d"));
    // A file that a path-like id would reach is never looked at.
    test::write_file(projects / "x.jsonl", "{}\n");
    // An id consists of hex digits and dashes, so "ABCDEFG" fails on its G. The file written above
    // is what "../x" would reach from inside a slug folder.
    for (const char* bad : {"", "../x", "ABCDEFG", "x"}) EXPECT_FALSE(transcript_path("/w/proj", bad)) << bad;
    EXPECT_TRUE(exists("/w/proj", "0A1b-2c"));
}

TEST_F(Transcripts, ConfigFolderOnlyWhenAbsolute) {
    const fs::path other = root() / "cc";
    test::write_file(other / "projects" / "-w" / "abc.jsonl", "{}\n");
    {
        test::ScopedEnv config("CLAUDE_CONFIG_DIR", other.string());
        EXPECT_EQ(config_dir(), other);
        EXPECT_EQ(transcript_path("/w", "abc"), other / "projects" / "-w" / "abc.jsonl");
    }
    {
        // A relative value would make the working folder decide: the home rule holds.
        test::ScopedEnv config("CLAUDE_CONFIG_DIR", "cc");
        EXPECT_EQ(config_dir(), home() / ".claude");
        EXPECT_FALSE(transcript_path("/w", "abc"));
    }
    // With no config folder set and no home either, there is nothing to build a path from, and the
    // answer is empty instead of a relative path.
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(config_dir());
}

TEST_F(Transcripts, WindowsGrowOnlyWhileTooFewItems) {
    // 1 MiB: read once with the first window.
    const auto small = write("-w", "a1", users(20, 50 * 1024));
    ASSERT_TRUE(read_file(small, "/w", "a1", 400, false));
    EXPECT_EQ(testing::windows_read(), (std::vector<std::uint64_t>{2u << 20}));

    // 10 MiB whose last 2 MiB hold 150 items: read once.
    std::string many = test::filler(8u << 20, 0) + users(150, 12 * 1024);
    const auto enough = write("-w", "a2", many);
    auto t = read_file(enough, "/w", "a2", 400, false);
    ASSERT_TRUE(t);
    EXPECT_EQ(testing::windows_read(), (std::vector<std::uint64_t>{2u << 20}));
    EXPECT_TRUE((*t)->truncated);

    // Only 30 items in the last 2 MiB: read again with 8 MiB, which is then
    // where the next read of that file starts.
    std::string few = test::filler(4u << 20, 1) + users(200, 100, 1000) + test::filler(3u << 20, 2) + users(30, 60 * 1024);
    const auto sparse = write("-w", "a3", few);
    ASSERT_TRUE(read_file(sparse, "/w", "a3", 400, false));
    EXPECT_EQ(testing::windows_read(), (std::vector<std::uint64_t>{2u << 20, 8u << 20}));
    EXPECT_EQ(testing::window_of(sparse), 8u << 20);
}

TEST_F(Transcripts, UnchangedFilesAreSharedAndChangesGiveANewStamp) {
    const auto p = write("-w", "abc", line("user", "u1", "hello"));
    auto first = read(("/w"), "abc", 400);
    auto second = read("/w", "abc", 400);
    ASSERT_TRUE(first && second);
    // Equal pointers prove that the second read handed out the same parsed object and not merely
    // an equal one.
    EXPECT_EQ(first->get(), second->get());
    // The stamp begins with the file size up to the first colon, so an append changes it even if
    // the clock does not move.
    EXPECT_EQ((*first)->stamp.substr(0, (*first)->stamp.find(':')), std::to_string(fs::file_size(p)));
    // Throws away the windows recorded so far, so that the count at the end covers the read after
    // the append alone.
    testing::windows_read();
    append(p, line("user", "u2", "again"));
    auto third = read("/w", "abc", 400);
    ASSERT_TRUE(third);
    EXPECT_NE(third->get(), first->get());
    EXPECT_NE((*third)->stamp, (*first)->stamp);
    EXPECT_EQ((*third)->items.size(), 2u);
    EXPECT_EQ(testing::windows_read().size(), 1u);
}

TEST_F(Transcripts, AThirteenthKeyEmptiesTheParsedCache) {
    const auto p = write("-w", "abc", line("user", "u1", "hello"));
    // The limit is part of the cache key, so one file can fill the cache. Holding on to `kept`
    // keeps the old object alive, and a newly parsed one therefore cannot land on the same address
    // and look shared.
    auto kept = read_file(p, "/w", "abc", 1, false);
    for (std::size_t limit = 2; limit <= 12; ++limit) ASSERT_TRUE(read_file(p, "/w", "abc", limit, false));
    EXPECT_EQ(read_file(p, "/w", "abc", 1, false)->get(), kept->get());
    // Limits 1 to 12 fill the twelve places. The thirteenth key clears them, so limit 1 is parsed
    // afresh on the next line.
    ASSERT_TRUE(read_file(p, "/w", "abc", 13, false));
    EXPECT_NE(read_file(p, "/w", "abc", 1, false)->get(), kept->get());
}

TEST_F(Transcripts, ALinkAtTheNameIsNotRead) {
    const auto real = write("-w", "abc", line("user", "u1", "hello"));
    fs::create_directories(projects / "-v");
    // The link points to a valid transcript, so the refusal comes from the link itself and not
    // from its content. The path lookup still finds the name; it is the read that turns it down.
    fs::create_symlink(real, projects / "-v" / "def.jsonl");
    EXPECT_TRUE(transcript_path("/v", "def"));
    EXPECT_FALSE(read("/v", "def", 400));
}

TEST_F(Transcripts, TheCommandsAnswer) {
    using surface::transcript_answer;
    write("-w", "abc", line("user", "u1", "hello"));
    // No host, "local" and an empty string all mean this computer.
    for (std::optional<std::string> host : {std::optional<std::string>{}, std::optional<std::string>("local"),
                                            std::optional<std::string>("")}) {
        Json answer = transcript_answer("/w", "abc", host, std::nullopt);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["items"][0]["text"], "hello");
        const std::string stamp = answer["stamp"];
        // Sending back the current stamp gets the short "same" answer without items. An empty
        // stamp matches nothing and brings the full transcript.
        EXPECT_EQ(transcript_answer("/w", "abc", host, stamp), Json({{"same", true}}));
        EXPECT_TRUE(transcript_answer("/w", "abc", host, "").contains("items"));
    }
    // A host without a reachable copy, and a malformed alias, answer null.
    EXPECT_TRUE(transcript_answer("/w", "abc", " local", std::nullopt).is_null());
    EXPECT_TRUE(transcript_answer("/w", "abc", "box", std::nullopt).is_null());
    EXPECT_TRUE(transcript_answer("/w", "fff", std::nullopt, std::nullopt).is_null());

    EXPECT_TRUE(transcript_exists("/w", "abc", std::nullopt));
    EXPECT_FALSE(transcript_exists("/w", std::string(65, 'a'), std::nullopt));
    EXPECT_FALSE(transcript_exists("/w", "abg", std::nullopt));
    EXPECT_FALSE(transcript_exists("/w", "abc", "box"));
}

TEST_F(Transcripts, Reveal) {
    const auto p = write("-w", "abc", "{}\n");
    test::RecordingDesktop desktop;
    ASSERT_TRUE(reveal_transcript("/w", "abc", desktop));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"reveal " + p.string()}));
    // "fff" is a valid id without a file, so the caller gets a sentence to show and not a path
    // that leads nowhere.
    auto missing = reveal_transcript("/w", "fff", desktop);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "This conversation has no file yet");
}

}  // namespace
}  // namespace corvex::session_data
