/*
 * Ends a session's hold on a worktree and, when asked, the worktree itself, through up to three
 * shell scripts run one after the other. The inspection comes first and its marker lines become a
 * Checked, which decides between leaving the folder alone, releasing the hold and closing the
 * worktree. Only after a successful removal may the ports script run, using the physical folder
 * the inspection noted while it still existed. The scripts are joined from shared shell fragments
 * that rely on each other's variables and functions, so the order of the pieces is part of their
 * meaning.
 */
#include "session_lifecycle/cleanup.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rights/holder.hpp"
#include "session_lifecycle/runner.hpp"

namespace corvex::session_lifecycle {
namespace {

// The script's own shell and its ancestors (at most 64 steps up): they are
// never sharers and never stopped, whatever their folder.
constexpr std::string_view kAncestry =
    "anc=\" $$ \"; a_=$(ps -o ppid= -p $$ 2>/dev/null | tr -d ' '); n_=0\n"
    "while [ -n \"$a_\" ] && [ \"$a_\" -gt 1 ] 2>/dev/null && [ \"$n_\" -lt 64 ]; do anc=\"$anc$a_ \"; "
    "a_=$(ps -o ppid= -p \"$a_\" 2>/dev/null | tr -d ' '); n_=$((n_+1)); done\n";

// Whether process $1 belongs to the session: its session id, then it and its
// ancestors, are looked up in skip first and own second.
constexpr std::string_view kMine =
    "mine() {\n"
    "[ \"$own\" != \" \" ] || return 1\n"
    "m_s=$(ps -o sid= -p \"$1\" 2>/dev/null | tr -d ' ')\n"
    "if [ -n \"$m_s\" ]; then\n"
    "case \"$skip\" in *\" $m_s \"*) return 1;; esac\n"
    "case \"$own\" in *\" $m_s \"*) return 0;; esac\n"
    "fi\n"
    "m_p=$1; m_n=0\n"
    "while [ -n \"$m_p\" ] && [ \"$m_p\" -gt 1 ] 2>/dev/null && [ \"$m_n\" -lt 64 ]; do\n"
    "case \"$skip\" in *\" $m_p \"*) return 1;; esac\n"
    "case \"$own\" in *\" $m_p \"*) return 0;; esac\n"
    "m_p=$(ps -o ppid= -p \"$m_p\" 2>/dev/null | tr -d ' '); m_n=$((m_n+1))\n"
    "done\n"
    "return 1\n"
    "}\n";

// Each check that fails prints one marker and exits, so the findings below it appear only for a
// linked worktree held by this session. In the main checkout the git folder and the common git
// folder are the same; a linked worktree has its own folder inside the common one. A common folder
// /p/.git gives the main checkout /p, while a bare /p/x.git gives no @@main line. The variable dd
// set here is what the sharer search compares folders with.
constexpr std::string_view kInspectBody =
    // An empty answer must not pass: "cd ''" succeeds and stays in the folder.
    "gdw=$(cd \"$d\" 2>/dev/null && g=$(git rev-parse --git-dir 2>/dev/null) && [ -n \"$g\" ] && "
    "cd \"$g\" 2>/dev/null && pwd -P) || { echo @@gone; exit 0; }\n"
    "f=\"$gdw/corvex-holder\"\n"
    "[ \"$(sed -n 's/^session=//p' \"$f\" 2>/dev/null)\" = \"$hs\" ] || { echo @@other; exit 0; }\n"
    "cd_=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-common-dir 2>/dev/null)\" 2>/dev/null && pwd -P)\n"
    "[ \"$gdw\" != \"$cd_\" ] || { echo @@mainco; exit 0; }\n"
    "dd=$(cd \"$d\" && pwd -P)\n"
    "echo \"@@real $dd\"\n"
    "[ \"$(basename \"$cd_\")\" = .git ] && echo \"@@main $(dirname \"$cd_\")\"\n"
    "echo \"@@tip $(git -C \"$d\" rev-parse HEAD 2>/dev/null)\"\n"
    "echo \"@@made $(sed -n 's/^made=//p' \"$f\" 2>/dev/null)\"\n";

// Needs dd, anc and mine from the pieces before it. The tests run from cheap to costly: the folder
// comparison needs no process, while mine may call ps many times. With dd as /w/a, a process in
// /w/a/src matches and one in /w/ab does not, because the pattern asks for the slash. Linux adds "
// (deleted)" to the link of a vanished folder, hence the cut. lsof prints a p line with the
// process id before the n line with its folder, so s_i already holds the id when sharer is called.
constexpr std::string_view kSharers =
    "sharer() {\n"
    "s_c=${2% (deleted)}\n"
    "case \"$s_c\" in \"$dd\"|\"$dd\"/*) ;; *) return 0;; esac\n"
    "case \"$anc\" in *\" $1 \"*) return 0;; esac\n"
    "mine \"$1\" && return 0\n"
    "s_n=$(ps -o comm= -p \"$1\" 2>/dev/null); s_n=${s_n##*/}\n"
    "echo \"@@sharer $1 $s_n\"\n"
    "}\n"
    "if [ -n \"$(readlink /proc/self/cwd 2>/dev/null)\" ]; then\n"
    "find /proc/[0-9]*/cwd -maxdepth 0 -printf '%h %l\\n' 2>/dev/null | while IFS= read -r s_l; do\n"
    "s_p=${s_l%% *}; sharer \"${s_p#/proc/}\" \"${s_l#* }\"\n"
    "done\n"
    "elif command -v lsof >/dev/null 2>&1; then\n"
    "lsof -nP -d cwd -Fpn 2>/dev/null | while IFS= read -r s_l; do\n"
    "case \"$s_l\" in p*) s_i=${s_l#p};; n*) sharer \"$s_i\" \"${s_l#n}\";; esac\n"
    "done\n"
    "fi\n";

constexpr std::string_view kPrecious =
    "git -C \"$d\" ls-files -o -i --exclude-standard --directory 2>/dev/null | grep -E "
    "'(^|/)\\.env[^/]*/?$|\\.(db|sqlite|sqlite3)$' | head -n 5 | while IFS= read -r p_f; do echo \"@@precious "
    "$p_f\"; done\n";

constexpr std::string_view kPortsBody =
    "command -v lsof >/dev/null 2>&1 || { echo @@nolsof; exit 0; }\n"
    "[ -n \"$dd\" ] || { echo @@done; exit 0; }\n";

// The folder is checked before the session: `mine` walks up to 64 parents
// with a `ps` each, which for every listener of a busy machine took minutes.
constexpr std::string_view kPortsLoop =
    "for p in $(lsof -nP -iTCP -sTCP:LISTEN -t 2>/dev/null | sort -n -u); do\n"
    "case \"$anc\" in *\" $p \"*) continue;; esac\n"
    "c=$(readlink \"/proc/$p/cwd\" 2>/dev/null) || c=$(lsof -a -p \"$p\" -d cwd -Fn 2>/dev/null | sed -n "
    "'s/^n//p' | head -n 1)\n"
    "c=${c% (deleted)}\n"
    "[ -n \"$c\" ] || continue\n"
    "case \"$c\" in \"$dd\"|\"$dd\"/*) ;; *) continue;; esac\n"
    "mine \"$p\" || continue\n"
    "ports=$(lsof -a -p \"$p\" -nP -iTCP -sTCP:LISTEN -Fn 2>/dev/null | sed -n 's/^n.*:\\([0-9][0-9]*\\)$/\\1/p' "
    "| sort -n -u | tr '\\n' ' ')\n"
    "ports=${ports% }\n"
    "kill -TERM \"$p\" 2>/dev/null && echo \"@@freed $p $ports\"\n"
    "done\n"
    "echo @@done\n";

// A decimal number of type T, a leading "+" allowed.
template <class T>
std::optional<T> decimal(std::string_view word) {
    // from_chars does not accept a plus sign, so one is taken off here; a second one fails the
    // digit check below.
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    for (char c : word) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // A number too large for T gives nothing instead of a wrapped value: 70000 read as a 16-bit
    // port is refused.
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The returned views point into the line's own memory and must not outlive it.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && text::is_ascii_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view between) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += between;
        out += item;
    }
    return out;
}

}  // namespace

Json Cleanup::to_json() const {
    Json list = Json::array();
    for (const auto& f : freed) {
        Json one = Json::object();
        one["pid"] = f.pid;
        one["ports"] = f.ports;
        list.push_back(std::move(one));
    }
    Json j = Json::object();
    j["freed"] = std::move(list);
    j["ports_note"] = ports_note;
    j["removed"] = removed;
    j["branch"] = branch;
    j["branch_kept"] = branch_kept;
    j["kept"] = kept;
    j["main"] = main;
    j["tip"] = tip;
    j["made"] = made;
    return j;
}

std::string pid_list(const std::vector<Pid>& ids) {
    // The spaces at both ends make every id findable as a whole word: 12 and 7 give " 12 7 ",
    // where a search for " 2 " finds nothing. No ids give a single space, which mine tests for to
    // say at once that nothing belongs to the session.
    std::string out = " ";
    for (Pid id : ids) out += fmt::format("{} ", id);
    return out;
}

std::string inspect_script(std::string_view d, std::string_view session, const std::vector<Pid>& own,
                           const std::vector<Pid>& skip) {
    std::string out = fmt::format("d={}; hs={}; own={}; skip={}\n", d, q(rights::holder_value(session)),
                                  q(pid_list(own)), q(pid_list(skip)));
    // The body goes first because it may exit, which spares the process and file searches, and
    // because it sets dd for the sharer search.
    out += kInspectBody;
    out += kAncestry;
    out += kMine;
    out += kSharers;
    out += kPrecious;
    return out;
}

Checked inspect_answer(std::string_view answer) {
    Checked out;
    std::size_t start = 0;
    while (start < answer.size()) {
        auto end = answer.find('\n', start);
        if (end == std::string_view::npos) end = answer.size();
        std::string_view line = answer.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && text::is_ascii_space(line.back())) line.remove_suffix(1);
        if (line == "@@gone" || line == "@@other" || line == "@@mainco") {
            out.stop = line == "@@gone" ? Checked::Stop::Gone
                       : line == "@@other" ? Checked::Stop::Other
                                          : Checked::Stop::MainCheckout;
            // The script prints nothing useful after a stop marker, so the other fields keep their
            // defaults and callers must look at stop first.
            return out;
        }
        // The markers include their trailing space. A line "@@tip " without a commit has lost that
        // space in the trimming above, matches no marker and leaves tip empty.
        auto value = [&](std::string_view marker) -> std::optional<std::string> {
            if (!line.starts_with(marker)) return std::nullopt;
            return std::string(utf8::trim(line.substr(marker.size())));
        };
        if (auto v = value("@@real ")) {
            out.real = std::move(*v);
        } else if (auto m = value("@@main ")) {
            out.main = std::move(*m);
        } else if (auto t = value("@@tip ")) {
            out.tip = std::move(*t);
        } else if (auto md = value("@@made ")) {
            out.made = std::move(*md);
        } else if (auto s = value("@@sharer ")) {
            out.sharers.push_back(std::move(*s));
        } else if (auto p = value("@@precious ")) {
            out.precious.push_back(std::move(*p));
        }
    }
    return out;
}

// Unlike the inspection, this script uses no git and never enters the folder, since the worktree
// is already gone. It compares the folder text with the processes' working folders after cutting "
// (deleted)" from them.
std::string ports_script(std::string_view folder, const std::vector<Pid>& own, const std::vector<Pid>& skip) {
    std::string out = fmt::format("dd={}; own={}; skip={}\n", folder, q(pid_list(own)), q(pid_list(skip)));
    out += kPortsBody;
    out += kAncestry;
    out += kMine;
    out += kPortsLoop;
    return out;
}

std::variant<std::vector<Freed>, std::string> ports_answer(std::string_view answer) {
    std::vector<Freed> freed;
    for (auto line : utf8::trimmed_lines(answer)) {
        if (line == "@@nolsof") return std::string(kNoLsof);
        if (!line.starts_with("@@freed ")) continue;
        auto w = words(line.substr(8));
        // A line without a readable process id is dropped whole, but an unreadable port costs only
        // itself. "@@freed 4711 3000 8080" gives process 4711 with ports 3000 and 8080.
        if (w.empty()) continue;
        auto pid = decimal<Pid>(w.front());
        if (!pid) continue;
        Freed one{.pid = *pid, .ports = {}};
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (auto port = decimal<std::uint16_t>(w[i])) one.ports.push_back(*port);
        }
        freed.push_back(std::move(one));
    }
    return freed;
}

// Sharers are named before ignored files, so with both present only the sharers are mentioned.
std::string keep_reason(const Checked& checked) {
    if (!checked.sharers.empty()) {
        const std::string& first = checked.sharers.front();
        auto space = first.find(' ');
        // Puts the name before the id: "4711 vim" becomes "vim 4711", and with a second sharer the
        // sentence ends in "(vim 4711 and 1 more)". A process whose name could not be read has no
        // space and is shown by its id alone.
        std::string shown = space == std::string::npos ? first : first.substr(space + 1) + " " + first.substr(0, space);
        std::string more;
        if (checked.sharers.size() > 1) more = fmt::format(" and {} more", checked.sharers.size() - 1);
        return "another session or terminal works in it (" + shown + more + ")";
    }
    if (!checked.precious.empty()) return "it has local files git ignores: " + joined(checked.precious, ", ");
    return {};
}

Result<Cleanup> cleanup_at(const CleanupArgs& a) {
    auto at = [&](const Builder& builder, std::chrono::seconds limit) -> Result<std::string> {
        auto answer = run_at(a.host, a.folder, builder, limit);
        if (!answer) return fail(answer.error());
        return std::move(*answer);
    };
    auto release = [&]() -> Status {
        TRY(auto ignored, at([&](std::string_view d) { return rights::release_script(d, a.session, false); },
                             kReleaseLimit));
        (void)ignored;
        return {};
    };

    TRY(auto inspected,
        at([&](std::string_view d) { return inspect_script(d, a.session, a.own, a.skip); }, kInspectLimit));
    const Checked checked = inspect_answer(inspected);
    Cleanup out;
    switch (checked.stop) {
        case Checked::Stop::Gone:
            // Nothing is left to release or close, so the outcome stays empty, ports_note
            // included, even when ports were asked for.
            return out;
        case Checked::Stop::Other:
            // The hold belongs to someone else now, so it is not released here.
            out.kept = "it is not this session's any more";
            break;
        case Checked::Stop::MainCheckout:
            TRY_VOID(release());
            out.kept = "it is the main checkout";
            break;
        case Checked::Stop::None:
            // Only the hold was to end. The kept field stays empty because no removal was refused.
            if (!a.worktree) {
                TRY_VOID(release());
                break;
            }
            if (auto reason = keep_reason(checked); !reason.empty()) {
                TRY_VOID(release());
                out.kept = std::move(reason);
                break;
            }
            TRY(auto answer, at([&](std::string_view d) { return rights::close_script_keep(d, a.session, a.keep_branch); },
                                kCloseLimit));
            auto closed = rights::close_answer(answer);
            out.removed = closed.removed;
            out.branch = std::move(closed.branch);
            out.kept = std::move(closed.kept);
            // The close script can still refuse; its reason is then in kept, and the note about
            // the ports is set after the switch.
            if (!out.removed) break;
            for (auto line : utf8::trimmed_lines(answer)) {
                if (line == "@@branch-kept") out.branch_kept = true;
            }
            // These come from the inspection because the removed worktree can no longer be asked;
            // a later rework needs them.
            out.main = checked.main;
            out.tip = checked.tip;
            out.made = checked.made;
            // The answer is moved last, after close_answer and the marker search have read it.
            out.close_answer = std::move(answer);
            if (!a.ports) return out;
            if (on_host(a.host)) {
                out.ports_note = "it ran on a host";
            } else if (a.own.empty()) {
                // With no ids mine would refuse every process, so the script is not run and the
                // reason is given instead.
                out.ports_note = "its processes were not recorded";
            } else {
                auto answered = bash(ports_script(q(checked.real), a.own, a.skip), kPortsLimit);
                if (!answered) return fail(answered.error());
                auto read = ports_answer(*answered);
                if (auto* note = std::get_if<std::string>(&read)) {
                    out.ports_note = std::move(*note);
                } else {
                    out.freed = std::move(std::get<std::vector<Freed>>(read));
                }
            }
            return out;
    }
    // Reached by each path that leaves the folder in place. Listeners are left running there, as
    // they may still be serving from it.
    if (a.ports) out.ports_note = "the worktree was kept";
    return out;
}

}  // namespace corvex::session_lifecycle
