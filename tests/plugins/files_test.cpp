#include "plugins/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "plugins/places.hpp"
#include "support/fixtures.hpp"

namespace corvex::plugins {
namespace {

using test::read_file;
using test::write_file;

class PluginFiles : public test::TempHomeTest {
protected:
    void TearDown() override {
        testing::set_before_check({});
        test::TempHomeTest::TearDown();
    }
    // The temporaries left in the folder.
    std::vector<std::string> temporaries(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().find(".corvane-") != std::string::npos)
                out.push_back(e.path().filename().string());
        }
        return out;
    }
};

TEST_F(PluginFiles, AWriteKeepsModeAndLinksAndNewFilesArePrivate) {
    const fs::path real = home() / "dots" / "mcp.json";
    write_file(real, "old");
    ::chmod(real.c_str(), 0640);
    const fs::path link = home() / ".mcp.json";
    fs::create_symlink(real, link);
    ASSERT_TRUE(*write_atomic(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(test::mode_of(real), 0640u);
    EXPECT_TRUE(temporaries(real.parent_path()).empty());

    const fs::path fresh = home() / "new" / "deep" / "f.json";
    ::umask(022);
    ASSERT_TRUE(*write_atomic(fresh, "x"));
    EXPECT_EQ(test::mode_of(fresh), 0600u);
}

TEST_F(PluginFiles, AFailedWriteLeavesTheOldBytesAndNoTemporary) {
    const fs::path file = home() / "f.json";
    write_file(file, "old");
    testing::set_before_check([](const fs::path&) {});
    auto refused = write_checked(file, "new", [] { return Result<bool>(false); });
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    auto error = write_checked(file, "new", [] { return Result<bool>(fail("checked: no")); });
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message, "checked: no");
    // A rename onto a folder fails after everything else succeeded.
    const fs::path folder = home() / "taken";
    fs::create_directories(folder / "inner");
    EXPECT_FALSE(write_atomic(folder, "x"));
    EXPECT_EQ(read_file(file), "old");
    EXPECT_TRUE(temporaries(home()).empty());
    EXPECT_TRUE(fs::is_directory(folder / "inner"));
}

TEST_F(PluginFiles, ARewriteEditsTheTextAnAgentWroteMeanwhile) {
    const fs::path file = home() / "f.txt";
    write_file(file, "a");
    int calls = 0;
    testing::set_before_check([&](const fs::path& target) {
        // The agent writes between our read and our check, once.
        if (calls++ == 0) {
            std::thread([target] { write_file(target, "ab"); }).join();
        }
    });
    std::vector<std::string> seen;
    auto done = rewrite(file, [&](const std::optional<std::string>& text) -> Result<std::string> {
        seen.push_back(text.value_or("(none)"));
        return *text + "+";
    });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab"}));
    EXPECT_EQ(read_file(file), "ab+");
}

TEST_F(PluginFiles, AFileThatKeepsChangingGivesUp) {
    const fs::path file = home() / "f.txt";
    write_file(file, "0");
    int n = 0;
    testing::set_before_check([&](const fs::path& target) { write_file(target, std::to_string(++n)); });
    const auto start = std::chrono::steady_clock::now();
    auto done = rewrite(file, [](const std::optional<std::string>& t) { return Result<std::string>(*t + "!"); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, file.string() + " kept changing; try again.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));
    EXPECT_EQ(read_file(file), "3");
    EXPECT_TRUE(temporaries(home()).empty());
    // Identical bytes written meanwhile are no change.
    testing::set_before_check([](const fs::path& target) { write_file(target, "3"); });
    ASSERT_TRUE(rewrite(file, [](const std::optional<std::string>& t) { return Result<std::string>(*t + "!"); }));
    EXPECT_EQ(read_file(file), "3!");
}

TEST_F(PluginFiles, AMissingFileIsCreatedOnlyWhileStillMissing) {
    const fs::path file = home() / "sub" / "f.json";
    ASSERT_TRUE(rewrite(file, [](const std::optional<std::string>& t) {
        return Result<std::string>(t ? std::string("was there") : std::string("new"));
    }));
    EXPECT_EQ(read_file(file), "new");
}

TEST_F(PluginFiles, ReadsAreBoundedAndNeverWaitForAPipe) {
    const fs::path fifo = home() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = read_opt(fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fifo.string() + ": not a regular file");
    const fs::path big = home() / "big.json";
    write_file(big, std::string(2048, ' '));
    auto large = read_opt(big, 1024);
    ASSERT_FALSE(large);
    EXPECT_NE(large.error().message.find("larger than"), std::string::npos);
    write_file(big, "\xff");
    EXPECT_EQ(read_opt(big).error().message, big.string() + ": stream did not contain valid UTF-8");
    EXPECT_FALSE(*read_opt(home() / "missing"));
}

TEST_F(PluginFiles, ParseErrorsDoNotQuoteTheText) {
    const std::string secret = "sk-live-MARKER123456";
    const fs::path file = home() / ".mcp.json";
    const char* texts[] = {"{\"k\": \"v\" \"sk-live-MARKER123456\"}", "{sk-live-MARKER123456: 1}",
                           "{\"a\": tsk-live-MARKER123456}"};
    for (const char* t : texts) {
        auto r = parse_json(file, std::string(t));
        ASSERT_FALSE(r);
        const std::string& m = r.error().message;
        EXPECT_EQ(m.find("MARKER"), std::string::npos) << m;
        EXPECT_NE(m.find("does not read as JSON (parse error at line 1, column"), std::string::npos) << m;
        EXPECT_TRUE(m.ends_with("); it was not changed.")) << m;
    }
    EXPECT_NE(parse_json(file, std::string("\xEF\xBB\xBF{}")).error().message.find("byte-order mark"),
              std::string::npos);
    EXPECT_EQ(*parse_json(file, std::string(" \n\t ")), Json::object());
}

TEST_F(PluginFiles, ListFilesAreArraysAndADamagedOneIsKeptAside) {
    const fs::path list = app_data() / "plugins" / "disabled.json";
    write_file(list, "{\"only\": \"copy\"}");
    EXPECT_TRUE(load_list(list).empty());
    ASSERT_TRUE(save_list(list, {Json{{"b", 1}, {"a", 2}}}));
    EXPECT_EQ(read_file(list), "[\n  {\n    \"b\": 1,\n    \"a\": 2\n  }\n]");
    EXPECT_EQ(read_file(list.string() + ".damaged"), "{\"only\": \"copy\"}");
    EXPECT_EQ(test::mode_of(list), 0600u);
    EXPECT_EQ(test::mode_of(list.parent_path()), 0700u);
    ASSERT_TRUE(save_list(list, {}));
    EXPECT_EQ(read_file(list), "[]");
}

TEST_F(PluginFiles, TemporaryNamesNeverRepeat) {
    const std::string a = temp_name("/x/f.json");
    const std::string b = temp_name("/x/f.json");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with(".f.json.corvane-" + std::to_string(::getpid()) + "-")) << a;
    EXPECT_EQ(a.size() - a.rfind('-') - 1, 8u);
}

}  // namespace
}  // namespace corvex::plugins
