// The media commands' work on this computer: which files may be shown, their
// facts and tokens, excerpts, and handing them to the desktop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "media/files.hpp"
#include "media/media_fixture.hpp"
#include "media/serve.hpp"
#include "media/withheld.hpp"
#include "support/build_paths.hpp"
#include "support/recording_desktop.hpp"

namespace corvex::media {
namespace {

class MediaFiles : public MediaTest {
protected:
    std::string outcome(std::string_view cwd, std::string_view session, std::string_view path, bool any = false) {
        auto got = resolve_kind(cwd, session, path, any);
        if (!got) return got.error().message;
        if (std::holds_alternative<Gone>(*got)) return "gone";
        return "ok " + std::get<Resolved>(*got).path;
    }
};

TEST_F(MediaFiles, ResolutionAdmitsTheFolderNotedFilesAndAttachmentsOnly) {
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    test::write_file(proj / "a.png", png_bytes());
    test::write_file(proj / "notes.txt", "hi\n");
    test::write_file(outside / "o.png", png_bytes());
    test::write_file(outside / "noted.png", png_bytes());
    test::write_file(data / "attachments" / "att.png", png_bytes());
    fs::create_symlink(outside / "o.png", proj / "link.png");
    fs::create_symlink(outside / "noted.png", proj / "link-noted.png");
    // A folder whose name only begins like the project's.
    fs::create_directories(proj.string() + "-other");
    test::write_file(proj.string() + "-other/b.png", png_bytes());
    // A name with an image extension that leads to a text file.
    fs::create_symlink(proj / "notes.txt", proj / "fake.png");
    note("s1", (outside / "noted.png").string());

    const std::string out(kOutside);
    struct Case {
        std::string cwd, session, path;
        bool any;
        std::string want;
    };
    const Case cases[] = {
        {proj.string(), "", "a.png", false, "ok " + (proj / "a.png").string()},
        {proj.string() + "///", "", "a.png", false, "ok " + (proj / "a.png").string()},
        {proj.string(), "", "a.txt", false, std::string(kNotMedia)},
        {proj.string(), "", "notes.txt", true, "ok " + (proj / "notes.txt").string()},
        {proj.string(), "", "missing.png", false, "gone"},
        {proj.string(), "", ".", true, "gone"},
        {proj.string(), "", "link.png", false, out},
        {proj.string(), "s1", "link-noted.png", false, "ok " + (outside / "noted.png").string()},
        {proj.string(), "s2", "link-noted.png", false, out},
        {proj.string(), "", (outside / "o.png").string(), false, out},
        {"/", "", (proj / "a.png").string(), false, out},
        {"", "", (proj / "a.png").string(), false, out},
        {proj.string(), "", proj.string() + "-other/b.png", false, out},
        {proj.string(), "", (data / "attachments" / "att.png").string(), false,
         "ok " + (data / "attachments" / "att.png").string()},
        {proj.string(), "", "fake.png", false, out},
        {proj.string(), "", "fake.png", true, "ok " + (proj / "notes.txt").string()},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.cwd, c.session, c.path, c.any), c.want) << c.cwd << " " << c.path;
}

TEST_F(MediaFiles, InfoGivesFactsAndATokenOnlyForWhatMayBeShown) {
    test::write_file(proj / "a.png", png_bytes());
    test::write_file(proj / "d.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    test::write_file(proj / ".env.png", png_bytes());
    test::write_file(proj / "edge.pdf", "%PDF-1.4\n");
    fs::resize_file(proj / "edge.pdf", kPdfMax);
    test::write_file(proj / "over.pdf", "%PDF-1.4\n");
    fs::resize_file(proj / "over.pdf", kPdfMax + 1);
    test::write_file(proj / "over.png", png_bytes());
    fs::resize_file(proj / "over.png", kImageMax + 1);

    auto info = [&](const std::string& path) {
        auto got = info_at(here, proj.string(), "", path);
        EXPECT_TRUE(got) << path;
        return got ? to_json(*got) : Json();
    };
    const Json png = info("a.png");
    std::vector<std::string> keys;
    for (auto it = png.begin(); it != png.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "kind", "size", "token", "v", "pages", "aspect",
                                              "missing", "too_large", "hidden", "note"}));
    EXPECT_EQ(png["path"], (proj / "a.png").string());
    EXPECT_EQ(png["name"], "a.png");
    EXPECT_EQ(png["kind"], "image");
    EXPECT_EQ(png["size"], 64);
    EXPECT_EQ(png["token"].get<std::string>().size(), 32u);
    EXPECT_TRUE(png["v"].get<std::string>().starts_with("40-")) << png["v"];
    EXPECT_EQ(info("a.png")["token"], png["token"]) << "one token per file";

    const Json svg = info("d.svg");
    EXPECT_EQ(svg["kind"], "svg");
    EXPECT_FALSE(svg["token"].get<std::string>().empty());

    const Json secret = info(".env.png");
    EXPECT_EQ(secret["hidden"], std::string(kSecret));
    EXPECT_EQ(secret["token"], "");
    EXPECT_NE(secret["v"], "");

    const Json edge = info("edge.pdf");
    EXPECT_EQ(edge["too_large"], false);
    EXPECT_EQ(edge["note"], std::string(kNoPages));
    EXPECT_EQ(edge["token"], "");
    EXPECT_EQ(edge["pages"], nullptr);

    for (const std::string name : {"over.pdf", "over.png"}) {
        const Json over = info(name);
        EXPECT_EQ(over["too_large"], true) << name;
        EXPECT_EQ(over["token"], "") << name;
        EXPECT_NE(over["v"], "") << name;
    }
    const Json gone = info("gone.png");
    EXPECT_EQ(gone["missing"], true);
    EXPECT_EQ(gone["size"], 0);
    EXPECT_EQ(gone["v"], "");

    auto txt = info_at(here, proj.string(), "", "a.txt");
    ASSERT_FALSE(txt);
    EXPECT_EQ(txt.error().message, kNotMedia);
}

TEST_F(MediaFiles, ExcerptsReadTheHeadOfTextFilesOnly) {
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\n";
    test::write_file(proj / "long.log", lines);
    test::write_file(proj / "a.png", png_bytes());
    auto text = excerpt_at(here, proj.string(), "", "long.log");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->kind, "text");
    EXPECT_TRUE(text->truncated);
    EXPECT_EQ(std::count(text->text->begin(), text->text->end(), '\n'), 199);

    auto png = excerpt_at(here, proj.string(), "", "a.png");
    ASSERT_TRUE(png);
    const Json j = to_json(*png);
    EXPECT_EQ(j["kind"], "image");
    EXPECT_EQ(j["text"], nullptr);
    for (const char* flag : {"truncated", "binary", "missing", "too_large"}) EXPECT_EQ(j[flag], false) << flag;

    auto gone = excerpt_at(here, proj.string(), "", "gone.md");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->missing);
    EXPECT_EQ(gone->kind, "text");
}

TEST_F(MediaFiles, OpeningPicksTheDesktopsWayAndRefusesWhatMayNotBeShown) {
    test::write_file(proj / "a.png", png_bytes());
    test::write_file(proj / "d.svg", "<svg/>");
    test::write_file(proj / "notes.md", "# hi\n");
    test::write_file(proj / ".env", "KEY=1\n");
    struct Case {
        std::string path;
        bool reveal;
        std::string want;  // the desktop's call, or the refusal
    };
    const Case cases[] = {
        {"a.png", false, "open " + (proj / "a.png").string()},
        {"d.svg", false, "open " + (proj / "d.svg").string()},
        {"notes.md", false, "open_as_text " + (proj / "notes.md").string()},
        {"a.png", true, "reveal " + (proj / "a.png").string()},
        {"gone.png", false, std::string(kGone)},
        {"gone.png", true, std::string(kGone)},
        {".env", true, std::string(kSecret)},
        {(root() / "elsewhere.png").string(), false, std::string(kOutside)},
    };
    test::write_file(root() / "elsewhere.png", png_bytes());
    for (const auto& c : cases) {
        test::RecordingDesktop desktop;
        auto got = open_at(here, proj.string(), "", c.path, c.reveal, desktop);
        if (got) {
            ASSERT_EQ(desktop.calls.size(), 1u) << c.path;
            EXPECT_EQ(desktop.calls[0], c.want) << c.path;
        } else {
            EXPECT_EQ(got.error().message, c.want) << c.path;
            EXPECT_TRUE(desktop.calls.empty()) << c.path;
        }
    }
}

// The real desktop with the shared fake opener: the picture reaches
// xdg-open as one argument.
TEST_F(MediaFiles, MediaOpenHandsAnImageToTheDesktopsOpener) {
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/xdg-open", bin() / "xdg-open");
    const fs::path log = root() / "opened";
    test::ScopedEnv env("FAKE_XDG_OPEN_LOG", log.string());
    test::write_file(proj / "a b.png", png_bytes());
    ASSERT_TRUE(open_at(here, proj.string(), "", "a b.png", false));
    // The opener runs detached: wait for its line (the bound only guards a hang).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fs::exists(log) && test::read_file(log).ends_with("\n")) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(test::read_file(log), (proj / "a b.png").string() + "\n");
}

// What a file swapped in at a checked name does to an excerpt or an opening:
// a link to a file outside the folder, a link in place of a folder on the
// way, or a pipe no one writes to.
class MediaSwaps : public MediaFiles {
protected:
    void SetUp() override {
        MediaFiles::SetUp();
        outside = root() / "outside";
        fs::create_directories(outside / "sub");
        test::write_file(outside / "notes.txt", "OUTSIDE SECRET\n");
        test::write_file(outside / "sub" / "notes.txt", "OUTSIDE SECRET\n");
        fs::create_directories(proj / "sub");
        // The companion lets every file show, without reading it (it would
        // wait on a pipe itself).
        fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_read"}}, {"match", "prefix"},
                                      {"stdout", "[reference]\n"}, {"exit", 0}}}}});
    }
    // Puts `what` at proj/`rel` in one rename, as another process would.
    void swap_in(const std::string& what, const std::string& rel, const std::string& text = "inside\n") {
        const fs::path staged = proj / ".staged";
        fs::remove_all(staged);
        if (what == "link") fs::create_symlink(outside / rel, staged);
        else if (what == "folder link") fs::create_symlink(outside / "sub", staged);
        else if (what == "fifo") ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
        else test::write_file(staged, text);
        const fs::path target = what == "folder link" ? proj / "sub" : proj / rel;
        if (fs::is_directory(fs::symlink_status(target))) fs::remove_all(target);
        ASSERT_EQ(::rename(staged.c_str(), target.c_str()), 0) << what;
    }
    // A reader held in open() on the pipe at `path` lets a writer in; the
    // writer's open ends that wait at once. True when one was waiting.
    static bool release_a_waiting_reader(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st{};
        const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
        ::close(fd);
        return pipe;
    }

    fs::path outside;
};

// The swap lands while the withheld check runs (the companion waits at a
// gate): the excerpt is still the checked file's, the opening is refused.
TEST_F(MediaSwaps, ASwapDuringTheWithheldCheckIsNeverFollowed) {
    const fs::path gate = root() / "gate";
    fake->scenario(Json{{"cli", {{{"args", {"call", "ctx_read"}}, {"match", "prefix"}, {"stdout", "[reference]\n"},
                                  {"exit", 0}, {"await_file", gate.string()}}}}});
    struct Case {
        const char* op;  // "excerpt" or "open"
        std::string swap;
        std::string rel;
    };
    const Case cases[] = {
        {"excerpt", "link", "notes.txt"},  {"excerpt", "folder link", "sub/notes.txt"},
        {"excerpt", "fifo", "notes.txt"},  {"open", "link", "notes.txt"},
        {"open", "folder link", "sub/notes.txt"}, {"open", "fifo", "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.swap);
        fs::remove(gate);
        if (fs::is_symlink(proj / "sub")) fs::remove(proj / "sub");
        fs::create_directories(proj / "sub");
        swap_in("file", c.rel);
        testing::reset();  // no verdict kept from the case before
        const int before = reads();
        std::atomic<bool> done{false};
        Result<Excerpt> excerpt = fail("not run");
        Status opened = fail("not run");
        test::RecordingDesktop desktop;
        std::thread call([&] {
            if (std::string_view(c.op) == "excerpt") excerpt = excerpt_at(here, proj.string(), "", c.rel);
            else opened = open_at(here, proj.string(), "", c.rel, false, desktop);
            done = true;
        });
        while (reads() == before && !done) std::this_thread::yield();
        swap_in(c.swap, c.rel);
        test::write_file(gate, "");
        bool waited_on_pipe = false;
        while (!done) {
            if (c.swap == "fifo" && release_a_waiting_reader(proj / c.rel)) waited_on_pipe = true;
            std::this_thread::yield();
        }
        call.join();
        EXPECT_FALSE(waited_on_pipe) << "a pipe put at the name held the call";
        if (std::string_view(c.op) == "excerpt") {
            ASSERT_TRUE(excerpt) << excerpt.error().message;
            EXPECT_EQ(excerpt->text, "inside");
        } else {
            ASSERT_FALSE(opened) << "handed on: " << (desktop.calls.empty() ? "" : desktop.calls[0]);
            EXPECT_EQ(opened.error().message, kGone);
            EXPECT_TRUE(desktop.calls.empty());
        }
    }
}

// Another process puts the real file at the name, then a link or a pipe in
// its place as soon as a withheld check of it starts, and the real file back
// once the call is answered. No excerpt shows the outside file's bytes, and
// none waits on the pipe.
TEST_F(MediaSwaps, ASwapLoopRacingExcerptsNeverLeadsOutsideOrHangs) {
    constexpr int kCalls = 20;
    std::atomic<bool> done{false};
    std::atomic<int> placed{0};  // how often the real file was put back
    std::atomic<int> calls{0};
    std::atomic<int> waits{0};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const char* bad[] = {"link", "fifo"};
        for (int i = 0; !done; ++i) {
            // A size of its own each time, so no verdict kept for an earlier
            // version spares the call its check; counted before the file is
            // back, so a check that starts at once is not missed.
            const int seen = reads();
            const int answered = calls.load();
            swap_in("file", "notes.txt", "inside " + std::string(static_cast<std::size_t>(i), 'i') + "\n");
            ++placed;
            while (!done && reads() == seen) std::this_thread::yield();
            if (done) break;
            swap_in(bad[i % 2], "notes.txt");
            ++swaps;
            // Until the call that met the real file is answered (it may be
            // already).
            while (!done && calls.load() == answered) {
                if (release_a_waiting_reader(proj / "notes.txt")) ++waits;
                std::this_thread::yield();
            }
        }
    });
    int shown = 0;
    for (int i = 0; i < kCalls; ++i) {
        while (placed.load() <= i) std::this_thread::yield();
        auto got = excerpt_at(here, proj.string(), "", "notes.txt");
        ++calls;
        ASSERT_TRUE(got) << got.error().message;
        if (got->missing) continue;
        ASSERT_TRUE(got->text) << "kind " << got->kind << " hidden " << got->hidden.value_or("");
        EXPECT_EQ(got->text->find("OUTSIDE"), std::string::npos) << "outside bytes: " << *got->text;
        EXPECT_TRUE(got->text->starts_with("inside")) << *got->text;
        ++shown;
    }
    done = true;
    swapper.join();
    EXPECT_EQ(waits.load(), 0) << "calls held by the pipe";
    EXPECT_EQ(shown, kCalls) << "each call resolved the real file, which stays readable";
    // The last call may be answered before the swapper sees its check start.
    EXPECT_GE(swaps.load(), kCalls - 1);
}

TEST(MediaDisplayPath, HostPathsJoinTheFolderAndNameByTheLastSlash) {
    const auto host = *hostfs::At::of(std::string("box"));
    EXPECT_EQ(display_path(host, "/home/u/p/", "img/a.png"), "/home/u/p/img/a.png");
    EXPECT_EQ(display_path(host, "/home/u/p", "~/a.png"), "~/a.png");
    EXPECT_EQ(name_of("a.png"), "a.png");
    EXPECT_EQ(name_of("/x/y/b.pdf"), "b.pdf");
    EXPECT_TRUE(under("/a/b", "/a/b/c"));
    EXPECT_FALSE(under("/a/b", "/a/bc"));
    EXPECT_FALSE(under("/a/b", "/a/b"));
}

}  // namespace
}  // namespace corvex::media
