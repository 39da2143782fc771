/*
 * Runs cleanup_at on real worktrees and real listening processes, and checks what is removed, what
 * is kept and which reason is given. A cleanup first inspects the folder; a reason to keep it also
 * rules out stopping any process, and only a removed worktree goes on to the ports step. The host
 * tests replace the remote runner with a fake, which is shared state and has to be reset
 * afterwards. The reader and script tests then take the stages one by one: the marker lines the
 * scripts print, the sentences made from them, and the choice of processes to stop.
 */
#include "session_lifecycle/cleanup.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/unique_fd.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "platform/procs.hpp"
#include "remote/remote.hpp"
#include "session_lifecycle/process_tree.hpp"
#include "session_lifecycle/runner.hpp"
#include "session_lifecycle/worktree_fixture.hpp"

namespace corvex::session_lifecycle {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::WorktreeTest;
using test::sh;
using test::write_file;

// A python3 web server working in `cwd`, and the port it listens on.
struct Server {
    process::Child child;
    std::uint16_t port = 0;
    Pid pid() const { return static_cast<Pid>(child.pid()); }
};

std::uint16_t listening_port(Pid pid) {
    // Polls because the server needs time to start listening. With 500 tries and 20 ms between
    // them, it waits at least ten seconds before giving up with 0, which is no valid listening
    // port.
    for (int i = 0; i < 500; ++i) {
        // -a joins the conditions with "and"; without it lsof would list every listener on the
        // machine as well as all files of this process. -nP keeps addresses and ports as numbers,
        // which the parsing below relies on.
        process::Command c("lsof", {"-a", "-p", std::to_string(pid), "-nP", "-iTCP", "-sTCP:LISTEN", "-Fn"});
        if (auto r = off_main::output_within(std::move(c), 10s)) {
            auto colon = r->out.rfind(':');
            if (colon != std::string::npos) return static_cast<std::uint16_t>(std::stoul(r->out.substr(colon + 1)));
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

Server serve_in(const fs::path& cwd, process::Group group = process::Group::NewGroup) {
    // Port 0 lets the system pick a free port, so servers started side by side do not collide. The
    // price is that the number has to be asked for afterwards.
    process::Command c("/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", "0"});
    c.cwd = cwd;
    c.group = group;
    auto child = process::Child::start(std::move(c));
    EXPECT_TRUE(child) << child.error().message;
    Server s{.child = std::move(*child), .port = 0};
    s.port = listening_port(s.pid());
    EXPECT_NE(s.port, 0);
    return s;
}

// A web server run by a shell that leads a session of its own (as a
// terminal's shell does): the shell, and the server's id and port.
struct ShellServer {
    process::Child shell;
    Pid server = 0;
    std::uint16_t port = 0;
};

ShellServer serve_under_shell(const fs::path& cwd) {
    // The server runs in the background and the shell waits for it, so the shell stays alive as
    // its parent and as leader of the session.
    process::Command c("bash", {"-c", "/usr/bin/python3 -m http.server --bind 127.0.0.1 0 & wait"});
    c.cwd = cwd;
    c.group = process::Group::NewSession;
    auto shell = process::Child::start(std::move(c));
    EXPECT_TRUE(shell) << shell.error().message;
    ShellServer s{.shell = std::move(*shell), .server = 0, .port = 0};
    // The tree lists the shell itself first, so the server is entry 1 and exists only once the
    // shell has started it. The loop ends when it is seen, or after 250 tries, about five seconds
    // or more.
    for (int i = 0; i < 250 && s.server == 0; ++i) {
        auto tree = tree_now(static_cast<Pid>(s.shell.pid()));
        if (tree.size() > 1) s.server = tree[1];
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(s.server, 0u);
    s.port = listening_port(s.server);
    return s;
}

bool ended_by_term(process::Child& child) {
    auto st = child.wait_for(5000ms);
    // Three things must hold: the wait did not fail, the process ended within five seconds, and
    // SIGTERM was what ended it. A normal exit or a SIGKILL gives false.
    return st && *st && (*st)->signal == SIGTERM;
}

class CleanupAt : public WorktreeTest {
protected:
    // An empty folder stands for the fixture's worktree. own lists the process ids said to be the
    // session's; skip is left empty here and is tested with the script itself further down.
    Result<session_lifecycle::Cleanup> run(bool worktree = true, bool ports = false, std::vector<Pid> own = {},
                                           bool keep_branch = false, const fs::path& folder = {}) {
        return cleanup_at(CleanupArgs{.host = std::nullopt,
                                      .folder = (folder.empty() ? wt() : folder).string(),
                                      .session = kSession,
                                      .worktree = worktree,
                                      .keep_branch = keep_branch,
                                      .ports = ports,
                                      .own = std::move(own),
                                      .skip = {}});
    }
};

TEST_F(CleanupAt, AMissingFolderGivesAnEmptyCleanupEvenWithPorts) {
    // A folder that exists but lies in no git worktree is gone as a worktree too.
    fs::create_directories(root() / "plain");
    for (const fs::path& folder : {root() / "gone", root() / "plain"}) {
        SCOPED_TRACE(folder);
        // Ports are asked for and a process is named, yet freed and ports_note both stay empty:
        // with no worktree there is neither a kept one to mention nor a process to look for.
        auto done = run(true, true, {1234}, false, folder);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->to_json().dump(),
                  R"({"freed":[],"ports_note":"","removed":false,"branch":"","branch_kept":false,"kept":"","main":"","tip":"","made":""})");
    }
}

TEST_F(CleanupAt, AWorktreeOfAnotherSessionIsLeftWithItsHolder) {
    hold(wt(), "someone-else", made);
    auto done = run();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->kept, "it is not this session's any more");
    EXPECT_FALSE(done->removed);
    // The holder file belongs to the other session now, so unlike in the other kept cases it must
    // not be released.
    EXPECT_TRUE(fs::exists(holder(wt())));
    EXPECT_TRUE(fs::exists(wt()));
}

TEST_F(CleanupAt, TheMainCheckoutIsReleasedButNeverRemoved) {
    // Makes the session the holder of the main checkout, so that the refusal comes from the kind
    // of folder and not from the hold.
    hold(proj(), kSession, made);
    auto done = run(true, true, {}, false, proj());
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->kept, "it is the main checkout");
    EXPECT_EQ(done->ports_note, "the worktree was kept");
    EXPECT_FALSE(fs::exists(holder(proj())));
    EXPECT_TRUE(fs::exists(proj() / "README"));
}

TEST_F(CleanupAt, WithoutTheWorktreeOnlyTheHoldIsReleased) {
    auto done = run(false, true);
    ASSERT_TRUE(done) << done.error().message;
    // Nobody asked for removal, so there is no reason to give. ports_note still says that the
    // worktree was kept, because processes are stopped only along with a removal.
    EXPECT_EQ(done->kept, "");
    EXPECT_EQ(done->ports_note, "the worktree was kept");
    EXPECT_FALSE(fs::exists(holder(wt())));
    EXPECT_TRUE(fs::exists(wt() / "README"));
}

// Another session's process working in the worktree keeps it.
TEST_F(CleanupAt, ASharerKeepsTheWorktree) {
    process::Command c("sleep", {"60"});
    // The working folder is what makes this process a sharer. It is not in the own list, so it
    // counts as somebody else's.
    c.cwd = wt();
    auto sleeper = process::Child::start(std::move(c));
    ASSERT_TRUE(sleeper);
    auto done = run();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->kept, "another session or terminal works in it (sleep " + std::to_string(sleeper->pid()) + ")");
    // The hold is given up even though the folder stays: the session is finished with it either
    // way.
    EXPECT_FALSE(fs::exists(holder(wt())));
    EXPECT_TRUE(fs::exists(wt() / "README"));
    EXPECT_TRUE(branch_exists("s1"));
}

// Ignored environment files and databases would be lost with the worktree.
TEST_F(CleanupAt, PreciousIgnoredFilesKeepTheWorktree) {
    // Patterns in info/exclude leave the tracked files alone, so the worktree does not count as
    // changed, which would be another reason to keep it. The build folder is ignored by git too
    // but is missing from the reason below: not every ignored file is worth keeping a worktree
    // for.
    write_file(proj() / ".git" / "info" / "exclude", ".env\n*.db\nbuild/\n");
    write_file(wt() / ".env", "KEY=1\n");
    write_file(wt() / "a.db", "x");
    write_file(wt() / "build" / "out.o", "x");
    auto done = run();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->kept, "it has local files git ignores: .env, a.db");
    EXPECT_TRUE(fs::exists(wt() / ".env"));
}

TEST_F(CleanupAt, UncommittedChangesKeepTheWorktree) {
    write_file(wt() / "README", "changed\n");
    auto done = run(true, true);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(done->removed);
    EXPECT_EQ(done->kept, "s1 has uncommitted changes");
    EXPECT_EQ(done->ports_note, "the worktree was kept");
    EXPECT_TRUE(fs::exists(wt() / "README"));
}

TEST_F(CleanupAt, CommitsOutsideTheBaseLineKeepTheWorktreeUnlessTheBranchIsKept) {
    const std::string tip = commit_in_wt("work.txt");
    auto kept = run();
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->kept, "1 commit(s) on s1 are not merged into origin/HEAD");
    EXPECT_TRUE(fs::exists(wt()));

    // Takes the hold again so that the second run starts as the first did; a session that is not
    // the holder would be turned away before its commits are looked at.
    hold(wt(), kSession, made);
    auto removed = run(true, false, {}, /*keep_branch=*/true);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(removed->removed);
    EXPECT_TRUE(removed->branch_kept);
    EXPECT_EQ(removed->branch, "s1");
    // The tip is reported so that the branch can later be made again at this commit, should it be
    // deleted.
    EXPECT_EQ(removed->tip, tip);
    EXPECT_FALSE(fs::exists(wt()));
    EXPECT_TRUE(branch_exists("s1"));
}

TEST_F(CleanupAt, AMergedWorktreeIsRemovedWithItsBranch) {
    auto done = run(true, true);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->removed);
    EXPECT_FALSE(done->branch_kept);
    EXPECT_EQ(done->branch, "s1");
    EXPECT_EQ(done->kept, "");
    EXPECT_EQ(done->main, fs::canonical(proj()).string());
    EXPECT_EQ(done->tip, made);
    EXPECT_EQ(done->made, made);
    // No process ids were passed in, so nothing can be told apart as the session's, and the note
    // says so instead of claiming that nothing was listening.
    EXPECT_EQ(done->ports_note, "its processes were not recorded");
    // The path is built from the root because the worktree is gone by now, and canonical fails on
    // a path that does not exist.
    EXPECT_NE(done->close_answer.find("@@build\n" + fs::canonical(root()).string() + "/wt\n"), std::string::npos)
        << done->close_answer;
    EXPECT_FALSE(fs::exists(wt()));
    EXPECT_FALSE(branch_exists("s1"));
    // The close answer stays on this side.
    EXPECT_FALSE(done->to_json().contains("close_answer"));
}

// The session's server in the removed worktree is stopped and listed (its
// folder then reads " (deleted)"); its server elsewhere keeps running.
TEST_F(CleanupAt, TheSessionsListenersInTheRemovedWorktreeAreStopped) {
    auto inside = serve_in(wt());
    auto outside = serve_in(root());
    // Both servers are listed as the session's own, so it is the folder alone that decides which
    // one is stopped.
    auto done = run(true, true, {inside.pid(), outside.pid()});
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(done->removed) << done->kept;
    EXPECT_EQ(done->ports_note, "");
    ASSERT_EQ(done->freed.size(), 1u);
    EXPECT_EQ(done->freed[0], (Freed{.pid = inside.pid(), .ports = {inside.port}}));
    EXPECT_TRUE(ended_by_term(inside.child));
    EXPECT_TRUE(procs::alive(outside.pid()));
}

TEST_F(CleanupAt, AHostCleanupRejectsWithTheRunnersSentence) {
    remote::testing::set_runner([](const std::string&, const std::string&, std::chrono::milliseconds)
                                    -> std::expected<remote::Out, std::string> {
        return std::unexpected(std::string("build-1 did not answer within 60 s"));
    });
    auto done = cleanup_at(CleanupArgs{.host = "build-1", .folder = "~/src/app", .session = kSession,
                                       .worktree = true, .keep_branch = false, .ports = false, .own = {}, .skip = {}});
    ASSERT_FALSE(done);
    remote::testing::set_runner({});
    EXPECT_EQ(done.error().message, "build-1 did not answer within 60 s");
    // The fake runner is already gone, so this refusal comes from the check of the folder and not
    // from an answer of the host.
    auto refused = cleanup_at(CleanupArgs{.host = "build-1", .folder = "/etc", .session = kSession, .worktree = true,
                                          .keep_branch = false, .ports = false, .own = {}, .skip = {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid host or folder");
}

// On a host whose jail guard refuses the folder, no script reports anything:
// nothing is removed and nothing is named as kept.
TEST_F(CleanupAt, AnAnswerWithoutMarkersRemovesNothing) {
    remote::testing::set_runner([](const std::string&, const std::string&, std::chrono::milliseconds) {
        // The script ran and failed, which differs from a host that does not answer: cleanup_at
        // still returns a result, only one that reports nothing removed.
        return remote::Out{.out = "@@jail\n/elsewhere\n", .err = "", .code = 9, .ok = false};
    });
    auto done = cleanup_at(CleanupArgs{.host = "build-1", .folder = "~/src/app", .session = kSession,
                                       .worktree = true, .keep_branch = false, .ports = true, .own = {1}, .skip = {}});
    remote::testing::set_runner({});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(done->removed);
    EXPECT_EQ(done->kept, "");
    EXPECT_EQ(done->ports_note, "the worktree was kept");
}

TEST(CleanupReaders, KeepReasonsNameTheFirstSharerAndCountTheRest) {
    // The script prints "id name" and the sentence turns it round to "name id". With three sharers
    // the first is named and the other two are counted; precious files go unmentioned as long as
    // there is a sharer.
    Checked one;
    one.sharers = {"4242 node"};
    EXPECT_EQ(keep_reason(one), "another session or terminal works in it (node 4242)");
    Checked three;
    three.sharers = {"4242 node", "7 sh", "8 vim"};
    three.precious = {".env"};
    EXPECT_EQ(keep_reason(three), "another session or terminal works in it (node 4242 and 2 more)");
    Checked nameless;
    nameless.sharers = {"4242"};
    EXPECT_EQ(keep_reason(nameless), "another session or terminal works in it (4242)");
    Checked precious;
    precious.precious = {".env", "data/a.sqlite"};
    EXPECT_EQ(keep_reason(precious), "it has local files git ignores: .env, data/a.sqlite");
    // An empty string means that nothing stands in the way of removal.
    EXPECT_EQ(keep_reason(Checked{}), "");
}

TEST(CleanupReaders, TheInspectionAnswerIsReadByItsMarkers) {
    // A later @@real replaces the earlier one. The sharer line with a blank before its marker is
    // not taken, so 13 is missing from the list, and "noise" is passed over.
    auto c = inspect_answer(
        "noise\n@@real  /w/a b \r\n@@main /w\n@@tip \n@@made abc\n@@sharer 12 node\n @@sharer 13 x\n"
        "@@precious .env\n@@real /w/later\n");
    EXPECT_EQ(c.stop, Checked::Stop::None);
    EXPECT_EQ(c.real, "/w/later");
    EXPECT_EQ(c.main, "/w");
    EXPECT_EQ(c.tip, "");
    EXPECT_EQ(c.made, "abc");
    EXPECT_EQ(c.sharers, std::vector<std::string>{"12 node"});
    EXPECT_EQ(c.precious, std::vector<std::string>{".env"});
    // A stop marker ends the reading: the sharer after @@other is not collected. It must also fill
    // its line, so "@@gone now" stops nothing.
    EXPECT_EQ(inspect_answer("@@real /x\n@@other \n@@sharer 1 y\n").stop, Checked::Stop::Other);
    EXPECT_TRUE(inspect_answer("@@real /x\n@@other \n@@sharer 1 y\n").sharers.empty());
    EXPECT_EQ(inspect_answer("@@gone\n").stop, Checked::Stop::Gone);
    EXPECT_EQ(inspect_answer("@@mainco").stop, Checked::Stop::MainCheckout);
    EXPECT_EQ(inspect_answer("@@gone now\n").stop, Checked::Stop::None);
}

TEST(CleanupReaders, ThePortsAnswerKeepsWellFormedProcessesAndPorts) {
    // A line whose id is not a number is dropped whole, while a bad port is dropped alone: 65536
    // is above the highest port and y is no number, so 13 keeps 22 and 65535. A process without
    // ports stays in the list, and here blanks around the line do no harm.
    auto read = ports_answer("@@freed 12 80 8080\n@@freed x 1\n@@freed +13 65536 22 y 65535\n  @@freed 14  \n@@done\n");
    auto* freed = std::get_if<std::vector<Freed>>(&read);
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(*freed, (std::vector<Freed>{{12, {80, 8080}}, {13, {22, 65535}}, {14, {}}}));
    // 4294967296 is 2 to the 32nd, one more than 32 bits can hold; the line is dropped, where a
    // careless cut would turn the id into 0.
    auto none = ports_answer("@@freed 4294967296 80\n@@done\n");
    EXPECT_TRUE(std::get<std::vector<Freed>>(none).empty());
    // The missing tool outweighs whatever was listed before it.
    EXPECT_EQ(std::get<std::string>(ports_answer("@@freed 1 2\n@@nolsof\n")), kNoLsof);
    // The blanks at both ends let a whole id be searched for: " 2 " does not occur in " 12 7 ",
    // though the digit does.
    EXPECT_EQ(pid_list({}), " ");
    EXPECT_EQ(pid_list({12, 7}), " 12 7 ");
}

// Who the ports script stops among the processes listening from inside a
// folder: the session's, not the script's own ancestors (this test is one,
// listening from inside the folder itself), not a process in the session of
// one of the app's other terminals (even one listed as the session's own),
// and none working elsewhere.
TEST(PortsScript, StopsOnlyTheSessionsListenersInTheFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "wt" / "sub");
    // The canonical form has its links resolved, as does the working folder the system reports for
    // a process, so the two can be compared as text.
    const fs::path dd = fs::canonical(dir / "wt");
    auto mine = serve_in(dd / "sub");
    auto elsewhere = serve_in(dir.path());
    auto other_terminal = serve_under_shell(dd);

    // This process listens from inside the folder too.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock.get(), 1), 0);
    const auto before = fs::current_path();
    // The working folder belongs to the whole process, so this puts the test itself among the
    // listeners inside the folder.
    fs::current_path(dd);

    // The server mine is in neither list. It counts as the session's through this process, which
    // started it and is listed as own.
    const std::vector<Pid> own{static_cast<Pid>(::getpid()), other_terminal.server};
    // Only the shell is listed here. Its server, although named in own, has to be spared because
    // it runs in the session that the shell leads.
    const std::vector<Pid> skip{static_cast<Pid>(other_terminal.shell.pid())};
    auto answer = bash(ports_script(q(dd.string()), own, skip), 60s);
    // Goes back before the assertion, which returns from the test on failure; the process would
    // otherwise be left in a folder that is about to be deleted.
    fs::current_path(before);
    ASSERT_TRUE(answer) << answer.error();
    auto freed = std::get<std::vector<Freed>>(ports_answer(*answer));
    // Comparing the whole list shows that nothing else was stopped, neither this process nor the
    // two other servers.
    EXPECT_EQ(freed, (std::vector<Freed>{{mine.pid(), {mine.port}}})) << *answer;
    EXPECT_TRUE(ended_by_term(mine.child));
    EXPECT_TRUE(procs::alive(elsewhere.pid()));
    EXPECT_TRUE(procs::alive(other_terminal.server));
}

TEST(PortsScript, NoLsofIsANote) {
    test::TempDir dir;
    // PATH names only places that do not exist, so the script has to notice the missing lsof and
    // report it using what bash has built in.
    test::ScopedEnv path("PATH", (dir / "none").string() + ":/usr/bin/nonexistent");
    // bash itself comes from its absolute path; lsof is nowhere.
    process::Command c("/bin/bash", {"-c", ports_script("'/x'", {1}, {})});
    auto ran = off_main::output_within(std::move(c), 10s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(std::get<std::string>(ports_answer(ran->out)), kNoLsof);
}

}  // namespace
}  // namespace corvex::session_lifecycle
