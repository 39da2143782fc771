#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::hostfs {
namespace {

namespace t = corvex::test;

TEST(HostFsPlace, AliasesTable) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> alias;  // none: this computer
        bool ok;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},    {"", std::nullopt, true},
        {"  ", std::nullopt, true},            {" local ", std::nullopt, true},
        {" box ", "box", true},                {"me@build-1.lan_2", "me@build-1.lan_2", true},
        {std::string(128, 'h'), std::string(128, 'h'), true},
        {std::string(129, 'h'), std::nullopt, false},
        {"-oProxy", std::nullopt, false},      {"a b", std::nullopt, false},
        {"a;b", std::nullopt, false},          {"caf\xc3\xa9", std::nullopt, false},
        // These would name folders above the host's own in the mirror.
        {".", std::nullopt, false},            {" .. ", std::nullopt, false},
        {"...", "...", true},                  {"Local", "Local", true},
        {"a:b", std::nullopt, false},          {"a/b", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto at = At::of(c.host);
        ASSERT_EQ(at.has_value(), c.ok) << c.host.value_or("(none)");
        if (c.ok)
            EXPECT_EQ(at->alias(), c.alias);
        else
            EXPECT_EQ(at.error().message, "invalid host");
    }
}

class HostFsFiles : public t::TempHomeTest {
protected:
    const At here = *At::of(std::nullopt);
    const At box = *At::of(std::string("box"));
};

TEST_F(HostFsFiles, ReadsWritesAndLooksHere) {
    const fs::path dir = root() / "d";
    ASSERT_TRUE(here.write(dir / "sub" / "f.txt", "abc", std::nullopt, true));
    EXPECT_EQ(t::mode_of(dir / "sub" / "f.txt"), 0600u);
    t::write_file(dir / "model", "m");
    fs::permissions(dir / "model", fs::perms(0751));
    ASSERT_TRUE(here.write(dir / "g", "xyz", dir / "model", false));
    EXPECT_EQ(t::mode_of(dir / "g"), 0751u);
    EXPECT_FALSE(here.write(root() / "none" / "h", "x", std::nullopt, false));

    EXPECT_EQ(*here.read_all(dir / "g"), "xyz");
    EXPECT_EQ(here.read_all(dir / "missing").error().message, "missing");
    EXPECT_EQ(here.read_all(dir / "sub").error().message, "not a file");
    EXPECT_EQ(here.read_all(dir / "g", 2).error().message, "too large");

    const Meta m = here.stat(dir / "g");
    EXPECT_TRUE(m.exists && m.file && !m.dir);
    EXPECT_EQ(m.size, 3u);
    EXPECT_EQ(m.real, fs::canonical(dir / "g").string());
    EXPECT_FALSE(here.stat(dir / "missing").exists);
    fs::create_symlink(dir / "g", dir / "ln");
    auto listed = here.list(dir);
    ASSERT_TRUE(listed);
    bool saw_link = false;
    for (const auto& e : *listed)
        if (e.name == "ln") saw_link = e.link && e.file;
    EXPECT_TRUE(saw_link);

    ASSERT_TRUE(here.copy(dir / "g", dir / "copy"));
    EXPECT_EQ(t::read_file(dir / "copy"), "xyz");
    ASSERT_TRUE(here.remove(dir / "copy"));
    EXPECT_FALSE(here.remove(dir / "copy"));
    EXPECT_FALSE(here.remove(dir / "sub"));

    auto ran = here.git(dir, {"--version"});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->code, 0);
    EXPECT_TRUE(ran->out.starts_with("git version"));
    EXPECT_EQ(here.corvex(dir, {"x"}).error().message, "local Corvex is called by its own module");
}

TEST_F(HostFsFiles, ListingGivesEachEntryItsOwnSizeAndItsTargetsKind) {
    const fs::path dir = root() / "kinds";
    t::write_file(dir / "file", "12345");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "file", dir / "to-file");
    fs::create_symlink(dir / "folder", dir / "to-folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        bool link, dir, file;
        std::uint64_t size;  // the entry's own, a link's being its text's length
    } rows[] = {
        {"file", false, false, true, 5},
        {"folder", false, true, false, 0},  // a folder's size is the file system's own: not compared
        {"to-file", true, false, true, (dir / "file").string().size()},
        {"to-folder", true, true, false, (dir / "folder").string().size()},
        {"dangling", true, false, false, (dir / "nowhere").string().size()},
        {"fifo", false, false, false, 0},
    };
    auto listed = here.list(dir);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), std::size(rows));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto it = std::find_if(listed->begin(), listed->end(), [&](const Entry& e) { return e.name == r.name; });
        ASSERT_NE(it, listed->end());
        EXPECT_EQ(it->link, r.link);
        EXPECT_EQ(it->dir, r.dir);
        EXPECT_EQ(it->file, r.file);
        if (!r.dir || r.link) {
            EXPECT_EQ(it->size, r.size);
        }
    }
}

TEST_F(HostFsFiles, AHostThatCannotStartAnswersOffline) {
    testing::Hooks dead;
    dead.start = [](const std::string&) -> Result<process::Command> {
        return process::Command("sh", {"-c", "exit 255"});
    };
    testing::set_hooks(dead);
    for (const auto& error : {box.read_all("/x").error().message, box.git("/x", {"status"}).error().message,
                              box.write("/x", "b", std::nullopt, true).error().message,
                              box.corvex("/x", {}).error().message, box.list("/x").error().message})
        EXPECT_TRUE(is_offline(error)) << error;
    EXPECT_FALSE(box.stat("/").exists);
    EXPECT_EQ(box.stat_many({"/", "/tmp"}).size(), 2u);
    EXPECT_FALSE(hostfs::home("box"));
    testing::reset();
    EXPECT_EQ(cv::call("ctx_read", "/r", Json{{"path", "a"}}),
              (std::vector<std::string>{"call", "ctx_read", "--project-root", "/r", "--json", R"({"path":"a"})"}));
}

// Writes of names that differ only in their extension never share a
// temporary file, and nothing is left behind.
TEST_F(HostFsFiles, ConcurrentWritesOfATxtAndAMdKeepTheirOwnBytes) {
    const fs::path dir = root() / "w";
    fs::create_directories(dir);
    const auto writer = [&](const std::string& name, char fill) {
        for (int i = 0; i < 200; ++i) {
            const std::string bytes(1000 + i, fill);
            auto wrote = here.write(dir / name, bytes, std::nullopt, false);
            ASSERT_TRUE(wrote) << wrote.error().message;
            EXPECT_EQ(wrote->size, bytes.size());
        }
    };
    std::thread txt(writer, "a.txt", 't');
    std::thread md(writer, "a.md", 'm');
    txt.join();
    md.join();
    EXPECT_EQ(t::read_file(dir / "a.txt"), std::string(1199, 't'));
    EXPECT_EQ(t::read_file(dir / "a.md"), std::string(1199, 'm'));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.md", "a.txt"}));
}

// Local git has the host's bounds: a hung run and a flood of output are
// both stopped, their whole group ended, and answered as a run with code -9.
TEST_F(HostFsFiles, LocalGitIsBoundedLikeAHostRun) {
    fake_program("git", "#!/bin/sh\nexec sleep 30\n");
    set_git_limit(std::chrono::milliseconds(300));
    auto hung = here.git(root(), {"status"});
    set_git_limit(kGitLimit);
    ASSERT_TRUE(hung) << hung.error().message;
    EXPECT_EQ(hung->code, -9);
    EXPECT_EQ(hung->err, "timed out after 1 s");
    fake_program("git", "#!/bin/sh\nexec head -c 40000000 /dev/zero\n");
    auto flood = here.git(root(), {"log"});
    ASSERT_TRUE(flood) << flood.error().message;
    EXPECT_EQ(flood->code, -9);
    EXPECT_TRUE(flood->out.empty());
    EXPECT_EQ(here.git(root() / "none", {"status"}).error().message.rfind("git: ", 0), 0u);
}

}  // namespace
}  // namespace corvex::hostfs
