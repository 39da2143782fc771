/*
 * Checks the local file helpers against a temporary home: saving and checking attachments, listing
 * folders, opening things on the desktop, and a few pure functions. Attachment tests pass the path
 * of workspace.json, from which the code derives the folder to save in, and then read the stored
 * file back. Tests that open something first install a fake xdg-open, which logs its arguments to
 * a file that opened() returns. Changes to the environment, the umask or the working directory
 * affect the whole process, so each is undone within its test.
 */
#include "workspace/local_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "base/base64.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "workspace/chat_files.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;
namespace lf = workspace::local_files;

// The data folder exists from the start here, because a test plants a link inside it before
// anything is saved. ws() is only a path: workspace.json is never written, and its parent folder
// is what counts.
class LocalFiles : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fs::create_directories(app_data());
    }
    fs::path ws() { return app_data() / "workspace.json"; }
    fs::path attachments() { return app_data() / "attachments"; }

    // A fake opener that records its arguments, one call per line.
    void fake_opener(int exit_code = 0) {
        // The quoted "$@" keeps an argument with spaces on one line. The script appends, so the
        // log also survives a second fake_opener call, and it writes before it exits, so a failing
        // opener is recorded too.
        fake_program("xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\nexit {}\n",
                                             (root() / "opened").string(), exit_code));
    }
    // No log file means that the opener was never started, which reads as an empty string.
    std::string opened() { return fs::exists(root() / "opened") ? test::read_file(root() / "opened") : ""; }
};

// --- attachments ------------------------------------------------------------------

TEST_F(LocalFiles, AnAttachmentUpToTheLimitIsSavedAndChecked) {
    // 20 * 1024 * 1024 bytes, the largest size that is accepted.
    const std::string bytes(20'971'520, 'z');
    // The _at form takes the time in milliseconds as an argument, which makes the stored name
    // predictable: the stamp, a dash and the cleaned name.
    auto r = lf::save_attachment_at(ws(), "big.bin", base64::encode(bytes), 1700000000000);
    ASSERT_TRUE(r) << r.error().message;
    const fs::path saved = attachments() / "1700000000000-big.bin";
    EXPECT_EQ(fs::file_size(saved), 20'971'520u);
    EXPECT_EQ(r->dump(), Json({{"path", saved.string()},
                               {"source", saved.string()},
                               {"name", "1700000000000-big.bin"},
                               {"size", 20'971'520},
                               {"image", false},
                               {"dir", false},
                               {"preview", nullptr}})
                             .dump());

    // One byte over the limit still rounds to 20.0, so the message shows the same figure twice.
    // The size counts the decoded bytes and not the longer base64 text.
    auto over = lf::save_attachment(ws(), "big.bin", base64::encode(bytes + "z"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "big.bin is 20.0 MB: files up to 20.0 MB can be attached.");
    auto thirty = lf::save_attachment(ws(), "huge.mov", base64::encode(std::string(31'457'280, 'x')));
    EXPECT_EQ(thirty.error().message, "huge.mov is 30.0 MB: files up to 20.0 MB can be attached.");
}

TEST_F(LocalFiles, AttachmentNamesAreMadeSafe) {
    struct Case {
        std::string name;
        std::string stored;
    };
    // A character outside the plain set becomes one dash, even when it takes two bytes, as é does.
    // Leading dots are dropped after that: "../../etc/passwd" turns into "..-..-etc-passwd" and
    // then "-..-etc-passwd", which can no longer leave the folder. A name with nothing left
    // becomes "file". The cut at 80 characters is made on the whole name, so the long case loses
    // its ".txt".
    for (const Case& c : {Case{"my café pic.png", "5-my-caf--pic.png"}, Case{"...", "5-file"},
                          Case{"../../etc/passwd", "5--..-etc-passwd"}, Case{".hidden", "5-hidden"},
                          Case{std::string(100, 'n') + ".txt", "5-" + std::string(80, 'n')}}) {
        auto r = lf::save_attachment_at(ws(), c.name, "aGk=", 5);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ((*r)["path"], (attachments() / c.stored).string()) << c.name;
        EXPECT_EQ(test::read_file(attachments() / c.stored), "hi");
    }
}

TEST_F(LocalFiles, TwoAttachmentsOfOneNameInTheSameMillisecondBothSurvive) {
    // The same name and the same stamp three times would give one path. The later saves put a
    // counter after the stamp, as in "42-1-shot.png", and do not replace what is already there.
    auto first = lf::save_attachment_at(ws(), "shot.png", base64::encode("first"), 42);
    auto second = lf::save_attachment_at(ws(), "shot.png", base64::encode("second"), 42);
    auto third = lf::save_attachment_at(ws(), "shot.png", base64::encode("third"), 42);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(test::read_file((*first)["path"].get<std::string>()), "first");
    EXPECT_EQ(test::read_file((*second)["path"].get<std::string>()), "second");
    EXPECT_EQ(test::read_file((*third)["path"].get<std::string>()), "third");
    EXPECT_EQ((*second)["path"], (attachments() / "42-1-shot.png").string());
    EXPECT_EQ((*second)["image"], true);
    // The preview is made from the extension and the bytes as they are; "second" is no real PNG,
    // and it is not decoded to find out.
    EXPECT_EQ((*second)["preview"], "data:image/png;base64," + base64::encode("second"));
}

TEST_F(LocalFiles, AttachmentDataThatIsNotBase64) {
    auto r = lf::save_attachment(ws(), "notes.txt", "not base64!");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "notes.txt: the pasted data could not be read.");
    // A bare file name has no parent folder, so there is nowhere to put attachments.
    EXPECT_EQ(lf::save_attachment("workspace.json", "n", "aGk=").error().message, "no app data dir");
}

TEST_F(LocalFiles, AttachmentsGoToAFolderWhosePathNeedsNoQuoting) {
    const fs::path spaced = root() / "with space" / "workspace.json";
    // The choice has three steps: the folder beside the workspace file, then one under the home
    // folder's cache, then one under the temporary folder. A space in the first path is enough to
    // move on to the second.
    EXPECT_EQ(chat_files::local_dir(spaced).value(), home() / ".cache" / "corvex-cloud" / "attachments");
    // plain_dir is the last step alone: it returns a folder that needs no quoting unchanged and
    // otherwise answers the temporary one.
    EXPECT_EQ(chat_files::plain_dir(root() / "a b"), fs::temp_directory_path() / "corvex-cloud-attachments");
    EXPECT_EQ(chat_files::plain_dir(root() / "ab"), root() / "ab");
}

TEST_F(LocalFiles, AttachmentsAreSavedOnlyIntoAFolderOfOurOwn) {
    // The data folder's "attachments", and the shared temporary fallback
    // (taken when the data folder and home both need quoting).
    const fs::path tmp = root() / "tmp";
    fs::create_directories(tmp);
    // With TMPDIR pointing into the test's root, the shared fallback is not the machine's real
    // temporary folder. Both overrides last until the end of the test, since the second case
    // depends on them.
    test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    const fs::path spaced_ws = root() / "data space" / "workspace.json";
    test::ScopedEnv spaced_home("HOME", (root() / "home space").string());
    fs::create_directories(spaced_ws.parent_path());
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);

    struct Case {
        fs::path workspace;
        fs::path folder;
    };
    // The same three situations are played through for each folder, and the folder is removed in
    // between so that the next one starts from nothing.
    for (const Case& c : {Case{ws(), attachments()}, Case{spaced_ws, tmp / "corvex-cloud-attachments"}}) {
        // A planted link in place of the folder: nothing is written through it.
        fs::create_directory_symlink(outside, c.folder);
        auto linked = lf::save_attachment_at(c.workspace, "a.txt", "aGk=", 7);
        ASSERT_FALSE(linked) << c.folder;
        EXPECT_EQ(linked.error().message,
                  "The folder " + c.folder.string() + " is a link or not a folder, so nothing is saved there.");
        EXPECT_TRUE(fs::is_empty(outside));
        // Removes the link and not the folder it points to.
        fs::remove(c.folder);

        // A folder others may write to is not used either.
        fs::create_directory(c.folder);
        // Set explicitly, because the mode of a newly created folder is reduced by the umask and
        // might not be open to others at all.
        fs::permissions(c.folder, fs::perms(0777));
        auto open = lf::save_attachment_at(c.workspace, "a.txt", "aGk=", 7);
        ASSERT_FALSE(open);
        EXPECT_EQ(open.error().message,
                  "Others may write to the folder " + c.folder.string() + ", so nothing is saved there.");
        // Removing a folder this way fails if it holds anything, so this also shows that the
        // refused save left no file in it.
        fs::remove(c.folder);

        // Made by us, even under an open umask, it is private and holds the file.
        const mode_t old = ::umask(0);
        // The umask is put back before the first assertion. A failed ASSERT returns from the test
        // at once and would otherwise leave later tests running with an umask of 0.
        auto saved = lf::save_attachment_at(c.workspace, "a.txt", "aGk=", 7);
        ::umask(old);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(test::mode_of(c.folder), 0700u);
        EXPECT_EQ(test::mode_of(c.folder / "7-a.txt"), 0600u);
        EXPECT_EQ(test::read_file(c.folder / "7-a.txt"), "hi");
    }
}

TEST_F(LocalFiles, TheAttachmentCheck) {
    const fs::path dir = root() / "files";
    fs::create_directories(dir / "folder");
    // The second argument says whether the session runs on a host, and the third is the folder for
    // staged copies.
    EXPECT_EQ(chat_files::check(dir / "gone.txt", false, dir).error().message,
              "gone.txt: the file is not there (moved or deleted?).");
    auto folder = chat_files::check(dir / "folder", false, dir);
    ASSERT_TRUE(folder);
    // A local session may be given a folder, reported with size 0. The same folder is refused for
    // a host session just below.
    EXPECT_TRUE(folder->dir);
    EXPECT_EQ(folder->size, 0u);
    EXPECT_EQ(chat_files::check(dir / "folder", true, dir).error().message,
              "folder is a folder: a session on a host gets files only. Attach the files in it, or zip it.");
    // A pipe without a writer would block whoever opens it for reading, so the kind of file has to
    // be settled before its content is touched.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(chat_files::check(dir / "pipe", false, dir).error().message, "pipe is not a regular file.");
    // The extension is compared in lower case, and the message quotes it that way too, while the
    // file name keeps its own spelling.
    test::write_file(dir / "scan.TIFF", "x");
    EXPECT_EQ(chat_files::check(dir / "scan.TIFF", false, dir).error().message,
              "scan.TIFF: the agent cannot read .tiff images. Export it as PNG or JPEG and attach that.");

    // An image whose path needs quoting is given to the agent as a staged copy.
    test::write_file(dir / "my shot.JPG", "jpegbytes");
    auto img = chat_files::check(dir / "my shot.JPG", false, root() / "stage");
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_TRUE(img->image);
    // source remains the file the user picked, and path is what the agent is given. They differ
    // only when a copy was staged.
    EXPECT_EQ(img->source, (dir / "my shot.JPG").string());
    EXPECT_NE(img->path, img->source);
    EXPECT_TRUE(img->path.starts_with((root() / "stage").string() + "/")) << img->path;
    // The space becomes a dash and something is put in front of the name, but the extension keeps
    // its letter case.
    EXPECT_TRUE(img->path.ends_with("-my-shot.JPG"));
    EXPECT_EQ(test::read_file(img->path), "jpegbytes");
    EXPECT_EQ(img->preview, "data:image/jpeg;base64," + base64::encode("jpegbytes"));

    // 4 * 1024 * 1024 + 1 bytes, one more than a preview may have. The image is still accepted;
    // only the preview is missing.
    test::write_file(dir / "large.png", std::string(4'194'305, 'p'));
    auto large = chat_files::check(dir / "large.png", true, dir);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->preview, std::nullopt) << "no preview above 4 MiB";
    EXPECT_EQ(large->path, large->source) << "nothing is staged for a host session";
}

// --- folder listing ------------------------------------------------------------------

TEST_F(LocalFiles, ListingShowsOnlyVisibleSubFolders) {
    const fs::path dir = root() / "pick";
    fs::create_directories(dir / "Beta" / ".git");
    fs::create_directories(dir / "alpha");
    fs::create_directories(dir / ".hidden");
    fs::create_directories(dir / "Tool.app");
    fs::create_directories(root() / "target");
    // Here .git is a file, as in a linked worktree, while Beta has a .git folder. Both mark a
    // repository, and "linked" shows that the mark is also found through a link to a folder.
    test::write_file(root() / "target" / ".git", "gitdir: x");
    test::write_file(dir / "file.txt", "");
    fs::create_directory_symlink(root() / "target", dir / "linked");
    fs::create_symlink(dir / "file.txt", dir / "filelink");
    test::write_file(dir / ".git", "");

    // The ".." is resolved before the answer is built, so path and parent come out canonical. Left
    // out are names with a leading dot, the .app folder, the plain file and the link to a file.
    auto r = lf::list_local_dir(dir / "alpha" / "..", nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), Json({{"path", fs::canonical(dir).string()},
                               {"parent", fs::canonical(root()).string()},
                               {"git", true},
                               {"dirs", Json::array({Json{{"name", "alpha"}, {"git", false}},
                                                     Json{{"name", "Beta"}, {"git", true}},
                                                     Json{{"name", "linked"}, {"git", true}}})}})
                             .dump());

    // A guard that returns true does not hide an entry. Beta stays in the list, but its .git is
    // not looked for, so it reports false although the folder has one.
    lf::Guard guard = [&](const fs::path&, const fs::path& entry, bool) { return entry.filename() == "Beta"; };
    r = lf::list_local_dir(dir, &guard);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["dirs"][1], (Json{{"name", "Beta"}, {"git", false}})) << "kept out: not probed";

    EXPECT_EQ(lf::list_local_dir(dir / "file.txt", nullptr).error(), "not a folder");
    EXPECT_EQ(lf::list_local_dir(dir / "absent", nullptr).error(), "No such file or directory (os error 2)");
    // The root has no parent, which is said with null and not with the root itself.
    EXPECT_TRUE((*lf::list_local_dir("/", nullptr))["parent"].is_null());
}

TEST_F(LocalFiles, ListingKeepsTheFirst500InLowercaseOrder) {
    const fs::path dir = root() / "many";
    // 602 folders against a limit of 500. The two extra names differ only in the case of the last
    // letter, to try the ordering on a tie.
    for (int i = 0; i < 600; ++i) fs::create_directories(dir / fmt::format("d{:03}", i));
    fs::create_directories(dir / "D250x");
    fs::create_directories(dir / "d250X");
    auto r = lf::list_local_dir(dir, nullptr);
    ASSERT_TRUE(r);
    const Json& dirs = (*r)["dirs"];
    ASSERT_EQ(dirs.size(), 500u);
    EXPECT_EQ(dirs[0]["name"], "d000");
    std::vector<std::string> names;
    for (const auto& d : dirs) names.push_back(d["name"].get<std::string>());
    // Compares with a strict "less", so two names that are equal in lower case pass in either
    // order.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::string la = a, lb = b;
        std::transform(la.begin(), la.end(), la.begin(), ::tolower);
        std::transform(lb.begin(), lb.end(), lb.begin(), ::tolower);
        return la < lb;
    }));
    // The two names equal but for case sit side by side right after d250.
    auto at = std::find(names.begin(), names.end(), "d250");
    ASSERT_NE(at, names.end());
    // Collected into a set because the order within the tie is not promised. Reading two places
    // past "d250" stays in range, since it sits at index 250 of 500.
    std::set<std::string> pair = {*(at + 1), *(at + 2)};
    EXPECT_EQ(pair, (std::set<std::string>{"D250x", "d250X"}));
    // d000 to d497 are 498 names, and the two extra ones make 500. Cutting the list before sorting
    // it would keep whatever the file system happened to return first.
    EXPECT_EQ(names.back(), "d497");
}

TEST(LexicalNormal, Cases) {
    struct Case {
        std::string in, out;
    };
    // Unlike the standard lexically_normal, this drops a ".." that has nothing left to cancel,
    // also in a relative path, and leaves no trailing slash. In "a/../../b" the first ".." removes
    // "a", the second finds nothing, and "b" remains. The work is on the text alone, so none of
    // these paths has to exist.
    for (const Case& c : {Case{"/a/b/../c", "/a/c"}, Case{"/../a", "/a"}, Case{"/..", "/"}, Case{"../a/b", "a/b"},
                          Case{"./a/./b/.", "a/b"}, Case{"a/../../b", "b"}, Case{"/a/b/", "/a/b"},
                          Case{"", ""}}) {
        EXPECT_EQ(lf::lexical_normal(c.in), fs::path(c.out)) << c.in;
    }
}

// --- opening things --------------------------------------------------------------

TEST_F(LocalFiles, RevealOpensFoldersOnly) {
    fake_opener();
    test::write_file(root() / "doc.txt", "x");
    // A file and a missing path get the same answer, and the empty log shows that the opener was
    // not started for either.
    EXPECT_EQ(lf::reveal(root() / "doc.txt").error().message, "folder not found");
    EXPECT_EQ(lf::reveal(root() / "absent").error().message, "folder not found");
    EXPECT_EQ(opened(), "");
    ASSERT_TRUE(lf::reveal(root()));
    EXPECT_EQ(opened(), root().string() + "\n");

    // The opener's exit status is said as its reason, never as a bare code.
    const std::pair<int, const char*> said[] = {
        {2, "The folder could not be opened: it is not there any more."},
        {3, "The folder could not be opened: this desktop has no program set to open it."},
        {4, "The folder could not be opened: the program set to open it failed."},
        {1, "The folder could not be opened: the desktop's opener (xdg-open) refused it."},
    };
    for (const auto& [code, sentence] : said) {
        // Writes the script anew with the next exit code. The log is not compared any more from
        // here on, so its growing does not matter.
        fake_opener(code);
        auto r = lf::reveal(root());
        ASSERT_FALSE(r) << code;
        EXPECT_EQ(r.error().message, sentence);
    }
}

TEST_F(LocalFiles, ARelativeFolderThatLooksLikeAnOptionIsPassedAbsolute) {
    fake_opener();
    fs::create_directories(root() / "-rf");
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is restored before the assertion
    // that might leave the test early.
    fs::current_path(root());
    auto r = lf::reveal("-rf");
    fs::current_path(before);
    ASSERT_TRUE(r) << r.error().message;
    // Passed on as "-rf", the name would reach the opener as an option. The absolute path begins
    // with a slash and cannot be taken for one.
    EXPECT_EQ(opened(), (root() / "-rf").string() + "\n");
}

TEST_F(LocalFiles, RevealDoesNotWaitForAnOpenerThatKeepsRunning) {
    fake_program("xdg-open", "#!/bin/sh\nexec sleep 7\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lf::reveal(root()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(LocalFiles, SupportMailOpensAMailLinkToTheSupportAddress) {
    fake_opener();
    ASSERT_TRUE(lf::support_mail());
    EXPECT_EQ(opened(), "mailto:support@corvex.dev?subject=Corvex%200.5.2\n");
    {
        // The variable is read on each call, so the override takes effect without any restart and
        // ends with this block.
        test::ScopedEnv addr("CORVEX_SUPPORT_ADDRESS", "help@team.example");
        ASSERT_TRUE(lf::support_mail());
    }
    // One value lacks the "@", one contains a space and one ends in a tab. Each falls back to the
    // built-in address without an error, so a bad setting does not stop the mail from opening.
    for (const char* bad : {"no-at-sign", "a b@c.d", "x@y\t"}) {
        test::ScopedEnv addr("CORVEX_SUPPORT_ADDRESS", bad);
        ASSERT_TRUE(lf::support_mail());
    }
    // The log holds the whole test so far: the default, the override, then the default once for
    // each of the three bad values. The space in the subject is percent-encoded.
    EXPECT_EQ(opened(),
              "mailto:support@corvex.dev?subject=Corvex%200.5.2\n"
              "mailto:help@team.example?subject=Corvex%200.5.2\n"
              "mailto:support@corvex.dev?subject=Corvex%200.5.2\n"
              "mailto:support@corvex.dev?subject=Corvex%200.5.2\n"
              "mailto:support@corvex.dev?subject=Corvex%200.5.2\n");
    fake_opener(1);
    EXPECT_EQ(lf::support_mail().error().message, "The browser could not be opened: the desktop's opener (xdg-open) refused it.");
}

// --- small helpers -------------------------------------------------------------------

TEST(EndOn, HostAliases) {
    using O = std::optional<std::string>;
    // The first argument is the recorded host and the second the one given by the caller. The
    // recorded one wins when both are present.
    EXPECT_EQ(lf::end_on(O("dev@box-1.lan_2"), std::nullopt), "dev@box-1.lan_2");
    EXPECT_EQ(lf::end_on(std::nullopt, O("given")), "given");
    EXPECT_EQ(lf::end_on(O("rec"), O("given")), "rec");
    // Each value breaks one rule: the reserved word "local", a leading dash, more than 128
    // characters, a space, a slash, and no characters at all.
    for (const std::string& bad : {std::string("local"), std::string("-oProxy"), std::string(129, 'h'),
                                  std::string("a b"), std::string("a/b"), std::string()}) {
        EXPECT_EQ(lf::end_on(O(bad), std::nullopt), std::nullopt) << bad;
        EXPECT_EQ(lf::end_on(O(bad), O("valid")), std::nullopt) << "a malformed recorded host is not replaced";
    }
    EXPECT_EQ(lf::end_on(O(std::string(128, 'h')), std::nullopt), std::string(128, 'h'));
    EXPECT_EQ(lf::end_on(std::nullopt, std::nullopt), std::nullopt);
}

TEST(TranscriptAnswer, SameOnlyForAMatchingNonEmptyStamp) {
    const Json t = {{"messages", Json::array()}, {"stamp", "s1"}};
    // When the caller already holds this stamp, the messages are not sent again and a short marker
    // takes their place.
    EXPECT_EQ(lf::transcript_answer(t, "s1"), (Json{{"same", true}}));
    EXPECT_EQ(lf::transcript_answer(t, "s2"), t);
    EXPECT_EQ(lf::transcript_answer(t, ""), t);
    EXPECT_EQ(lf::transcript_answer(t, std::nullopt), t);
    const Json no_stamp = {{"messages", Json::array()}};
    // A missing stamp and an empty one must not count as a match, or a caller without any
    // transcript would be told that it is up to date.
    EXPECT_EQ(lf::transcript_answer(no_stamp, ""), no_stamp);
}

TEST_F(LocalFiles, CommandsReadTheirArguments) {
    command::Registry registry;
    lf::register_commands(registry);
    // The handler is called directly, without a dispatcher. It finds the attachments folder
    // through the data folder in the app state, so this call needs a real state.
    command::Call save("save_attachment", Json{{"name", "a.txt"}, {"data", "aGk="}},
                   app::make_app_state({.data_dir = app_data()}), nullptr);
    auto r = (*registry.find("save_attachment"))(save);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(test::read_file((*r)["path"].get<std::string>()), "hi");
    EXPECT_TRUE((*r)["path"].get<std::string>().starts_with(attachments().string()));

    // Installed before the next two commands, which would otherwise start an opener outside the
    // test's control. Both are given a null state and so have to work without one.
    fake_opener();
    command::Call reveal("reveal", Json{{"path", root().string()}}, nullptr, nullptr);
    EXPECT_EQ((*registry.find("reveal"))(reveal).value(), Json(nullptr));
    command::Call mail("support_mail", Json::object(), nullptr, nullptr);
    EXPECT_EQ((*registry.find("support_mail"))(mail).value(), Json(nullptr));
}

}  // namespace
}  // namespace corvex
