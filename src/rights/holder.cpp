#include "rights/holder.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "rights/script_run.hpp"
#include "platform/procs.hpp"
#include "remote/remote.hpp"
#include "rights/base_ref.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::rights {
namespace {

constexpr std::size_t kHolderChars = 120;

std::string shell_word(std::string_view value) { return platform::Syntax(platform::Syntax::Posix).quote(value); }

std::string script_head(std::string_view d, std::string_view session, std::string_view flag_name, bool flag) {
    std::string out = "d=";
    out += d;
    out += "; hs=";
    out += shell_word(holder_value(session));
    out += "; ";
    out += flag_name;
    out += flag ? "=1\n" : "=0\n";
    return out;
}

// The library's text. The functions before lkdead are the holder file's own
// protocol; lkdead, lkgone and lockoff add the lock owner's record. A
// process's start time comes from /proc with shell built-ins where there is
// one (the same text `ps -o lstart=` gives), from ps elsewhere. lockoff is one
// `rm -d` where rm has it, else rm and rmdir as two.
constexpr std::string_view kHolderLibrary = R"SH(pstartv() {
pst_=
if [ -n "${BASH_VERSINFO:-}" ] && [ "${BASH_VERSINFO[0]}" -ge 5 ] && [ -r /proc/stat ]; then
lkticks_v "$1"; [ -n "$lkt_" ] || return 0
pbt_=; while read -r pk_ pv_; do [ "$pk_" = btime ] && { pbt_=$pv_; break; }; done < /proc/stat
case "$pbt_" in ''|*[!0-9]*) ;; *) LC_ALL=C printf -v pst_ '%(%a %b %-d %T %Y)T' "$(( pbt_ + lkt_ / 100 ))"; return 0 ;; esac
fi
pst_=$(LC_ALL=C ps -o lstart= -p "$1" 2>/dev/null | tr -s ' ' | sed 's/^ //; s/ $//')
}
pstart() { pstartv "$1"; printf '%s' "$pst_"; }
now_() { now=${EPOCHSECONDS:-}; [ -n "$now" ] || now=$(date +%s); }
psecs() { LC_ALL=C date -d "$1" +%s 2>/dev/null || LC_ALL=C date -j -f '%a %b %d %T %Y' "$1" +%s 2>/dev/null; }
psame() {
[ "$1" = "$2" ] && return 0
pa_=$(psecs "$1"); pb_=$(psecs "$2"); [ -n "$pa_" ] && [ -n "$pb_" ] || return 1
[ $(( pa_ > pb_ ? pa_ - pb_ : pb_ - pa_ )) -le 2 ]
}
palive() {
if command -v ps >/dev/null 2>&1; then pstartv "$1"; st=$pst_; [ -n "$st" ] || return 1; [ -z "$2" ] || psame "$st" "$2"; return; fi
kill -0 "$1" 2>/dev/null && return 0; case "$(LC_ALL=C kill -0 "$1" 2>&1)" in *ermitted*) return 0 ;; esac; return 1
}
lkstale() { [ -n "$(find "$1" -maxdepth 0 -mmin +2 2>/dev/null)" ]; }
lkticks_v() { lkt_=; lk_=; read -r lk_ 2>/dev/null < "/proc/$1/stat" || return 0; lk_=${lk_##*) }; set -- $lk_; lkt_=${20}; }
lkticks() { lkticks_v "$1"; printf '%s' "$lkt_"; }
lkdead() {
[ -f "$1/owner" ] || return 1
lp_=$(sed -n 's/^pid=//p' "$1/owner" 2>/dev/null); case "$lp_" in ''|*[!0-9]*) return 1 ;; esac
[ "$(sed -n 's/^host=//p' "$1/owner" 2>/dev/null)" = "${HOSTNAME:-$(uname -n 2>/dev/null)}" ] || return 1
lt_=$(sed -n 's/^proc=//p' "$1/owner" 2>/dev/null)
if [ -n "$lt_" ] && [ -d /proc/self ]; then lkticks_v "$lp_"; [ "$lkt_" != "$lt_" ]; return; fi
! palive "$lp_" "$(sed -n 's/^pstart=//p' "$1/owner" 2>/dev/null)"
}
lkgone() { lkstale "$1" || lkdead "$1"; }
lktake() {
mkdir "$1.take" 2>/dev/null || { lkstale "$1.take" && rm -rf "$1.take"; return; }
if lkgone "$1" && mv "$1" "$1.stale.$$" 2>/dev/null; then
if lkgone "$1.stale.$$"; then rm -rf "$1.stale.$$"
elif [ -e "$1" ]; then rm -rf "$1.stale.$$"
else mv "$1.stale.$$" "$1" 2>/dev/null || rm -rf "$1.stale.$$"; fi
fi
rmdir "$1.take" 2>/dev/null; true
}
lockon() {
n=0
until mkdir "$1" 2>/dev/null; do
lkgone "$1" && lktake "$1"
n=$((n+1)); [ $n -gt 50 ] && return 1; sleep 0.1
done
if [ -d /proc/self ]; then lkticks_v $$; lr_="proc=$lkt_"; else pstartv $$; lr_="pstart=$pst_"; fi
printf 'pid=%s\n%s\nhost=%s\n' "$$" "$lr_" "${HOSTNAME:-$(uname -n 2>/dev/null)}" > "$1/owner"
true
}
lockoff() { rm -fd "$1/owner" "$1" 2>/dev/null || { rm -f "$1/owner"; rmdir "$1"; }; }
hlive() {
live=
[ -n "$op" ] && palive "$op" "$ost" && live=runs
[ -n "$ot" ] && command -v tmux >/dev/null 2>&1 && tmux -L "${ot%%:*}" has-session -t "=${ot#*:}" 2>/dev/null 3>&- && live=runs
[ -z "$live" ] && case "$oa" in ''|*[!0-9]*) ;; *) now_; [ $(( now - oa )) -lt 120 ] && live=starting ;; esac
true
}
hread() {
os=; on=; oapp=; op=; ost=; ot=; oa=; om=
while IFS= read -r hl_ || [ -n "$hl_" ]; do
case "$hl_" in session=*) os=${hl_#*=} ;; name=*) on=${hl_#*=} ;; app=*) oapp=${hl_#*=} ;; pid=*) op=${hl_#*=} ;;
pstart=*) ost=${hl_#*=} ;; tmux=*) ot=${hl_#*=} ;; at=*) oa=${hl_#*=} ;; made=*) om=${hl_#*=} ;; esac
done 2>/dev/null < "$1"
}
)SH";

constexpr std::string_view kHolderGitDir =
    "gdw=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-dir 2>/dev/null)\" 2>/dev/null && pwd -P) || { echo "
    "@@err; echo \"$d is not a git worktree\"; exit 0; }\n";

constexpr std::string_view kHolderOutsideHosts = "That folder is outside ~/src and ~/corvex-orchestrator on the host.";

// The text before and after the last ":" (all of it and "" without one).
std::pair<std::string_view, std::string_view> holder_split_app(std::string_view app) {
    auto colon = app.rfind(':');
    if (colon == std::string_view::npos) return {app, {}};
    return {app.substr(0, colon), app.substr(colon + 1)};
}

// A decimal process number that fits in 32 bits; a leading "+" is allowed.
std::optional<std::uint32_t> holder_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> holder_etc_hostname() {
    std::ifstream in("/etc/hostname");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

Holder Holder::here(std::string session, std::string name) {
    return Holder{.session = std::move(session), .name = std::move(name), .app = app_instance(),
                  .pid = static_cast<std::uint32_t>(::getpid()), .tmux = std::nullopt};
}

Holder Holder::on_host(std::string session, std::string name, std::string_view socket, std::string_view tmux_session) {
    return Holder{.session = std::move(session), .name = std::move(name), .app = app_instance(), .pid = std::nullopt,
                  .tmux = std::string(socket) + ":" + std::string(tmux_session)};
}

Json HolderInfo::to_json() const {
    Json j = Json::object();
    j["session"] = session;
    j["name"] = name;
    j["app"] = app;
    j["pid"] = pid;
    j["tmux"] = tmux;
    j["at"] = at;
    j["state"] = state;
    j["lock"] = lock;
    return j;
}

std::string app_instance_from(const std::optional<std::string>& etc_hostname,
                              const std::optional<std::string>& hostname_var, std::uint32_t pid) {
    std::string host;
    if (etc_hostname && !utf8::trim(*etc_hostname).empty()) {
        host = std::string(utf8::trim(*etc_hostname));
    } else if (hostname_var && utf8::valid(*hostname_var)) {
        host = *hostname_var;
    } else {
        host = "mac";
    }
    return host + ":" + std::to_string(pid);
}

std::string app_instance() {
    return app_instance_from(holder_etc_hostname(), platform::env_text("HOSTNAME"),
                             static_cast<std::uint32_t>(::getpid()));
}

Holder holder_for(const std::optional<std::string>& host, const std::string& session,
                  const std::optional<std::string>& name) {
    std::string who = name ? *name : workspace::workspace_file::session_name(session).value_or("another session");
    if (!host || host->empty() || *host == "local") return Holder::here(session, std::move(who));
    return Holder::on_host(session, std::move(who), "cloud", remote::tmux_name(session));
}

bool pid_alive(std::uint32_t pid) { return procs::alive(pid); }

std::string holder_word(std::string_view value) { return shell_word(holder_value(value)); }

std::string holder_word(const std::optional<std::uint32_t>& number) {
    return number ? shell_word(std::to_string(*number)) : std::string("''");
}

std::string_view holder_library() { return kHolderLibrary; }

std::string holder_script(std::string_view d) {
    std::string out = "d=" + std::string(d) + "\n";
    out += kHolderLibrary;
    out += kHolderGitDir;
    out += "f=\"$gdw/corvex-holder\"; l=\"$f.lock\"; lk=none\n"
           "[ -d \"$l\" ] && { lk=busy; [ -n \"$(find \"$l\" -maxdepth 0 -mmin +2 2>/dev/null)\" ] && lk=stale; }\n"
           "[ -s \"$f\" ] || { echo @@none; echo \"lock=$lk\"; exit 0; }\n"
           "hread \"$f\"; hlive\n"
           "echo @@holder; printf 'session=%s\\nname=%s\\napp=%s\\npid=%s\\ntmux=%s\\nat=%s\\nstate=%s\\nlock=%s\\n' "
           "\"$os\" \"$on\" \"$oapp\" \"$op\" \"$ot\" \"$oa\" \"${live:-stale}\" \"$lk\"\n";
    return out;
}

Result<std::optional<HolderInfo>> holder_answer(std::string_view answer) {
    auto lines = utf8::trimmed_lines(answer);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "@@none") return std::optional<HolderInfo>();
        if (lines[i] == "@@jail") return fail(std::string(kHolderOutsideHosts));
        if (lines[i] == "@@err") {
            if (i + 1 < lines.size()) return fail(script_said(lines[i + 1]));
            return fail("The worktree's holder could not be read.");
        }
        if (lines[i] != "@@holder") continue;
        HolderInfo info;
        for (std::size_t k = i + 1; k < lines.size(); ++k) {
            auto eq = lines[k].find('=');
            if (eq == std::string_view::npos) break;
            std::string_view key = lines[k].substr(0, eq);
            std::string value(lines[k].substr(eq + 1));
            if (key == "session") info.session = std::move(value);
            else if (key == "name") info.name = std::move(value);
            else if (key == "app") info.app = std::move(value);
            else if (key == "pid") info.pid = std::move(value);
            else if (key == "tmux") info.tmux = std::move(value);
            else if (key == "at") info.at = std::move(value);
            else if (key == "state") info.state = std::move(value);
            else if (key == "lock") info.lock = std::move(value);
        }
        return std::optional<HolderInfo>(std::move(info));
    }
    return fail("The worktree's holder could not be read (no answer).");
}

std::optional<std::string> may_clear(const HolderInfo& holder, std::string_view app, bool here) {
    const std::string who = holder.name.empty() ? std::string("That session") : holder.name;
    if (here) return who + " still runs in this app; close it there to give the worktree back.";
    if (holder.state == "starting") return who + " is starting; try again in up to 2 minutes.";
    auto [their_host, their_proc] = holder_split_app(holder.app);
    auto [my_host, my_proc] = holder_split_app(app);
    if (!holder.app.empty() && their_host != my_host)
        return who + " belongs to the app on " + std::string(their_host) + "; clear it there.";
    if (holder.app != app) {
        auto pid = holder_u32(their_proc);
        if (pid && their_proc != my_proc && procs::alive(*pid))
            return who + " belongs to another copy of Corvex Code that still runs on this machine (process " +
                   std::string(their_proc) + "); close it there.";
    }
    if (!holder.pid.empty() && holder.pid != my_proc && holder.state == "runs" && holder.tmux.empty())
        return who + "'s process " + holder.pid + " still runs; close it first.";
    return std::nullopt;
}

std::string clear_script(std::string_view d, std::string_view session, std::string_view at) {
    std::string out = "d=" + std::string(d) + "; xs=" + holder_word(session) + "; xa=" + holder_word(at) + "\n";
    out += kHolderLibrary;
    out += kHolderGitDir;
    out += "f=\"$gdw/corvex-holder\"; l=\"$f.lock\"\n"
           "lockon \"$l\" || { echo @@err; echo \"$d is being taken by a start right now; try again\"; exit 0; }\n"
           "[ -s \"$f\" ] || { lockoff \"$l\"; echo @@none; exit 0; }\n"
           "hread \"$f\"\n"
           "if [ \"$os\" != \"$xs\" ] || [ \"$oa\" != \"$xa\" ]; then lockoff \"$l\"; echo @@changed; exit 0; fi\n"
           "if [ -n \"$ot\" ] && command -v tmux >/dev/null 2>&1; then tmux -L \"${ot%%:*}\" kill-session -t "
           "\"=${ot#*:}\" 2>/dev/null 3>&-; fi\n"
           "rm -f \"$f\"; lockoff \"$l\"; echo @@cleared\n";
    return out;
}

Status clear_answer(std::string_view answer) {
    auto lines = utf8::trimmed_lines(answer);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "@@none" || lines[i] == "@@cleared") return {};
        if (lines[i] == "@@jail") return fail(std::string(kHolderOutsideHosts));
        if (lines[i] == "@@changed") return fail("Another session took that worktree meanwhile; nothing was cleared.");
        if (lines[i] == "@@err") {
            if (i + 1 < lines.size()) return fail(script_said(lines[i + 1]));
            return fail("The holder could not be cleared.");
        }
    }
    return fail("The holder could not be cleared (no answer).");
}

bool release_dropped(std::string_view answer) { return answer.find("@@dropped") != std::string_view::npos; }

std::string holder_value(std::string_view session) {
    const std::string text = utf8::lossy(session);
    std::string out;
    std::size_t pos = 0;
    std::size_t kept = 0;
    while (kept < kHolderChars) {
        auto c = utf8::next(text, pos);
        if (!c) break;
        if (utf8::is_control(*c)) continue;
        utf8::append(out, *c);
        ++kept;
    }
    return out;
}

std::string release_script(std::string_view d, std::string_view session, bool drop) {
    return script_head(d, session, "drop", drop) +
           "gdw=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-dir 2>/dev/null)\" 2>/dev/null && pwd -P) || "
           "exit 0\n"
           "f=\"$gdw/corvex-holder\"\n"
           "[ \"$(sed -n 's/^session=//p' \"$f\" 2>/dev/null)\" = \"$hs\" ] || exit 0\n"
           "made=$(sed -n 's/^made=//p' \"$f\"); rm -f \"$f\"; echo @@released\n"
           "[ \"$drop\" = 1 ] && [ -n \"$made\" ] || exit 0\n"
           "[ \"$(git -C \"$d\" rev-parse HEAD 2>/dev/null)\" = \"$made\" ] && [ -z \"$(git -C \"$d\" status "
           "--porcelain 2>/dev/null)\" ] || exit 0\n"
           "b=$(git -C \"$d\" symbolic-ref -q --short HEAD); cd_=$(cd \"$d\" && cd \"$(git rev-parse "
           "--git-common-dir)\" && pwd -P); main=$(dirname \"$cd_\"); top=$(cd \"$d\" && pwd -P)\n"
           "git -C \"$main\" worktree remove \"$d\" 2>/dev/null && { [ -n \"$b\" ] && git -C \"$main\" branch -D "
           "\"$b\" >/dev/null 2>&1; echo @@dropped; echo @@build; echo \"$top\"; echo \"$cd_\"; }\n";
}

std::string close_script_keep(std::string_view d, std::string_view session, bool keep_branch) {
    return script_head(d, session, "kb", keep_branch) +
           "gdw=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-dir 2>/dev/null)\" 2>/dev/null && pwd -P) || "
           "exit 0\n"
           "f=\"$gdw/corvex-holder\"\n"
           "[ \"$(sed -n 's/^session=//p' \"$f\" 2>/dev/null)\" = \"$hs\" ] || exit 0\n"
           "rm -f \"$f\"\n"
           "cd_=$(cd \"$d\" && cd \"$(git rev-parse --git-common-dir)\" && pwd -P); top=$(cd \"$d\" && pwd -P)\n"
           "[ \"$gdw\" != \"$cd_\" ] || { echo @@kept; echo \"it is the main checkout\"; exit 0; }\n"
           "main=$(dirname \"$cd_\"); b=$(git -C \"$d\" symbolic-ref -q --short HEAD)\n"
           "[ -n \"$b\" ] || { echo @@kept; echo \"it is not on a branch\"; exit 0; }\n"
           "[ -z \"$(git -C \"$d\" status --porcelain 2>/dev/null)\" ] || { echo @@kept; echo \"$b has uncommitted "
           "changes\"; exit 0; }\n"
           "if [ \"$kb\" = 1 ]; then\n"
           "git -C \"$main\" worktree remove \"$d\" 2>/dev/null || { echo @@kept; echo \"git worktree remove "
           "failed\"; exit 0; }\n"
           "git -C \"$main\" worktree prune 2>/dev/null; echo @@removed; echo \"$b\"; echo @@branch-kept; echo "
           "@@build; echo \"$top\"; echo \"$cd_\"; exit 0\n"
           "fi\n" +
           std::string(kFetchOriginSh) + std::string(kBaselineSh) +
           "\n"
           "base=$(baseline \"$main\")\n"
           "[ -n \"$base\" ] || base=$(git -C \"$main\" symbolic-ref -q --short HEAD)\n"
           "[ -n \"$base\" ] && [ \"$base\" != \"$b\" ] || { echo @@kept; echo \"its base line is unknown\"; exit 0; "
           "}\n"
           "if ! git -C \"$d\" merge-base --is-ancestor HEAD \"$base\" 2>/dev/null; then\n"
           "n=$(git -C \"$d\" rev-list --count \"$base..HEAD\" 2>/dev/null); echo @@kept; echo \"${n:-its} "
           "commit(s) on $b are not merged into $base\"; exit 0\n"
           "fi\n"
           "git -C \"$main\" worktree remove \"$d\" 2>/dev/null || { echo @@kept; echo \"git worktree remove "
           "failed\"; exit 0; }\n"
           "git -C \"$main\" worktree prune 2>/dev/null; git -C \"$main\" branch -D \"$b\" >/dev/null 2>&1\n"
           "echo @@removed; echo \"$b\"; echo @@build; echo \"$top\"; echo \"$cd_\";\n";
}

std::string close_script(std::string_view d, std::string_view session) { return close_script_keep(d, session, false); }

Json Closed::to_json() const {
    Json j = Json::object();
    j["removed"] = removed;
    j["branch"] = branch;
    j["kept"] = kept;
    return j;
}

Closed close_answer(std::string_view answer) {
    auto lines = utf8::trimmed_lines(answer);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool kept = lines[i] == "@@kept";
        if (!kept && lines[i] != "@@removed") continue;
        std::string value = i + 1 < lines.size() ? std::string(lines[i + 1]) : std::string();
        Closed out;
        if (kept) {
            out.kept = std::move(value);
        } else {
            out.removed = true;
            out.branch = std::move(value);
        }
        return out;
    }
    return {};
}


}  // namespace corvex::rights
