// Places on a host: the real host program run by the local python3 (its HOME
// the test's own), so every request crosses the real protocol; a host goes
// offline by ending its connection and refusing new starts.
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/open_link.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "hostfs/list_dir.hpp"
#include "hostfs/program.hpp"
#include "hostfs/run_place.hpp"
#include "platform/run.hpp"
#include "review/commands.hpp"
#include "session_data/files.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_desktop.hpp"

namespace corvex::hostfs {
namespace {

namespace t = corvex::test;
using namespace std::chrono_literals;

// Held in 64 bits so that products with it compare with file sizes without a change of type or
// sign.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Runs each test against one host, "h1", whose home is the temporary HOME. A test starts live and
// calls offline() once what it wants remembered has been fetched.
class PlaceHostTest : public t::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset();
        testing::reset_places();
        // Gives the places their data folder; the mirror copies looked up in the tests below lie
        // under it.
        init(root() / "data");
        // The host answers with resolved paths, so the expected strings are built from the
        // canonical home. Only the home exists at this point, hence canonical() on it and not on
        // "src".
        src = fs::canonical(home()) / "src";
        fs::create_directories(src / "p");
        live();
    }
    void TearDown() override {
        testing::reset();
        testing::reset_places();
        TempHomeTest::TearDown();
    }

    void live() {
        testing::Hooks hooks;
        // With no hold after a failed start, each call made while offline really tries again and
        // no test has to wait out the usual pause.
        hooks.retry_after = 0ms;
        hooks.start = [home = home()](const std::string&) -> Result<process::Command> {
            process::Command c("python3", {"-I", "-u", "-c", loader()});
            c.set_env("HOME", home.string());
            return c;
        };
        testing::set_hooks(hooks);
    }
    void offline() {
        testing::Hooks hooks;
        hooks.retry_after = 0ms;
        hooks.start = [](const std::string&) -> Result<process::Command> {
            return process::Command("sh", {"-c", "exit 255"});
        };
        // The failing start is installed before the connection is closed. In the other order, a
        // call in between could bring the host back up.
        testing::set_hooks(hooks);
        close("h1");
    }
    // Makes a large file without writing its bytes: the empty file is extended to the wanted size,
    // and the added part reads as zeros.
    static void sparse(const fs::path& p, std::uint64_t size) {
        t::write_file(p, "");
        fs::resize_file(p, size);
    }

    // Made from a valid alias, so there is a value to take. The same function given nullopt stands
    // for this computer.
    const At host = *At::of(std::string("h1"));
    fs::path src;
};

TEST(HostFsPlaceTables, MetaOfReadsOnlyWellFormedFields) {
    struct Case {
        Json item;
        Meta want;
    };
    // A field of the wrong type falls back to its default without spoiling the others. In the
    // third row "yes" is no boolean, -3 no size and 2.5 no integer time, while the mode keeps its
    // low 32 bits: 0x1000001ed becomes 0x1ed. An item that is not an object gives an empty Meta.
    const Case cases[] = {
        {Json{{"path", "/a"}, {"real", "/r/a"}, {"exists", true}, {"dir", false}, {"file", true}, {"size", 5},
              {"mtime_ms", 1700}, {"mode", 0644}},
         Meta{"/r/a", 5, 1700, 0644, true, false, true}},
        {Json{{"path", "/x"}, {"exists", false}, {"refused", "outside the jail"}}, Meta{}},
        {Json{{"exists", "yes"}, {"size", -3}, {"mtime_ms", 2.5}, {"real", 7}, {"mode", 0x1'0000'01ed}},
         Meta{"", 0, 0, 0x1ed, false, false, false}},
        {Json::array(), Meta{}},
    };
    for (const auto& c : cases) {
        const Meta got = meta_of(c.item);
        EXPECT_EQ(got.real, c.want.real) << c.item.dump();
        EXPECT_EQ(got.size, c.want.size) << c.item.dump();
        EXPECT_EQ(got.mtime_ms, c.want.mtime_ms) << c.item.dump();
        EXPECT_EQ(got.mode, c.want.mode) << c.item.dump();
        // std::tie compares the three flags as one tuple, so one line covers them all.
        EXPECT_EQ(std::tie(got.exists, got.dir, got.file), std::tie(c.want.exists, c.want.dir, c.want.file))
            << c.item.dump();
    }
}

TEST(HostFsPlaceTables, RanOfTakesAnIntegerCodeOrMinusOne) {
    struct Case {
        Json head;
        int code;
        std::string err;
    };
    // The code must be a JSON integer that fits 64 signed bits: 2^63 does not and gives -1, as do
    // a fraction, a string, null and a missing code. A fitting one is cut to 32 bits, so 2^32 + 7
    // becomes 7. The error text loses white space at both ends, and a value that is no string
    // gives an empty text.
    const Case cases[] = {
        {Json{{"code", 128}, {"stderr", "\nfatal: not a repository  \n"}}, 128, "fatal: not a repository"},
        {Json{{"stderr", 5}}, -1, ""},
        {Json{{"code", -9}}, -9, ""},
        {Json{{"code", 2.5}}, -1, ""},
        {Json{{"code", "3"}}, -1, ""},
        {Json{{"code", nullptr}}, -1, ""},
        {Json{{"code", std::uint64_t{1} << 63}}, -1, ""},
        {Json{{"code", (std::int64_t{1} << 32) + 7}}, 7, ""},
    };
    for (const auto& c : cases) {
        const Ran ran = ran_of(Reply{c.head, "out"});
        EXPECT_EQ(ran.code, c.code) << c.head.dump();
        EXPECT_EQ(ran.err, c.err) << c.head.dump();
        EXPECT_EQ(ran.out, "out");
    }
}

TEST(HostFsPlaceTables, MirrorKeysAreFnv1aOfThePathBytes) {
    // The 64-bit hash in hex. The empty path gives the algorithm's starting value, since no byte
    // has been mixed in.
    EXPECT_EQ(mirror_key("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(mirror_key(""), "cbf29ce484222325");
    // The path is hashed as written, without tidying: a doubled slash makes another key and so
    // another mirror folder.
    EXPECT_NE(mirror_key("/s//a"), mirror_key("/s/a"));
}

TEST(HostFsPlaceTables, HostOnlyWorkIsRefusedHereWithoutAnyRun) {
    // A plain TEST has no fixture to clear the start counter, and the count of 0 below depends on
    // it.
    testing::reset();
    const At here = *At::of(std::nullopt);
    // The calls run while the table is being built; the loop afterwards only compares the messages
    // they left.
    const std::pair<std::string, std::string> cases[] = {
        {here.corvex("/p", {"status"}).error().message, "local Corvex is called by its own module"},
        {here.corvex_text("/p", {"status"}).error().message, "local Corvex is called by its own module"},
        {here.corvex_env_text("/p", {"bus"}, {{"COR_VEX_SESSION_ID", "s"}}).error().message,
         "local Corvex is called by its own module"},
        {here.forge("/p", {"gh", "pr", "list"}).error().message, "local forge calls run in pipelines"},
        {here.freeze("{}").error().message, "this computer's freeze is not set through its file service"},
        {here.thaw().error().message, "this computer's freeze is not lifted through its file service"},
        {here.bus_lists({"/p"}, 5).error().message, "local bus reads run in bus"},
        {here.mr_update("/p", "b", "main", "abc").error().message, "local updates run in mr_update"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    EXPECT_EQ(testing::starts(), 0);
    // Both mirror operations answer the path itself here, even a missing one.
    EXPECT_EQ(*here.local_copy("/no/such", 1), fs::path("/no/such"));
    // No copy is needed on this computer, so neither the size limit of 1 nor the missing file
    // matters.
    EXPECT_EQ(*here.local_tail("/no/such"), fs::path("/no/such"));
}

TEST(HostFsPlaceTables, BuildersKeepEachValueOneWord) {
    using W = cv::Words;
    // Values stay whole even when they look like options: "--rm -rf" is one word after --message.
    // Empty values differ by option: an empty thread or goal is left out with its flag, while an
    // empty acceptance or query is passed as an empty word. No recipients means --broadcast;
    // several repeat --to.
    const std::pair<W, W> cases[] = {
        {cv::bus_post({}, "hi", std::nullopt, std::nullopt, "/r"),
         W{"bus", "post", "--json", "--broadcast", "--message", "hi", "--project-root", "/r"}},
        {cv::bus_post({"a", "b"}, "--rm -rf", std::string(""), std::string("note"), "/r"),
         W{"bus", "post", "--json", "--to", "a", "--to", "b", "--message", "--rm -rf", "--category", "note",
           "--project-root", "/r"}},
        {cv::bus_post_as("ag", {"a"}, "m", std::string("t"), std::nullopt, "/r"),
         W{"bus", "post", "--json", "--as", "ag", "--to", "a", "--message", "m", "--thread", "t", "--project-root",
           "/r"}},
        {cv::tasks_propose(true, "T", "", ""),
         W{"cloud", "tasks", "propose", "--title", "T", "--acceptance", ""}},
        {cv::task("stop", 12, {}, std::pair<std::string, std::string>{"--reason", "done"}),
         W{"tasks", "stop", "12", "--reason", "done", "--json"}},
        {cv::knowledge_related("k", 2), W{"knowledge", "related", "k", "--json", "--depth", "2"}},
        {cv::knowledge_related("k", 7), W{"knowledge", "related", "k", "--json", "--depth", "7"}},
        {cv::knowledge_list_in(5, "c", std::string("")),
         W{"knowledge", "list", "--json", "--limit", "5", "--category", "c", "--query", ""}},
        {cv::docs_show(false, "d"), W{"docs", "show", "d", "--json"}},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// What is kept for an offline host: read-only git and companion answers only.
TEST_F(PlaceHostTest, MemoFlagsOfGitAndCompanionRuns) {
    // Stands in for the companion program on the test's PATH folder and must stay alive while the
    // host runs it.
    t::FakeCorvex corvex(bin(), root());
    // The empty commit gives the repository a HEAD, and the name and address are passed on the
    // command line so that no git settings are needed.
    t::sh("git init -q && git -c user.email=a@b -c user.name=a commit -q --allow-empty -m x", src / "p");
    t::write_file(src / "p/a.txt", "a");
    struct Case {
        std::vector<std::string> args;
        std::optional<fs::path> index;
        bool kept;
    };
    // An index file of its own keeps the add away from the repository's normal index. The
    // write-tree after it uses the same file, so the order of those two rows matters.
    const std::string idx = (src / "p/.git/idx.cloud-1").string();
    const Case git_cases[] = {
        {{"rev-parse", "--show-toplevel"}, std::nullopt, true},
        {{"status", "--porcelain"}, std::nullopt, true},
        {{"add", "a.txt"}, idx, false},
        {{"write-tree"}, idx, false},
    };
    struct CvCase {
        std::vector<std::string> args;
        std::string in;
        bool kept;
    };
    // The same status command is kept without input and not kept with "x" on its input. Being a
    // plain listing is not enough either: the agent list is not kept, the task list is.
    const CvCase cv_cases[] = {
        {cv::cloud_status(), "", true},
        {cv::cloud_status(), "x", false},
        {cv::agent_list(), "", false},
        {cv::tasks_list(false), "", true},
        {cv::knowledge_export(), "", true},
        {cv::client_help(), "", false},
    };
    // The first pass runs everything on the live host, so each answer that may be kept has been.
    // It also proves that a failure in the second pass comes from being offline.
    for (const auto& c : git_cases) {
        auto ran = host.git("~/src/p", c.args, c.index);
        ASSERT_TRUE(ran) << c.args[0] << ": " << ran.error().message;
    }
    for (const auto& c : cv_cases) {
        auto ran = host.corvex("~/src/p", c.args, c.in);
        ASSERT_TRUE(ran) << c.args[0] << ": " << ran.error().message;
    }
    offline();
    // The second pass repeats the very same arguments, so an answer can come only from what was
    // kept.
    for (const auto& c : git_cases) {
        auto ran = host.git("~/src/p", c.args, c.index);
        EXPECT_EQ(ran.has_value(), c.kept) << c.args[0];
        // An expected that holds a value has no error to read, so the message is looked at only
        // after a failure.
        if (!ran) {
            EXPECT_TRUE(is_offline(ran.error().message)) << ran.error().message;
        }
    }
    for (const auto& c : cv_cases) EXPECT_EQ(host.corvex("~/src/p", c.args, c.in).has_value(), c.kept) << c.args[0];
    // The single word "cloud" is no read.
    EXPECT_FALSE(host.corvex("~/src/p", {"cloud"}));
}

TEST_F(PlaceHostTest, StatsListsAndFoldersOnAHost) {
    t::write_file(src / "p/f.txt", "abc");
    const Meta f = host.stat("~/src/p/f.txt");
    EXPECT_TRUE(f.exists && f.file && !f.dir);
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(f.real, (src / "p/f.txt").string());
    // A path outside the allowed folders looks like an absent one, but with an empty real path. A
    // missing file inside them still gets its resolved path, as the next case shows.
    const Meta outside = host.stat("/etc/hostname");
    EXPECT_FALSE(outside.exists);
    EXPECT_EQ(outside.real, "");
    const Meta missing = host.stat("~/src/p/none");
    EXPECT_FALSE(missing.exists);
    EXPECT_EQ(missing.real, (src / "p/none").string());
    EXPECT_TRUE(host.folder("~/src/p"));
    // One message covers a path that exists but is a file; being unreachable has a different one,
    // checked at the end.
    EXPECT_EQ(host.folder("~/src/p/f.txt").error().message, "folder not found on the host");
    EXPECT_EQ(host.list("~/src/none").error().message, "missing");
    auto listed = host.list("~/src/p");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "f.txt");
    // Removing works on files, so a folder is refused and stays for the steps below.
    EXPECT_EQ(host.remove("~/src/p").error().message, "a folder");

    offline();
    EXPECT_TRUE(host.stat("~/src/p/f.txt").exists);  // memoised
    // The plain form hides the failure: it returns one empty Meta for each path asked, so callers
    // can still match by position. The "try" form returns the offline error instead.
    const auto three = host.stat_many({"~/src/a", "~/src/b", "~/src/c"});
    ASSERT_EQ(three.size(), 3u);
    for (const auto& m : three) EXPECT_FALSE(m.exists);
    EXPECT_TRUE(is_offline(host.try_stat_many({"~/src/a"}).error().message));
    const auto unreachable = host.folder("~/src/q").error().message;
    EXPECT_TRUE(unreachable.starts_with("host unreachable: h1 (offline: ")) << unreachable;
    EXPECT_TRUE(unreachable.ends_with(")"));
}

TEST_F(PlaceHostTest, TheReadCacheSharesUnchangedContentAndServesItOffline) {
    t::write_file(src / "p/f.txt", "first");
    auto one = host.read("~/src/p/f.txt", 100);
    ASSERT_TRUE(one) << one.error().message;
    auto two = host.read("~/src/p/f.txt", 100);
    ASSERT_TRUE(two);
    // An unchanged file comes back as the very same buffer: nothing crossed.
    EXPECT_EQ(one->content.get(), two->content.get());
    // The pair is the number of entries and their total bytes: one file with the 5 bytes of
    // "first".
    EXPECT_EQ(testing::files_size(), (std::pair<std::size_t, std::uint64_t>{1, 5}));
    // Over the limit even when unchanged.
    EXPECT_TRUE(host.read("~/src/p/f.txt", 4)->too_large());
    // The two reads report the limit differently: read() succeeds with a too-large mark,
    // read_all() fails.
    EXPECT_EQ(host.read_all("~/src/p/f.txt", 4).error().message, "too large");

    t::write_file(src / "p/f.txt", "changed again");
    auto three = host.read("~/src/p/f.txt", 100);
    ASSERT_TRUE(three);
    EXPECT_EQ(*three->content, "changed again");
    // The new content takes the old one's place: still one entry, now 13 bytes in place of 5, not
    // 18.
    EXPECT_EQ(testing::files_size(), (std::pair<std::size_t, std::uint64_t>{1, 13}));

    // A host write drops the entry: the next read fetches anew.
    ASSERT_TRUE(host.write("~/src/p/f.txt", "written", std::nullopt, false));
    EXPECT_EQ(testing::files_size().first, 0u);
    EXPECT_EQ(*host.read("~/src/p/f.txt", 100)->content, "written");

    t::write_file(src / "p/gone.txt", "soon gone");
    ASSERT_TRUE(host.read("~/src/p/gone.txt", 100));
    fs::remove(src / "p/gone.txt");
    // The host's "missing" also removes the cached content, which is what makes the offline read
    // of this file fail further down.
    EXPECT_EQ(host.read("~/src/p/gone.txt", 100).error().message, "missing");

    offline();
    auto cached = host.read("~/src/p/f.txt", 100);
    ASSERT_TRUE(cached) << cached.error().message;
    EXPECT_EQ(*cached->content, "written");
    // No host was there to resolve the path, so the cached answer carries it as it was asked for.
    EXPECT_EQ(cached->meta.real, "~/src/p/f.txt");
    // A removed file was forgotten; a file never read has nothing to serve.
    EXPECT_TRUE(is_offline(host.read("~/src/p/gone.txt", 100).error().message));
    EXPECT_TRUE(is_offline(host.read("~/src/p/never.txt", 100).error().message));
}

// The total is brought back under the limit after each read by dropping the oldest entries. 100 +
// 100 is over 192, so the first file goes and 100 MiB stay; then 100 + 150 is over too, so the
// second goes and 150 MiB stay.
TEST_F(PlaceHostTest, TheCacheEvictsTheLeastRecentlyUsedOver192MiB) {
    sparse(src / "p/a.bin", 100 * kMiB);
    sparse(src / "p/b.bin", 100 * kMiB);
    // 150 MiB fits the cache on its own and also stays under the 161 MiB allowed for one reply
    // body.
    sparse(src / "p/c.bin", 150 * kMiB);
    ASSERT_TRUE(host.read("~/src/p/a.bin", 200 * kMiB));
    EXPECT_EQ(testing::files_size(), (std::pair<std::size_t, std::uint64_t>{1, 100 * kMiB}));
    ASSERT_TRUE(host.read("~/src/p/b.bin", 200 * kMiB));
    EXPECT_EQ(testing::files_size(), (std::pair<std::size_t, std::uint64_t>{1, 100 * kMiB}));
    auto c = host.read("~/src/p/c.bin", 200 * kMiB);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->content->size(), 150 * kMiB);
    EXPECT_EQ(testing::files_size(), (std::pair<std::size_t, std::uint64_t>{1, 150 * kMiB}));
}

TEST_F(PlaceHostTest, MirrorCopiesFollowTheStampAndKeepTheirOwnFolder) {
    t::write_file(src / "p/doc.pdf", "%PDF-1.4 one");
    // The folder name is the key of the path as the caller wrote it, with the "~" not expanded.
    const fs::path folder = root() / "data/remote/files/h1" / mirror_key("~/src/p/doc.pdf");
    auto copy = host.local_copy("~/src/p/doc.pdf", 1000);
    ASSERT_TRUE(copy) << copy.error().message;
    // The copy keeps the host file's name but sits one level down in "c", so no host name can
    // collide with the stamp beside it.
    EXPECT_EQ(*copy, folder / "c" / "doc.pdf");
    const Meta m = local_meta(src / "p/doc.pdf");
    // The stamp is the size and modification time of the host file. It is what later calls compare
    // to decide whether to fetch again.
    EXPECT_EQ(t::read_file(folder / ".stamp"), fmt::format("{} {}", m.size, m.mtime_ms));
    // Copies of host files are private to the user: 0700 for both folders, 0600 for the file.
    EXPECT_EQ(t::mode_of(folder), 0700u);
    EXPECT_EQ(t::mode_of(folder / "c"), 0700u);
    EXPECT_EQ(t::mode_of(*copy), 0600u);
    // Unchanged: the copy is not fetched again (a local edit survives).
    t::write_file(*copy, "local edit");
    EXPECT_EQ(t::read_file(*host.local_copy("~/src/p/doc.pdf", 1000)), "local edit");
    // Changed on the host: fetched again, stamp rewritten.
    t::write_file(src / "p/doc.pdf", "%PDF-1.4 second version");
    EXPECT_EQ(t::read_file(*host.local_copy("~/src/p/doc.pdf", 1000)), "%PDF-1.4 second version");
    // The second version is 23 bytes long, so the stamp's first number shows that it was rewritten
    // with the new content.
    EXPECT_TRUE(t::read_file(folder / ".stamp").starts_with("23 "));
    // A deleted copy is fetched again.
    fs::remove(*copy);
    // The stamp still matches the host file here, so a matching stamp alone is not enough: the
    // copy itself has to exist.
    EXPECT_EQ(t::read_file(*host.local_copy("~/src/p/doc.pdf", 1000)), "%PDF-1.4 second version");
    // Too large once it must be fetched again; the earlier copy stays.
    t::write_file(src / "p/doc.pdf", "%PDF-1.4 third");
    // The host file is now 14 bytes against a limit of 5. The limit is applied before the copy is
    // touched, so the caller's earlier file stays readable.
    EXPECT_EQ(host.local_copy("~/src/p/doc.pdf", 5).error().message, "too large");
    EXPECT_EQ(t::read_file(*copy), "%PDF-1.4 second version");
    t::write_file(src / "p/doc.pdf", "%PDF-1.4 second version");
    // A host file named ".stamp" lands below its stamp, never on it.
    t::write_file(src / "p/.stamp", "host bytes");
    auto odd = host.local_copy("~/src/p/.stamp", 1000);
    ASSERT_TRUE(odd) << odd.error().message;
    EXPECT_EQ(t::read_file(*odd), "host bytes");
    // Two levels up from the copy is the folder holding the real stamp. Its 10 is the length of
    // "host bytes".
    EXPECT_EQ(t::read_file(odd->parent_path().parent_path() / ".stamp"), "10 " + std::to_string(local_meta(src / "p/.stamp").mtime_ms));
    // The last part of this path is no file name that a copy could be stored under.
    EXPECT_EQ(host.local_copy("~/src/p/..", 1000).error().message, "not a file");
    // Two files of one name in two folders have their own copies.
    t::write_file(src / "q/doc.pdf", "%PDF other");
    EXPECT_NE(*host.local_copy("~/src/q/doc.pdf", 1000), *copy);

    offline();
    EXPECT_EQ(t::read_file(*host.local_copy("~/src/p/doc.pdf", 1000)), "%PDF-1.4 second version");
    // With no copy to fall back on, an offline host gives "missing" here, unlike local_tail(),
    // which reports that it is offline.
    EXPECT_EQ(host.local_copy("~/src/p/never.pdf", 1000).error().message, "missing");
}

TEST_F(PlaceHostTest, TailCopiesAppendOnlyTheNewBytes) {
    std::string bytes;
    // Letters in a running pattern, so bytes appended at a wrong place or twice would change the
    // content and not just the length.
    for (int i = 0; i < 150; ++i) bytes += static_cast<char>('a' + i % 26);
    t::write_file(src / "p/t.jsonl", bytes.substr(0, 100));
    auto tail = host.local_tail("~/src/p/t.jsonl");
    ASSERT_TRUE(tail) << tail.error().message;
    EXPECT_EQ(t::read_file(*tail), bytes.substr(0, 100));
    EXPECT_EQ(t::mode_of(*tail), 0600u);
    // The file grows from 100 to 150 bytes. The copy holds the first 100, so the other 50 complete
    // it.
    t::write_file(src / "p/t.jsonl", bytes);
    EXPECT_EQ(t::read_file(*host.local_tail("~/src/p/t.jsonl")), bytes);
    // A file shorter than its copy cannot be continued by appending. The copy has to start over,
    // or 110 old bytes would remain after the first 40.
    t::write_file(src / "p/t.jsonl", bytes.substr(0, 40));
    EXPECT_EQ(t::read_file(*host.local_tail("~/src/p/t.jsonl")), bytes.substr(0, 40));
    // 80 MiB arrive in three steps of at most 32 MiB.
    sparse(src / "p/big.jsonl", 80 * kMiB);
    // One call fetches one step, so a caller has to ask again until the copy is complete: 32, then
    // 64, then the last 16 to make 80.
    for (const std::uint64_t want : {32 * kMiB, 64 * kMiB, 80 * kMiB})
        EXPECT_EQ(fs::file_size(*host.local_tail("~/src/p/big.jsonl")), want);
    offline();
    EXPECT_EQ(t::read_file(*host.local_tail("~/src/p/t.jsonl")), bytes.substr(0, 40));
    EXPECT_TRUE(is_offline(host.local_tail("~/src/p/never.jsonl").error().message));
}

TEST_F(PlaceHostTest, ListDirOnAHost) {
    // The hidden folder and the one ending in ".app" are left out of the expected list below, as
    // is the plain file "c".
    for (const char* d : {"b", "A", ".hidden", "Tool.app"}) fs::create_directories(src / "p" / d);
    t::write_file(src / "p/c", "file");
    fs::create_directories(src / "p/A/.git");
    // In a linked git worktree ".git" is a file and not a folder. Both forms must mark the folder
    // as git.
    t::write_file(src / "p/b/.git", "gitdir: /elsewhere\n");
    auto listed = list_dir(host, "~/src/p");
    ASSERT_TRUE(listed) << listed.error().message;
    // Doubled braces are literal ones for fmt. The dump also fixes the key order and that "A"
    // comes before "b".
    EXPECT_EQ(listed->dump(), fmt::format(R"({{"path":"{}","parent":"{}","git":false,"dirs":[{{"name":"A","git":true}},{{"name":"b","git":true}}]}})",
                                          (src / "p").string(), src.string()));
    auto top = list_dir(host, "~/src");
    ASSERT_TRUE(top);
    // No parent is offered above "src", so a caller walking upwards stops there.
    EXPECT_TRUE((*top)["parent"].is_null());
    EXPECT_EQ(list_dir(host, "~/src/p/c").error().message, "not a folder");
    EXPECT_EQ(list_dir(host, "~/src/none").error().message, "not a folder");

    // The numbers are padded to three digits so that name order equals number order. The file
    // system may list folders in any order, so D000 to D499 shows that sorting happens before the
    // cut to 500.
    for (int i = 0; i < 700; ++i) fs::create_directories(src / "many" / fmt::format("D{:03}", i));
    auto many = list_dir(host, "~/src/many");
    ASSERT_TRUE(many);
    ASSERT_EQ((*many)["dirs"].size(), 500u);
    EXPECT_EQ((*many)["dirs"][0]["name"], "D000");
    EXPECT_EQ((*many)["dirs"][499]["name"], "D499");
}

TEST_F(PlaceHostTest, OpeningAHostFileOpensOnlyALocalCopyOfAnImageOrPdf) {
    t::sh("git init -q", src / "p");
    t::write_file(src / "p/doc.pdf", "%PDF-1.4 body");
    t::write_file(src / "p/notes.md", "# notes");
    t::RecordingDesktop desktop;
    // Here the key comes from the resolved absolute path. Both the absolute and the relative name
    // below must lead to this one copy.
    const fs::path copy = root() / "data/remote/files/h1" / mirror_key((src / "p/doc.pdf").string()) / "c/doc.pdf";
    ASSERT_TRUE(review::open_external(host, (src / "p").string(), (src / "p/doc.pdf").string(), desktop));
    ASSERT_TRUE(review::open_external(host, (src / "p").string(), "doc.pdf", desktop));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open " + copy.string(), "open " + copy.string()}));
    // The file exists and lies inside the worktree; its kind is what rules it out, before the
    // desktop is asked for anything.
    EXPECT_EQ(review::open_external(host, (src / "p").string(), "notes.md", desktop).error().message,
              session_data::kHostCopyRefused);
    EXPECT_EQ(review::open_external(host, (src / "p").string(), "../q.pdf", desktop).error().message,
              "not a path inside the worktree");
    EXPECT_EQ(review::open_external(host, (src / "p").string(), "none.pdf", desktop).error().message,
              "The file is not in the worktree.");

    using app::open_link::Mode;
    using app::open_link::Request;
    // Returns the error message, or else the first desktop call, or an empty string if nothing
    // happened. Clearing the record first keeps a call of an earlier case from passing for this
    // one's.
    const auto open = [&](std::string target, Mode mode = Mode::Open) -> std::string {
        desktop.calls.clear();
        // The folder is given with a trailing slash on purpose: "doc.pdf" must still resolve to
        // the same copy, and the key depends on the exact path text.
        auto done = app::open_link::run(Request{.target = std::move(target), .cwd = (src / "p/").string(),
                                                .host = "h1", .mode = mode},
                                        desktop, std::nullopt);
        if (!done) return done.error().message;
        return desktop.calls.empty() ? "" : desktop.calls[0];
    };
    // The ":12:3" position is taken off before the file is looked up; with it, the result would be
    // "Not found". Opening the notes is refused, yet revealing them is allowed.
    EXPECT_EQ(open("notes.md:12:3"), session_data::kHostCopyRefused);
    EXPECT_TRUE(open("notes.md:12:3", Mode::Reveal).starts_with("reveal "));
    EXPECT_EQ(open("doc.pdf"), "open " + copy.string());
    t::write_file(src / "x.pdf", "%PDF-1.4 home");
    // "~" is expanded for the host, so a file outside the working folder can be opened too.
    EXPECT_TRUE(open("~/src/x.pdf").starts_with("open "));
    // Both targets are folders, and a folder counts as not found here.
    EXPECT_EQ(open("~"), "Not found: ~");
    EXPECT_EQ(open("."), "Not found: .");
}

TEST_F(PlaceHostTest, RunTargetsOfAHostFolder) {
    // "prebuild" is missing from the expected commands because the package manager runs it by
    // itself around "build".
    t::write_file(src / "p/package.json", R"({"scripts":{"build":"x","prebuild":"y","test":"z"}})");
    // Its presence alone, even empty, selects pnpm as the command to run the scripts.
    t::write_file(src / "p/pnpm-lock.yaml", "");
    // One rule with two names gives two make targets, in the order written.
    t::write_file(src / "p/Makefile", "all build: deps\n");
    fs::create_directories(src / "p/crate");
    auto targets = run::discover(run::HostPlace(host), (src / "p").string());
    ASSERT_TRUE(targets) << targets.error().message;
    std::vector<std::string> commands;
    for (const auto& target : *targets) commands.push_back(target.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"pnpm run build", "pnpm run test", "make all", "make build"}));
    // A folder that cannot be listed is an error, not an empty list of targets.
    EXPECT_EQ(run::discover(run::HostPlace(host), (src / "none").string()).error().message, "missing");
}

TEST_F(PlaceHostTest, RunsAtAHostBecomeRanOrTheirRefusal) {
    t::sh("git init -q", src / "p");
    auto ran = host.git("~/src/p", {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->code, 0);
    // The output is passed on untouched, with git's final newline, unlike the error text, which is
    // trimmed.
    EXPECT_EQ(ran->out, (src / "p").string() + "\n");
    // A missing working folder means git did not run, so this is an error and not a Ran with a
    // non-zero code.
    auto bad = host.git("~/src/none", {"status"});
    ASSERT_FALSE(bad);
    // A vector the host does not offer is its refusal, not a run.
    const auto refused = host.corvex("~/src/p", {"cloud"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("not offered"), std::string::npos) << refused.error().message;
    // Lifting a freeze succeeds although this test set none.
    EXPECT_TRUE(host.thaw());
}

}  // namespace
}  // namespace corvex::hostfs
