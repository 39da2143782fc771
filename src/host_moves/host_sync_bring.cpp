// Bringing a host's work to this computer, or this computer's to the host:
// the one safe step that fits how the two copies stand.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_moves/host_sync.hpp"
#include "host_moves/remote_move.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"

namespace corvex::host_sync {

namespace {

using namespace std::chrono_literals;

// Scans both copies, refuses when their branches differ, and asks the host how its HEAD relates to
// this computer's. From those answers bring_with settles one step: take over origin's commit, send
// work to the host through remote_move::move_with, or fetch the host's commit and fast-forward to
// it. Refusals and failed runs come back as the error side of the result, ready to be shown. Both
// runners and the fetch are passed in, so nothing here picks the machine it runs on.
std::unexpected<std::string> refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

}  // namespace

// Git hands GIT_SSH_COMMAND to a shell, so each word is quoted on its own here. The caller quotes
// the whole string once more for the outer script, and dropping either layer would split a path
// that holds a space.
std::string fetch_ssh_command() {
    std::string cmd = remote::sq(remote::ssh_path());
    for (const auto& word : remote::base_args()) cmd += " " + remote::sq(word);
    return cmd;
}

// Returns nullopt on success and a sentence on failure, the reverse of the std::expected results
// elsewhere.
std::optional<std::string> fetch_from_host_with(const Runner& mac, const std::string& alias, const std::string& path,
                                                const std::string& host_folder, const std::string& branch) {
    const std::string source = alias + ":" + host_folder;
    // For branch feat/x this reads +refs/heads/feat/x:refs/cloud-sync/feat/x. The separate
    // namespace leaves local branches and origin's tracking refs alone, and the plus lets a later
    // fetch replace the ref even after the host rewrote its branch.
    const std::string refspec = "+refs/heads/" + branch + ":refs/cloud-sync/" + branch;
    const std::string script = "cd " + remote::sq(path) + " && GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND=" +
                               remote::sq(fetch_ssh_command()) + " git fetch -q --no-tags " + remote::sq(source) + " " +
                               remote::sq(refspec) + " 2>&1";
    auto run = mac(script, std::nullopt, 300s);
    if (!run) return run.error();
    if (run->ok) return std::nullopt;
    return "Fetching from " + alias + " failed: " + remote_move::last_line(run->out + "\n" + run->err);
}

// The order of the tests matters: branches are compared before any relation is asked, and adoption
// returns before the host is asked about commits. The caller must have checked both paths; jail
// only adds the shell test on the host side.
std::expected<std::string, std::string> bring_with(const Runner& mac, const std::string& alias, const Runner& host,
                                                   const FetchFn& fetch, const std::string& home,
                                                   const std::string& label, const std::string& path,
                                                   const std::string& host_path, bool jail) {
    (void)alias;
    using remote::sq;
    const std::string host_folder = remote_move::absolute(home, host_path);
    auto mine = scan_one(mac, sq(path), path, false);
    if (!mine) return refuse(mine.error());
    if (!*mine) return refuse("This computer's copy could not be read.");
    auto theirs = scan_one(host, sq(host_folder), host_folder, jail);
    if (!theirs) return refuse(theirs.error());
    if (!*theirs) return refuse(label + "'s copy could not be read.");
    const Row& here = **mine;
    const Row& there = **theirs;
    if (!here.branch) return refuse("This computer's copy is on a detached HEAD.");
    const std::string& branch = *here.branch;
    if (!there.branch || *there.branch != branch) {
        return refuse(label + "'s copy is on " + there.branch.value_or("a detached HEAD") + " and this computer's on " +
                      branch + ".");
    }
    // Busy is optional, so only a known merge or rebase stops the work here; an unset value passes
    // on.
    if (here.busy == true) return refuse("A merge or rebase is in progress on this computer. Finish it first.");
    // The files already equal origin's commit, so only the branch and index have to move. Nothing
    // is exchanged with the host in this call, whichever way the script ends.
    if (adoptable(here)) {
        auto adopted = mac(adopt_script(here), std::nullopt, 120s);
        if (!adopted) return refuse(adopted.error());
        if (adopted->out.find("@@ok") != std::string::npos) {
            return "This computer's " + branch + " now has origin's commit (the files were already the same).";
        }
        return refuse("This computer's files changed meanwhile; nothing was done.");
    }

    // How the host's HEAD stands to this computer's head; the folder is
    // entered only after the jail test.
    const std::string mh = sq(here.head);
    std::string rel = "P=" + sq(host_folder) + "\n";
    if (jail) rel += remote::jail_sh("P");
    // An unknown commit ends the script early, since merge-base could not judge it. Equal heads
    // print both @@hostdesc and @@macdesc, because a commit counts as its own ancestor. The
    // closing true hides the status 1 that merge-base gives for a plain no.
    rel += "cd \"$P\" || exit 0; git cat-file -e " + mh + "^{commit} 2>/dev/null || { echo @@nomac; exit 0; }; " +
           "git merge-base --is-ancestor " + mh + " HEAD && echo @@hostdesc; git merge-base --is-ancestor HEAD " + mh +
           " && echo @@macdesc; true";
    auto asked = host(rel, std::nullopt, 30s);
    if (!asked) return refuse(asked.error());
    const bool nomac = asked->out.find("@@nomac") != std::string::npos;
    const bool hostdesc = asked->out.find("@@hostdesc") != std::string::npos;
    const bool macdesc = asked->out.find("@@macdesc") != std::string::npos;
    const bool same = here.head == there.head;
    const bool dirty = here.dirty == true;
    const std::string diverged =
        label + " and this computer both have commits of their own on " + branch + ". Merge them on " + label + ".";

    // Lead sends commits the host lacks, Move sends uncommitted changes on top of a shared commit,
    // and Take brings the host's newer commits here.
    enum class Step { Lead, Move, Take };
    std::optional<Step> step;
    if (nomac) {
        step = Step::Lead;
    } else if (hostdesc && !same) {
        step = Step::Take;
    } else if (macdesc) {
        if (!dirty && same) return std::string("Both copies are at the same commit.");
        step = same ? Step::Move : Step::Lead;
    } else if (dirty) {
        // Reached when neither head descends from the other, or when the script printed no marker.
        // Move is only provisional here: unless the heads are equal, the test before move_with
        // refuses it as diverged.
        step = Step::Move;
    } else {
        if (same) return std::string("Both copies are at the same commit.");
        return refuse(diverged);
    }

    // Move is left out on purpose: at the same commit it carries uncommitted changes and puts no
    // new commit on the protected branch.
    if (*step == Step::Lead && is_protected(branch)) {
        return refuse(branch + " is pushed by the lead only; merge this computer's commits on " + label + ".");
    }
    if (*step == Step::Lead || *step == Step::Move) {
        if (!(nomac || macdesc || same)) return refuse(diverged);
        auto moved = remote_move::move_with(mac, host, home, path, host_folder, false, {});
        if (!moved) return refuse(moved.error());
        return label + " has this computer's work on " + branch + " now (" + moved->fingerprint + ").";
    }

    if (dirty) {
        return refuse("This computer's copy has uncommitted changes and " + label +
                      " has new commits. Commit or discard this computer's changes first.");
    }
    if (auto failed = fetch(path, host_folder, branch)) return refuse(*failed);
    // HEAD is compared again because the fetch may have taken minutes. The merge names the scanned
    // commit, not the fetched ref, so commits the host made since the scan do not slip in.
    const std::string ff = "cd " + sq(path) + " && [ \"$(git rev-parse HEAD)\" = " + mh + " ] && git merge -q --ff-only " +
                           sq(there.head) + " 2>&1 && git rev-parse HEAD";
    auto merged = mac(ff, std::nullopt, 60s);
    if (!merged) return refuse(merged.error());
    // The script prints HEAD only after the merge succeeded, so an equal last line proves that the
    // branch arrived.
    if (remote_move::last_line(merged->out) == there.head) {
        return "This computer's " + branch + " is at " + label + "'s commit " + there.head.substr(0, 10) + ".";
    }
    return refuse("This computer's copy did not reach " + label + "'s commit (" + remote_move::last_line(merged->err) +
                  ").");
}

}  // namespace corvex::host_sync
