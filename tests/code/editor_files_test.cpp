// The editor's reads, facts, versions, listings and file tree on this
// computer, with the shared fake companion on PATH (its command line, or its
// service where a test starts it) and real git.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "code/paths.hpp"
#include "code/read.hpp"
#include "code/tree.hpp"
#include "companion/companion_fixture.hpp"
#include "companion/instance_channel.hpp"
#include "support/fixtures.hpp"

namespace corvex::code {
namespace {

// Calls the file functions directly, without a dispatcher, so that tests can look at errors and
// take a single step such as the resolve apart from the read.
class EditorFiles : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The login shell that runs the companion's command line finds the fake first.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // Only a test that starts the service gets one: a tool call would start it otherwise.
        instance::set_held(true);
        fs::create_directories(root() / "proj");
        // read_confined() is given this folder as the real root, so links in the temporary path
        // are resolved beforehand.
        proj = fs::canonical(root() / "proj");
    }
    fs::path proj;
    // No host name means this computer. The dereference relies on that lookup succeeding.
    const hostfs::At here = *hostfs::At::of(std::nullopt);

    // Counts the fake's runs whose arguments begin with "call" and the tool's name. The size is
    // tested first, so a shorter command line is not indexed past its end.
    int ctx_runs(const std::string& tool) const {
        int n = 0;
        for (const auto& argv : fake->runs()) n += argv.size() > 1 && argv[0] == "call" && argv[1] == tool;
        return n;
    }
};

TEST_F(EditorFiles, ReadsTheFileAsTheCompanionShowsIt) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string tail;  // the key that must follow "size"
    };
    // The two files differ in where their zero byte stands. At index 7999 it is the 8000th byte
    // and makes the file binary; at index 8000 it lies behind the part that is looked at, and the
    // file is still text.
    std::string nul_8000(8000, 'a');
    nul_8000[7999] = '\0';
    std::string nul_8001(8001, 'a');
    nul_8001[8000] = '\0';
    // The size limit is inclusive: kTextMax bytes are shown and one more is too large. The byte E9
    // followed by a line feed is not valid UTF-8.
    const Case cases[] = {
        {"exact.txt", std::string(kTextMax, 'x'), "text"},
        {"over.txt", std::string(kTextMax + 1, 'x'), "too_large"},
        {"nul8000.bin", nul_8000, "binary"},
        {"nul8001.txt", nul_8001, "text"},
        {"latin1.txt", "caf\xE9\n", "not_utf8"},
        {"empty.txt", "", "text"},
    };
    for (const auto& c : cases) test::write_file(proj / c.name, c.bytes);
    for (const auto& c : cases) {
        auto got = read(here, proj.string(), c.name);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        auto it = got->begin();
        std::vector<std::string> keys;
        for (; it != got->end(); ++it) keys.push_back(it.key());
        // Has to be an ASSERT: the next check forms an iterator five keys in, which a shorter
        // answer does not have.
        ASSERT_GE(keys.size(), 5u) << c.name;
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
                  (std::vector<std::string>{"path", "abs", "mtime_ms", "size", c.tail}))
            << c.name;
        // The size is given even where the content is not shown.
        EXPECT_EQ((*got)["size"], c.bytes.size()) << c.name;
        if (c.tail == "text" && c.name == "empty.txt") {
            EXPECT_EQ((*got)["text"], "");
            // Written out and not computed with hash(), so a change to the hash function itself
            // would show.
            EXPECT_EQ((*got)["hash"], "cbf29ce484222325");
            EXPECT_EQ((*got)["via"], "cli");
            EXPECT_EQ((*got)["readonly"], false);
        }
    }
    // The three are exact.txt, nul8001.txt and empty.txt. The other files are sorted out from
    // their own bytes before a companion is asked.
    EXPECT_EQ(ctx_runs("ctx_read"), 3) << "only shown texts ask the companion";
}

TEST_F(EditorFiles, WithheldRefusedAndSilentCompanions) {
    test::write_file(proj / "a.txt", "one\ntwo\n");
    // Each call replaces the whole scenario, so one running service gives a different answer to
    // each read below.
    const auto with_tool = [&](const Json& answer) {
        fake->scenario(Json{{"service", {{"tools", {{"ctx_read", answer}}}}}});
    };
    // A tool's failure travels inside a successful HTTP answer: the status stays 200 and `isError`
    // tells the two apart.
    const auto result = [](const std::string& text, bool error) {
        return Json{{"status", 200},
                    {"json", {{"result", {{"isError", error}, {"content", {{{"type", "text"}, {"text", text}}}}}}}}};
    };
    // From here on reads go through the service, which `via` shows; the other tests in this file
    // get the command line.
    fake->start_service();

    // The gateway's text is the complete file followed by a line of its own. That addition must
    // not reach the editor, or saving would write it into the file.
    with_tool(result("one\ntwo\n\n[3 more lines from the index]", false));
    auto got = read(here, proj.string(), "a.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["text"], "one\ntwo\n") << "the file's own text when the gateway's begins with it";
    EXPECT_EQ((*got)["via"], "service");
    EXPECT_EQ((*got)["readonly"], false);

    // The stale notice and the blank line after it are dropped. What remains differs from the
    // file, with "two" replaced, so it is shown as it is but cannot be edited: a save would
    // overwrite the withheld part.
    with_tool(result("[CONTEXT STALE] moved\n\none\n[secret withheld]\n", false));
    got = read(here, proj.string(), "a.txt");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["text"], "one\n[secret withheld]\n");
    EXPECT_EQ((*got)["hash"], hash("one\ntwo\n")) << "the token is always of the file's own bytes";
    EXPECT_EQ((*got)["readonly"], true);
    EXPECT_EQ((*got)["note"], "Corvex shows this file with parts withheld, so it opens read-only.");

    // The note is the first line without its "error", code and "path" prefixes.
    with_tool(result("error: -32001: path: Blocked by policy.\nmore", true));
    got = read(here, proj.string(), "a.txt");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["refused"], true);
    EXPECT_EQ((*got)["note"], "Blocked by policy.");
    EXPECT_FALSE(got->contains("text")) << "a refusal hides the content";

    // Now neither the service nor the command line can be reached, and the file is read directly.
    // The refusal above did not lead to that, or a policy could be passed by.
    fake->stop_services();
    fs::remove(bin() / "cor-vex");
    got = read(here, proj.string(), "a.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["via"], "direct") << *got;
    EXPECT_EQ((*got)["text"], "one\ntwo\n");
}

TEST_F(EditorFiles, ConfinementFollowsRealPathsAndRefusesSwappedLinks) {
    const fs::path outside = root() / "outside.txt";
    test::write_file(outside, "secret\n");
    test::write_file(proj / "src/real.txt", "inside\n");
    fs::create_symlink(outside, proj / "out.txt");
    fs::create_symlink(proj / "src/real.txt", proj / "alias.txt");
    // "proj2" begins with the same letters as "proj", so a confinement check by plain text prefix
    // would let this neighbour in.
    fs::create_directories(root() / "proj2");
    test::write_file(root() / "proj2/x.txt", "neighbour\n");

    // Outside paths get the same sentence whether reached by a link, an absolute path or "..". The
    // proj2 row uses the canonical root, so that its text really starts with the project's path.
    const std::pair<std::string, std::string> refused[] = {
        {"out.txt", "This file is outside the project."},
        {outside.string(), "This file is outside the project."},
        {(fs::canonical(root()) / "proj2/x.txt").string(), "This file is outside the project."},
        {"src", "This is not a file."},
        {"nope.txt", "The file is gone."},
        {"../outside.txt", "This file is outside the project."},
        {".", "No file."},
    };
    for (const auto& [path, why] : refused) {
        auto got = read(here, proj.string(), path);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().message, why) << path;
    }
    EXPECT_EQ(read(here, "   ", "a").error().message, "No project folder.");
    // A project path that exists but is a file counts as a missing folder.
    EXPECT_EQ(read(here, (proj / "src/real.txt").string(), "a").error().message, "The project folder is missing.");

    // A link that stays within the project is followed, and the answer names its target, so one
    // file does not appear under two names.
    auto linked = read(here, proj.string(), "alias.txt");
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ((*linked)["path"], "src/real.txt") << "the real file is named";

    // A link swapped in after the resolve is not read through.
    auto resolved = resolve_at(here, proj.string(), "src/real.txt");
    ASSERT_TRUE(resolved);
    // Resolving and reading are separate calls, which lets the test change the disk between them
    // as another process could. The resolved path is still the old one, so read_confined() has to
    // check again when it opens the file.
    fs::remove(proj / "src/real.txt");
    fs::create_symlink(outside, proj / "src/real.txt");
    auto bytes = read_confined(here, proj, resolved->abs, kTextMax);
    EXPECT_FALSE(bytes) << "read through a swapped link: " << *bytes;
    // The link goes first because fs::remove takes away a folder only when it is empty.
    fs::remove(proj / "src/real.txt");
    fs::remove(proj / "src");
    fs::create_symlink(root(), proj / "src");
    // With `src` now leading to the root, this file makes the old path point at something that
    // exists. The read therefore fails because of the folder link and not for want of a file.
    test::write_file(root() / "real.txt", "outside too\n");
    bytes = read_confined(here, proj, resolved->abs, kTextMax);
    EXPECT_FALSE(bytes) << "read through a swapped folder link: " << *bytes;
}

TEST_F(EditorFiles, StatAnswersTwoHundredAndHidesWhatLinksLeadTo) {
    test::write_file(proj / "a.txt", "12345");
    fs::create_directories(proj / "dir");
    test::write_file(root() / "outside.txt", "outside bytes");
    fs::create_symlink(root() / "outside.txt", proj / "out.txt");
    // The first six entries are the cases and the loop fills the list up to 250 with names that
    // carry their index.
    std::vector<std::string> paths = {"a.txt", "dir", "out.txt", "../outside.txt", "missing.txt",
                                      (proj / "a.txt").string()};
    while (paths.size() < 250) paths.push_back("more/" + std::to_string(paths.size()));
    auto got = stat(here, proj.string(), paths);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 200u);
    // The modification time cannot be known beforehand, so it is copied from the answer and
    // checked by itself below. The dump still fixes the keys and their order.
    const Json first = {{"path", "a.txt"}, {"exists", true}, {"mtime_ms", (*got)[0]["mtime_ms"]}, {"size", 5}};
    EXPECT_EQ((*got)[0].dump(), first.dump());
    EXPECT_GT((*got)[0]["mtime_ms"].get<std::uint64_t>(), 0u);
    // A folder, a link that leads outside, an outside path and a missing file all get the same
    // answer, so the caller learns nothing about what lies beyond the project.
    for (int i : {1, 2, 3, 4}) EXPECT_EQ((*got)[i], (Json{{"path", paths[i]}, {"exists", false}})) << paths[i];
    // An absolute path is accepted when it lies inside the project.
    EXPECT_EQ((*got)[5]["exists"], true);
    EXPECT_EQ((*got)[199]["path"], paths[199]);
}

TEST_F(EditorFiles, VersionsComeThroughTheCompanionsShell) {
    test::GitRepo repo(proj);
    repo.commit_file("gone.txt", "old text\n");
    repo.commit_file("it's.txt", "quoted\n");
    // Once removed from the disk, the text can only come from the repository.
    fs::remove(proj / "gone.txt");

    auto got = read_rev(here, proj.string(), " HEAD ", "gone.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"path":"gone.txt","text":"old text\n","readonly":true,"rev":"HEAD","eol_unknown":true})")
        << "a deleted file at an older version; the command line lost one final line feed only";

    got = read_rev(here, proj.string(), "HEAD", "it's.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["text"], "quoted\n");
    bool quoted = false;
    for (const auto& e : fake->run_entries()) {
        // Looks through all runs for a ctx_shell call, whose sixth argument is JSON with the
        // command in it. The quote in the name must be closed, escaped and reopened, giving
        // 'HEAD:it'\''s.txt', or the shell would split the name wrongly.
        const auto argv = e["argv"].get<std::vector<std::string>>();
        if (argv.size() == 6 && argv[1] == "ctx_shell")
            quoted |= Json::parse(argv[5])["command"] == "git show 'HEAD:it'\\''s.txt'";
    }
    EXPECT_TRUE(quoted);

    auto missing = read_rev(here, proj.string(), "HEAD", "never.txt");
    ASSERT_FALSE(missing);
    // A name that the revision does not have is an error, unlike the policy refusal below, which
    // is an answer with `refused` set.
    EXPECT_EQ(missing.error().message, "This version of the file is not in the repository.");

    // Matching by prefix is enough here, since the remaining arguments differ from call to call.
    // The gateway's header line is taken off the text and its count goes into the note.
    fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_shell"}}, {"match", "prefix"},
                                  {"stdout", "[cor-vex gateway: 1 secret masked]\nkey = ***\n"}}}}});
    got = read_rev(here, proj.string(), "HEAD~1", "gone.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["text"], "key = ***");
    EXPECT_EQ((*got)["note"], "Corvex withheld parts of this version (1 secret masked).");
    fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_shell"}}, {"match", "prefix"},
                                  {"stderr", "Blocked by the secrets policy\n"}, {"exit", 1}}}}});
    // The companion exits with 1, and its message is passed on as the note. No `text` key is
    // present, so a refusal cannot be mistaken for an empty file.
    got = read_rev(here, proj.string(), "HEAD", "gone.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(),
              R"({"path":"gone.txt","rev":"HEAD","refused":true,"note":"Blocked by the secrets policy"})");
    fake->scenario(Json::object());

    // Both tools are counted, so a bad revision that fell back to an ordinary read would be
    // noticed too.
    const int before = ctx_runs("ctx_shell") + ctx_runs("ctx_read");
    // A leading dash could be read as an option by git, and a colon would name a path inside the
    // revision; a blank or an empty text is no single revision either.
    for (const char* bad : {"--output=/tmp/x", "a b", "HEAD:x", ""}) {
        auto r = read_rev(here, proj.string(), bad, "gone.txt");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "Not a version.") << bad;
    }
    EXPECT_EQ(ctx_runs("ctx_shell") + ctx_runs("ctx_read"), before) << "a bad revision costs no call";
}

TEST_F(EditorFiles, QuotesNewlinesAndSubstitutionsReachTheCompanionWhole) {
    // One folder name holds a quote, both forms of command substitution and a newline, each of
    // which an unquoted shell word would alter or run.
    const fs::path odd = root() / "it's $(touch pwned) `touch pwned2`\nline";
    fs::create_directories(odd);
    test::write_file(odd / "a.txt", "odd\n");
    auto got = read(here, odd.string(), "a.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["via"], "cli");
    EXPECT_EQ((*got)["text"], "odd\n");
    const auto runs = fake->runs();
    ASSERT_FALSE(runs.empty());
    // The fourth argument is the project folder and the sixth the tool's JSON. Equality with the
    // real path shows that it passed the shell unchanged.
    EXPECT_EQ(runs.back().at(3), fs::canonical(odd).string());
    EXPECT_EQ(runs.back().at(5), R"({"path":"a.txt","raw":true})");
    // A substitution run with this folder as its working directory would have left these files
    // behind.
    EXPECT_FALSE(fs::exists(odd / "pwned"));
    EXPECT_FALSE(fs::exists(odd / "pwned2"));
}

TEST_F(EditorFiles, FolderListingAsTheCompanionListsIt) {
    test::write_file(proj / "src/a.rs", "");
    test::write_file(proj / ".env", "");
    fs::create_directories(proj / ".git");
    auto got = dir_list(here, proj.string(), "  ");
    ASSERT_TRUE(got) << got.error().message;
    // Hidden files are listed, but `.git` is left out.
    EXPECT_EQ(got->dump(),
              R"({"available":true,"entries":[{"name":".env","dir":false},{"name":"src","dir":true}],"via":"cli"})");
    got = dir_list(here, proj.string(), "src");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["entries"], Json::parse(R"([{"name":"a.rs","dir":false}])"));
    EXPECT_EQ(dir_list(here, proj.string(), "../x").error().message, "This file is outside the project.");

    // Takes only the outcome of the run and adds the arguments. They match by prefix because the
    // folder and the JSON after them vary.
    const auto cli_answer = [&](const Json& entry) {
        Json e = entry;
        e["args"] = {"call", "ctx_tree"};
        e["match"] = "prefix";
        fake->scenario(Json{{"cli", {e}}});
    };
    // The companion reports success here, with the error buried in the listing. That must not be
    // shown as a folder with odd entries, so the listing is called unavailable.
    cli_answer({{"stdout", "x/\n  ERROR: walk failed\n"}});
    EXPECT_EQ(dir_list(here, proj.string(), "")->dump(),
              R"({"available":false,"why":"Corvex answered without listing the folder."})");
    cli_answer({{"stderr", "error: path: outside the boundary\n"}, {"exit", 1}});
    // The "error: path:" prefix is cut off and the rest becomes the reason. An unavailable listing
    // is still an answer, unlike the path error for "../x".
    EXPECT_EQ(dir_list(here, proj.string(), "")->dump(), R"({"available":false,"why":"outside the boundary"})");
}

TEST_F(EditorFiles, TreeFromGitLeavesOutDeletedAndIgnoredFiles) {
    test::GitRepo repo(proj);
    repo.commit_file(".gitignore", "*.log\n");
    repo.commit_file("src/kept.rs", "");
    repo.commit_file("src/deleted.rs", "");
    // Deleted on disk but not committed as deleted, the file is still in git's index, so the tree
    // has to leave it out by itself.
    fs::remove(proj / "src/deleted.rs");
    test::write_file(proj / "new.txt", "");
    test::write_file(proj / "debug.log", "");
    auto got = tree(here, proj.string());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"files":[".gitignore","new.txt","src/kept.rs"],"truncated":false,"source":"git"})");

    fs::create_directories(root() / "empty");
    // A repository without commits or files still counts as git: the empty list is its answer and
    // not a reason to walk the folder.
    test::GitRepo empty(root() / "empty");
    EXPECT_EQ(tree(here, (root() / "empty").string())->dump(), R"({"files":[],"truncated":false,"source":"git"})");
    EXPECT_EQ(tree(here, " ").error().message, "No project folder.");
}

TEST_F(EditorFiles, WalkSkipsLinksBuildFoldersAndDepth) {
    // No repository is made here, so the tree has to walk the folder. Hidden files as such are
    // kept, while .DS_Store and what lies in .cache, node_modules and target are not.
    test::write_file(proj / "a.txt", "");
    test::write_file(proj / ".hidden", "");
    test::write_file(proj / ".DS_Store", "");
    test::write_file(proj / ".cache/x", "");
    test::write_file(proj / "node_modules/m/index.js", "");
    test::write_file(proj / "target/debug/x", "");
    test::write_file(proj / "Build/kept.txt", "");  // names are case-sensitive
    std::string deep;
    // Each level from 1 to 13 gets its own f.txt, so the list shows exactly where the walk stops.
    for (int level = 1; level <= 13; ++level) {
        deep += "d/";
        test::write_file(proj / (deep + "f.txt"), "");
    }
    test::write_file(root() / "elsewhere/secret.txt", "");
    // One link leads to a folder and one to a file; neither may appear, as both targets lie
    // outside the project.
    fs::create_symlink(root() / "elsewhere", proj / "linked");
    fs::create_symlink(root() / "elsewhere/secret.txt", proj / "linked.txt");
    auto got = tree(here, proj.string());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["source"], "walk");
    std::vector<std::string> want = {".hidden", "Build/kept.txt", "a.txt"};
    deep.clear();
    for (int level = 1; level <= 12; ++level) {
        deep += "d/";
        want.push_back(deep + "f.txt");
    }
    // Plain byte order puts ".hidden" first, then "Build/kept.txt" and "a.txt". The whole list is
    // compared, so one entry too many also fails.
    std::sort(want.begin(), want.end());
    EXPECT_EQ((*got)["files"], Json(want)) << "files of a level-12 folder are listed, deeper ones are not";
}

TEST_F(EditorFiles, FiftyThousandPathsFitAndOneMoreIsCut) {
    test::GitRepo repo(proj);
    fs::create_directories(proj / "many");
    // Adding 100,000 keeps each number at six digits, so the names sort as text in the order of
    // their numbers, from f100000 to f149999.
    for (int i = 0; i < 50'000; ++i) {
        const std::string name = "many/f" + std::to_string(100'000 + i);
        ::close(::open((proj / name).c_str(), O_CREAT | O_WRONLY, 0600));
    }
    auto got = tree(here, proj.string());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["files"].size(), 50'000u);
    EXPECT_EQ((*got)["truncated"], false);
    EXPECT_EQ((*got)["source"], "git");

    // Sorts before "many/", so it takes the first place and pushes out f149999. Had the list been
    // cut before sorting, a different file could be lost.
    test::write_file(proj / "a-first.txt", "");
    got = tree(here, proj.string());
    EXPECT_EQ((*got)["files"].size(), 50'000u);
    EXPECT_EQ((*got)["truncated"], true);
    EXPECT_EQ((*got)["files"][0], "a-first.txt");
    EXPECT_EQ((*got)["files"][49'999], "many/f149998") << "the first 50,000 in sorted order";

    // Without `.git` the same 50,001 files are met by the walk, which has to keep to the same
    // limit.
    fs::remove_all(proj / ".git");
    got = tree(here, proj.string());
    EXPECT_EQ((*got)["source"], "walk");
    EXPECT_EQ((*got)["truncated"], true);
    EXPECT_EQ((*got)["files"].size(), 50'000u);
    fs::remove(proj / "a-first.txt");
    got = tree(here, proj.string());
    EXPECT_EQ((*got)["truncated"], false) << "exactly full, and no further entry met";
}

}  // namespace
}  // namespace corvex::code
