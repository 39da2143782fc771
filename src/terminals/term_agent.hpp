// Which coding agent runs in a terminal, recognised from the processes below
// the terminal's own process: on this computer from /proc, on a host from one
// `ps -A -o pid=,ppid=,stat=,args=` listing.
//
// Both sources give the same listing text, one line per process: pid, ppid,
// stat and the command line, separated by white space. The local listing's
// stat is always "+"; on a host "+" marks the terminal's foreground group.
//
// Listings are cached, shared read-only texts: this computer's is read at most
// once a second, each host's at most once every 3 s, however many terminals
// ask. Nothing here reports an error: what cannot be read is left out, and an
// unreadable host gives the empty listing (cached like any other).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/procs.hpp"

namespace corvex::command {
class Call;
class Registry;
}  // namespace corvex::command

namespace corvex::pty {
class PtyManager;
}

namespace corvex::term_agent {

using Pid = std::uint32_t;
// A listing: shared, never changed once made.
using Text = std::shared_ptr<const std::string>;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kLocalMaxAge{1};
inline constexpr std::chrono::seconds kHostMaxAge{3};
inline constexpr std::chrono::seconds kHostPsLimit{5};

// One parsed listing line. `stat` and `args` point into the listing text.
struct Row {
    Pid pid = 0;
    Pid ppid = 0;
    std::string_view stat;
    std::string_view args;  // trimmed of white space
};

// The lines of `text` that hold an unsigned 32-bit pid and ppid and a stat
// word, in order; other lines are skipped. White space is Unicode's.
std::vector<Row> rows_of(std::string_view text);

// The next word of `text` (leading white space skipped) and what follows it.
std::pair<std::string_view, std::string_view> word(std::string_view text);

// The agent id of one command line ("claude", "cursor", ...), or none: by the
// program's own name, or by the first non-flag argument of a script runner
// (a package path, then the name). Agent Client Protocol servers ("--acp",
// "--experimental-acp", a word ending in "-acp", "<agent> acp") are none.
std::optional<std::string_view> agent_of(std::string_view args);

// Whether the file name of `program` is a script runner (node, bun, deno,
// npx, pnpx, bunx, python, python3, python3.<digits>).
bool runner(std::string_view program);

// `text` split at control characters (C0, DEL and C1), empty pieces dropped,
// joined by single spaces.
std::string one_line(std::string_view text);

// A runner's arguments after its program, as the listing shows them: joined
// by single spaces, on one line, backslashes made "/", double quotes dropped,
// trimmed.
std::string rest_of(const std::vector<std::string>& argv);

// The listing line of one process, or "" when its name is empty. `argv` is
// asked for (and the command line read) only when the program is a runner.
std::string line_of(const procs::Entry& entry,
                    const std::function<std::optional<std::vector<std::string>>(Pid)>& argv);

// This computer's listing read now from `proc_root`.
std::string read_listing(const std::filesystem::path& proc_root = procs::kProcRoot);

// The agent in the foreground of a local terminal whose own process is
// `root`: the deepest chain of processes below it (`procs::foreground_chain`)
// is walked from the top; the root itself never counts.
std::optional<std::string_view> find_local(Pid root, std::string_view text);

// The agent in the foreground of a host terminal whose tmux pane process is
// `root`: its descendants breadth first (`session_lifecycle::tree_of`), the
// pane itself skipped, only rows whose stat holds "+".
std::optional<std::string_view> find(Pid root, std::string_view text);

// The pane process of a session's tmux run record when the record is valid
// and names exactly `alias`; none otherwise. `Run` is the host registry's
// record (alias, pane, valid()).
template <class Run>
std::optional<Pid> host_root(std::string_view alias, const std::optional<Run>& run) {
    if (!run || !run->valid() || run->alias != alias) return std::nullopt;
    return run->pane;
}

// One cached listing: reused while younger than its maximum age, else made
// again by its source with the lock held, so that concurrent callers wait for
// one refresh and share it. The text is replaced whole, and a source that
// throws leaves the previous listing in place.
class Listing {
public:
    using Source = std::function<std::string()>;
    using Now = std::function<Clock::time_point()>;

    Listing(std::chrono::milliseconds max_age, Source source, Now now = [] { return Clock::now(); });
    Text get();

private:
    std::chrono::milliseconds m_max_age;
    Source m_source;
    Now m_now;
    std::mutex m_lock;
    std::optional<Clock::time_point> m_refreshed;
    Text m_text;
};

// The listings of hosts, one `Listing` per alias, made on first use and kept.
// The map's lock is held only to find or make an entry, so different hosts
// refresh in parallel while callers for one host wait for one run.
class HostListings {
public:
    using Ps = std::function<std::string(const std::string& alias)>;

    explicit HostListings(Ps ps, Listing::Now now = [] { return Clock::now(); });
    Text get(const std::string& alias);

private:
    Ps m_ps;
    Listing::Now m_now;
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Listing>> m_hosts;
};

// This computer's listing, at most 1 s old.
Text listing();
// The host's listing, at most 3 s old.
Text host_listing(const std::string& alias);
// The host's raw `ps` output, or "" when it cannot be had. This build has no
// SSH runner yet, so there is no host to ask and the answer is always "".
std::string host_ps(const std::string& alias);

// {id}: the agent running in the session's terminal, or null.
[[nodiscard]] Result<Json> term_agent(const pty::PtyManager& terminals, const command::Call& call);

}  // namespace corvex::term_agent
