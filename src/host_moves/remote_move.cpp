/*
 * Moves a git checkout's work (commit, staged and unstaged changes) between two folders, each on
 * this computer or an ssh host, by building bash scripts and handing them to runners. The scripts
 * answer in @@ markers, and those markers, more than exit codes, decide what happened. `move_work`
 * finishes any interrupted earlier move, reads both sides, fast-forwards the destination, sends
 * two diffs, then reads it again and compares tree ids. No state is shared in memory between
 * calls; what must outlive a broken step is a record in the destination's git folder. Folder
 * checks, secret-like names and unpushed paths are answered separately.
 */
#include "host_moves/remote_move.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"

namespace corvex::remote_move {

using namespace std::chrono_literals;

namespace {

// Each limit covers a whole script run, the ssh connection included when there is one. `wait`
// reports them in whole seconds, so a limit below 1 s would read as "0 s".
constexpr auto kStateLimit = 120s;
constexpr auto kIgnoredLimit = 60s;
// Also the longest that HostLink's constructor waits for its master to say it is up.
constexpr auto kHomeLimit = 20s;
constexpr auto kJailLimit = 20s;
constexpr auto kCommitTestLimit = 30s;
constexpr auto kFetchLimit = 300s;
constexpr auto kPushLimit = 300s;
constexpr auto kMergeLimit = 120s;
constexpr auto kDiffLimit = 120s;
constexpr auto kNamesLimit = 120s;
constexpr auto kApplyLimit = 600s;
// Longer than the 50 s that `flock` in kRecord may wait, so a put-back that gets the lock at the
// last moment still has about 10 s for its reset and deletions.
constexpr auto kUndoLimit = 60s;
constexpr auto kUnpushedLimit = 120s;

// The options pin the patch format against the user's git configuration, because `git apply` on
// the other side must read it. Binary files need --binary with full ids, the a/ and b/ prefixes
// are what apply strips, and --no-renames makes a renamed file a deletion plus an addition, so its
// new path shows up in `names` with filter A.
constexpr std::string_view kDiff =
    "git -c core.quotepath=off diff --binary --full-index --no-renames --no-ext-diff --no-textconv --no-color "
    "--no-relative --src-prefix=a/ --dst-prefix=b/";

// The alias becomes an argument of ssh, where a leading '-' would be read as an option. Letters,
// digits and four punctuation marks pass, up to 128 bytes; a space, a slash or a colon does not.
bool move_alias_ok(std::string_view alias) {
    if (alias.empty() || alias.size() > 128 || alias.front() == '-') return false;
    return std::all_of(alias.begin(), alias.end(), [](char c) {
        return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_';
    });
}

// "web/dist//" becomes "web/dist", and a path of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Copied out because the view still points into the caller's text.
    return std::string(path);
}

// The section's lines: trailing white space removed, empty lines dropped.
std::vector<std::string> list_of(const std::map<std::string, std::string>& parts, const std::string& name) {
    std::vector<std::string> out;
    auto it = parts.find(name);
    // A section that was not printed and one with no lines give the same empty list.
    if (it == parts.end()) return out;
    std::string_view rest = it->second;
    while (!rest.empty()) {
        // Without a newline `nl` is npos, so the line is all that remains and the loop ends after
        // it. "a \n\nb" gives "a" and "b".
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && text::is_ascii_space(line.back())) line.remove_suffix(1);
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

// Missing and blank sections both come back as nullopt. This is how a detached HEAD, for which git
// prints no branch name, ends up as a State without a branch.
std::optional<std::string> text_of(const std::map<std::string, std::string>& parts, const std::string& name) {
    auto it = parts.find(name);
    if (it == parts.end()) return std::nullopt;
    std::string t(utf8::trim(it->second));
    if (t.empty()) return std::nullopt;
    return t;
}

// Anything that is not a full object id counts as absent, so a stray message in the section can't
// later be pasted into a script as an id.
std::optional<std::string> oid_of(const std::map<std::string, std::string>& parts, const std::string& name) {
    auto t = text_of(parts, name);
    if (t && oid_ok(*t)) return t;
    return std::nullopt;
}

// Takes the names that state_script's busy loop echoes. Both rebase-merge and rebase-apply fall
// through to "rebase".
std::string busy_kind(std::string_view entry) {
    if (entry == "CHERRY_PICK_HEAD") return "cherry-pick";
    if (entry == "REVERT_HEAD") return "revert";
    if (entry == "MERGE_HEAD") return "merge";
    return "rebase";
}

// Every path gets a NUL after it, the last one too, because the shell's `read -r -d ''` loop skips
// an unterminated final entry. "a" and "b c" make 6 bytes.
std::string nul_list(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        out += p;
        out.push_back('\0');
    }
    return out;
}

std::vector<std::string> lossy_nul_list(std::string_view bytes) {
    std::vector<std::string> out;
    for (auto& piece : text::split_nul(bytes)) out.push_back(utf8::lossy(piece));
    return out;
}

// std::unique drops only neighbours that are equal, so the sort has to come first.
void sort_unique(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

// --- runners ---

std::expected<Waited, std::string> wait(process::Command command, std::optional<std::string> input,
                                        std::chrono::milliseconds limit, std::string_view label) {
    // An error here means the run itself failed or timed out; a script that ends with a nonzero
    // code is still a Waited, and the caller judges the code.
    auto ran = off_main::output_within(std::move(command), limit, off_main::Options{.input = std::move(input)});
    if (!ran) {
        // A time-out is told from other failures by its text, so the same `limit` must go to both
        // calls for the comparison to match.
        if (ran.error().message == off_main::timed_out_text(limit)) {
            return std::unexpected(fmt::format("{} did not finish within {} s", label, limit.count() / 1000));
        }
        return std::unexpected(fmt::format("{}: {}", label, ran.error().message));
    }
    // The output stays as raw bytes since it may hold a binary diff or NUL lists. Only the error
    // text is trimmed, for use inside sentences.
    return Waited{ran->status.shell_code(), std::move(ran->out), std::string(utf8::trim(ran->err))};
}

std::expected<Waited, std::string> wait_stream(process::Command command, Stream stream,
                                               std::chrono::milliseconds limit, std::string_view label) {
    // Like `wait`, but input comes from a descriptor and output goes to a callback piece by piece,
    // so a large diff need not fit in memory.
    auto ran = off_main::output_within(std::move(command), limit,
                                       off_main::Options{.input_fd = stream.in, .on_out = std::move(stream.out)});
    if (!ran) {
        if (ran.error().message == off_main::timed_out_text(limit)) {
            return std::unexpected(fmt::format("{} did not finish within {} s", label, limit.count() / 1000));
        }
        return std::unexpected(fmt::format("{}: {}", label, ran.error().message));
    }
    // A callback that refused bytes makes the run an error even if the command ended with 0, so
    // half a stream can't pass for a whole one.
    if (ran->out_refused) return std::unexpected(fmt::format("{}: the stream's reader stopped", label));
    return Waited{ran->status.shell_code(), std::move(ran->out), std::string(utf8::trim(ran->err))};
}

namespace {

// The ssh client with the app's options; over `socket`'s master connection
// when one is given (the first value of an option is the one ssh keeps).
process::Command ssh_over(const std::string& socket) {
    // An empty socket path means no shared connection was set up, and the step uses the plain
    // client.
    if (socket.empty()) return remote::ssh();
    // ControlMaster=no lets a step use the master but not become one. If nothing listens on the
    // socket, ssh makes a connection of its own, so a lost master costs time and not the step.
    process::Command command(remote::ssh_path(), {"-o", "ControlMaster=no", "-o", "ControlPath=" + socket});
    for (const auto& a : remote::base_args()) command.arg(a);
    return command;
}

// The prelude goes before the script, with a newline so their text can't run together. ssh joins
// its arguments into one string that the host's login shell parses again, which is why the whole
// text is quoted once more for `bash -c`.
process::Command host_command(const std::string& alias, const std::string& script, const std::string& socket = {}) {
    process::Command command = ssh_over(socket);
    std::string text(remote::kPrelude);
    text += '\n';
    text += script;
    // -T asks for no terminal, which would otherwise rewrite line ends in the byte streams.
    command.arg("-T").arg(alias).arg("--").arg("bash").arg("-c").arg(remote::sq(text));
    return command;
}

// Turns a finished ssh run into a RunResult. A script's own failure is a Run with ok false, while
// a failed connection is an error.
RunResult host_run(const std::string& alias, std::expected<Waited, std::string> waited) {
    if (!waited) return std::unexpected(std::move(waited).error());
    // ssh itself ends with 255 when it can't connect, so scripts run this way must not use that
    // code for a result of their own; the ones here exit with 0, 1 or 3.
    if (waited->code == 255) return std::unexpected(remote::explain(alias, waited->err));
    return Run{waited->code == 0, std::move(waited->out), std::move(waited->err)};
}

process::Command mac_command(const std::string& script) {
    // bash itself, not the login shell: a shell of other rules (fish, say)
    // would read the script's text again before bash saw it.
    process::Command command("/bin/bash", {"-c", script});
    // The login shell's variables are laid over the command one by one. If they can't be read, the
    // script still runs, without them.
    if (auto env = shellenv::login_env()) {
        for (const auto& [name, value] : *env) command.set_env(name, value);
    }
    return command;
}

// The counterpart of `host_run` without the 255 case, as no ssh stands between the script and its
// exit code.
RunResult mac_run(std::expected<Waited, std::string> waited) {
    if (!waited) return std::unexpected(std::move(waited).error());
    return Run{waited->code == 0, std::move(waited->out), std::move(waited->err)};
}

}  // namespace

// The alias is checked before a process is started, so a bad one fails at once and without a
// connection.
RunResult on_host(const std::string& alias, const std::string& script, std::optional<std::string> input,
                  std::chrono::milliseconds limit) {
    if (!move_alias_ok(alias)) return std::unexpected(std::string("invalid host"));
    return host_run(alias, wait(host_command(alias, script), std::move(input), limit, alias));
}

// Owns `stream.in` from the moment it is called, whichever way it returns.
RunResult on_host_stream(const std::string& alias, const std::string& script, Stream stream,
                         std::chrono::milliseconds limit) {
    if (!move_alias_ok(alias)) {
        // The caller has handed the descriptor over and won't close it. Left open, a read end with
        // no reader would let the writer in `move_work` block on a full pipe instead of failing.
        if (stream.in >= 0) ::close(stream.in);
        return std::unexpected(std::string("invalid host"));
    }
    return host_run(alias, wait_stream(host_command(alias, script), std::move(stream), limit, alias));
}

RunResult mac(const std::string& script, std::optional<std::string> input, std::chrono::milliseconds limit) {
    return mac_run(wait(mac_command(script), std::move(input), limit, "this computer"));
}

RunResult mac_stream(const std::string& script, Stream stream, std::chrono::milliseconds limit) {
    return mac_run(wait_stream(mac_command(script), std::move(stream), limit, "this computer"));
}

// The alias is captured by value, so the runner may outlive the string it was made from.
Runner host_runner(const std::string& alias) {
    return [alias](const std::string& script, std::optional<std::string> input, std::chrono::milliseconds limit) {
        return on_host(alias, script, std::move(input), limit);
    };
}

Runner mac_runner() {
    return [](const std::string& script, std::optional<std::string> input, std::chrono::milliseconds limit) {
        return mac(script, std::move(input), limit);
    };
}

// Opens one ssh master connection for several steps to share. Every early return leaves a link
// that still works: its runners then connect separately for each step, or refuse if the alias is
// bad.
HostLink::HostLink(std::string alias) : m_alias(std::move(alias)) {
    if (!move_alias_ok(m_alias)) return;
    // mkdtemp writes the chosen name over the six X's, so the string has to be a modifiable copy.
    std::string dir = (std::filesystem::temp_directory_path() / "corvex-link-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;  // mkdtemp makes it 0700
    m_dir = dir;
    m_socket = m_dir + "/s";
    // These options precede the app's base options because ssh keeps the first value it sees.
    // ControlPersist=no ties the master's life to this child process, and the local command's "up"
    // is what the poll below waits for.
    process::Command command(remote::ssh_path(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + m_socket, "-o",
                                                  "ControlPersist=no", "-o", "PermitLocalCommand=yes", "-o",
                                                  "LocalCommand=echo up"});
    for (const auto& a : remote::base_args()) command.arg(a);
    // -N runs no remote command: the master only holds the connection open.
    command.arg("-N").arg("-T").arg(m_alias);
    command.out = process::Stdio::pipe();
    // The link lives within one call on the thread that made it.
    command.die_with_parent = true;
    auto started = process::Child::start(std::move(command));
    // m_socket stays set although nothing will listen there, and ssh treats the missing socket as
    // a reason to connect on its own.
    if (!started) return;
    m_master = std::move(*started);
    // The master says "up" once it listens on its socket; until then (or if
    // it never does) steps connect on their own, so this waits no longer
    // than a connection takes.
    pollfd ready{m_master->stdout_fd().get(), POLLIN, 0};
    (void)::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHomeLimit).count()));
}

// The master is stopped before its folder goes, because its socket lives in there. The error_code
// overload keeps a failed removal from throwing out of the destructor.
HostLink::~HostLink() {
    if (m_master) off_main::stop(*m_master);
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

// A running master alone is not enough: until the socket file exists, steps can't go through it.
bool HostLink::shared() const { return m_master && m_master->running() && std::filesystem::exists(m_socket); }

// Alias and socket are copied into both lambdas, so they hold no pointer to this link. Used after
// the link is gone, they find no socket and connect separately.
Runners HostLink::runners() const {
    const std::string alias = m_alias;
    const std::string socket = m_socket;
    Runner run = [alias, socket](const std::string& script, std::optional<std::string> input,
                                 std::chrono::milliseconds limit) -> RunResult {
        if (!move_alias_ok(alias)) return std::unexpected(std::string("invalid host"));
        return host_run(alias, wait(host_command(alias, script, socket), std::move(input), limit, alias));
    };
    StreamRunner stream = [alias, socket](const std::string& script, Stream streams,
                                          std::chrono::milliseconds limit) -> RunResult {
        if (!move_alias_ok(alias)) {
            // Same duty as in `on_host_stream`: the descriptor was handed over, so a refusal has
            // to close it.
            if (streams.in >= 0) ::close(streams.in);
            return std::unexpected(std::string("invalid host"));
        }
        return host_run(alias, wait_stream(host_command(alias, script, socket), std::move(streams), limit, alias));
    };
    return Runners(std::move(run), std::move(stream));
}

Runners host_runners(const std::string& alias) {
    return Runners(host_runner(alias), [alias](const std::string& script, Stream stream, std::chrono::milliseconds limit) {
        return on_host_stream(alias, script, std::move(stream), limit);
    });
}

// Carries both ways of running a script. `move_work` streams only if both sides have a stream
// runner, and otherwise collects the diffs in memory.
Runners mac_runners() {
    return Runners(mac_runner(), [](const std::string& script, Stream stream, std::chrono::milliseconds limit) {
        return mac_stream(script, std::move(stream), limit);
    });
}

// --- state ---

bool oid_ok(std::string_view id) {
    // Full ids only: 40 hex digits for SHA-1 and 64 for SHA-256 pass, a shortened id does not. As
    // ids are pure hex, the scripts insert them without quotes.
    return id.size() >= 40 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Clean means the commit's tree, the index and the working tree are one and the same tree. An
// untracked file counts as a change, since `wtree` is built with everything added; a tree that
// could not be read also makes this false.
bool State::clean() const { return htree && itree && wtree && *htree == *itree && *itree == *wtree; }

// Equality needs all three ids on both sides, so two unreadable states don't count as the same.
// The branch is not compared: two checkouts on different branches with the same commit and trees
// are equal here.
bool State::same_work(const State& other) const {
    return head && itree && wtree && other.head && other.itree && other.wtree && *head == *other.head &&
           *itree == *other.itree && *wtree == *other.wtree;
}

// Ten digits of each id, with "-" for one that is missing. With all three present it is 32
// characters; it serves as the fingerprint of a move and to show a mismatch.
std::string State::short_form() const {
    auto word = [](const std::optional<std::string>& id) { return id ? id->substr(0, 10) : std::string("-"); };
    return fmt::format("{} {} {}", word(head), word(itree), word(wtree));
}

// Builds the script whose sections `parse_state` reads. `left_out` holds paths relative to the
// repository's top that must not count in `wtree`.
std::string state_script(std::string_view folder, const std::vector<std::string>& left_out) {
    std::string excluded;
    for (const auto& path : left_out) {
        excluded += ' ';
        // "web/node_modules/" becomes :(exclude,literal)web/node_modules. `literal` stops a * or [
        // in a real file name from acting as a pattern.
        excluded += remote::sq(":(exclude,literal)" + strip_trailing_slashes(path));
    }
    std::string s;
    s += "D=" + remote::rexpr(folder) + "\n";
    // A folder that is not there is an answer and not a failure, so the script prints a marker and
    // exits 0. The same goes for a folder outside any repository on the next line.
    s += "cd \"$D\" 2>/dev/null || { echo @@missing; exit 0; }\n";
    s += "top=$(git rev-parse --show-toplevel 2>/dev/null) || { echo @@norepo; exit 0; }\n";
    // The prefix has to be asked for before moving to the top, where it would be empty. For a
    // folder web/app inside the repository it is "web/app/".
    s += "echo @@prefix; git rev-parse --show-prefix\n";
    s += "cd \"$top\" || exit 3\n";
    // The physical path, with links resolved; later scripts change into it.
    s += "echo @@top; pwd -P\n";
    s += "echo @@branch; git symbolic-ref --short -q HEAD\n";
    // In a repository with no commit this and the tree below print nothing, which leaves both ids
    // absent from the State.
    s += "echo @@head; git rev-parse -q --verify HEAD\n";
    s += "echo @@htree; git rev-parse -q --verify 'HEAD^{tree}'\n";
    // `--git-path` finds these files in a linked worktree too, where .git is a file and each
    // worktree has its own.
    s += "echo @@busy; for f in MERGE_HEAD CHERRY_PICK_HEAD REVERT_HEAD rebase-merge rebase-apply; do [ -e \"$(git "
         "rev-parse --git-path $f)\" ] && echo $f; done\n";
    // With --directory a wholly untracked folder is one entry such as "app/" instead of all its
    // files. NULs become newlines because the section is read line by line.
    s += "echo @@untracked; git ls-files -o --exclude-standard --directory --no-empty-directory -z | tr '\\0' "
         "'\\n'\n";
    // The collapsed entries hide what is inside them, so each is searched for nested node_modules.
    // An untracked "app/" holding app/web/node_modules yields "app/web/node_modules"; an entry
    // that is itself node_modules is caught in `read_both_as`.
    s += "echo @@nm; git ls-files -o --exclude-standard --directory --no-empty-directory -z | while IFS= read -r -d "
         "'' p; do case \"$p\" in */) find \"./$p\" -mindepth 1 -name node_modules \\( -type d -o -type l \\) -prune "
         "-print 2>/dev/null | sed 's|^\\./||' ;; esac; done\n";
    // The tree of what is staged. git refuses to write it while the index has unmerged entries,
    // and then `itree` stays absent.
    s += "echo @@itree; git write-tree 2>/dev/null\n";
    s += "idx=$(git rev-parse --git-path index)\n";
    // The shell's process id keeps two readings at the same time from sharing a copy.
    s += "tmp=\"$idx.cloud-move.$$\"\n";
    // The copy keeps the index's time: git looks at the contents of a file
    // whose entry is as new as the index, and would take an edit made in
    // that second for the committed file if the copy were newer.
    s += "rm -f \"$tmp\"; [ -f \"$idx\" ] && cp -p \"$idx\" \"$tmp\"\n";
    s += "# `add` exits 1 when a left-out path is ignored on this side; the tree it built is still right.\n";
    // Adding everything to the copied index gives a tree for the working folder without touching
    // what the user has staged. The objects land in the repository, so `move_work` can later diff
    // against this tree by its id.
    s += "echo @@wtree; GIT_INDEX_FILE=\"$tmp\" git add -A -- ." + excluded +
         " >/dev/null 2>&1; GIT_INDEX_FILE=\"$tmp\" git write-tree 2>/dev/null\n";
    // An `add` that was broken off leaves a lock next to the copy, so both names are removed.
    s += "rm -f \"$tmp\" \"$tmp.lock\"\n";
    // Printed last, as proof that the script got this far. `parse_state` accepts no state without
    // it.
    s += "echo @@end\n";
    return s;
}

// Judges by the markers and not by the exit code. Output cut off before "end" is an error, even if
// some sections arrived whole.
std::expected<Side, std::string> parse_state(const Run& run) {
    auto parts = remote::sections(run.out);
    if (parts.contains("missing")) return Side{Missing{}};
    if (parts.contains("norepo")) return Side{NoRepo{}};
    if (parts.contains("end")) {
        State st;
        st.top = text_of(parts, "top").value_or("");
        st.prefix = text_of(parts, "prefix").value_or("");
        st.untracked = list_of(parts, "untracked");
        st.nm = list_of(parts, "nm");
        st.busy = list_of(parts, "busy");
        st.branch = text_of(parts, "branch");
        // Ids pass through `oid_of`, so a State holds either a full id or nothing.
        st.head = oid_of(parts, "head");
        st.htree = oid_of(parts, "htree");
        st.itree = oid_of(parts, "itree");
        st.wtree = oid_of(parts, "wtree");
        return Side{std::move(st)};
    }
    std::string sentence = "the folder's git state could not be read";
    if (!run.err.empty()) sentence += ": " + last_line(run.err);
    return std::unexpected(sentence);
}

// The error is for a reading that failed; a missing folder or one without a repository is a Side,
// which callers tell apart by type.
std::expected<Side, std::string> read_state(const Runner& runner, std::string_view folder,
                                            const std::vector<std::string>& left_out) {
    auto ran = runner(state_script(folder, left_out), std::nullopt, kStateLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    return parse_state(*ran);
}

// Asks one side which of the other side's untracked paths its own ignore rules cover. The result
// has no trailing slashes, which is the form the left-out list uses.
std::expected<std::vector<std::string>, std::string> ignored(const Runner& runner, std::string_view top,
                                                             const std::vector<std::string>& paths) {
    // Spares a run, and on a host a connection, when there is nothing to ask.
    if (paths.empty()) return std::vector<std::string>{};
    std::string input;
    for (const auto& p : paths) {
        input += strip_trailing_slashes(p);
        input.push_back('\0');
    }
    auto ran = runner("cd " + remote::sq(top) + " && git check-ignore --stdin -z", std::move(input), kIgnoredLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    // The exit code is not looked at: `git check-ignore` ends with 1 when none of the paths is
    // ignored, which is an ordinary answer here.
    return text::split_nul(ran->out);
}

// Reads both sides in up to two rounds. The first finds paths that can't be compared fairly, the
// second leaves them out on both sides, so that equal work gives equal tree ids.
std::expected<BothOutcome, std::string> read_both_as(const Runner& from_runner, const Runner& to_runner,
                                                     std::string_view from_folder, std::string_view to_folder,
                                                     std::string_view to_label, const Names& names) {
    auto from = read_state(from_runner, from_folder, {});
    if (!from) return std::unexpected(std::move(from).error());
    auto to = read_state(to_runner, to_folder, {});
    if (!to) return std::unexpected(std::move(to).error());
    // The order of these tests decides which sentence the user sees: the source comes first, and a
    // destination is judged against what the source turned out to be.
    if (std::holds_alternative<Missing>(*from)) {
        return BothOutcome{Refusal{fmt::format("{} is not on {} any more.", from_folder, names.from_name)}};
    }
    if (std::holds_alternative<NoRepo>(*from)) {
        if (std::holds_alternative<Missing>(*to)) {
            return BothOutcome{Refusal{fmt::format("{} does not exist. Make the folder there first.", to_label)}};
        }
        // A source without a repository is an outcome of its own and not a refusal, even if the
        // destination has one. The caller chooses what to do with it.
        return BothOutcome{NotRepo{}};
    }
    if (std::holds_alternative<Missing>(*to)) {
        return BothOutcome{
            Refusal{fmt::format("{} does not exist. Add the worktree there first (git worktree add).", to_label)}};
    }
    if (std::holds_alternative<NoRepo>(*to)) {
        return BothOutcome{Refusal{fmt::format("{} is no git repository.", to_label)}};
    }
    Both both{std::get<State>(std::move(*from)), std::get<State>(std::move(*to)), {}};

    std::vector<std::string> left;
    for (const State* st : {&both.from, &both.to}) {
        for (const auto& u : st->untracked) {
            std::string path = strip_trailing_slashes(u);
            auto slash = path.rfind('/');
            // The last part of the path must be exactly node_modules: "web/node_modules/" matches,
            // "old_node_modules" does not.
            if ((slash == std::string::npos ? path : path.substr(slash + 1)) == "node_modules") left.push_back(path);
        }
    }
    for (const State* st : {&both.from, &both.to}) {
        for (const auto& n : st->nm) left.push_back(strip_trailing_slashes(n));
    }
    // Each side's untracked paths are tested by the other side's ignore rules. A file that is
    // untracked here and ignored there would enter one tree and not the other, and the two could
    // never match.
    auto there = ignored(to_runner, both.to.top, both.from.untracked);
    if (!there) return std::unexpected(std::move(there).error());
    left.insert(left.end(), there->begin(), there->end());
    auto here = ignored(from_runner, both.from.top, both.to.untracked);
    if (!here) return std::unexpected(std::move(here).error());
    left.insert(left.end(), here->begin(), here->end());
    // Both sides often report the same path, and one exclusion for it is enough.
    sort_unique(left);
    // With nothing to leave out, the first reading already compares like with like.
    if (left.empty()) return BothOutcome{std::move(both)};

    // The second reading uses one list for both sides. Excluding a path on one side alone would
    // make the trees differ by that path.
    auto from2 = read_state(from_runner, from_folder, left);
    if (!from2) return std::unexpected(std::move(from2).error());
    auto to2 = read_state(to_runner, to_folder, left);
    if (!to2) return std::unexpected(std::move(to2).error());
    // Both were repositories a moment ago, so anything else now means that a folder was removed or
    // replaced between the readings.
    if (!std::holds_alternative<State>(*from2) || !std::holds_alternative<State>(*to2)) {
        return BothOutcome{Refusal{fmt::format("{} changed while it was read.", to_label)}};
    }
    // The list travels with the states, because later readings in `move_work` must leave out the
    // same paths to be comparable.
    return BothOutcome{Both{std::get<State>(std::move(*from2)), std::get<State>(std::move(*to2)), std::move(left)}};
}

std::expected<BothOutcome, std::string> read_both(const Runner& from_runner, const Runner& to_runner,
                                                  std::string_view from_folder, std::string_view to_folder,
                                                  std::string_view to_label) {
    return read_both_as(from_runner, to_runner, from_folder, to_folder, to_label, Names{"this computer", "the host"});
}

// --- host folders ---

std::optional<Tx> Tx::from_json(const Json& doc) {
    // `get` throws on a value of another type, so the type is tested first and a wrong one makes
    // the whole entry unreadable.
    auto str = [](const Json& v) -> std::optional<std::string> {
        if (v.is_string()) return v.get<std::string>();
        return std::nullopt;
    };
    // Two shapes are accepted: an array of exactly three strings in the order cwd, rcwd,
    // claude_id, or an object with those keys. Further keys in an object are ignored, while a
    // fourth array element is refused.
    if (doc.is_array()) {
        if (doc.size() != 3) return std::nullopt;
        auto a = str(doc[0]), b = str(doc[1]), c = str(doc[2]);
        if (!a || !b || !c) return std::nullopt;
        return Tx{*a, *b, *c};
    }
    if (!doc.is_object()) return std::nullopt;
    auto member = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        return it == doc.end() ? std::nullopt : str(*it);
    };
    auto a = member("cwd"), b = member("rcwd"), c = member("claude_id");
    if (!a || !b || !c) return std::nullopt;
    return Tx{*a, *b, *c};
}

// The answer must start with '/', so a greeting printed by the host's shell ahead of it, or an
// empty $HOME, is an error and not a wrong folder.
std::expected<std::string, std::string> host_home(const std::string& alias) {
    auto ran = on_host(alias, "echo \"$HOME\"", std::nullopt, kHomeLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    std::string home(utf8::trim(ran->out));
    if (!home.empty() && home.front() == '/') return home;
    if (!ran->err.empty()) return std::unexpected(remote::explain(alias, ran->err));
    return std::unexpected(alias + " did not say its home folder.");
}

// nullopt means that every folder passed; otherwise the text says why the first bad one was
// refused, and the rest are not tried.
std::optional<std::string> jailed(const std::string& alias, std::string_view rcwd, const std::vector<Tx>& transcripts) {
    std::vector<std::string_view> folders{rcwd};
    for (const auto& tx : transcripts) folders.push_back(tx.rcwd);
    for (auto folder : folders) {
        // The path's text is checked here first, which costs no connection.
        if (!remote::jail_ok(folder)) return remote::jail_err(alias, folder);
        std::string script = "D=" + remote::rexpr(folder) + "\n" + remote::jail_sh("D") + "echo @@ok\n";
        auto ran = on_host(alias, script, std::nullopt, kJailLimit);
        if (!ran) return std::move(ran).error();
        // Reaching the marker is what counts as a pass. A script that ended earlier, for whatever
        // reason, prints no @@ok and the folder is refused.
        if (ran->out.find("@@ok") == std::string::npos) return remote::jail_err(alias, folder);
    }
    return std::nullopt;
}

// Works on decoded characters and not on bytes, so control characters encoded in more than one
// byte are found too. The loop relies on `utf8::next` to move `pos` forward.
bool has_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (c && utf8::is_control(*c)) return true;
    }
    return false;
}

// Compares whole path parts: "a/../b" and a trailing "/.." are found, while "a..b/c" is an
// ordinary name.
bool has_dotdot(std::string_view path) {
    std::size_t pos = 0;
    while (true) {
        auto slash = path.find('/', pos);
        auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "..") return true;
        if (slash == std::string_view::npos) return false;
        pos = slash + 1;
    }
}

// Accepts "/srv/app", "~" and "~/app". A relative path is refused, and so is "~name/app", since
// `absolute` can't expand another user's home.
bool path_ok(std::string_view folder) {
    if (folder.empty()) return false;
    if (!(folder.front() == '/' || folder == "~" || folder.starts_with("~/"))) return false;
    return !has_dotdot(folder) && !has_control(folder);
}

std::string absolute(std::string_view home, std::string_view folder) {
    if (folder == "~") return std::string(home);
    // Dropping just the '~' keeps the slash, so "~/app" under /home/me gives "/home/me/app".
    if (folder.starts_with("~/")) return std::string(home) + std::string(folder.substr(1));
    return std::string(folder);
}

// --- the engine ---

Json Moved::to_json() const {
    Json doc = Json::object();
    doc["home"] = home;
    doc["rcwd"] = rcwd;
    doc["pushed"] = pushed;
    doc["fast_forward"] = fast_forward;
    doc["applied"] = applied;
    doc["transcript_bytes"] = transcript_bytes;
    doc["fingerprint"] = fingerprint;
    return doc;
}

// Turns a prefix into words for a sentence: "web/app/" reads as "web/app", and the empty prefix is
// the top folder.
std::string show(std::string_view prefix) {
    std::string s = strip_trailing_slashes(prefix);
    return s.empty() ? std::string("the top folder") : s;
}

// Makes a name such as "this computer" fit to open a sentence. The cast is needed because toupper
// is undefined for negative char values.
std::string cap(std::string_view text) {
    std::string s(text);
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// git tends to put the reason for a failure at the end, so the last line that isn't blank stands
// for the whole output. Empty text gives an empty string.
std::string last_line(std::string_view text) {
    std::string_view rest = text;
    std::string last;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = utf8::trim(rest.substr(0, nl));
        if (!line.empty()) last = std::string(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return last;
}

// Returns the sentence that stops a move, or nullopt if it may go on. The checks run in order, and
// those after `same_work` matter only if the destination would have to change.
std::optional<std::string> block(const State& from, const State& to, std::string_view to_label,
                                 std::string_view from_name) {
    if (!from.busy.empty()) {
        return fmt::format("A {} is in progress on {}. Finish it first.", busy_kind(from.busy.front()), from_name);
    }
    // `move_work` dereferences these three ids after this check, so it must come before any use of
    // them.
    if (!from.head || !from.itree || !from.wtree) {
        return fmt::format("{}'s copy has no commit yet or an unreadable index.", cap(from_name));
    }
    // Both folders must sit at the same place in their repositories, because the move acts on the
    // whole repository and not on the folder alone.
    if (from.prefix != to.prefix) {
        return fmt::format("{} is another folder of its repository ({} instead of {}).", to_label, show(to.prefix),
                           show(from.prefix));
    }
    // Equal work needs no writing, so a destination on another branch or with the very same
    // uncommitted changes is no obstacle.
    if (from.same_work(to)) return std::nullopt;
    if (!to.busy.empty()) return fmt::format("A {} is in progress in {}.", busy_kind(to.busy.front()), to_label);
    // These are optionals, so two detached HEADs are equal and pass.
    if (from.branch != to.branch) {
        return fmt::format("{} is on {} and {} on {}. Switch it there first.", to_label,
                           to.branch.value_or("a detached HEAD"), from_name, from.branch.value_or("a detached HEAD"));
    }
    // The destination has to be clean because putting back uses `git reset --hard`, which would
    // wipe changes of its own.
    if (!to.clean()) return fmt::format("{} has uncommitted changes of its own. Commit or discard them there first.", to_label);
    return std::nullopt;
}

// Lists the paths that differ between two trees, limited to git's filter letters; "A" gives those
// that exist only in the second tree.
std::expected<std::vector<std::string>, std::string> names(const Runner& runner, std::string_view top,
                                                           std::string_view filter, std::string_view tree_a,
                                                           std::string_view tree_b) {
    // The ids go into the script unquoted, so anything but a full id is turned away here.
    if (!oid_ok(tree_a) || !oid_ok(tree_b)) return std::unexpected(std::string("this computer's changes could not be read ()"));
    std::string script = fmt::format(
        "cd {} && git -c core.quotepath=off diff --name-only -z --no-renames --diff-filter={} {} {}", remote::sq(top),
        filter, tree_a, tree_b);
    auto ran = runner(script, std::nullopt, kNamesLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    if (!ran->ok) return std::unexpected(fmt::format("this computer's changes could not be read ({})", last_line(ran->err)));
    return lossy_nul_list(ran->out);
}

namespace {

// Every step that changes a destination's checkout first leaves a record in
// its git folder (the HEAD to return to and the paths it may delete) and
// clears it only once the step is whole. Putting back runs apart, with a
// time of its own, and finishes whatever record it finds; a record it cannot
// finish stays for the next move to finish. The lock keeps a
// put-back from racing a step still running on a host after its ssh ended.
constexpr std::string_view kRecord =
    "g=$(git rev-parse --git-path corvex-move-undo) || exit 3\n"
    "exec 9>>\"$g.lock\" || exit 3\n"
    "if command -v flock >/dev/null; then flock -w 50 9 || { echo 'an earlier move step is still running' >&2; "
    "exit 3; }; fi\n"
    "putback() {\n"
    "  [ -d \"$g\" ] || { echo @@none; return 0; }\n"
    "  h=$(cat \"$g/head\") || return 1\n"
    // A step ended at its limit leaves git's own lock behind; the record
    // says that step was ours.
    "  rm -f \"$(git rev-parse --git-path index.lock)\"\n"
    "  git reset -q --hard \"$h\" || return 1\n"
    "  while IFS= read -r -d '' p; do rm -f -- \"$p\"; done < \"$g/new\"\n"
    "  rm -rf \"$g\" && echo @@putback\n"
    "}\n"
    "record() {\n"
    "  [ ! -e \"$g\" ] || { echo 'an earlier move is not put back yet' >&2; return 1; }\n"
    "  rm -rf \"$g.tmp\" && mkdir \"$g.tmp\" && printf '%s\\n' \"$1\" > \"$g.tmp/head\" && cp \"$2\" \"$g.tmp/new\" && "
    "mv \"$g.tmp\" \"$g\"\n"
    "}\n";

}  // namespace

// The input is three parts back to back: diff A of `a_len` bytes, diff B of `b_len` bytes, and the
// NUL-ended list of added paths up to the end.
std::string apply_script(std::string_view top, std::uint64_t a_len, std::uint64_t b_len, std::string_view head) {
    std::string s;
    // Exit 3 marks a step that could not begin. No marker is printed, so the caller treats it as a
    // failure like the others.
    s += "cd " + remote::sq(top) + " || exit 3\n";
    s += "d=$(mktemp -d) || exit 3\n";
    s += "trap 'rm -rf \"$d\"' EXIT\n";
    // The lock is taken before the stream is read: a put-back run after this
    // step's ssh was cut then waits for the step instead of passing it by.
    s += kRecord;
    // Both `head` calls read the same input, each taking its own count, so their order is the
    // format. With lengths 300 and 50, `cat` below starts at byte 351.
    s += fmt::format("head -c {} > \"$d/a\"\n", a_len);
    s += fmt::format("head -c {} > \"$d/b\"\n", b_len);
    s += "cat > \"$d/added\"\n";
    // A stream cut short at a file's end is still a valid, shorter patch:
    // only the whole of both diffs may be applied.
    s += fmt::format(
        "if [ \"$(wc -c < \"$d/a\")\" -ne {} ] || [ \"$(wc -c < \"$d/b\")\" -ne {} ]; then echo 'the changes arrived "
        "incomplete; nothing was applied' >&2; echo @@failed; exit 1; fi\n",
        a_len, b_len);
    // Putting back resets hard: it may only ever discard this script's own
    // apply, so the checkout must still be as it was read.
    s += fmt::format(
        "if [ \"$(git rev-parse -q --verify HEAD)\" != {} ] || ! git diff --quiet --cached HEAD -- || ! git diff "
        "--quiet --; then echo 'the checkout changed after it was read; nothing was applied' >&2; echo @@failed; exit "
        "1; fi\n",
        head);
    // Added paths that exist already (ignored files of the checkout's own)
    // are not this move's to delete.
    s += ": > \"$d/new\"; while IFS= read -r -d '' p; do [ -e \"$p\" ] || [ -L \"$p\" ] || printf '%s\\0' \"$p\" >> "
         "\"$d/new\"; done < \"$d/added\"\n";
    // The record must stand before the first change. It holds the HEAD and only those added paths
    // that did not exist yet, and `record` refuses if an earlier one is still there.
    s += fmt::format("record {} \"$d/new\" || {{ echo @@failed; exit 1; }}\n", head);
    s += "ok=1\n";
    // Diff A holds the staged changes, so --index puts it into the index and the files alike. The
    // size test is there because `git apply` rejects an empty patch.
    s += "if [ -s \"$d/a\" ]; then git apply --index --whitespace=nowarn \"$d/a\" 2>&1 || ok=0; fi\n";
    // Diff B goes to the files alone and so stays unstaged, as on the source. It builds on A's
    // result and is skipped if A failed.
    s += "if [ $ok = 1 ] && [ -s \"$d/b\" ]; then git apply --whitespace=nowarn \"$d/b\" 2>&1 || ok=0; fi\n";
    // A failed apply keeps its record: the caller puts it back in time of its own.
    s += "if [ $ok = 0 ]; then echo @@failed; exit 1; fi\n";
    // The marker depends on the record being gone, so @@applied also tells the caller that nothing
    // is left to put back.
    s += "rm -rf \"$g\" && echo @@applied\n";
    return s;
}

// Each number is padded to 20 digits, enough for the largest 64-bit value, so the line is 79 bytes
// whatever the lengths are. The reader can therefore cut it off the end without knowing them.
std::string stream_trailer(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t added_len) {
    return fmt::format("@@corvex-stream {:020} {:020} {:020}\n", a_len, b_len, added_len);
}

// Does the work of `apply_script` for a stream whose lengths are unknown when it starts; they come
// in the trailer at the end instead of being written into the script.
std::string apply_stream_script(std::string_view top, std::string_view head) {
    const std::size_t tail = stream_trailer(0, 0, 0).size();
    std::string s;
    s += "cd " + remote::sq(top) + " || exit 3\n";
    s += "d=$(mktemp -d) || exit 3\n";
    s += "trap 'rm -rf \"$d\"' EXIT\n";
    // The lock is taken before the stream is read: a put-back run after this
    // step's ssh was cut then waits for the step instead of passing it by.
    s += kRecord;
    // Everything goes to disk before any of it is applied, because only the last bytes tell
    // whether the stream is whole.
    s += "cat > \"$d/s\"\n";
    // A stream cut anywhere, at a file's end too, lacks the trailer or its
    // lengths do not add up to what arrived: nothing of it is applied.
    s += fmt::format("t=$(tail -c {} \"$d/s\" | tr -d '\\0'); all=$(wc -c < \"$d/s\")\n", tail);
    // The three lengths plus the trailer must equal what arrived: 300 + 50 + 12 + 79 needs a file
    // of 441 bytes. The 10# prefix makes bash read the zero-padded numbers as decimal and not as
    // octal.
    s += fmt::format(
        "if ! [[ $t =~ ^@@corvex-stream\\ ([0-9]{{20}})\\ ([0-9]{{20}})\\ ([0-9]{{20}})$ ]] || [ $((10#${{BASH_REMATCH[1]}} "
        "+ 10#${{BASH_REMATCH[2]}} + 10#${{BASH_REMATCH[3]}} + {})) -ne \"$all\" ]; then echo 'the changes arrived "
        "incomplete; nothing was applied' >&2; echo @@failed; exit 1; fi\n",
        tail);
    s += "a=$((10#${BASH_REMATCH[1]})); b=$((10#${BASH_REMATCH[2]})); n=$((10#${BASH_REMATCH[3]}))\n";
    // Putting back resets hard: it may only ever discard this script's own
    // apply, so the checkout must still be as it was read.
    s += fmt::format(
        "if [ \"$(git rev-parse -q --verify HEAD)\" != {} ] || ! git diff --quiet --cached HEAD -- || ! git diff "
        "--quiet --; then echo 'the checkout changed after it was read; nothing was applied' >&2; echo @@failed; exit "
        "1; fi\n",
        head);
    // `tail -c +N` counts from 1, hence the extra one: with a = 300 and b = 50 the list starts at
    // byte 351, and `head` stops it before the trailer.
    s += "tail -c +$((a + b + 1)) \"$d/s\" | head -c \"$n\" > \"$d/added\"\n";
    // Added paths that exist already (ignored files of the checkout's own)
    // are not this move's to delete.
    s += ": > \"$d/new\"; while IFS= read -r -d '' p; do [ -e \"$p\" ] || [ -L \"$p\" ] || printf '%s\\0' \"$p\" >> "
         "\"$d/new\"; done < \"$d/added\"\n";
    // From here on the checkout may change, and the record says how to get back.
    s += fmt::format("record {} \"$d/new\" || {{ echo @@failed; exit 1; }}\n", head);
    s += "ok=1\n";
    // The diff is cut straight out of the one file, so no second copy is written. The pipe's
    // status is that of `git apply`, its last command.
    s += "if [ \"$a\" -gt 0 ]; then head -c \"$a\" \"$d/s\" | git apply --index --whitespace=nowarn 2>&1 || ok=0; fi\n";
    // Diff B begins right after A, at byte 301 in the example above.
    s += "if [ $ok = 1 ] && [ \"$b\" -gt 0 ]; then tail -c +$((a + 1)) \"$d/s\" | head -c \"$b\" | git apply "
         "--whitespace=nowarn 2>&1 || ok=0; fi\n";
    // A failed apply keeps its record: the caller puts it back in time of its own.
    s += "if [ $ok = 0 ]; then echo @@failed; exit 1; fi\n";
    s += "rm -rf \"$g\" && echo @@applied\n";
    return s;
}

// Moves the checkout from `head` to `commit`, and only forward. It takes the same lock and leaves
// the same record as the apply scripts, so one put-back serves all of them.
std::string fast_forward_script(std::string_view top, std::string_view head, std::string_view commit) {
    std::string s;
    s += "cd " + remote::sq(top) + " || exit 3\n";
    s += kRecord;
    s += fmt::format(
        "if [ \"$(git rev-parse -q --verify HEAD)\" != {} ] || ! git diff --quiet --cached HEAD -- || ! git diff "
        "--quiet --; then echo 'the checkout changed after it was read' >&2; exit 1; fi\n",
        head);
    // Tested before the record is made, so a diverged branch has its own marker and leaves nothing
    // to undo.
    s += fmt::format("git merge-base --is-ancestor HEAD {} || {{ echo @@diverged; exit 1; }}\n", commit);
    // No list of new paths is kept for this step: putting it back is the hard reset alone.
    s += fmt::format("record {} /dev/null || exit 1\n", head);
    s += fmt::format("git merge -q --ff-only {} 2>&1 || exit 1\n", commit);
    s += "rm -rf \"$g\" && echo @@merged\n";
    return s;
}

// For an apply that was completed, and whose record is therefore gone, but whose result turned out
// wrong. The added paths come on the input, since the hard reset does not remove files that are
// untracked.
std::string undo_script(std::string_view top, std::string_view head) {
    std::string s;
    s += "cd " + remote::sq(top) + " || exit 3\n";
    s += kRecord;
    // The record comes first, so a put-back cut short is finished later.
    s += "d=$(mktemp -d) || exit 3\n";
    s += "trap 'rm -rf \"$d\"' EXIT\n";
    s += "cat > \"$d/new\"\n";
    // A record that is already there is kept and finished as it stands, because it describes the
    // older state to return to.
    s += fmt::format("[ -e \"$g\" ] || record {} \"$d/new\" || exit 1\n", head);
    s += "putback || exit 1\n";
    return s;
}

// Finishes whatever record it finds. A missing folder or one with no repository can hold none, so
// both answer @@none.
std::string finish_script(std::string_view folder) {
    std::string s;
    s += "D=" + remote::rexpr(folder) + "\n";
    s += "cd \"$D\" 2>/dev/null || { echo @@none; exit 0; }\n";
    s += "top=$(git rev-parse --show-toplevel 2>/dev/null) || { echo @@none; exit 0; }\n";
    s += "cd \"$top\" || exit 3\n";
    s += kRecord;
    s += "putback || exit 1\n";
    return s;
}

// Sorts a put-back run into done, nothing to do, or failed. A run that was cut or timed out is
// Failed, and its record, if it was not yet removed, waits for the next try.
PutBack put_back(const Runner& runner, const std::string& script, std::optional<std::string> input) {
    auto ran = runner(script, std::move(input), kUndoLimit);
    if (!ran) return {PutBack::Kind::Failed, ran.error()};
    if (ran->out.find("@@putback") != std::string::npos) return {PutBack::Kind::Done, {}};
    // @@none counts only with a clean exit.
    if (ran->ok && ran->out.find("@@none") != std::string::npos) return {PutBack::Kind::Nothing, {}};
    // The error text goes last, so `last_line` prefers it and falls back to the output if it is
    // blank.
    return {PutBack::Kind::Failed, last_line(utf8::lossy(ran->out) + "\n" + ran->err)};
}

namespace {

// The sentence says the checkout was put back only when a put-back ran.
std::string put_back_sentence(const PutBack& done) {
    switch (done.kind) {
        case PutBack::Kind::Done: return "it was put back.";
        case PutBack::Kind::Nothing: return "nothing of it was left half done.";
        case PutBack::Kind::Failed: break;
    }
    return fmt::format("putting it back failed ({}); the next move finishes it.", done.error);
}

}  // namespace

// A put-back that ran and a folder with none waiting are both fine to go on from; only a failure
// stops the caller.
std::expected<void, std::string> finish_put_back(const Runner& runner, std::string_view folder,
                                                 std::string_view label) {
    auto done = put_back(runner, finish_script(folder), std::nullopt);
    if (done.kind != PutBack::Kind::Failed) return {};
    return std::unexpected(fmt::format("An earlier move could not be put back in {} yet ({}). Try again.", label,
                                       done.error));
}

namespace {

std::expected<bool, std::string> has_commit(const Runner& to, std::string_view top, std::string_view commit) {
    // The commit and all it holds: a fetch cut while it wrote loose objects
    // leaves a commit without its files, and the fast-forward would then
    // fail on them. Only what no ref reaches is walked, as git's own check
    // after a fetch does.
    auto ran = to(fmt::format("cd {0} && git cat-file -e {1}^{{commit}} 2>/dev/null && "
                              "git rev-list --quiet --objects {1} --not --all >/dev/null 2>&1 && echo yes",
                              remote::sq(top), commit),
                  std::nullopt, kCommitTestLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    // Both a missing commit and an incomplete one print no "yes" and give false, which makes
    // `move_work` fetch. Only a run that could not take place is an error.
    return utf8::trim(ran->out) == "yes";
}

// Prompts are switched off for git and ssh, because nobody is there to answer and a question would
// hang until the limit. git's messages are sent to the output, which is where callers look for the
// reason.
RunResult fetch_origin(const Runner& to, std::string_view top) {
    return to(fmt::format("cd {} && GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' git fetch -q origin 2>&1",
                          remote::sq(top)),
              std::nullopt, kFetchLimit);
}

}  // namespace

// Success means that both sides were compared afterwards and hold the same work. `moved` is filled
// in as each step succeeds, so after an error it still tells what was done, a push for example.
std::expected<void, std::string> move_work(const Runners& from_runner, const Runners& to_runner,
                                           std::string_view from_folder, std::string_view to_folder,
                                           std::string_view to_label, const Names& nm, Moved& moved) {
    // What an earlier cut move left on either side is put back before
    // anything is read.
    if (auto done = finish_put_back(from_runner, from_folder, cap(nm.from_name)); !done) return done;
    if (auto done = finish_put_back(to_runner, to_folder, to_label); !done) return done;
    auto read = read_both_as(from_runner, to_runner, from_folder, to_folder, to_label, nm);
    if (!read) return std::unexpected(std::move(read).error());
    if (std::holds_alternative<NotRepo>(*read)) return std::unexpected(std::string("the folder changed during the move"));
    if (auto* refusal = std::get_if<Refusal>(&*read)) return std::unexpected(refusal->sentence);
    Both both = std::get<Both>(std::move(*read));
    // A reference is enough for the source, which is read once and stays as it was. The
    // destination is a value of its own, because it is replaced after a fast-forward.
    const State& src = both.from;
    State dst = std::move(both.to);

    // Nothing to carry: both sides already match, and only the fingerprint is reported.
    if (src.same_work(dst)) {
        moved.fingerprint = src.short_form();
        return {};
    }
    if (auto why = block(src, dst, to_label, nm.from_name)) return std::unexpected(*why);
    // The head is known to be there, because `block` turns away a source without one.
    const std::string& commit = *src.head;

    // The destination needs the source's commit before any diff can apply. The cheapest way is
    // tried first: it may have it already, then a fetch from origin, and only then a push from the
    // source followed by another fetch.
    if (dst.head != src.head) {
        auto there = has_commit(to_runner, dst.top, commit);
        if (!there) return std::unexpected(std::move(there).error());
        if (!*there) {
            // Whether the fetch itself succeeded is not tested here; asking for the commit again
            // is the test that matters.
            auto fetched = fetch_origin(to_runner, dst.top);
            if (!fetched) return std::unexpected(std::move(fetched).error());
            there = has_commit(to_runner, dst.top, commit);
            if (!there) return std::unexpected(std::move(there).error());
        }
        if (!*there) {
            // Pushing needs a branch name, and a detached HEAD has none.
            if (!src.branch) {
                return std::unexpected(
                    fmt::format("{}'s copy is on a detached HEAD {} does not have.", cap(nm.from_name), nm.to_name));
            }
            const std::string& branch = *src.branch;
            // The full refs/heads/ names on both sides keep a tag of the same name from being
            // meant. There is no leading +, so git refuses to overwrite commits on origin that
            // this branch lacks.
            auto pushed = from_runner(
                fmt::format("cd {} && GIT_TERMINAL_PROMPT=0 SKIP_PREFLIGHT=1 git push --no-verify -q origin {} 2>&1",
                            remote::sq(src.top), remote::sq("refs/heads/" + branch + ":refs/heads/" + branch)),
                std::nullopt, kPushLimit);
            if (!pushed) return std::unexpected(std::move(pushed).error());
            if (!pushed->ok) {
                return std::unexpected(fmt::format("Pushing {} to origin failed: {}", branch,
                                                   last_line(utf8::lossy(pushed->out) + "\n" + pushed->err)));
            }
            // Set as soon as the push is through, since it stays on origin even if a later step
            // fails.
            moved.pushed = true;
            auto fetched = fetch_origin(to_runner, dst.top);
            if (!fetched) return std::unexpected(std::move(fetched).error());
            there = has_commit(to_runner, dst.top, commit);
            if (!there) return std::unexpected(std::move(there).error());
            if (!*there) {
                return std::unexpected(fmt::format("{} cannot fetch {} from origin ({}).", cap(nm.to_name), branch,
                                                   last_line(utf8::lossy(fetched->out) + "\n" + fetched->err)));
            }
        }
        auto merged = to_runner(fast_forward_script(dst.top, dst.head.value_or(""), commit), std::nullopt, kMergeLimit);
        // Handled ahead of the general failure, because the script stops before it changes or
        // records anything and no put-back is needed.
        if (merged && merged->out.find("@@diverged") != std::string::npos) {
            return std::unexpected(fmt::format("{} has commits {} does not have. Bring them together first.", to_label,
                                               nm.from_name));
        }
        // Success is the marker, not the exit code. Otherwise the reason is saved first, and then
        // the put-back runs and adds its own outcome to the sentence.
        if (!merged || merged->out.find("@@merged") == std::string::npos) {
            std::string why = merged ? last_line(utf8::lossy(merged->out) + "\n" + merged->err) : merged.error();
            return std::unexpected(fmt::format("{}: fast-forward failed ({}); {}", to_label, why,
                                               put_back_sentence(put_back(to_runner, finish_script(dst.top), std::nullopt))));
        }
        moved.fast_forward = true;
        // The old reading describes the old commit. The clean check and the comparisons below need
        // the trees as they are now.
        auto again = read_state(to_runner, to_folder, both.left_out);
        if (!again) return std::unexpected(std::move(again).error());
        auto* st = std::get_if<State>(&*again);
        if (!st) return std::unexpected(fmt::format("{} changed during the move", to_label));
        // A hook or another process may have moved HEAD in the meantime; diffs made against the
        // source's commit would then not fit.
        if (st->head != src.head) {
            return std::unexpected(fmt::format("{} is not at {}'s commit after the fast-forward.", to_label, nm.from_name));
        }
        dst = std::move(*st);
    }

    // A source without uncommitted changes is done here, as the fast-forward alone made the two
    // sides equal.
    if (dst.same_work(src)) {
        moved.fingerprint = src.short_form();
        return {};
    }
    // `block` saw the destination before the fast-forward, so it is checked again right before
    // changes are written over it.
    if (!dst.clean()) {
        return std::unexpected(
            fmt::format("{} has uncommitted changes of its own. Commit or discard them there first.", to_label));
    }
    // Compares stored trees and not the live files, so edits made on the source after the reading
    // don't slip into the move. Commit to `itree` gives the staged part, `itree` to `wtree` the
    // rest.
    const auto diff_script = [&](const std::string& a, const std::string& b) {
        return fmt::format("cd {} && {} {} {}", remote::sq(src.top), kDiff, a, b);
    };
    std::expected<std::vector<std::string>, std::string> added;
    // Starts as an error, so nothing counts as applied until a run says so. The apply thread
    // writes it, and it is read only after the join.
    RunResult applied = std::unexpected(std::string());
    int ends[2] = {-1, -1};
    // O_CLOEXEC keeps child processes from inheriting the pipe's ends. A child holding the write
    // end would keep the reader from ever seeing the end of the stream.
    if (from_runner.stream && to_runner.stream && ::pipe2(ends, O_CLOEXEC) == 0) {
        // One stream, straight from the source's git into the destination's
        // apply: diff A, diff B, the added paths, then the trailer with
        // their lengths, written only once every part was read whole.
        UniqueFd writer(ends[1]);
        (void)::fcntl(writer.get(), F_SETPIPE_SZ, 1 << 20);
        // The apply has to run while the diffs are being written, because a pipe holds little and
        // the writer would soon block with nobody reading. `reader` is copied in, and closing it
        // is up to the stream runner.
        std::thread apply_step([&, reader = ends[0]] {
            applied = to_runner.stream(apply_stream_script(dst.top, commit), Stream{.in = reader}, kApplyLimit);
        });
        std::uint64_t sent = 0;
        bool cut = false;  // the apply stopped taking the stream
        // Returning false makes `wait_stream` report the source's run as refused. `cut` stays set,
        // so after one failed write nothing more is sent, and `sent` counts only what was written
        // in full.
        const auto into_stream = [&](std::string_view bytes) {
            if (cut || !fd_io::write_all(writer.get(), bytes, fd_io::Sink::Pipe)) {
                cut = true;
                return false;
            }
            sent += bytes.size();
            return true;
        };
        // The diffs are paced by the destination's apply, so they have its time.
        const auto diff_into = [&](const std::string& a, const std::string& b) {
            return from_runner.stream(diff_script(a, b), Stream{.out = into_stream}, kApplyLimit);
        };
        auto staged = diff_into(*src.head, *src.itree);
        // Lengths come from the running count: if `sent` is 300 after the first diff and 350 after
        // the second, A is 300 and B is 50.
        const std::uint64_t a_len = sent;
        // If the first diff could not be run, the second is skipped; the empty Run merely fills
        // the place, as `read_whole` is already false.
        RunResult unstaged = staged ? diff_into(*src.itree, *src.wtree) : RunResult(Run{});
        const std::uint64_t b_len = sent - a_len;
        const bool read_whole = !cut && staged && unstaged && staged->ok && unstaged->ok;
        if (read_whole) added = names(from_runner, src.top, "A", *src.itree, *src.wtree);
        // On any failure the trailer is withheld, and the apply script then rejects the stream as
        // incomplete before it touches the checkout.
        if (read_whole && added) {
            const std::string list = nul_list(*added);
            if (into_stream(list)) into_stream(stream_trailer(a_len, b_len, list.size()));
        }
        // Closing the write end comes before the join: the script reads until the stream ends, so
        // waiting for it first would never finish.
        writer.reset();
        apply_step.join();
        // When the apply side stopped reading, the source's errors are only its echo. The real
        // reason is in `applied` and is reported below.
        if (!cut) {
            if (!staged) return std::unexpected(std::move(staged).error());
            if (!unstaged) return std::unexpected(std::move(unstaged).error());
            if (!staged->ok || !unstaged->ok) {
                return std::unexpected(fmt::format("{}'s changes could not be read ({})", cap(nm.from_name),
                                                   last_line(staged->err + "\n" + unstaged->err)));
            }
            if (!added) return std::unexpected(std::move(added).error());
        }
    } else {
        // Without streams both diffs are collected in full before the destination is touched, so a
        // failed reading can simply return.
        auto staged = from_runner(diff_script(*src.head, *src.itree), std::nullopt, kDiffLimit);
        if (!staged) return std::unexpected(std::move(staged).error());
        auto unstaged = from_runner(diff_script(*src.itree, *src.wtree), std::nullopt, kDiffLimit);
        if (!unstaged) return std::unexpected(std::move(unstaged).error());
        if (!staged->ok || !unstaged->ok) {
            return std::unexpected(fmt::format("{}'s changes could not be read ({})", cap(nm.from_name),
                                               last_line(staged->err + "\n" + unstaged->err)));
        }
        added = names(from_runner, src.top, "A", *src.itree, *src.wtree);
        if (!added) return std::unexpected(std::move(added).error());

        // One input: diff A, diff B, then the added paths. The diffs are let
        // go as they join it, so they are held at most twice.
        const std::uint64_t a_len = staged->out.size();
        // Both lengths are taken before the text is moved away, because the script needs them to
        // split the input again.
        const std::uint64_t b_len = unstaged->out.size();
        std::string input = std::move(staged->out);
        input.reserve(a_len + b_len);
        input += unstaged->out;
        // Swapping with an empty string gives the memory back, which `clear` would not.
        std::string().swap(unstaged->out);
        input += nul_list(*added);
        applied = to_runner(apply_script(dst.top, a_len, b_len, commit), std::move(input), kApplyLimit);
    }
    // As with the other steps, only the marker counts. A run that ended with 0 but without it is
    // treated as not applied.
    if (!applied || applied->out.find("@@applied") == std::string::npos) {
        std::string why = applied ? std::string() : applied.error();
        if (applied) {
            std::string out = utf8::lossy(applied->out);
            // The marker, 8 characters long, is often the last thing printed. It is taken out so
            // that `last_line` finds git's message instead.
            for (auto at = out.find("@@failed"); at != std::string::npos; at = out.find("@@failed")) out.erase(at, 8);
            why = last_line(out + "\n" + applied->err);
        }
        // Uses the record that the failed script left. If it refused before making one, the answer
        // is Nothing and the sentence says so.
        auto done = put_back(to_runner, finish_script(dst.top), std::nullopt);
        if (done.kind == PutBack::Kind::Done) {
            return std::unexpected(fmt::format("{}: the changes did not apply and it was put back ({})", to_label, why));
        }
        return std::unexpected(fmt::format("{}: the changes did not apply ({}); {}", to_label, why, put_back_sentence(done)));
    }
    moved.applied = true;
    // Read with the same left-out list as before, as otherwise `wtree` would cover other paths and
    // not match.
    auto after = read_state(to_runner, to_folder, both.left_out);
    if (!after) return std::unexpected(std::move(after).error());
    auto* now = std::get_if<State>(&*after);
    if (!now) return std::unexpected(fmt::format("{} changed during the move", to_label));
    if (now->same_work(src)) {
        moved.fingerprint = src.short_form();
        return {};
    }
    // The apply reported success and removed its record, so `undo_script` makes a new one from the
    // commit and the added paths, then puts back. The short forms in the sentence show which of
    // the three ids differs.
    return std::unexpected(fmt::format("{} did not match {} after applying ({} there, {} here); {}", to_label,
                                       nm.from_name, now->short_form(), src.short_form(),
                                       put_back_sentence(put_back(to_runner, undo_script(dst.top, commit),
                                                                  added ? nul_list(*added) : std::string()))));
}

// --- secrets ---

std::optional<std::string> secret_like(std::string_view path) {
    std::vector<std::string> segs;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // Lower case makes ".SSH" and "ID_RSA" match as well, and the empty parts of "a//b" are
        // skipped.
        if (!seg.empty()) segs.push_back(text::lower_ascii(seg));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    // Any part of the path counts, so everything below one of these folders is reported, whatever
    // its own name is.
    for (const auto& seg : segs) {
        if (seg == ".ssh") return ".ssh directory";
        if (seg == ".aws") return ".aws directory";
        if (seg == ".gnupg") return ".gnupg directory";
    }
    const std::string name = segs.empty() ? std::string() : segs.back();
    if (name == ".env") return ".env file";
    // ".env.production" is reported, while ".env.example" and ".env.local.example" are taken for
    // templates and pass straight away.
    if (name.starts_with(".env.")) {
        for (auto tail : {".example", ".sample", ".template", ".dist", ".defaults"}) {
            if (name.ends_with(tail)) return std::nullopt;
        }
        return ".env.* file";
    }
    static constexpr std::string_view kCredentialNames[] = {
        "id_rsa",         "id_dsa",       "id_ecdsa",       "id_ed25519",       ".npmrc",       ".netrc",
        ".pypirc",        "shadow",       ".htpasswd",      "master.key",       "known_hosts",  "secrets.yml",
        "credentials",    "secrets.json", "secrets.yaml",   "keystore.jks",     "truststore.jks", "authorized_keys",
        "credentials.json", ".dockerconfigjson"};
    // The whole name must match: "credentials" is reported, "credentials.md" is not.
    for (auto n : kCredentialNames) {
        if (name == n) return "credential file";
    }
    // Catches keys with names of their own, such as "id_work". A dot rules the name out, so
    // "id_work.pub", the public half, passes.
    if (name.starts_with("id_") && name.find('.') == std::string::npos) return "ssh key";
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // Comes before the general endings so that "service-account.key" gets the more exact reason.
    if (name.starts_with("service-account") && (ext == "json" || ext == "key")) return "service account key";
    if (ext == "pem" || ext == "key" || ext == "p12" || ext == "pfx" || ext == "kdbx") return "secret key material";
    return std::nullopt;
}

// Lists the files touched by commits that `tip` has but no remote-tracking branch has, nor the
// host's commit if one is given. Files a commit deletes are left out.
std::expected<std::vector<std::string>, std::string> unpushed(const Runner& here, std::string_view top,
                                                              std::string_view tip,
                                                              const std::optional<std::string>& host_head) {
    std::string host;
    // The host's commit may be unknown here. rev-parse then prints nothing and, as the
    // substitution is unquoted, it vanishes from the command instead of making `git log` fail.
    if (host_head) host = fmt::format("$(git rev-parse -q --verify {}^{{commit}} 2>/dev/null)", remote::sq(*host_head));
    std::string script =
        fmt::format("cd {} && git -c core.quotepath=off log -z --format= --name-only --no-renames --diff-filter=d -c {} "
                    "--not --remotes {} --",
                    remote::sq(top), remote::sq(tip), host);
    auto ran = here(script, std::nullopt, kUnpushedLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    if (!ran->ok) {
        return std::unexpected(fmt::format("this computer's unpushed commits could not be read ({})", last_line(ran->err)));
    }
    auto list = lossy_nul_list(ran->out);
    // A file changed in several commits is printed once for each, and the caller needs it once.
    sort_unique(list);
    return list;
}

}  // namespace corvex::remote_move
