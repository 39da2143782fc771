// Host sync: following git worktrees that live on hosts.
//
// The front end names the checkouts to follow (`Target`: a folder here and a
// folder on a host). One scan script reads the worktrees of many checkouts at
// once (`scan_script`, read by `parse_scan` into `Row`s); the same rows drive
// every decision: the push policy (`protected`, `row_dest`, `push_decision`),
// the adoption of local changes (`adoptable`, `adopt_script`), the host rounds
// that push and fast-forward on a host (`host_round`), the sync tick that
// fast-forwards and adopts here and reports drift (`tick_with`), and the bring
// that takes a host's work here (`bring_with`). One process-wide `Shared`
// state behind `poison_lock` carries targets, reports, push records and the
// watcher flag; it is never held while a script runs.
//
// Every script is run through a `Runner` (this computer's or one host's), so
// no function here branches on where a folder lies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/poison_lock.hpp"
#include "host_moves/host_sync_runner.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::host_sync {

// Monotonic time as every part of host sync reads it (`now`, injectable).
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
Time now();

// ---- Targets ---------------------------------------------------------------

struct Target {
    std::string alias;
    std::string label;
    std::string root;         // this computer's checkout folder ("/...")
    std::string remote_root;  // the host's checkout folder ("/..." or "~/...")

    bool operator==(const Target&) const = default;
    // An object with the four string keys, or an array of exactly four
    // strings in key order.
    static std::expected<Target, std::string> from_json(const Json& doc);
};

// The alias rule of a target: 1 to 128 bytes of ASCII letters, digits, "-",
// ".", "@" and "_", not beginning with "-".
bool alias_valid(std::string_view alias);
// A target that host sync may follow (alias, host folder, folder here).
bool valid(const Target& target);
// The valid targets, in their order.
std::vector<Target> keep_valid(const std::vector<Target>& targets);

// ---- Rows --------------------------------------------------------------------

struct Row {
    std::string root;
    std::string path;
    std::optional<std::string> branch;
    std::string head;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::optional<bool> dirty;
    std::optional<bool> busy;
    std::optional<std::string> tree;
    std::optional<std::string> upstream_tree;
    std::uint32_t unpushed = 0;
    bool tracking = false;
    std::optional<std::string> merge_branch;
    std::optional<std::string> merge_head;
    std::uint32_t merge_ahead = 0;
    std::uint32_t merge_behind = 0;

    bool operator==(const Row&) const = default;
};

struct Scan {
    std::vector<Row> rows;
    std::vector<std::string> bad_roots;
    std::vector<std::string> fetch_failed;
};

struct Rel {
    enum class Kind { Same, HostAhead, MacAhead, Diverged, NoMac, Unreadable };
    Kind kind = Kind::Unreadable;
    std::uint32_t n = 0;
    bool operator==(const Rel&) const = default;
};

// The text when it is a commit or tree id (40 or more hexadecimal digits).
std::optional<std::string> hex(std::string_view text);

// The scan script for checkouts of this computer (no jail test).
std::string scan_script(const std::vector<std::string>& roots, bool fetch, bool full, bool trees);
// The scan script for folders given as shell words, with the jail test when
// asked; `roots` are the names the rows carry.
std::string scan_with_words(const std::vector<std::string>& words, const std::vector<std::string>& roots,
                            bool fetch, bool full, bool trees, bool jail);
std::expected<Scan, std::string> parse_scan(std::string_view bytes);
// The one worktree that contains a folder; none when the scan has no row.
std::expected<std::optional<Row>, std::string> scan_one(const Runner& runner, const std::string& word,
                                                        const std::string& root, bool jail);

std::string rel_script(std::string_view path, std::string_view commit);
Rel parse_rel(std::string_view text);

// ---- Push policy and adoption --------------------------------------------

struct PushDest {
    enum class Kind { Named, SameName, Nowhere };
    Kind kind = Kind::Nowhere;
    std::string name;  // for Named
    bool operator==(const PushDest&) const = default;
};

enum class PushDecision { Push, InSync, Behind, Diverged, Protected, UpstreamGone, Detached, NoDestination };

bool is_protected(std::string_view name);
// `ahead` with an upstream, else `merge_ahead` with a merge head, else `unpushed`.
std::uint32_t own_commits(const Row& row);
PushDest row_dest(const Row& row);
PushDecision push_decision(const Row& row);
bool adoptable(const Row& row);
std::string adopt_script(const Row& row);

// ---- Reports and the shared state ----------------------------------------

struct HostRep {
    std::vector<Row> rows;
    std::vector<std::string> bad_roots;
    std::vector<std::string> fetch_failed;
    std::optional<std::string> error;
    std::optional<Time> fetched_at;
};

struct PushRecord {
    std::string head;
    std::optional<std::string> error;
    Time at;
};

struct SameEntry {
    std::string sig;
    Time at;
    bool same = false;
};

struct Shared {
    std::vector<Target> targets;
    std::vector<std::string> pushed;
    std::map<std::string, HostRep> reports;
    std::map<std::string, Time> due;
    std::map<std::string, PushRecord> pushes;
    std::map<std::string, SameEntry> same;
    bool running = false;
};

// The process-wide state, created empty on first use.
Poisonable<Shared>& shared();

// ---- Host rounds ----------------------------------------------------------

enum class Ff { FastForward, Nothing, Dirty, Ahead, Diverged, NoUpstream, Busy, Detached, Unknown };

struct FfAnswer {
    std::vector<std::size_t> done;                           // fast-forwarded positions
    std::vector<std::pair<std::size_t, std::string>> kept;  // position, file origin would add
};

std::string ff_script(const std::vector<Row>& rows, bool jail);
FfAnswer parse_ff(std::string_view bytes);

// The reason a path looks like a secret, or none.
using SecretTest = std::function<std::optional<std::string>(std::string_view path)>;

// The listing of each row's names to push, and the push script.
std::string names_script(const std::vector<Row>& rows);
std::string push_script(const std::vector<Row>& rows);
// "Commits to push contain files that look like secrets: ...".
std::string secret_error(const std::vector<std::string>& paths);

// Pushes the rows of `report` that are ready (after the secret-name check)
// and updates them and the push records.
void push_ahead_with(const Runner& host, HostRep& report, const SecretTest& secret);
void push_ahead(const std::string& alias, HostRep& report);

std::expected<HostRep, std::string> host_round_with(const Runner& host, const std::vector<std::string>& folders,
                                                    bool fetch, const SecretTest& secret);
std::expected<HostRep, std::string> host_round(const std::string& alias, const std::vector<std::string>& folders,
                                               bool fetch);

using RoundFn = std::function<std::expected<HostRep, std::string>(const std::string& alias,
                                                                  const std::vector<std::string>& folders, bool fetch)>;
// A kept report while fresh (150 s), else a round with fetch.
HostRep host_report_with(const std::string& alias, const std::vector<Target>& targets, const RoundFn& round);
HostRep host_report(const std::string& alias, const std::vector<Target>& targets);

bool same_cached(const Row& a, const Row& b, const std::function<bool()>& compute);

// The runner that sends a script to the host `alias`.
Runner host_sh(const std::string& alias);
// Whether a path looks like a secret (the move engine's test).
std::optional<std::string> secret_here(std::string_view path);

std::expected<std::string, std::string> freshen_with(const std::string& alias, const Runner& runner,
                                                     const std::string& word, const std::string& folder, bool jail);

// ---- The sync tick --------------------------------------------------------

enum class Kind { HostAhead, MacAhead, MacChanges, MacAdopt, Diverged, PushFailed, FetchFailed, MacBlocked };
std::string_view kind_text(Kind kind);

struct Drift {
    std::string alias;
    std::string root;
    std::string path;
    std::optional<std::string> host_path;
    std::string branch;
    Kind kind = Kind::FetchFailed;
    std::uint32_t commits = 0;
    std::string text;
    std::optional<std::string> blocked;

    bool operator==(const Drift&) const = default;
    Json to_json() const;
};

struct Tick {
    std::vector<Drift> drift;
    std::vector<std::string> fast_forwarded;
    std::vector<std::string> pushed;
    std::vector<std::pair<std::string, std::string>> mirrors;
    Json to_json() const;
};

using ReportOf = std::function<std::optional<HostRep>(const std::string& alias)>;
using SameChanges = std::function<bool(const Target&, const Row& here, const Row& partner)>;
using RelationOf = std::function<Rel(const Target&, const Row& here, const Row& partner)>;

// The push error recorded for a host worktree at that head, if any.
std::optional<std::string> push_error(const std::string& host_path, const std::string& head);

std::expected<Tick, std::string> tick_with(const Runner& run_here, const ReportOf& report_of,
                                           const SameChanges& same_changes, const RelationOf& relation_of,
                                           const std::vector<Target>& targets, bool fetch);

// ---- Bringing a host's work here ------------------------------------------

using FetchFn = std::function<std::optional<std::string>(const std::string& path, const std::string& host_folder,
                                                          const std::string& branch)>;
std::expected<std::string, std::string> bring_with(const Runner& mac, const std::string& alias, const Runner& host,
                                                   const FetchFn& fetch, const std::string& home,
                                                   const std::string& label, const std::string& path,
                                                   const std::string& host_path, bool jail);
// The ssh command git uses to fetch from a host: the SSH runner's client and
// options, each word single-quoted.
std::string fetch_ssh_command();
std::optional<std::string> fetch_from_host_with(const Runner& mac, const std::string& alias, const std::string& path,
                                                const std::string& host_folder, const std::string& branch);

// ---- The watcher ------------------------------------------------------------

// Stores the valid targets and starts the watcher when none runs.
void set_targets(const std::vector<Target>& targets);
// One cycle of the watcher after its sleep: false when the thread should end.
bool watcher_cycle(const RoundFn& round);
// The watcher thread's body.
void watcher();
// The exit sequence's step: no targets, and the watcher woken to end.
void stop_watcher();

// The commands' bodies: the tick over the valid targets (which also go to
// the watcher), freshening one host folder, and bringing one worktree.
std::expected<Tick, std::string> tick(const std::vector<Target>& targets, bool fetch);
std::expected<std::string, std::string> freshen(const std::string& alias, const std::string& rcwd);
std::expected<std::string, std::string> bring(const std::string& alias, const std::string& label,
                                              const std::string& path, const std::string& host_path);

// host_sync_tick, host_sync_freshen, host_sync_bring.
void register_commands(command::Registry& registry);

namespace testing {
void set_clock(std::function<Time()> clock);
// The watcher's sleep and its round (empty: the real ones).
void set_watch(std::chrono::milliseconds period, RoundFn round);
// Makes the next thread starts fail, as when the system has no threads left.
void fail_spawn(bool fail);
// Ends the watcher (waiting as long as its round takes), then gives the
// state, the watcher's sleep and round, thread starts and the clock their
// first values again, even after a failure damaged the state: each test
// starts from what a fresh process has.
void reset();
}  // namespace testing

}  // namespace corvex::host_sync
