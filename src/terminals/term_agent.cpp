/*
 * Names the agent a person sees in a terminal by turning a process table into text, parsing it
 * into rows and matching command lines against fixed tables. `term_agent` takes the local path
 * (`listing`, then `find_local`) or the host path (`host_listing`, then `find`), and both meet in
 * `rows_of` and `agent_of`. Rows are views into the listing, so the shared text must be held while
 * they are in use; agent ids point into constant tables and outlive it.
 */
#include "terminals/term_agent.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "pty/pty.hpp"
#include "remote/host_runs.hpp"
#include "remote/runner.hpp"
#include "session_lifecycle/process_tree.hpp"

namespace corvex::term_agent {
namespace {

using namespace std::string_view_literals;

// Program names as typed, and the agent id each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kAgents = {{
    {"claude", "claude"},
    {"codex", "codex"},
    {"gemini", "gemini"},
    {"cursor-agent", "cursor"},
    {"opencode", "opencode"},
    {"copilot", "copilot"},
    {"goose", "goose"},
    {"qwen", "qwen"},
    {"cline", "cline"},
    {"droid", "droid"},
    {"kiro-cli", "kiro"},
    {"aider", "aider"},
    {"amp", "amp"},
}};

// Installed packages by a piece of their path, first hit wins. The trailing
// "/" keeps "cline/" from matching a folder that merely ends in "cline".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPackages = {{
    {"@anthropic-ai/claude-code/", "claude"},
    {"@openai/codex/", "codex"},
    {"@google/gemini-cli/", "gemini"},
    {"@github/copilot/", "copilot"},
    {"@qwen-code/qwen-code/", "qwen"},
    {"@sourcegraph/amp/", "amp"},
    {"opencode-ai/", "opencode"},
    {"cline/", "cline"},
}};

constexpr std::array<std::string_view, 8> kRunners = {"bun", "npx", "node", "deno", "pnpx", "bunx", "python",
                                                      "python3"};

// What `ps` prints on the host; run with a clean environment by the SSH runner.
constexpr std::string_view kHostPsScript = "ps -A -o pid=,ppid=,stat=,args=";

std::string_view base_name(std::string_view token) {
    auto slash = token.rfind('/');
    return slash == std::string_view::npos ? token : token.substr(slash + 1);
}

std::optional<std::string_view> agent_named(std::string_view name) {
    for (const auto& [program, id] : kAgents) {
        if (program == name) return id;
    }
    return std::nullopt;
}

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        auto [w, rest] = word(text);
        if (w.empty()) return out;
        out.push_back(w);
        text = rest;
    }
}

// The digit test refuses signs and letters, and `from_chars` refuses what does not fit:
// `4294967295` is read, `4294967296` is not.
std::optional<Pid> pid_of(std::string_view w) {
    if (w.empty() || !std::all_of(w.begin(), w.end(), text::is_ascii_digit)) return std::nullopt;
    Pid value = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
    if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
    return value;
}

const Row* row_of(const std::vector<Row>& rows, Pid pid) {
    for (const auto& r : rows) {
        if (r.pid == pid) return &r;
    }
    return nullptr;
}

// The pane process of the session's pinned tmux run on that host.
std::optional<Pid> host_pane(const std::string& id, const std::string& host) {
    auto run = remote::host_run(id);
    // A pid means something only on its own host, so a run recorded for another alias is no use
    // here. Pids 0 and 1 are refused because pid 1 is the host's init process, whose tree is not
    // one terminal's.
    if (!run || run->alias != host || run->pane < 2) return std::nullopt;
    return Pid{run->pane};
}

}  // namespace

// Blank text leaves `start` at the end, so both parts come back empty, and an empty word is how
// `tokens` knows to stop. `  12 7` gives `12` and ` 7`: the separator stays with the rest and is
// skipped by the next call.
std::pair<std::string_view, std::string_view> word(std::string_view text) {
    std::size_t pos = 0;
    std::size_t start = text.size();
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto c = utf8::next(text, pos);
        if (c && !utf8::is_space(*c)) {
            start = at;
            break;
        }
    }
    std::size_t end = text.size();
    pos = start;
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto c = utf8::next(text, pos);
        if (c && utf8::is_space(*c)) {
            end = at;
            break;
        }
    }
    return {text.substr(start, end - start), text.substr(end)};
}

std::vector<Row> rows_of(std::string_view text) {
    std::vector<Row> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Only three words are split off, so the command line keeps its inner spacing. `  41 7 S+
        // node /x/cline/cli.js` gives pid 41, ppid 7, stat `S+` and the remainder as `args`, which
        // may be empty.
        auto [a, after_a] = word(line);
        auto [b, after_b] = word(after_a);
        auto [stat, after_stat] = word(after_b);
        auto pid = pid_of(a);
        auto ppid = pid_of(b);
        if (!pid || !ppid || stat.empty()) continue;
        out.push_back(Row{*pid, *ppid, stat, utf8::trim(after_stat)});
    }
    return out;
}

bool runner(std::string_view program) {
    const std::string_view name = base_name(program);
    if (std::find(kRunners.begin(), kRunners.end(), name) != kRunners.end()) return true;
    // `python3.12` leaves `12` and passes; `python3.` leaves nothing and `python3.12-config`
    // leaves more than digits, so both fail.
    if (!name.starts_with("python3.")) return false;
    const std::string_view version = name.substr("python3."sv.size());
    return !version.empty() && std::all_of(version.begin(), version.end(), text::is_ascii_digit);
}

std::optional<std::string_view> agent_of(std::string_view args) {
    const auto t = tokens(args);
    if (t.empty()) return std::nullopt;
    // Protocol servers speak to a client, not to the person in the terminal.
    for (auto token : t) {
        // The whole line is searched before a name is matched, so `claude --acp` and `node
        // /x/claude-code-acp` are both refused, although the first would match by name.
        if (token == "--acp" || token == "--experimental-acp" || token.ends_with("-acp")) return std::nullopt;
    }
    if (auto id = agent_named(base_name(t[0]))) {
        if (t.size() > 1 && t[1] == "acp") return std::nullopt;
        return id;
    }
    if (!runner(t[0])) return std::nullopt;
    // Only the script the runner was given counts, not any later argument.
    auto script = std::find_if(t.begin() + 1, t.end(), [](std::string_view s) { return !s.starts_with('-'); });
    if (script == t.end()) return std::nullopt;
    // The path goes first because a script's file name need not be the agent's: `node
    // /lib/@openai/codex/bin/codex.js` is `codex` by its path, while `codex.js` is in no table.
    // `python -m aider` has no package path and is settled by name below.
    for (const auto& [needle, id] : kPackages) {
        if (script->find(needle) != std::string_view::npos) return id;
    }
    return agent_named(base_name(*script));
}

std::string one_line(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    std::size_t piece = 0;
    auto flush = [&](std::size_t end) {
        if (end > piece) {
            if (!out.empty()) out += ' ';
            out.append(text.substr(piece, end - piece));
        }
    };
    while (pos < text.size()) {
        const std::size_t at = pos;
        auto c = utf8::next(text, pos);
        if (c && utf8::is_control(*c)) {
            // The next piece starts after the control character, so a run of them yields empty
            // pieces that `flush` drops: `a\n\tb` becomes `a b`. Without this, a line break inside
            // an argument would split one process over two listing lines.
            flush(at);
            piece = pos;
        }
    }
    flush(text.size());
    return out;
}

std::string rest_of(const std::vector<std::string>& argv) {
    std::string joined;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (i > 1) joined += ' ';
        joined += argv[i];
    }
    std::string line = one_line(joined);
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        if (c == '"') continue;
        // Forward slashes let a path written with backslashes match the package table, whose
        // entries use "/".
        out += c == '\\' ? '/' : c;
    }
    return std::string(utf8::trim(out));
}

std::string line_of(const procs::Entry& entry,
                    const std::function<std::optional<std::vector<std::string>>(Pid)>& argv) {
    std::string exe = text::lower_ascii(one_line(entry.exe));
    // `Node.EXE` becomes `node`, the form in which the runner and agent tables hold their names.
    if (exe.ends_with(".exe")) exe.resize(exe.size() - 4);
    std::string shown = exe;
    // Opening a process's command line costs a read of /proc per process:
    // only runners need it, since their script names the agent.
    if (runner(exe)) {
        // With no readable command line the runner is listed by name alone, and `agent_of` then
        // finds no script in it.
        if (auto args = argv(entry.pid)) {
            std::string rest = rest_of(*args);
            if (!rest.empty()) shown += " " + rest;
        }
    }
    if (shown.empty()) return {};
    // Gives lines such as `812 640 + node /x/cline/cli.js`; the fixed "+" fills the column
    // `rows_of` demands, and `find_local` does not look at it.
    return fmt::format("{} {} + {}\n", entry.pid, entry.ppid, shown);
}

std::string read_listing(const std::filesystem::path& proc_root) {
    std::string out;
    auto argv = [&](Pid pid) { return procs::arguments(pid, proc_root); };
    for (const auto& entry : procs::snapshot(proc_root)) out += line_of(entry, argv);
    return out;
}

std::optional<std::string_view> find_local(Pid root, std::string_view text) {
    const auto rows = rows_of(text);
    std::vector<procs::Pair> pairs;
    pairs.reserve(rows.size());
    for (const auto& r : rows) pairs.push_back({r.pid, r.ppid});
    // The first agent met from the top wins, so an agent started by another one is not reported in
    // its place.
    for (Pid pid : procs::foreground_chain(pairs, root)) {
        const Row* row = row_of(rows, pid);
        if (!row) continue;
        if (auto id = agent_of(row->args)) return id;
    }
    return std::nullopt;
}

std::optional<std::string_view> find(Pid root, std::string_view text) {
    const auto rows = rows_of(text);
    std::string table;
    for (const auto& r : rows) table += fmt::format("{} {}\n", r.pid, r.ppid);
    const auto tree = session_lifecycle::tree_of(root, table);
    // The pane's own process is its shell; an agent in a background job is
    // not what the terminal shows.
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const Row* row = row_of(rows, tree[i]);
        // `Sl+` goes on to `agent_of`; `Ss` is passed over.
        if (!row || row->stat.find('+') == std::string_view::npos) continue;
        if (auto id = agent_of(row->args)) return id;
    }
    return std::nullopt;
}

Listing::Listing(std::chrono::milliseconds max_age, Source source, Now now)
    : m_max_age(max_age), m_source(std::move(source)), m_now(std::move(now)) {}

Text Listing::get() {
    std::lock_guard lock(m_lock);
    // The time is read before the source runs, so the run itself counts towards the age: a host
    // listing that took 2 s to make is reused for 1 s more. An age equal to the maximum already
    // refreshes.
    const auto now = m_now();
    if (m_refreshed && now - *m_refreshed < m_max_age) return m_text;
    auto text = std::make_shared<const std::string>(m_source());
    m_text = text;
    m_refreshed = now;
    return text;
}

HostListings::HostListings(Ps ps, Listing::Now now) : m_ps(std::move(ps)), m_now(std::move(now)) {}

Text HostListings::get(const std::string& alias) {
    std::shared_ptr<Listing> entry;
    {
        std::lock_guard lock(m_lock);
        auto& slot = m_hosts[alias];
        if (!slot) {
            // The source is kept beyond this call, so it owns copies of the `ps` function and the
            // alias.
            slot = std::make_shared<Listing>(
                kHostMaxAge, [ps = m_ps, alias] { return ps(alias); }, m_now);
        }
        entry = slot;
    }
    return entry->get();
}

Text listing() {
    static Listing local(kLocalMaxAge, [] { return read_listing(); });
    return local.get();
}

Text host_listing(const std::string& alias) {
    static HostListings hosts(&host_ps);
    return hosts.get(alias);
}

std::string host_ps(const std::string& alias) {
    auto ran = remote::run_clean(alias, std::string(kHostPsScript), kHostPsLimit);
    if (!ran || !ran->ok) return {};
    return std::move(ran->out);
}

Result<Json> term_agent(const pty::PtyManager& terminals, const command::Call& call) {
    TRY(auto a, command::args::TermAgent::read(call));
    std::optional<std::string_view> agent;
    // A session with a live local process is not looked up on a host. One that has neither leaves
    // `agent` unset and answers null, as does a host session without a usable pane.
    if (auto pid = terminals.live_local_pid(a.id)) {
        const Text text = listing();
        agent = find_local(*pid, *text);
    } else if (auto host = terminals.live_host(a.id)) {
        if (auto pane = host_pane(a.id, *host)) {
            const Text text = host_listing(*host);
            agent = find(*pane, *text);
        }
    }
    return agent ? Json(std::string(*agent)) : Json(nullptr);
}

}  // namespace corvex::term_agent
