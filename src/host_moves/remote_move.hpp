// Moving git work and sessions between this computer and a host.
//
// Both sides of a move are read by one state script into `State` records;
// scripts reach a side only through a `Runner` (`mac` here, `on_host` on a
// host), so the same code moves work to a host, back from it, and for host
// sync. Work moves through origin (push, fetch, fast-forward) and as two
// binary diffs applied on the destination; the source is never written, and
// the destination is only ever reset to undo an apply of our own on a
// checkout found clean. Transcripts are copied whole or appended, never
// merged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"

namespace corvex::remote_move {

// A script's outcome on one side.
struct Run {
    bool ok = false;   // exit code 0
    std::string out;   // standard output, raw bytes
    std::string err;   // standard error, trimmed
};

using RunResult = std::expected<Run, std::string>;

// (script, standard-input bytes or none, limit): a script run on one side.
using Runner = std::function<RunResult(const std::string& script, std::optional<std::string> input,
                                       std::chrono::milliseconds limit)>;

// A step's streams while it runs, instead of bytes held whole: standard
// input read from `in` (a pipe's reading end, taken over and closed once the
// step started), standard output handed to `out` piece by piece (a false
// answer ends the step; `Run::out` then stays empty).
struct Stream {
    int in = -1;
    std::function<bool(std::string_view)> out = nullptr;
};

// (script, streams, limit): a script run on one side with streamed input
// and output; errors and sentences as the side's `Runner`.
using StreamRunner = std::function<RunResult(const std::string& script, Stream stream, std::chrono::milliseconds limit)>;

// A side's runners: whole-string steps, and streaming ones where the side
// has them (without, a move holds its diffs whole). Stands in for a Runner.
struct Runners {
    Runner run;
    StreamRunner stream;
    Runners(Runner r, StreamRunner s = nullptr) : run(std::move(r)), stream(std::move(s)) {}
    operator const Runner&() const { return run; }
    RunResult operator()(const std::string& script, std::optional<std::string> input,
                         std::chrono::milliseconds limit) const {
        return run(script, std::move(input), limit);
    }
};

// A finished child: its exit code (128 + signal when signalled) and output.
struct Waited {
    int code = -1;
    std::string out;
    std::string err;  // trimmed
};

// Runs `command` with `input` (or empty input) within `limit`. Errors:
// label + ": " + the start error; label + " did not finish within N s" at the
// limit (the whole group is ended and reaped).
[[nodiscard]] std::expected<Waited, std::string> wait(process::Command command, std::optional<std::string> input,
                                                      std::chrono::milliseconds limit, std::string_view label);
// `wait` with the step's streams; a refused output piece ends the child and
// is the error label + ": the stream's reader stopped".
[[nodiscard]] std::expected<Waited, std::string> wait_stream(process::Command command, Stream stream,
                                                             std::chrono::milliseconds limit, std::string_view label);

// `script` under bash on the host: the SSH runner's client and options,
// "-T alias -- bash -c '<prelude>\n<script>'"; `input` is only the payload.
// "invalid host" for a bad alias; exit 255 is explained in words.
[[nodiscard]] RunResult on_host(const std::string& alias, const std::string& script, std::optional<std::string> input,
                                std::chrono::milliseconds limit);
// `script` under /bin/bash -c on this computer, with the login environment.
[[nodiscard]] RunResult mac(const std::string& script, std::optional<std::string> input,
                            std::chrono::milliseconds limit);
[[nodiscard]] RunResult on_host_stream(const std::string& alias, const std::string& script, Stream stream,
                                       std::chrono::milliseconds limit);
[[nodiscard]] RunResult mac_stream(const std::string& script, Stream stream, std::chrono::milliseconds limit);
// `on_host` bound to one alias.
Runner host_runner(const std::string& alias);
Runner mac_runner();
// Both kinds of runner of a side.
Runners host_runners(const std::string& alias);
Runners mac_runners();

// One ssh connection that every step of a move to `alias` shares: a master
// ssh of ours on a socket in a private folder, ended (and the folder
// removed) when the link goes, whatever way the move ended. Steps started
// before the master is up, or after it is gone, connect on their own.
class HostLink {
public:
    explicit HostLink(std::string alias);
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;
    // The alias's runners, over the shared connection while it is up.
    Runners runners() const;
    // The master connection is up.
    bool shared() const;

private:
    std::string m_alias;
    std::string m_dir;     // 0700, empty when it could not be made
    std::string m_socket;  // in m_dir
    std::optional<process::Child> m_master;
};

// At least 40 ASCII hexadecimal digits.
bool oid_ok(std::string_view id);

struct State {
    std::string top;
    std::string prefix;
    std::vector<std::string> untracked;
    std::vector<std::string> nm;
    std::vector<std::string> busy;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> htree;
    std::optional<std::string> itree;
    std::optional<std::string> wtree;

    // HEAD's tree, the index tree and the worktree tree all present and equal.
    bool clean() const;
    // Same commit, same index tree, same worktree tree (all present).
    bool same_work(const State& other) const;
    // The fingerprint moves report: the first 10 characters of head, itree
    // and wtree ("-" when absent), separated by single spaces.
    std::string short_form() const;
};

struct Missing {};
struct NoRepo {};
using Side = std::variant<Missing, NoRepo, State>;

// The sides' names in sentences ("this computer", "the host").
struct Names {
    std::string from_name;
    std::string to_name;
};

struct Both {
    State from;
    State to;
    std::vector<std::string> left_out;  // sorted, unique
};
struct NotRepo {};
struct Refusal {
    std::string sentence;
};
using BothOutcome = std::variant<Both, NotRepo, Refusal>;

// The state script for `folder` with the left-out pathspecs.
std::string state_script(std::string_view folder, const std::vector<std::string>& left_out);
// Reads the state script's output into a side (or the unreadable sentence).
std::expected<Side, std::string> parse_state(const Run& run);
[[nodiscard]] std::expected<Side, std::string> read_state(const Runner& runner, std::string_view folder,
                                                          const std::vector<std::string>& left_out);
[[nodiscard]] std::expected<BothOutcome, std::string> read_both_as(const Runner& from_runner, const Runner& to_runner,
                                                                   std::string_view from_folder,
                                                                   std::string_view to_folder,
                                                                   std::string_view to_label, const Names& names);
[[nodiscard]] std::expected<BothOutcome, std::string> read_both(const Runner& from_runner, const Runner& to_runner,
                                                                std::string_view from_folder,
                                                                std::string_view to_folder,
                                                                std::string_view to_label);
// The paths among `paths` that the side's ignore rules ignore.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> ignored(const Runner& runner, std::string_view top,
                                                                           const std::vector<std::string>& paths);

// One session's transcript to carry.
struct Tx {
    std::string cwd;
    std::string rcwd;
    std::string claude_id;
    // An object {"cwd", "rcwd", "claude_id"} or an array of the three texts.
    static std::optional<Tx> from_json(const Json& doc);
};

[[nodiscard]] std::expected<std::string, std::string> host_home(const std::string& alias);
// None, or the sentence refusing `rcwd` (then each transcript's `rcwd`).
[[nodiscard]] std::optional<std::string> jailed(const std::string& alias, std::string_view rcwd,
                                                const std::vector<Tx>& transcripts);
bool path_ok(std::string_view folder);
// A character below U+0020 or from U+007F to U+009F.
bool has_control(std::string_view text);
// A path component (between "/") that is "..".
bool has_dotdot(std::string_view path);
std::string absolute(std::string_view home, std::string_view folder);

// --- the move engine ---

// What a move did; its JSON keys are in this order.
struct Moved {
    std::string home;
    std::string rcwd;
    bool pushed = false;
    bool fast_forward = false;
    bool applied = false;
    std::uint64_t transcript_bytes = 0;
    std::string fingerprint;
    Json to_json() const;
};

std::string show(std::string_view prefix);
std::string cap(std::string_view text);
std::string last_line(std::string_view text);

std::optional<std::string> block(const State& from, const State& to, std::string_view to_label,
                                 std::string_view from_name);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> names(const Runner& runner, std::string_view top,
                                                                         std::string_view filter,
                                                                         std::string_view tree_a,
                                                                         std::string_view tree_b);
// The apply script: applies nothing unless exactly `a_len` and `b_len`
// bytes arrived, and only on a checkout at `head` without tracked changes.
// Before it changes anything it leaves a put-back record (the HEAD and the
// added paths that were absent before it ran) and clears it once whole.
std::string apply_script(std::string_view top, std::uint64_t a_len, std::uint64_t b_len, std::string_view head);
// The apply script for a stream of unknown length: diff A, diff B, the added
// paths, then `stream_trailer`. It takes the stream whole first and applies
// nothing unless it ends in a trailer whose lengths add up to exactly what
// arrived; otherwise as `apply_script`.
std::string apply_stream_script(std::string_view top, std::string_view head);
// The trailer closing such a stream: fixed width, so that it is found at
// the end of any bytes.
std::string stream_trailer(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t added_len);
// The fast-forward of a clean checkout at `head` to `commit`, recorded the same way.
std::string fast_forward_script(std::string_view top, std::string_view head, std::string_view commit);
// Puts back an applied move (added paths as NUL-ended standard input),
// recording first so that a cut put-back is finished later.
std::string undo_script(std::string_view top, std::string_view head);
// Finishes a put-back record left in the checkout holding `folder`.
std::string finish_script(std::string_view folder);

struct PutBack {
    enum class Kind { Done, Nothing, Failed };
    Kind kind;
    std::string error;  // failed
};
// Runs a put-back script within its own limit, never what a failed step left.
PutBack put_back(const Runner& runner, const std::string& script, std::optional<std::string> input);
// Finishes what an earlier move left to put back in `folder`; an error when
// a record is still there.
[[nodiscard]] std::expected<void, std::string> finish_put_back(const Runner& runner, std::string_view folder,
                                                               std::string_view label);

// With a streaming runner on both sides the diffs go straight from the
// source's git into the destination's apply script, never held here.
[[nodiscard]] std::expected<void, std::string> move_work(const Runners& from_runner, const Runners& to_runner,
                                                         std::string_view from_folder, std::string_view to_folder,
                                                         std::string_view to_label, const Names& names, Moved& moved);

// --- secrets ---

// Why a path looks like a secret, or none.
std::optional<std::string> secret_like(std::string_view path);
// Paths in this computer's commits from `tip` that origin and the host lack.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> unpushed(const Runner& here, std::string_view top,
                                                                            std::string_view tip,
                                                                            const std::optional<std::string>& host_head);

// --- transcripts ---

struct TxPlan {
    enum class Kind { None, Equal, New, Append, Conflict };
    Kind kind = Kind::None;
    std::uint64_t bytes = 0;  // new, append
    std::uint64_t from = 0;   // append
    std::uint64_t there = 0;  // conflict
    std::uint64_t here = 0;   // conflict
    bool operator==(const TxPlan&) const = default;
    // {"plan", ...} into `doc` (an object).
    void put(Json& doc) const;
    Json to_json() const;
};

// The comparison window: at most this many bytes of the destination travel.
inline constexpr std::uint64_t kTail = 65536;

// 1 to 64 ASCII hexadecimal digits and "-".
bool claude_id_ok(std::string_view id);
std::string slug(std::string_view folder);
TxPlan plan_transcript(std::string_view source, std::uint64_t size, std::uint64_t tail_from, std::string_view tail);
// Reads a probe's output ("<size> <from>\n" and the tail) against `source`;
// `what` names the side in the sentences ("the host's transcript").
std::expected<TxPlan, std::string> read_probe(const Run& run, std::string_view source, std::string_view what);
// ("$HOME/.claude/projects/<slug>", that folder + "/<id>.jsonl").
std::pair<std::string, std::string> tx_file(std::string_view folder, std::string_view id);
// The shell command that writes a planned transcript from standard input to
// "$f": appended, or (new) into "$f.tmp", renamed over "$f" only when all
// `total` bytes arrived; `size_of_tmp` prints the size of "$f.tmp".
std::string write_command(const TxPlan& plan, std::uint64_t total, std::string_view size_of_tmp);
[[nodiscard]] std::expected<std::pair<TxPlan, std::string>, std::string> check_transcript(const Runner& host,
                                                                                         std::string_view home,
                                                                                         const Tx& tx);

// --- moving sessions to a host ---

struct TxCheck {
    std::string claude_id;
    std::string rcwd;
    TxPlan plan;
};

struct Preflight {
    std::string home;
    std::string rcwd;
    std::string top;
    bool repo = false;
    std::optional<std::string> branch;
    bool behind = false;
    std::vector<std::string> changed;
    std::uint64_t changed_total = 0;
    std::vector<std::string> stays;
    std::vector<std::string> secrets;
    bool same = false;
    std::vector<TxCheck> transcripts;
    std::optional<std::string> blocked;
    Json to_json() const;
};

inline constexpr std::size_t kChangedShown = 200;

[[nodiscard]] std::expected<Preflight, std::string> plan_with(const Runner& here, const Runner& host,
                                                              std::string_view home, std::string_view cwd,
                                                              std::string_view rcwd, bool queen,
                                                              const std::vector<Tx>& transcripts);
[[nodiscard]] std::expected<Moved, std::string> move_with(const Runners& here, const Runners& host,
                                                          std::string_view home, std::string_view cwd,
                                                          std::string_view rcwd, bool queen,
                                                          const std::vector<Tx>& transcripts);

// The git top folder of each folder on this computer, or none.
std::vector<std::optional<std::string>> tops(const std::vector<std::string>& cwds);

}  // namespace corvex::remote_move
