/*
 * Follows an app update from the kept copy of the old version to the outcome reported to the
 * person, using a temporary data folder. The state shared by the steps is the JSON record
 * update/guard.json, so the tests put a record in place, run a step for a given version and read
 * the file back. A good update goes from Armed through Started, and perhaps Quit, to Reported; a
 * failed one goes through RollingBack to RolledBack. Record steps wait for guard.lock, while a
 * restore held under restore.lock is left to its holder. The watcher is tested with a shell script
 * standing in the kept copy's place.
 */
#include "app/update_guard.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "command/registry.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_guard::Guard;
using update_guard::Outcome;
using update_guard::Phase;

// SetUp makes the data folder but not the update folder inside it, so tests can check that a step
// without a record creates nothing. The app is a small script file, not a bundle.
class UpdateGuard : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        data = app_data();
        fs::create_directories(data);
        app = root() / "opt" / "corvex";
        test::write_file(app, "#!/bin/sh\necho v1\n");
    }

    fs::path record() const { return data / "update" / "guard.json"; }

    // A record as `keep` would leave it, with a kept copy in place.
    Guard armed(const std::string& from = "1.0.0", const std::string& to = "1.1.0") {
        // The copy has to lie under kept_dir, because a record that points elsewhere reads as no
        // record.
        auto kept = update_guard::kept_dir(data) / "corvex";
        test::write_file(kept, "old app");
        // After the phase come pid, why and skip, all empty, and then attach, which is true.
        Guard g{from, to, app, kept, Phase::Armed, std::nullopt, std::nullopt, std::nullopt, true};
        EXPECT_TRUE(update_guard::save(data, g));
        return g;
    }

    // Goes through armed() first, so every call brings back the kept copy and the versions 1.0.0
    // to 1.1.0, even when an earlier step in the same test removed them. The edit runs after the
    // phase is set and before the second save.
    Guard with_phase(Phase p, std::function<void(Guard&)> edit = {}) {
        Guard g = armed();
        g.phase = p;
        if (edit) edit(g);
        EXPECT_TRUE(update_guard::save(data, g));
        return g;
    }

    // Reads the phase from disk, not from a Guard the test still holds. For an unreadable record
    // it returns Armed, but the failed expectation has already marked the test as failed by then.
    Phase phase() {
        auto g = update_guard::load(data);
        EXPECT_TRUE(g);
        return g ? g->phase : Phase::Armed;
    }

    fs::path data;
    fs::path app;
};

// Holds an exclusive lock on `path` in another process until dropped.
class ForeignLock {
public:
    explicit ForeignLock(const fs::path& path) {
        // The flock program creates the file if it is missing and holds the lock while its child
        // command sleeps. The 30 seconds also limit how long a forgotten holder can stay in the
        // way.
        auto c = process::Child::start(process::Command("flock", {path.string(), "sleep", "30"}));
        if (!c) throw std::runtime_error(c.error().message);
        m_child.emplace(std::move(*c));
        // Wait until the lock is taken: a try of our own then fails.
        const bool taken = test::eventually([&] {
            // Until the file exists the open fails, and the condition is simply tried again. If
            // this probe gets the lock itself, closing the descriptor at the end of the lambda
            // gives it back, so the holder can still take it.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
        });
        if (!taken) throw std::runtime_error("the lock was not taken");
    }

private:
    std::optional<process::Child> m_child;
};

// The text is compared literally, so indentation, key order and the final newline are part of the
// format. Empty optionals are written as null and not left out.
TEST_F(UpdateGuard, RecordFileHoldsAllKeysInOrder) {
    Guard g = armed();
    EXPECT_EQ(test::read_file(record()),
              "{\n"
              "  \"from\": \"1.0.0\",\n"
              "  \"to\": \"1.1.0\",\n"
              "  \"target\": \"" + app.string() + "\",\n"
              "  \"kept\": \"" + (update_guard::kept_dir(data) / "corvex").string() + "\",\n"
              "  \"phase\": \"armed\",\n"
              "  \"pid\": null,\n"
              "  \"why\": null,\n"
              "  \"skip\": null,\n"
              "  \"attach\": true\n"
              "}\n");
    EXPECT_EQ(update_guard::load(data), g);

    // The largest 32-bit value has to survive the round trip without turning negative or being
    // cut.
    g.pid = 4294967295u;
    g.why = "crashed";
    g.skip = "1.0.9";
    g.phase = Phase::RollingBack;
    ASSERT_TRUE(update_guard::save(data, g));
    EXPECT_EQ(update_guard::load(data), g);
}

TEST_F(UpdateGuard, ReadingRules) {
    const std::string kept = (update_guard::kept_dir(data) / "corvex").string();
    // The phase is passed as raw JSON, so a case can give null as well as a quoted name. The extra
    // part brings its own leading comma: ",\"pid\":0" yields a document ending in
    // "phase":"started","pid":0}.
    auto doc = [&](const std::string& extra, const std::string& phase = "\"started\"") {
        return "{\"from\":\"1\",\"to\":\"2\",\"target\":\"" + app.string() + "\",\"kept\":\"" + kept +
               "\",\"phase\":" + phase + extra + "}";
    };
    struct Case {
        std::string text;
        bool readable;
    };
    // A pid must be a whole number from 0 to 4294967295, so 4294967296 is refused instead of
    // wrapping to 0. Unknown keys are accepted, but a repeated key makes the whole record
    // unreadable, even inside an unknown object.
    const Case cases[] = {
        {doc(""), true},  // attach missing reads as false; optional values missing
        {doc(",\"pid\":null,\"why\":null,\"skip\":null,\"attach\":false"), true},
        {doc(",\"pid\":0,\"extra\":[1,2]"), true},
        {doc(",\"pid\":4294967295"), true},
        {doc(",\"pid\":4294967296"), false},
        {doc(",\"pid\":-1"), false},
        {doc(",\"pid\":1.5"), false},
        {doc(",\"pid\":\"7\""), false},
        {doc(",\"attach\":\"yes\""), false},
        {doc(",\"why\":3"), false},
        {doc("", "\"finished\""), false},
        {doc("", "null"), false},
        {doc(",\"phase\":\"armed\""), false},  // a key given twice
        {doc(",\"extra\":{\"a\":1,\"a\":2}"), false},
        {"{\"from\":\"1\",\"to\":\"2\",\"target\":\"" + app.string() + "\",\"kept\":\"" + kept + "\"}", false},
        {"{\"from\":\"1\",", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        // The text is written directly because save could not produce most of these documents.
        test::write_file(record(), c.text);
        auto g = update_guard::load(data);
        EXPECT_EQ(g.has_value(), c.readable) << c.text;
        if (g && c.text == doc("")) {
            EXPECT_FALSE(g->attach);
            EXPECT_EQ(g->pid, std::nullopt);
        }
        // Nothing is moved or rewritten: the file stays for the next save.
        EXPECT_EQ(test::read_file(record()), c.text);
    }
}

TEST_F(UpdateGuard, RecordsWithPathsOutsideTheirPlaceReadAsNone) {
    // These two folders differ in name alone: an existing folder is accepted as the target if it
    // is an .app bundle, and a plain one is refused.
    fs::create_directories(root() / "plain-folder");
    fs::create_directories(root() / "Corvex.app");
    auto kept = update_guard::kept_dir(data);
    struct Case {
        fs::path target;
        fs::path kept;
        bool readable;
    };
    // Both paths must be absolute and free of "..", even where the dots would lead back to the
    // right place. The "kept2" case shares its leading text with the kept folder, so a plain
    // string prefix test would wrongly let it through. A target that does not exist yet is
    // accepted.
    const Case cases[] = {
        {app, kept / "corvex", true},
        {app, "update/kept/corvex", false},
        {app, kept / ".." / "kept" / "corvex", false},
        {app, data / "update" / "kept2" / "corvex", false},
        {root() / "opt" / ".." / "corvex", kept / "corvex", false},
        {"opt/corvex", kept / "corvex", false},
        {"/", kept / "corvex", false},
        {root() / "plain-folder", kept / "x", false},
        {root() / "Corvex.app", kept / "Corvex.app", true},
        {root() / "not-there-yet", kept / "x", true},
    };
    for (const auto& c : cases) {
        Guard g{"1", "2", c.target, c.kept, Phase::Armed, std::nullopt, std::nullopt, std::nullopt, true};
        // Saving succeeds for the bad paths too; the rule is applied on loading.
        ASSERT_TRUE(update_guard::save(data, g));
        EXPECT_EQ(update_guard::load(data).has_value(), c.readable) << c.target << " " << c.kept;
    }
}

TEST_F(UpdateGuard, PathsThatAreNotTextCannotBeSaved) {
    // The byte FF cannot occur in UTF-8, so this path has no form as JSON text. The save must fail
    // before it leaves a file behind.
    Guard g{"1", "2", "/opt/cor\xFFvex", update_guard::kept_dir(data) / "x", Phase::Armed,
            std::nullopt, std::nullopt, std::nullopt, true};
    auto st = update_guard::save(data, g);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(UpdateGuard, KeepCopiesTheAppAndArmsTheRecord) {
    // Without an app path, keep succeeds with false, meaning that nothing was kept, and does not
    // even create the update folder.
    auto none = update_guard::keep(data, "1.0.0", "1.1.0", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(data / "update"));

    ::chmod(app.c_str(), 0751);
    auto kept = update_guard::keep(data, "1.0.0", "1.1.0", app);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(*kept);
    auto copy = update_guard::kept_dir(data) / "corvex";
    EXPECT_EQ(test::read_file(copy), test::read_file(app));
    struct stat st{};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, including the special ones. The
    // unusual mode 0751 shows that the mode was carried over and did not come from a default.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    auto g = update_guard::load(data);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (Guard{"1.0.0", "1.1.0", app, copy, Phase::Armed, std::nullopt, std::nullopt, std::nullopt, true}));

    // A second keep takes the place of the first copy; skip is carried over
    // unless it is the version now being installed.
    g->skip = "1.0.5";
    ASSERT_TRUE(update_guard::save(data, *g));
    auto bundle = root() / "apps" / "Corvex.app";
    test::write_file(bundle / "Contents" / "MacOS" / "corvex", "bin");
    test::write_file(bundle / "Contents" / "Info.plist", "plist");
    ASSERT_TRUE(update_guard::keep(data, "1.1.0", "1.2.0", bundle));
    // The first copy was called "corvex" and the new one is "Corvex.app", so a copy that was not
    // cleared away would still be visible here.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(test::read_file(update_guard::kept_dir(data) / "Corvex.app" / "Contents" / "MacOS" / "corvex"), "bin");
    EXPECT_EQ(update_guard::load(data)->skip, "1.0.5");

    // The version being installed is the skipped one, 1.0.5. Installing it ends the skip, so the
    // field comes back empty.
    ASSERT_TRUE(update_guard::keep(data, "1.2.0", "1.0.5", app));
    EXPECT_EQ(update_guard::load(data)->skip, std::nullopt);
}

TEST_F(UpdateGuard, FailedCopyLeavesNoKeptFolderAndTheOldRecord) {
    Guard before = armed();
    auto before_text = test::read_file(record());
    auto tree = root() / "tree";
    test::write_file(tree / "a", "1");
    // Copying takes a link's content, so a link to nothing fails with "No such file or directory"
    // and the copy of the tree cannot be completed.
    fs::create_symlink(root() / "nowhere", tree / "b-dangling");
    auto r = update_guard::keep(data, "1.1.0", "1.2.0", tree);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("No copy of Corvex 1.1.0 could be kept: No such file or directory"))
        << r.error().message;
    // The copy made by armed() is gone as well as the partial new one. The record is unchanged, so
    // after this failure it names a kept copy that is no longer there.
    EXPECT_FALSE(fs::exists(update_guard::kept_dir(data)));
    EXPECT_EQ(test::read_file(record()), before_text);

    // The root path has no last component from which the copy could take its name.
    auto nameless = update_guard::keep(data, "1", "2", fs::path("/"));
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message, "The app's location has no name.");
}

TEST_F(UpdateGuard, RemoveAnyNeverFollowsLinks) {
    auto real = root() / "real";
    test::write_file(real / "inside", "x");
    // The link itself must go while the folder it points to keeps its content. Following it would
    // delete files outside the update's own place.
    fs::create_directory_symlink(real, root() / "link");
    update_guard::remove_any(root() / "link");
    EXPECT_FALSE(update_guard::exists(root() / "link"));
    EXPECT_TRUE(fs::exists(real / "inside"));

    auto tree = root() / "tree";
    test::write_file(tree / "sub" / "f", "x");
    // The same holds for a link met deeper in a tree during the recursive removal.
    fs::create_directory_symlink(real, tree / "sub" / "to-real");
    update_guard::remove_any(tree);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(real / "inside"));
    update_guard::remove_any(root() / "missing");  // nothing to do, no failure
}

TEST_F(UpdateGuard, CopyRecCarriesTreesLinksAsContentAndModes) {
    auto src = root() / "src";
    test::write_file(src / "bin" / "tool", "tool");
    test::write_file(root() / "elsewhere", "linked content");
    fs::create_symlink(root() / "elsewhere", src / "bin" / "link");
    ::chmod((src / "bin").c_str(), 0750);
    ASSERT_TRUE(update_guard::copy_rec(src, root() / "dst"));
    EXPECT_EQ(test::read_file(root() / "dst" / "bin" / "tool"), "tool");
    // The copy holds the linked file's content and so does not depend on a file elsewhere that may
    // change or vanish.
    EXPECT_FALSE(fs::is_symlink(root() / "dst" / "bin" / "link"));
    EXPECT_EQ(test::read_file(root() / "dst" / "bin" / "link"), "linked content");
    struct stat st{};
    ::stat((root() / "dst" / "bin").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The destination must not exist yet. A second copy over the same folder fails instead of
    // merging into it.
    EXPECT_FALSE(update_guard::copy_rec(src, root() / "dst"));  // an existing destination folder
}

TEST_F(UpdateGuard, WithoutARecordNothingHappensAndNothingIsMade) {
    EXPECT_FALSE(update_guard::at_start(data, "1.0.0", 42));
    update_guard::quitting(data, "1.0.0");
    EXPECT_EQ(update_guard::confirm(data, "1.0.0"), std::nullopt);
    EXPECT_EQ(update_guard::skipped(data), std::nullopt);
    EXPECT_FALSE(update_guard::spawn_watch(data, app));
    EXPECT_FALSE(update_guard::spawn_rewatch(data));
    // The lock files live in the update folder too, so a step that prepared its lock before
    // looking for a record would be caught here.
    EXPECT_FALSE(fs::exists(data / "update"));
}

TEST_F(UpdateGuard, UpdateThatLandsIsStartedThenReportedOnce) {
    armed("1.0.0", "1.1.0");
    // The new version is running, so the armed record becomes Started with the pid passed in.
    EXPECT_FALSE(update_guard::at_start(data, "1.1.0", 4242));
    auto g = update_guard::load(data);
    EXPECT_EQ(g->phase, Phase::Started);
    EXPECT_EQ(g->pid, 4242u);

    // An orderly quit clears the pid, so the record no longer points at a process that is ending.
    // The next start of the same version fills it in again.
    update_guard::quitting(data, "1.1.0");
    EXPECT_EQ(phase(), Phase::Quit);
    EXPECT_EQ(update_guard::load(data)->pid, std::nullopt);
    EXPECT_FALSE(update_guard::at_start(data, "1.1.0", 4343));
    EXPECT_EQ(update_guard::load(data)->pid, 4343u);

    auto outcome = update_guard::confirm(data, "1.1.0");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->to_json().dump(), R"({"kind":"updated","from":"1.0.0","to":"1.1.0"})");
    EXPECT_FALSE(fs::exists(update_guard::kept_dir(data)));
    // The record stays on disk in phase Reported, and that makes the second confirm answer
    // nothing.
    EXPECT_EQ(phase(), Phase::Reported);
    EXPECT_EQ(update_guard::confirm(data, "1.1.0"), std::nullopt);
}

TEST_F(UpdateGuard, UpdateThatDidNotHappenIsSettledQuietly) {
    armed("1.0.0", "1.1.0");
    // The old version starting while the record is still Armed shows that the install did not take
    // place. The record is closed and the copy removed, with nothing to tell the person.
    EXPECT_FALSE(update_guard::at_start(data, "1.0.0", 1));
    EXPECT_EQ(phase(), Phase::Reported);
    EXPECT_FALSE(fs::exists(update_guard::kept_dir(data)));
    EXPECT_EQ(update_guard::confirm(data, "1.0.0"), std::nullopt);
}

TEST_F(UpdateGuard, OtherVersionsChangeNothing) {
    armed("1.0.0", "1.1.0");
    auto text = test::read_file(record());
    // Version 2.0.0 is neither the record's old version nor its new one, so the file must stay the
    // same to the byte.
    EXPECT_FALSE(update_guard::at_start(data, "2.0.0", 1));
    EXPECT_EQ(update_guard::confirm(data, "2.0.0"), std::nullopt);
    EXPECT_EQ(test::read_file(record()), text);

    with_phase(Phase::Started, [](Guard& g) { g.pid = 9; });
    // A started record belongs to the new version, 1.1.0, so the old version quitting must not
    // move it to Quit or clear its pid.
    update_guard::quitting(data, "1.0.0");
    EXPECT_EQ(phase(), Phase::Started);
    // In these two phases a start changes nothing, whichever of the two versions it is. The text
    // is read again in each round because with_phase has just rewritten the record.
    for (Phase p : {Phase::RolledBack, Phase::Reported}) {
        with_phase(p);
        text = test::read_file(record());
        EXPECT_FALSE(update_guard::at_start(data, "1.1.0", 1));
        EXPECT_FALSE(update_guard::at_start(data, "1.0.0", 1));
        EXPECT_EQ(test::read_file(record()), text);
    }
}

TEST_F(UpdateGuard, RolledBackIsReportedWithItsReason) {
    // No reason is stored here, so the outcome falls back to "did not start".
    with_phase(Phase::RolledBack);
    auto outcome = update_guard::confirm(data, "1.0.0");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->to_json().dump(),
              R"({"kind":"rolled_back","from":"1.0.0","to":"1.1.0","why":"did not start"})");
    EXPECT_FALSE(fs::exists(update_guard::kept_dir(data)));

    with_phase(Phase::RolledBack, [](Guard& g) { g.why = "crashed at start"; });
    // Being asked by the new version must not use up the report; the old version still gets it on
    // the next line.
    EXPECT_EQ(update_guard::confirm(data, "1.1.0"), std::nullopt);  // not the old version
    EXPECT_EQ(update_guard::confirm(data, "1.0.0")->why, "crashed at start");
}

TEST_F(UpdateGuard, InterruptedRestoreIsFinishedAtStart) {
    // Sets up a restore that stopped halfway: the app is missing, the old one waits beside it as
    // .corvex.restore and the new one lies in .corvex.failed. The kept copy says "old app" and the
    // restore file "old app back", so the content shows which of them was put in place.
    Guard g = with_phase(Phase::RollingBack, [](Guard& r) { r.pid = 7; });
    fs::remove(app);
    auto restore = app.parent_path() / ".corvex.restore";
    auto failed = app.parent_path() / ".corvex.failed";
    test::write_file(restore, "old app back");
    test::write_file(failed, "new app");

    EXPECT_FALSE(update_guard::at_start(data, "1.0.0", 50));
    EXPECT_EQ(test::read_file(app), "old app back");
    EXPECT_FALSE(fs::exists(restore));
    EXPECT_FALSE(fs::exists(failed));
    auto after = update_guard::load(data);
    EXPECT_EQ(after->phase, Phase::RolledBack);
    // The version that was rolled back becomes the skipped one, which is what skipped() answers
    // below.
    EXPECT_EQ(after->skip, "1.1.0");
    EXPECT_EQ(after->pid, std::nullopt);
    EXPECT_EQ(update_guard::skipped(data), "1.1.0");
}

TEST_F(UpdateGuard, FailedSiblingIsUsedWhenNoRestoreIsThere) {
    with_phase(Phase::RollingBack);
    fs::remove(app);
    // With the app gone and no restore file, the failed sibling goes back to the app's place,
    // although the kept copy is there as well. The file's content proves where it came from.
    test::write_file(app.parent_path() / ".corvex.failed", "new app");
    update_guard::at_start(data, "1.0.0", 1);
    EXPECT_EQ(test::read_file(app), "new app");
}

TEST_F(UpdateGuard, NewVersionStartingDuringARollBackTakesOver) {
    with_phase(Phase::RollingBack, [](Guard& g) { g.why = "slow"; });
    // The new version did come up after all, so the roll-back is called off: the phase returns to
    // Started, the new pid is stored and the old reason is cleared. This is the one place in these
    // tests where at_start answers true.
    EXPECT_TRUE(update_guard::at_start(data, "1.1.0", 77));
    auto g = update_guard::load(data);
    EXPECT_EQ(g->phase, Phase::Started);
    EXPECT_EQ(g->pid, 77u);
    EXPECT_EQ(g->why, std::nullopt);

    with_phase(Phase::RollingBack);
    // Without a kept copy the new version still takes over the record, but at_start answers false.
    update_guard::remove_any(update_guard::kept_dir(data));
    EXPECT_FALSE(update_guard::at_start(data, "1.1.0", 78));
    EXPECT_EQ(phase(), Phase::Started);
}

TEST_F(UpdateGuard, RestoreHeldByAnotherProcessIsLeftToIt) {
    with_phase(Phase::RollingBack);
    fs::remove(app);
    test::write_file(app.parent_path() / ".corvex.restore", "x");
    auto text = test::read_file(record());
    // Here the start does not wait as it does for guard.lock. It leaves the record and the missing
    // app as they are, because two processes moving the same files could undo each other's work.
    ForeignLock held(data / "update" / "restore.lock");
    EXPECT_FALSE(update_guard::at_start(data, "1.0.0", 1));
    EXPECT_EQ(test::read_file(record()), text);
    EXPECT_FALSE(fs::exists(app));
}

// Whether the kernel lists a process blocked on a flock of `path`.
bool someone_waits_for_lock(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    // In /proc/locks the inode follows the last colon of the device numbers and ends with a space.
    // Both marks are needed: ":12 " does not match a line for inode 123. The arrow searched for
    // below marks a waiting request, not a held lock.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

TEST_F(UpdateGuard, RecordStepsWaitForTheGuardLock) {
    armed("1.0.0", "1.1.0");
    auto lock_path = data / "update" / "guard.lock";
    std::optional<ForeignLock> held(std::in_place, lock_path);
    // If an assertion below returns early, the future's destructor waits for this thread. The
    // holder's sleep is limited, so that wait ends too.
    auto step = std::async(std::launch::async, [&] { update_guard::at_start(data, "1.1.0", 5); });
    // The step is blocked on the lock, and has not written its phase meanwhile.
    ASSERT_TRUE(test::eventually([&] { return someone_waits_for_lock(lock_path); }));
    EXPECT_EQ(step.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(phase(), Phase::Armed);
    held.reset();
    // Sixty seconds outlast the holder's 30-second sleep, so the step gets its turn even if the
    // lock is released only when that sleep ends.
    ASSERT_EQ(step.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(phase(), Phase::Started);
}

TEST_F(UpdateGuard, WatcherStartsFromTheKeptCopyWithItsCommandLine) {
    auto out = root() / "watcher-args";
    Guard g = armed();
    // The script takes the place of the kept program and writes its arguments to a file, one per
    // line, so the test can read the exact command line.
    test::write_file(g.kept, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + "'\n");
    fs::permissions(g.kept, fs::perms::owner_all);

    // The app may have a new location by the time the watcher starts. The path given here is
    // passed to the watcher and also replaces the target in the record.
    auto moved = root() / "moved" / "corvex";
    ASSERT_TRUE(update_guard::spawn_watch(data, moved));
    const std::string want =
        "update-watch\n" + data.string() + "\n" + moved.string() + "\n" + std::to_string(::getpid()) + "\n";
    // The watcher is a separate process and its redirection creates the file before anything is
    // written, so the content is polled and not just the file's existence.
    EXPECT_TRUE(test::eventually([&] { return test::read_file(out) == want; })) << test::read_file(out);
    EXPECT_EQ(update_guard::load(data)->target, moved);

    // Re-attaching passes "attach", and only for a started record.
    fs::remove(out);
    // The record is still Armed, and attaching again is meant for an app that is already running.
    // The reverse holds below: spawn_watch refuses a record that is Started.
    EXPECT_FALSE(update_guard::spawn_rewatch(data));
    Guard started = *update_guard::load(data);
    started.phase = Phase::Started;
    ASSERT_TRUE(update_guard::save(data, started));
    EXPECT_FALSE(update_guard::spawn_watch(data, std::nullopt));
    ASSERT_TRUE(update_guard::spawn_rewatch(data));
    EXPECT_TRUE(test::eventually([&] { return test::read_file(out).ends_with("\nattach\n"); })) << test::read_file(out);

    // The attach flag alone is enough to stop a watcher from being attached again, even in the
    // right phase.
    started.attach = false;
    ASSERT_TRUE(update_guard::save(data, started));
    EXPECT_FALSE(update_guard::spawn_rewatch(data));
}

TEST_F(UpdateGuard, WatcherNeedsAKeptProgram) {
    Guard g = armed();
    update_guard::remove_any(update_guard::kept_dir(data));
    EXPECT_FALSE(update_guard::spawn_watch(data, std::nullopt));
    // A kept folder without the program inside it.
    fs::create_directories(g.kept);
    EXPECT_FALSE(update_guard::run_watcher(data, g, std::nullopt));
}

TEST_F(UpdateGuard, CommandsAnswerForThisBuild) {
    command::Registry reg;
    update_guard::register_commands(reg);
    test::RecordingHost host;
    host.set_data_dir(data);
    // Looks a command up by name and runs its handler with the recording host. The result of find
    // is used directly, so a name passed here must be registered.
    auto call = [&](const char* name, Json payload = Json::object()) {
        command::Call c(name, std::move(payload), nullptr, &host);
        return (*reg.find(name))(c);
    };
    auto keep = call("update_keep", {{"to", "0.6.0"}});
    ASSERT_TRUE(keep) << keep.error().message;
    EXPECT_EQ(*keep, Json(false));
    EXPECT_FALSE(fs::exists(data / "update"));
    EXPECT_FALSE(call("update_keep"));  // "to" is required

    EXPECT_EQ(*call("update_confirm"), Json(nullptr));
    EXPECT_EQ(*call("update_skipped"), Json(nullptr));

    // A record left by a build that could keep itself is still honoured.
    ASSERT_EQ(update_guard::version(), "0.5.2");
    Guard g = armed("0.5.1", "0.5.2");
    g.skip = "0.5.0";
    ASSERT_TRUE(update_guard::save(data, g));
    EXPECT_EQ(*call("update_skipped"), Json("0.5.0"));
    EXPECT_EQ(call("update_confirm")->dump(), R"({"kind":"updated","from":"0.5.1","to":"0.5.2"})");
    EXPECT_EQ(*call("update_confirm"), Json(nullptr));

    // Before the shell knows its data folder.
    host.set_data_dir(std::nullopt);
    // Without a data folder, update_keep fails with a sentence, while the two queries answer null
    // just as they do when there is no record.
    auto refused = call("update_keep", {{"to", "0.6.0"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The app's data folder is not ready yet.");
    EXPECT_EQ(*call("update_skipped"), Json(nullptr));
    EXPECT_EQ(*call("update_confirm"), Json(nullptr));
}

}  // namespace
}  // namespace corvex
