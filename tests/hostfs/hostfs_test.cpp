#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"

#include <gtest/gtest.h>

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

TEST_F(HostFsFiles, HostsAnswerThatTheServiceIsMissing) {
    const std::string sentence = "Files on box cannot be read yet: the host file service is not available.";
    EXPECT_EQ(box.read_all("/x").error().message, sentence);
    EXPECT_EQ(box.git("/x", {"status"}).error().message, sentence);
    EXPECT_EQ(box.write("/x", "b", std::nullopt, true).error().message, sentence);
    EXPECT_EQ(box.corvex("/x", {}).error().message, sentence);
    EXPECT_FALSE(box.stat("/").exists);
    EXPECT_EQ(box.stat_many({"/", "/tmp"}).size(), 2u);
    // A host whose file service cannot start has no home (no real ssh here).
    testing::Hooks dead;
    dead.start = [](const std::string&) -> Result<process::Command> {
        return process::Command("sh", {"-c", "exit 255"});
    };
    testing::set_hooks(dead);
    EXPECT_FALSE(hostfs::home("box"));
    testing::reset();
    EXPECT_EQ(cv::call("ctx_read", "/r", Json{{"path", "a"}}),
              (std::vector<std::string>{"call", "ctx_read", "--project-root", "/r", "--json", R"({"path":"a"})"}));
}

}  // namespace
}  // namespace corvex::hostfs
