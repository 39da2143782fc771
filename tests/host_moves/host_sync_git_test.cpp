// Host sync's scripts run for real: git and bash here, and on the loopback
// sshd host; worktrees on both sides and one bare origin that both reach.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/text.hpp"
#include "host_moves/host_sync.hpp"
#include "remote/remote.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::host_sync::git_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using remote::sq;

Runner bash_here() { return remote_move::mac_runner(); }

class HostSyncGit : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        const std::string config =
            "[user]\n\tname = Corvex Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n"
            "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n";
        test::write_file(home() / ".gitconfig", config);
        test::write_file(sshd->host_home() / ".gitconfig", config);
        origin = root() / "origin.git";
        test::sh("git init -q --bare " + sq(origin.string()));
        const fs::path seed = root() / "seed";
        test::sh("git clone -q " + sq(origin.string()) + " " + sq(seed.string()) + " 2>/dev/null && cd " +
                 sq(seed.string()) + " && echo one > a.txt && printf 'config.local\\n' > .gitignore && "
                 "git add . && git commit -qm one && git push -q origin main");
        if (auto lock = shared().lock()) **lock = Shared{};
    }

    std::string git_in(const fs::path& dir, const std::string& args) {
        return test::sh("cd " + sq(dir.string()) + " && git " + args);
    }
    void commit_in(const fs::path& dir, const std::string& file) {
        test::sh("cd " + sq(dir.string()) + " && echo " + sq(file) + " > " + sq(file) + " && git add " + sq(file) +
                 " && git commit -qm " + sq(file));
    }
    fs::path clone(const fs::path& dir) {
        test::sh("git clone -q " + sq(origin.string()) + " " + sq(dir.string()));
        return dir;
    }
    fs::path host_src() const { return sshd->host_home() / "src"; }
    // A commit on origin's branch made from a scratch clone.
    std::string advance_origin(const std::string& branch, const std::string& file, const std::string& content) {
        const fs::path tmp = root() / ("adv-" + std::to_string(++m_advances));
        clone(tmp);
        return test::sh("cd " + sq(tmp.string()) + " && git checkout -q " + sq(branch) + " && printf %s " + sq(content) +
                        " > " + sq(file) + " && git add -f " + sq(file) + " && git commit -qm adv && git push -q origin " +
                        sq(branch) + " && git rev-parse HEAD");
    }
    std::string origin_ref(const std::string& branch) {
        return test::sh("git --git-dir=" + sq(origin.string()) + " rev-parse -q --verify refs/heads/" + branch +
                        " || true");
    }
    std::expected<HostRep, std::string> round(const std::vector<std::string>& folders, bool fetch) {
        return host_round_with(host_sh(sshd->alias()), folders, fetch, secret_here);
    }
    const Row* row_at(const HostRep& rep, const fs::path& path) {
        for (const auto& r : rep.rows) {
            if (fs::path(r.path) == path) return &r;
        }
        return nullptr;
    }

    fs::path origin;

private:
    int m_advances = 0;
};

TEST_F(HostSyncGit, ScanReadsAQuotedRootLeavingTheIndexAlone) {
    const fs::path dir = clone(root() / "it's a repo");
    test::write_file(dir / "node_modules/pkg/index.js", "x");
    auto scan = parse_scan(bash_here()(scan_script({dir.string()}, false, true, true), std::nullopt, 60s)->out);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(scan->rows.size(), 1u);
    EXPECT_EQ(scan->rows[0].root, dir.string()) << "the root passes intact";
    EXPECT_EQ(fs::path(scan->rows[0].path), dir);
    EXPECT_EQ(scan->rows[0].branch, "main");
    EXPECT_EQ(scan->rows[0].dirty, false) << "node_modules folders are not changes";
    EXPECT_FALSE(scan->rows[0].tree);

    // A change: the tree is read through a copy of the index.
    advance_origin("main", "b.txt", "two\n");
    git_in(dir, "fetch -q origin");
    test::write_file(dir / "b.txt", "two\n");
    const fs::path index = dir / ".git/index";
    // A tracked file as new as the index is racily clean: a status that may
    // take optional locks would write the index back.
    test::sh("touch -r " + sq(index.string()) + " " + sq((dir / "a.txt").string()));
    const std::string before = test::read_file(index);
    struct stat st_before {};
    ASSERT_EQ(::stat(index.c_str(), &st_before), 0);
    scan = parse_scan(bash_here()(scan_script({dir.string()}, false, true, true), std::nullopt, 60s)->out);
    ASSERT_TRUE(scan);
    const Row& r = scan->rows.at(0);
    EXPECT_EQ(r.dirty, true);
    EXPECT_EQ(r.behind, 1u);
    ASSERT_TRUE(r.tree);
    EXPECT_EQ(r.tree, r.upstream_tree) << "the untracked file is what origin committed";
    EXPECT_TRUE(adoptable(r));
    EXPECT_EQ(test::read_file(index), before);
    struct stat st_after {};
    ASSERT_EQ(::stat(index.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    for (const auto& e : fs::directory_iterator(dir / ".git")) {
        EXPECT_EQ(e.path().filename().string().find("cloud-sync"), std::string::npos) << e.path();
    }
}

TEST_F(HostSyncGit, HostScanNeverEntersAFolderOutsideTheJail) {
    clone(host_src() / "app");
    clone(sshd->host_home() / "outside/app");
    auto rep = round({"~/src/app", "~/outside/app", "~/src/missing"}, false);
    ASSERT_TRUE(rep) << rep.error();
    ASSERT_EQ(rep->rows.size(), 1u);
    EXPECT_EQ(rep->rows[0].root, "~/src/app");
    EXPECT_FALSE(rep->rows[0].dirty) << "a round without fetch reads no dirty state";
    EXPECT_FALSE(rep->rows[0].busy);
    EXPECT_EQ(rep->bad_roots, (std::vector<std::string>{"~/outside/app", "~/src/missing"}));
    EXPECT_FALSE(rep->fetched_at);
    const std::string script = scan_with_words({remote::rexpr("~/outside/app")}, {"~/outside/app"}, false, true, false, true);
    auto out = host_sh(sshd->alias())(script, std::nullopt, 30s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "R\t~/outside/app\tjail\n@@end\n");
}

TEST_F(HostSyncGit, RoundPushesAConventionalBranchWithUpstreamThenTracks) {
    const fs::path app = clone(host_src() / "app");
    git_in(app, "checkout -q -b feat/x && echo x > x.txt && git add x.txt && git commit -qm x");
    const std::string head = git_in(app, "rev-parse HEAD");
    auto rep = round({"~/src/app"}, true);
    ASSERT_TRUE(rep) << rep.error();
    const Row* r = row_at(*rep, app);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->upstream, head);
    EXPECT_TRUE(r->tracking);
    EXPECT_EQ(r->unpushed, 0u);
    EXPECT_EQ(origin_ref("feat/x"), head);
    EXPECT_EQ(git_in(app, "config --get branch.feat/x.merge"), "refs/heads/feat/x") << "pushed with -u";
    {
        auto lock = shared().lock();
        EXPECT_EQ((*lock)->pushed, (std::vector<std::string>{"feat/x"}));
        EXPECT_FALSE((*lock)->pushes.at(r->path).error);
    }
    // The next round finds it tracking and even: nothing to push.
    rep = round({"~/src/app"}, false);
    ASSERT_TRUE(rep);
    EXPECT_EQ(push_decision(*row_at(*rep, app)), PushDecision::InSync);
}

TEST_F(HostSyncGit, RoundPushesAMergeBranchAndLeavesProtectedAndSecrets) {
    const fs::path topic = clone(host_src() / "topic");
    advance_origin("main", "base.txt", "b");
    test::sh("cd " + sq((root() / "adv-1").string()) + " && git push -q origin main:feat/base");
    git_in(topic, "fetch -q origin && git checkout -q -b topic origin/feat/base && echo t > t.txt && git add t.txt && "
                  "git commit -qm t");
    const fs::path main_wt = clone(host_src() / "main");
    commit_in(main_wt, "m.txt");
    const fs::path secret = clone(host_src() / "secret");
    git_in(secret, "checkout -q -b feat/s && echo k=1 > .env && git add .env && git commit -qm env && echo y > y && "
                   "git add y && git commit -qm y");
    const std::string main_before = origin_ref("main");
    const std::string base_before = origin_ref("feat/base");

    auto rep = round({"~/src/topic", "~/src/main", "~/src/secret"}, false);
    ASSERT_TRUE(rep) << rep.error();
    const Row* t = row_at(*rep, topic);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->merge_head, t->head) << "the merge branch moved";
    EXPECT_FALSE(t->upstream);
    EXPECT_EQ(origin_ref("feat/base"), t->head);
    EXPECT_NE(base_before, t->head);
    EXPECT_EQ(origin_ref("topic"), "") << "nothing under the branch's own name";
    EXPECT_EQ(origin_ref("main"), main_before) << "a protected branch is not pushed";
    EXPECT_EQ(push_decision(*row_at(*rep, main_wt)), PushDecision::Protected);
    EXPECT_EQ(origin_ref("feat/s"), "") << "the secret's branch did not leave";
    auto lock = shared().lock();
    EXPECT_EQ((*lock)->pushed, (std::vector<std::string>{"feat/base"}));
    const auto& rec = (*lock)->pushes.at(row_at(*rep, secret)->path);
    EXPECT_EQ(rec.error, "Commits to push contain files that look like secrets: .env. Nothing was pushed; take them "
                         "out of those commits.");
    EXPECT_FALSE((*lock)->pushes.contains(row_at(*rep, main_wt)->path));
}

TEST_F(HostSyncGit, FailedPushIsHeldBackThenRetried) {
    test::write_file(origin / "hooks/pre-receive", "#!/bin/sh\necho 'refused by policy' >&2\nexit 1\n");
    fs::permissions(origin / "hooks/pre-receive", fs::perms::owner_all);
    const fs::path app = clone(host_src() / "app");
    git_in(app, "checkout -q -b feat/x && echo x > x.txt && git add x.txt && git commit -qm x");
    Time t0 = Clock::now();
    std::int64_t secs = 0;
    testing::set_clock([&] { return t0 + std::chrono::seconds(secs); });
    auto record = [&] {
        auto lock = shared().lock();
        EXPECT_EQ((*lock)->pushes.size(), 1u);
        return (*lock)->pushes.begin()->second;
    };
    ASSERT_TRUE(round({"~/src/app"}, false));
    auto first = record();
    ASSERT_TRUE(first.error);
    EXPECT_NE(first.error->find("pre-receive hook declined"), std::string::npos) << *first.error;
    {
        std::string path;
        if (auto lock = shared().lock()) path = (*lock)->pushes.begin()->first;
        EXPECT_EQ(push_error(path, first.head), first.error);
        EXPECT_FALSE(push_error(path, std::string(40, 'f')));
    }
    secs = 300;
    ASSERT_TRUE(round({"~/src/app"}, false));
    EXPECT_EQ(record().at, t0) << "held back for 300 s";
    commit_in(app, "y.txt");
    ASSERT_TRUE(round({"~/src/app"}, false));
    EXPECT_EQ(record().at, t0 + 300s) << "a new commit is tried at once";
    EXPECT_NE(record().head, first.head);
    secs = 601;
    ASSERT_TRUE(round({"~/src/app"}, false));
    EXPECT_EQ(record().at, t0 + 601s) << "and again after 300 s";
    testing::set_clock({});
}

TEST_F(HostSyncGit, TwentyFirstPushDropsTheOldest) {
    std::vector<std::string> earlier;
    for (int i = 1; i <= 20; ++i) earlier.push_back("feat/old" + std::to_string(i));
    if (auto lock = shared().lock()) (*lock)->pushed = earlier;
    const fs::path app = clone(host_src() / "app");
    git_in(app, "checkout -q -b feat/new");
    commit_in(app, "n.txt");
    ASSERT_TRUE(round({"~/src/app"}, false));
    earlier.erase(earlier.begin());
    earlier.push_back("feat/new");
    auto lock = shared().lock();
    EXPECT_EQ((*lock)->pushed, earlier);
}

TEST_F(HostSyncGit, FetchingRoundFastForwardsAndKeepsALocalFile) {
    const fs::path behind = clone(host_src() / "behind");
    const fs::path kept = clone(host_src() / "kept");
    test::write_file(kept / "config.local", "mine\n");
    const std::string new_head = advance_origin("main", "config.local", "origin's\n");
    auto rep = round({"~/src/behind", "~/src/kept"}, true);
    ASSERT_TRUE(rep) << rep.error();
    EXPECT_TRUE(rep->fetched_at);
    const Row* b = row_at(*rep, behind);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->head, new_head);
    EXPECT_EQ(b->behind, 0u);
    EXPECT_EQ(git_in(behind, "rev-parse HEAD"), new_head);
    const Row* k = row_at(*rep, kept);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->behind, 1u) << "left as scanned";
    EXPECT_NE(git_in(kept, "rev-parse HEAD"), new_head);
    EXPECT_EQ(test::read_file(kept / "config.local"), "mine\n");
}

TEST_F(HostSyncGit, FreshenEdgeCases) {
    const fs::path app = clone(host_src() / "app");
    const fs::path kept = clone(host_src() / "kept");
    test::write_file(kept / "config.local", "mine\n");
    advance_origin("main", "b.txt", "b");
    const std::string top = advance_origin("main", "config.local", "theirs");
    const Runner host = host_sh(sshd->alias());
    auto out = freshen_with(sshd->alias(), host, remote::rexpr("~/src/app"), "~/src/app", true);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "fast-forwarded 2 commit(s)");
    EXPECT_EQ(git_in(app, "rev-parse HEAD"), top);
    out = freshen_with(sshd->alias(), host, remote::rexpr("~/src/kept"), "~/src/kept", true);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "kept: a local config.local that origin adds");
    EXPECT_NE(git_in(kept, "rev-parse HEAD"), top);
    EXPECT_EQ(test::read_file(kept / "config.local"), "mine\n");
    out = freshen_with(sshd->alias(), host, remote::rexpr("~/src/app"), "~/src/app", true);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "nothing");

    clone(sshd->host_home() / "elsewhere");
    int runs = 0;
    Runner counting = [&](const std::string& s, std::optional<std::string> in, std::chrono::milliseconds l) {
        ++runs;
        return host(s, std::move(in), l);
    };
    out = freshen_with(sshd->alias(), counting, remote::rexpr("~/elsewhere"), "~/elsewhere", true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "~/elsewhere is outside ~/src and ~/corvex-orchestrator on the host.");
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(fs::exists(sshd->host_home() / "elsewhere/.git/FETCH_HEAD")) << "no git command ran there";
}

TEST_F(HostSyncGit, AdoptionMovesOnlyTheBranchAndIndex) {
    const fs::path dir = clone(root() / "here");
    test::write_file(dir / "b.txt", "two\n");
    test::write_file(dir / "node_modules/x.js", "x");
    const std::string up = advance_origin("main", "b.txt", "two\n");
    git_in(dir, "fetch -q origin");
    auto scan = parse_scan(bash_here()(scan_script({dir.string()}, false, true, true), std::nullopt, 60s)->out);
    ASSERT_TRUE(scan);
    const Row row = scan->rows.at(0);
    ASSERT_TRUE(adoptable(row));
    struct stat before {};
    ASSERT_EQ(::stat((dir / "b.txt").c_str(), &before), 0);

    // HEAD moved after the scan: nothing is adopted.
    git_in(dir, "commit -q --allow-empty -m moved");
    auto moved = bash_here()(adopt_script(row), std::nullopt, 120s);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->ok);
    EXPECT_EQ(moved->out, "");
    git_in(dir, "reset -q --soft HEAD~1");

    auto done = bash_here()(adopt_script(row), std::nullopt, 120s);
    ASSERT_TRUE(done);
    EXPECT_NE(done->out.find("@@ok"), std::string::npos) << done->err;
    EXPECT_EQ(git_in(dir, "rev-parse HEAD"), up);
    EXPECT_EQ(git_in(dir, "status --porcelain"), "?? node_modules/");
    EXPECT_EQ(test::read_file(dir / "b.txt"), "two\n");
    struct stat after {};
    ASSERT_EQ(::stat((dir / "b.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not written";
}

// One worktree on feat/x here and on the host, both at origin's commit.
class HostSyncBring : public HostSyncGit {
protected:
    void SetUp() override {
        HostSyncGit::SetUp();
        test::sh("cd " + sq((root() / "seed").string()) + " && git push -q origin main:feat/x");
        here = clone(root() / "here");
        there = clone(host_src() / "app");
        git_in(here, "checkout -q feat/x");
        git_in(there, "checkout -q feat/x");
    }
    std::expected<std::string, std::string> bring_it() { return bring(sshd->alias(), "Box", here.string(), "~/src/app"); }

    fs::path here;
    fs::path there;
};

TEST_F(HostSyncBring, SameCommitChangesNothing) {
    const std::string before = git_in(here, "rev-parse HEAD") + git_in(there, "rev-parse HEAD");
    EXPECT_EQ(bring_it(), "Both copies are at the same commit.");
    EXPECT_EQ(git_in(here, "rev-parse HEAD") + git_in(there, "rev-parse HEAD"), before);
    EXPECT_EQ(git_in(here, "for-each-ref refs/cloud-sync"), "");
}

TEST_F(HostSyncBring, HostAheadIsFetchedAndFastForwarded) {
    commit_in(there, "h1.txt");
    commit_in(there, "h2.txt");
    const std::string head = git_in(there, "rev-parse HEAD");
    if (auto lock = shared().lock()) (*lock)->reports["sshd-test"] = HostRep{};
    auto out = bring_it();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "This computer's feat/x is at Box's commit " + head.substr(0, 10) + ".");
    EXPECT_EQ(git_in(here, "rev-parse HEAD"), head);
    EXPECT_EQ(git_in(here, "rev-parse refs/cloud-sync/feat/x"), head) << "fetched into the private ref";
    EXPECT_EQ(origin_ref("feat/x").substr(0, 10), git_in(here, "rev-parse HEAD~2").substr(0, 10)) << "nothing pushed";
    auto lock = shared().lock();
    EXPECT_FALSE((*lock)->reports.contains("sshd-test")) << "the host is read afresh next tick";
}

TEST_F(HostSyncBring, HostAheadWhileDirtyHereIsRefused) {
    commit_in(there, "h1.txt");
    test::write_file(here / "a.txt", "mine\n");
    auto out = bring_it();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "This computer's copy has uncommitted changes and Box has new commits. Commit or discard "
                           "this computer's changes first.");
    EXPECT_EQ(test::read_file(here / "a.txt"), "mine\n");
}

TEST_F(HostSyncBring, ThisComputerAheadMovesUnlessTheLeadsBranch) {
    commit_in(here, "m.txt");
    const std::string head = git_in(here, "rev-parse HEAD");
    auto out = bring_it();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->starts_with("Box has this computer's work on feat/x now (" + head.substr(0, 10))) << *out;
    EXPECT_EQ(git_in(there, "rev-parse HEAD"), head);

    git_in(here, "checkout -q main");
    git_in(there, "checkout -q main");
    commit_in(here, "lead.txt");
    const std::string host_before = git_in(there, "rev-parse HEAD");
    out = bring_it();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "main is pushed by the lead only; merge this computer's commits on Box.");
    EXPECT_EQ(git_in(there, "rev-parse HEAD"), host_before);
}

TEST_F(HostSyncBring, RefusalsBeforeAnyWork) {
    git_in(there, "checkout -q main");
    auto out = bring_it();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Box's copy is on main and this computer's on feat/x.");
    git_in(there, "checkout -q --detach");
    out = bring_it();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Box's copy is on a detached HEAD and this computer's on feat/x.");
    git_in(here, "checkout -q --detach");
    out = bring_it();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "This computer's copy is on a detached HEAD.");
    for (auto [path, host_path] : {std::pair<std::string, std::string>{here.string(), "~/elsewhere/app"},
                                   {"relative/here", "~/src/app"}, {"", "~/src/app"}, {here.string(), "~/src/../x"}}) {
        out = bring(sshd->alias(), "Box", path, host_path);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "invalid folder") << path << " " << host_path;
    }
}

TEST_F(HostSyncBring, EndToEndTickPushesThereAndFollowsHere) {
    testing::set_watch(std::chrono::hours(1), {});
    commit_in(there, "host.txt");
    const std::string head = git_in(there, "rev-parse HEAD");
    const std::vector<Target> targets = {{sshd->alias(), "Box", here.string(), "~/src/app"}};
    auto first = tick(targets, true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(origin_ref("feat/x"), head) << "the host round pushed it";
    EXPECT_EQ(first->pushed, (std::vector<std::string>{"feat/x"}));
    EXPECT_TRUE(first->drift.empty()) << first->to_json().dump();
    ASSERT_EQ(first->mirrors.size(), 1u);
    auto second = tick(targets, true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->fast_forwarded, (std::vector<std::string>{"feat/x"}));
    EXPECT_EQ(git_in(here, "rev-parse HEAD"), head);
    EXPECT_TRUE(second->drift.empty()) << second->to_json().dump();
    {
        auto lock = shared().lock();
        EXPECT_TRUE((*lock)->running) << "the tick started the watcher";
        EXPECT_EQ((*lock)->targets, targets);
    }

    sshd->stop();
    Time later = Clock::now() + 200s;
    testing::set_clock([&] { return later; });
    auto third = tick(targets, false);
    testing::set_clock({});
    ASSERT_TRUE(third) << third.error();
    ASSERT_EQ(third->drift.size(), 1u) << third->to_json().dump();
    EXPECT_EQ(third->drift[0].kind, Kind::FetchFailed);
    EXPECT_EQ(third->drift[0].text, "Box could not be read; nothing is synced with it now.");
    EXPECT_TRUE(third->drift[0].blocked && !third->drift[0].blocked->empty());
    stop_watcher();
}

}  // namespace
}  // namespace corvex::host_sync::git_test
