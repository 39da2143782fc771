/*
 * Lays out project folders on disk and compares the targets that run::discover derives from them,
 * first for single kinds of manifest, then for several together, and at the end through the
 * registered run_targets command. The fixture owns one temporary folder: file() fills it, and
 * found() and names() scan it afresh on each call, so a test can change a file and ask again.
 * Whole Target values are compared where quoting and source matter, names alone where order and
 * limits do.
 */
#include "platform/run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/registry.hpp"
#include "place_commands/commands.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using run::Target;

class RunTargets : public ::testing::Test {
protected:
    test::TempDir dir;
    void file(const std::string& rel, const std::string& text) { test::write_file(dir / rel, text); }
    // An error is recorded as a test failure and then becomes an empty list, so a test that
    // expects no targets cannot pass because discovery itself failed.
    std::vector<Target> found() {
        auto r = run::discover(run::LocalPlace{}, dir.path().string());
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::vector<Target>{};
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& t : found()) out.push_back(t.name);
        return out;
    }
};

// Scripts keep the order of the file. prebuild and postbuild go because build exists, while
// postinstall stays since there is no install script, and prepare stays since there is no "pare".
// A leading dash, an empty name and a value that is not a string each drop the entry.
TEST_F(RunTargets, PackageScriptsWithTheLockFilesManager) {
    file("package.json", R"({"name":"x","scripts":{
        "prebuild":"a","build":"tsc","postbuild":"b","test":"vitest","prepare":"husky",
        "-x":"no","":"no","lint it":"eslint","it's":"q","count":3,"postinstall":"keep"}})");
    // An empty lock file is enough: its presence changes the command to pnpm, while the kind stays
    // "npm".
    file("pnpm-lock.yaml", "");
    auto targets = found();
    std::vector<Target> expected = {
        {"npm", "build", "pnpm run build", "package.json"},
        {"npm", "test", "pnpm run test", "package.json"},
        {"npm", "prepare", "pnpm run prepare", "package.json"},
        {"npm", "lint it", "pnpm run 'lint it'", "package.json"},
        {"npm", "it's", "pnpm run 'it'\\''s'", "package.json"},
        {"npm", "postinstall", "pnpm run postinstall", "package.json"},
    };
    EXPECT_EQ(targets, expected);
}

TEST_F(RunTargets, PackageManagerChoice) {
    struct Case {
        std::vector<std::string> locks;
        std::string manager;
    };
    // The last two cases fix the precedence when lock files lie side by side: pnpm before yarn,
    // yarn before bun.
    const Case cases[] = {
        {{}, "npm"},
        {{"yarn.lock"}, "yarn"},
        {{"bun.lockb"}, "bun"},
        {{"bun.lock"}, "bun"},
        {{"yarn.lock", "pnpm-lock.yaml"}, "pnpm"},
        {{"bun.lock", "yarn.lock"}, "yarn"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh folder, as a yarn.lock left from the second case would turn the
        // bun cases into yarn.
        test::TempDir d;
        test::write_file(d / "package.json", R"({"scripts":{"dev":"vite"}})");
        for (const auto& l : c.locks) test::write_file(d / l, "");
        auto r = run::discover(run::LocalPlace{}, d.path().string());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].command, c.manager + " run dev");
        EXPECT_EQ((*r)[0].kind, "npm");
    }
}

TEST_F(RunTargets, AtMostSixtyScripts) {
    std::string scripts;
    // The comma goes before each entry but the first, which keeps the JSON valid. Of s00 to s69
    // the first sixty are kept, and the last ten are cut without an error.
    for (int i = 0; i < 70; ++i) scripts += fmt::format("{}\"s{:02}\":\"x\"", i ? "," : "", i);
    file("package.json", "{\"scripts\":{" + scripts + "}}");
    auto n = names();
    ASSERT_EQ(n.size(), 60u);
    EXPECT_EQ(n.front(), "s00");
    EXPECT_EQ(n.back(), "s59");
}

TEST_F(RunTargets, CargoAtTheTopOrInMembers) {
    file("Cargo.toml", "[workspace]\n");
    file("app/Cargo.toml", "");
    // A manifest at the top stands for the whole workspace, so app/Cargo.toml adds no target of
    // its own.
    EXPECT_EQ(found(), (std::vector<Target>{{"cargo", "test", "cargo test", "Cargo.toml"}}));

    test::TempDir ws;
    // All seven folders hold a manifest, yet just app and lib are expected: build output,
    // dependency and hidden folders are passed over.
    for (auto d : {"app", "lib", "target", "node_modules", "build", "dist", ".hidden"})
        test::write_file(ws / d / "Cargo.toml", "");
    fs::create_directories(ws / "docs");
    // The space must be quoted in the command but stay bare in the name and the source, which are
    // not shell text.
    test::write_file(ws / "lib 2" / "Cargo.toml", "");
    auto r = run::discover(run::LocalPlace{}, ws.path().string());  // no files at the top
    ASSERT_TRUE(r);
    std::vector<Target> expected = {
        {"cargo", "test (app)", "cargo test --manifest-path app/Cargo.toml", "app/Cargo.toml"},
        {"cargo", "test (lib)", "cargo test --manifest-path lib/Cargo.toml", "lib/Cargo.toml"},
        {"cargo", "test (lib 2)", "cargo test --manifest-path 'lib 2/Cargo.toml'", "lib 2/Cargo.toml"},
    };
    EXPECT_EQ(*r, expected);
}

TEST_F(RunTargets, OnlyTheFirstFortyFoldersAreExamined) {
    for (int i = 0; i < 41; ++i) fs::create_directories(dir / fmt::format("d{:02}", i));
    file("d39/Cargo.toml", "");
    file("d40/Cargo.toml", "");
    // A plain file takes no place among the forty. README sorts before "d00" in byte order, so if
    // it counted, d39 would be the forty-first entry and be lost.
    file("README", "");
    EXPECT_EQ(names(), std::vector<std::string>{"test (d39)"});
}

TEST_F(RunTargets, MakefileTargets) {
    // Assignments, dot names, patterns, recipe lines, comments and indented lines give no target.
    // "VAR=1 target: x" is dropped whole because of the "=" before its colon, but "weird$name
    // ok-name" loses just the name with the dollar sign. The second "all" is not listed again.
    file("Makefile",
         "CC := gcc\n"
         "X ::= y\n"
         "Y = z\n"
         ".PHONY: all build\n"
         "all build: deps\n"
         "\tcc -o $@\n"
         "deps:: more\n"
         "%.o: %.c\n"
         "$(OUT): x\n"
         "src/gen.h: tool\n"
         "# comment: x\n"
         "  indented: x\n"
         "VAR=1 target: x\n"
         "all: again\n"
         "weird$name ok-name: x\r\n");
    auto targets = found();
    std::vector<std::string> n;
    for (const auto& t : targets) {
        n.push_back(t.name);
        EXPECT_EQ(t.kind, "make");
        EXPECT_EQ(t.source, "Makefile");
    }
    EXPECT_EQ(n, (std::vector<std::string>{"all", "build", "deps", "src/gen.h", "ok-name"}));
    EXPECT_EQ(targets[0].command, "make all");
}

// One makefile is read, not both. The command needs no -f, since GNU make itself looks for
// GNUmakefile first.
TEST_F(RunTargets, GnuMakefileIsPreferred) {
    file("Makefile", "plain:\n");
    file("GNUmakefile", "gnu:\n");
    EXPECT_EQ(found(), (std::vector<Target>{{"make", "gnu", "make gnu", "GNUmakefile"}}));
}

TEST_F(RunTargets, MakeStopsAtSixtyNames) {
    std::string text;
    for (int i = 0; i < 59; ++i) text += fmt::format("t{:02}:\n", i);
    // The limit is checked between lines: 59 names are below 60, so all three are added, giving
    // 62, and "last" is not reached.
    text += "a b c:\nlast:\n";  // the line that passes 60 still counts whole
    file("makefile", text);
    auto n = names();
    EXPECT_EQ(n.size(), 62u);
    EXPECT_EQ(n.back(), "c");
}

TEST_F(RunTargets, JustfileRecipes) {
    // A recipe is listed when it can run without arguments. deploy needs env and lint needs at
    // least one value for +more, so both go; serve and fmt have defaults, and *args may be empty.
    // The quoted "80 80" must be read as one default despite its space.
    file("justfile",
         "set shell := [\"bash\", \"-c\"]\n"
         "alias b := build\n"
         "version := \"1.0\"\n"
         "export RUST_LOG := \"info\"\n"
         "# a comment\n"
         "build:\n"
         "\tcargo build\n"
         "@deploy env:\n"
         "serve port=\"80 80\":\n"
         "[private]\n"
         "helper:\n"
         "[group('x')]\n"
         "test *args:\n"
         "lint $FIX='no' +more:\n"
         "fmt   a='1'  b=\"2\" :\n"
         "9bad:\n"
         "build:\n"
         "[no-private-here]\n"
         "shown: build\n");
    auto targets = found();
    std::vector<std::string> n;
    for (const auto& t : targets) {
        n.push_back(t.name);
        EXPECT_EQ(t.kind, "just");
        EXPECT_EQ(t.source, "justfile");
    }
    // "[no-private-here]" contains the word, so the next recipe is private.
    EXPECT_EQ(n, (std::vector<std::string>{"build", "serve", "test", "fmt"}));
    EXPECT_EQ(targets[1].command, "just serve");
}

TEST_F(RunTargets, JustfileNamesAndOrderOfKinds) {
    file("Justfile", "up:\n");
    file(".justfile", "hidden:\n");
    file("Makefile", "all:\n");
    file("package.json", R"({"scripts":{"dev":"vite"}})");
    file("Cargo.toml", "");
    // The order of kinds is fixed and does not follow the order in which the files were written.
    // With Justfile present, .justfile is not read.
    std::vector<Target> expected = {
        {"npm", "dev", "npm run dev", "package.json"},
        {"cargo", "test", "cargo test", "Cargo.toml"},
        {"make", "all", "make all", "Makefile"},
        {"just", "up", "just up", "Justfile"},
    };
    EXPECT_EQ(found(), expected);
}

TEST_F(RunTargets, UnreadableFilesOnlyLoseTheirOwnTargets) {
    file("package.json", "{\"scripts\": ");      // does not parse
    // The text is five bytes over the limit, and its valid first rule is still not listed: a file
    // that is too long is dropped, not cut.
    file("Makefile", "all:\n" + std::string(run::kReadLimit, '#'));  // over the limit
    // The valid recipe "ok" is lost too, because one bad byte rejects the whole file.
    file("justfile", "bad\xFF:\nok:\n");         // not UTF-8
    test::write_file(dir / "sub" / "x", "");
    EXPECT_TRUE(found().empty());
    file("Makefile", "all:\n");
    EXPECT_EQ(names(), std::vector<std::string>{"all"});
}

TEST_F(RunTargets, ControlCharactersAreDropped) {
    file("package.json", R"({"scripts":{"bad\u0007":"x","c1\u0085":"y","fine":"z"}})");
    EXPECT_EQ(names(), std::vector<std::string>{"fine"});
    EXPECT_TRUE(run::typeable("caf\xC3\xA9"));
    EXPECT_FALSE(run::typeable("a\x7F"));
    // C2 9F is U+009F, the last of the C1 control characters; C2 A0 on the next line is U+00A0,
    // the first character after them.
    EXPECT_FALSE(run::typeable("a\xC2\x9F"));
    EXPECT_TRUE(run::typeable("a\xC2\xA0"));
}

// The empty string must become a pair of quotes, or the shell would see no argument at all.
// Letters outside ASCII are quoted as well.
TEST(RunArg, QuotesOnlyWhatAShellWouldRead) {
    const std::pair<const char*, const char*> cases[] = {
        {"build", "build"},
        {"a_b-c.d:e/f@g+h=i,j", "a_b-c.d:e/f@g+h=i,j"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$HOME", "'$HOME'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(run::arg(in), out) << in;
}

// A place whose manifest lookup fails: the members are lost, nothing else.
class FailingStat : public run::LocalPlace {
public:
    std::vector<Meta> stat_many(const std::vector<std::string>& paths) const override {
        // One default entry for each path keeps the answer as long as the request.
        return std::vector<Meta>(paths.size());
    }
};

TEST_F(RunTargets, FailedManifestLookupOnlyLosesMembers) {
    file("app/Cargo.toml", "");
    file("Makefile", "all:\n");
    auto r = run::discover(FailingStat{}, dir.path().string());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
}

TEST_F(RunTargets, RunTargetsCommand) {
    file("Makefile", "all:\n");
    command::Registry reg;
    place_commands::register_commands(reg);
    auto call = [&](Json payload) {
        command::Call c("run_targets", std::move(payload), nullptr, nullptr);
        return (*reg.find("run_targets"))(c);
    };
    // Null, "local", blanks and the empty string all mean this machine.
    for (Json host : {Json(nullptr), Json("local"), Json("  "), Json("")}) {
        auto ok = call({{"cwd", dir.path().string()}, {"host", host}});
        ASSERT_TRUE(ok) << ok.error().message;
        // Comparing the dumped text fixes the order of the keys as well as their values.
        EXPECT_EQ(ok->dump(), R"([{"kind":"make","name":"all","command":"make all","source":"Makefile"}])");
    }
    auto empty = test::TempDir();
    auto none = call({{"cwd", empty.path().string()}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Json::array());

    // A folder that does not exist is an error, unlike an empty folder, which gives an empty
    // array.
    auto missing = call({{"cwd", (dir / "nope").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // The folder exists, so the refusal comes from the host alone: a leading dash reads as an
    // option, and a space or semicolon would end the word in a shell.
    for (const char* bad : {"-oProxyCommand=x", "a b", "host;rm"}) {
        auto refused = call({{"cwd", dir.path().string()}, {"host", bad}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "invalid host");
    }
}

}  // namespace
}  // namespace corvex
