/*
 * Builds shell text for a host and parses what that text prints back; nothing here connects to a
 * host or runs the scripts itself. Builders and readers are tied by marker lines: `start_script`
 * prints @@tmuxbin and @@made for `read_start`, `sweep_script` prints SWEPT for `read_swept`, and
 * `proof_script` prints OK or NO for `proof_answer`, so both halves of a pair must change
 * together. The `HostRun` that `read_start` fills is what `attach_body`, `proof_script` and
 * `listed_live` later hold against the host. The only state kept between calls is the counter in
 * `buffer_name`.
 */
#include "remote/host_sessions.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/random_token.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::remote {
namespace {

// Relative to the user's home. `sweep_script` spells the same path out again in its shell text, so
// a change here must be made there too.
constexpr std::string_view kHostAppFolder = ".local/share/cloud-remote";

// Accepted names are written into shell text without quotes, so a name such as "A-B" or "A B" has
// to be turned away here.
bool hs_env_name_ok(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return text::is_ascii_alnum(c) || c == '_'; });
}

// The lines of `text`: a line feed ends a line, a carriage return before it
// is dropped.
std::vector<std::string_view> hs_lines(std::string_view text) {
    // The views point into `text`, which must outlive the result; that is why the readers keep the
    // decoded output in a local string first.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Text after the last line feed counts as a line only when it is not empty: "a\n" gives
        // one line, while "a\n\nb" gives three, the middle one empty.
        if (nl == std::string_view::npos) {
            if (!line.empty()) out.push_back(line);
            break;
        }
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

std::string hs_without_controls(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (!utf8::is_control(*c)) utf8::append(out, *c);
    }
    return out;
}

std::string hs_trim_end(std::string text) {
    while (!text.empty() && text::is_ascii_space(text.back())) text.pop_back();
    return text;
}

// Parsing is done in 64 bits and the range checked before narrowing, so 4294967296 gives none
// instead of wrapping to 0.
std::optional<std::uint32_t> hs_u32(std::string_view s) {
    auto v = text::parse_u64(s);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

// The first six characters dropped are the "cloud-" that `sweep_script` also strips from session
// names. The sweep recovers the id from between "launch-" and ".sh", so this pattern must stay in
// step with it.
std::string launch_file(std::string_view id) { return "launch-" + tmux_name(id).substr(6) + ".sh"; }

std::string inline_line(const EnvPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!hs_env_name_ok(name)) continue;
        if (name == "ANTHROPIC_CUSTOM_HEADERS") {
            // The first expansion drops one line feed at the end of the host's value, the second
            // puts one back only if that value is not empty. A host value "A: 1" with `value` "B:
            // 2" becomes two lines; with no host value it is just "B: 2", without a blank line in
            // front.
            out += "ANTHROPIC_CUSTOM_HEADERS=${ANTHROPIC_CUSTOM_HEADERS%$'\\n'}${ANTHROPIC_CUSTOM_HEADERS:+$'\\n'}" +
                   sq(value) + " ";
        } else {
            out += name + "=" + sq(value) + " ";
        }
    }
    return out;
}

std::optional<std::string> start_failure(std::string_view bytes) {
    const std::string text = utf8::lossy(bytes);
    // Searching from the end picks the newest attempt when a terminal still shows an earlier
    // failure.
    const auto at = text.rfind(kStartMarker);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(at + kStartMarker.size());
    if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
    // Controls go before the trim, so blanks that stood behind an escape character at the edge are
    // trimmed too.
    const std::string clean = hs_without_controls(rest);
    std::string reason = utf8::first_chars(utf8::trim(clean), 300);
    if (reason.empty()) return std::string("no reason given");
    return reason;
}

std::string start_script(std::string_view prelude, std::string_view home, std::string_view id,
                         std::string_view folder, const EnvPairs& env, std::string_view line, std::uint16_t cols,
                         std::uint16_t rows) {
    const std::string f = std::string(home) + "/" + std::string(kHostAppFolder);
    const std::string name = tmux_name(id);
    const std::string launch = f + "/" + launch_file(id);
    // The environment (tokens among it) is exported by the launch file, which
    // only the user can read, rather than given to tmux as -e words that
    // every user of the host would see on its command line.
    std::string launch_text;
    for (const auto& [k, v] : env) {
        if (hs_env_name_ok(k)) launch_text += "export " + k + "=" + sq(v) + "\n";
    }
    // The start line comes after the exports because the file is sourced from top to bottom, and
    // the program it starts must inherit them.
    launch_text += line;
    // `folder` and `launch` are quoted here for the shell in the pane, and the whole line is
    // quoted once more below for the script's own shell; dropping either layer breaks paths with
    // blanks or quotes. A failed cd does not stop the launch file from being sourced.
    const std::string shell_line = std::string(prelude) + "; cd " + sq(folder) + " 2>/dev/null; . " + sq(launch);
    // -P with -F makes tmux print the @@made record. The socket path stands last because it alone
    // may contain blanks, and `read_start` splits by position.
    std::string t = "tmux -L cloud -f " + sq(f + "/tmux.conf") + " new-session -d -P -F " +
                    sq("@@made #{session_id} #{session_created} #{pane_pid} #{socket_path}") + " -s " + name +
                    " -x " + std::to_string(std::max<std::uint16_t>(cols, 10)) + " -y " +
                    std::to_string(std::max<std::uint16_t>(rows, 2)) + " -c " + sq(folder);
    t += " " + sq(shell_line);
    // True when the user's systemd manager has its socket and lingering is on for the user.
    // Without lingering that manager ends after the last logout and would take a scope inside it
    // along.
    const std::string p =
        "[ -S \"${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/systemd/private\" ] && [ -e \"/var/lib/systemd/linger/$(id -un)\" ]";
    std::string s;
    // systemd-run --user finds the manager through this variable, which not every login sets; a
    // value already present is kept.
    s += "export XDG_RUNTIME_DIR=\"${XDG_RUNTIME_DIR:-/run/user/$(id -u)}\"\n";
    // Exit code 86 together with the marker is how a failed start is told; `start_failure` cuts
    // the reason out after the marker.
    s += "__cloud_fail() { printf '%s %s\\n' " + sq(kStartMarker) + " \"$*\" >&2; exit 86; }\n";
    s += "printf '@@tmuxbin %s\\n' \"$(realpath -e -- \"$(command -v tmux)\" 2>/dev/null)\"\n";
    // An earlier session of this name must go first, since new-session refuses a duplicate name.
    // Having none to kill is normal, so the result is ignored.
    s += "tmux -L cloud kill-session -t =" + name + " 2>/dev/null\n";
    // The text goes to a temporary file in the same folder and is then renamed, so the launch file
    // is never half written. The umask is set inside the command substitution and does not leak
    // into the rest of the script. Any failing step reaches the last group, which removes the
    // temporary file; one left behind by a killed script matches the *.sh.cloud-* pattern of the
    // sweep.
    s += "__t=$(umask 077; mkdir -p " + sq(f) + " && mktemp " + sq(launch + ".cloud-") + "XXXXXXXXXX) && printf '%s\\n' " +
         sq(launch_text) + " > \"$__t\" && mv -f \"$__t\" " + sq(launch) +
         " || { rm -f \"${__t:-}\"; __cloud_fail 'its start line could not be written there.'; }\n";
    // Descriptor 3 keeps the script's real output, because the command substitution below takes
    // over descriptor 1.
    s += "exec 3>&1\n";
    // The order of the redirections matters: errors go into `__e`, then the @@made line goes to
    // the real output through 3, then 3 is closed so that nothing started here inherits it.
    // `__cloud_fail` stands outside the substitution, where its exit ends the whole script and not
    // just a subshell.
    s += "__e=$(if " + p + "; then systemd-run --user --scope --quiet --collect --unit=cloud-tmux-" + name +
         "-$$ -- " + t +
         " || { echo 'The session could not be started in the user manager on this host.' >&2; false; }; else " + t +
         "; fi 2>&1 >&3 3>&-) || __cloud_fail \"tmux: ${__e:-no reason given}\"\n";
    return s;
}

std::expected<HostRun, std::string> read_start(std::string_view alias, const std::expected<Out, std::string>& ran) {
    if (!ran) return std::unexpected(ran.error());
    if (!ran->ok) return std::unexpected(fmt::format("{}: the session could not be started ({})", alias, ran->err));
    const std::string out = utf8::lossy(ran->out);
    const auto lines = hs_lines(out);
    std::optional<std::string_view> made;
    // Read from the end, so that a similar line printed earlier, by a login file for instance,
    // does not win over the record.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->size() >= 6 && it->starts_with("@@made")) {
            made = *it;
            break;
        }
    }
    if (!made) return std::unexpected(std::string("tmux did not report the session it started"));
    // At most five parts: a socket path keeps its blanks.
    std::vector<std::string_view> parts;
    std::string_view rest = *made;
    // "@@made $3 1234 4242 /tmp/a b/cloud" is cut at its first four blanks, which leaves "/tmp/a
    // b/cloud" whole as the fifth part. A shorter line gives fewer parts, and `part` answers empty
    // for the rest.
    while (parts.size() < 4) {
        auto sp = rest.find(' ');
        if (sp == std::string_view::npos) break;
        parts.push_back(rest.substr(0, sp));
        rest = rest.substr(sp + 1);
    }
    parts.push_back(rest);
    auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view{}; };
    HostRun r;
    r.alias = std::string(alias);
    r.tmux_id = std::string(part(1));
    // A missing or unreadable time becomes 0, which the check at the end refuses.
    r.created = text::parse_u64(part(2)).value_or(0);
    r.pane = hs_u32(text::trim_ascii(part(3))).value_or(0);
    r.tmux_sock = std::string(text::trim_ascii(part(4)));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->size() >= 10 && it->starts_with("@@tmuxbin ")) {
            r.tmux_bin = std::string(text::trim_ascii(it->substr(10)));
            break;
        }
    }
    if (!r.valid() || r.created == 0)
        return std::unexpected(fmt::format("tmux reported an unusable session ({})", *made));
    return r;
}

std::string attach_body(std::string_view home, std::string_view id, const HostRun& run, bool replay,
                        std::uint16_t rows) {
    // The recorded program and socket are used only when both pass `pin_ok`; otherwise the command
    // falls back to the tmux found on PATH with the "cloud" server.
    const std::string t = pin_ok(run.tmux_bin) && pin_ok(run.tmux_sock) ? run.tmux() : "tmux -L cloud";
    const std::string i = sq(run.tmux_id);
    const std::string c = sq(std::string(home) + "/" + std::string(kHostAppFolder) + "/tmux.conf");
    // The trailing line break has to go because ";" follows it below, and a line starting with ";"
    // is a shell syntax error.
    const std::string pin = hs_trim_end(same_script(t, "grep", id, run));
    std::string history;
    if (replay) {
        // One line feed per terminal row pushes the replayed text up into the scrollback before
        // tmux draws its screen: 24 rows give 24, 0 to 2 rows give 2, and 500 is the most.
        const int n = std::clamp<int>(rows < 3 ? 2 : rows, 2, 500);
        std::string feeds;
        for (int k = 0; k < n; ++k) feeds += "\\n";
        // Line -1 is the last one above the visible screen, so only history is printed and the
        // screen itself is left to the attach. An empty history prints nothing.
        history = "__n=$(" + t + " display-message -p -t " + i +
                  " '#{history_size}' 2>/dev/null); if [ \"${__n:-0}\" -gt 0 ] 2>/dev/null; then " + t +
                  " capture-pane -p -e -J -S \"-$__n\" -E -1 -t " + i + " 2>/dev/null; printf '\\033[0m" + feeds +
                  "'; fi; ";
    }
    // The pin is checked before anything touches the server. The override is appended only if grep
    // does not find it, since -a would otherwise lengthen the option with every attach; it turns
    // off the alternate screen, so replayed history stays in the terminal's scrollback.
    return "[ \"$( { " + pin + "; } )\" = @@same ] || { printf '%s %s\\n' " + sq(kStartMarker) + " " +
           sq("its tmux session there is no longer the one Corvex started. Start the session again.") +
           " >&2; exit 86; }; " + t +
           " show -s terminal-overrides 2>/dev/null | grep -qF 'xterm-256color:smcup@:rmcup@:indn@' || " + t +
           " set -as terminal-overrides ',xterm-256color:smcup@:rmcup@:indn@' 2>/dev/null; " + history + "exec " +
           t + " -f " + c + " attach-session -t " + i;
}

std::string clean_message(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (*c == '\r') {
            out.push_back('\n');
            // `pos` already stands behind the carriage return, so skipping the line feed makes
            // "a\r\nb\rc" into "a\nb\nc" and not into a text with an extra empty line.
            if (pos < text.size() && text[pos] == '\n') ++pos;
        } else if (*c == '\n' || *c == '\t' || !utf8::is_control(*c)) {
            utf8::append(out, *c);
        }
    }
    return out;
}

std::string submit_script(std::string_view id, std::string_view text, std::uint32_t delay_ms,
                          std::string_view buffer) {
    const std::string n = tmux_name(id);
    const std::string e = sq(kEnded);
    const std::uint32_t d = std::min<std::uint32_t>(delay_ms, 10000);
    std::string s;
    // Stops at the first failing command, so Enter is not pressed after a paste that did not work.
    s += "set -e\n";
    s += "tmux -L cloud has-session -t =" + n + "\n";
    s += "__p=$(tmux -L cloud display-message -p -t =" + n + ": '#{pane_pid}')\n";
    // The agent counts as ended when the pane's own process has no child. On a host without pgrep
    // this is false, and the delivery goes ahead.
    s += "__ended() { command -v pgrep >/dev/null 2>&1 && ! pgrep -P \"$__p\" >/dev/null; }\n";
    s += "if __ended; then printf '%s (in %s)\\n' " + e + " " + n + " >&2; exit 3; fi\n";
    // `buffer` is placed unquoted and must be a plain word like those of `buffer_name`. The base64
    // text cannot contain the underscore of CLOUD_EOF, so no message can end the here-document
    // early, and the quoted delimiter turns off expansion.
    s += "base64 -d <<'CLOUD_EOF' | tmux -L cloud load-buffer -b " + std::string(buffer) + " -\n";
    s += base64::encode(clean_message(text)) + "\n";
    s += "CLOUD_EOF\n";
    s += "tmux -L cloud paste-buffer -p -d -b " + std::string(buffer) + " -t =" + n + ":\n";
    // Milliseconds are padded to three digits: 1250 gives "sleep 1.250" and 50 gives "sleep
    // 0.050".
    s += fmt::format("sleep {}.{:03}\n", d / 1000, d % 1000);
    // The agent may end during the wait. The pasted text would then sit at a shell prompt, where
    // Enter would run it as a command, so C-u clears the line instead.
    s += "if __ended; then tmux -L cloud send-keys -t =" + n + ": C-u; printf '%s (in %s)\\n' " + e + " " + n +
         " >&2; exit 3; fi\n";
    s += "tmux -L cloud send-keys -t =" + n + ": Enter\n";
    return s;
}

std::string buffer_name() {
    // Shared by all threads of the process. The process id and the random part keep names apart
    // when several app processes deliver to one host.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1);
    return fmt::format("cloud-msg-{}-{}-{}", ::getpid(), n, random_token().substr(0, 8));
}

// The ":" after the name makes tmux read the target as a session and use its current window and
// pane.
std::string enter_script(std::string_view id) { return "tmux -L cloud send-keys -t =" + tmux_name(id) + ": Enter\n"; }

// Compares two captures of the pane taken 3 seconds apart; a ticking counter is enough to make
// them differ. A failed capture exits with 3, and a failed Escape prints neither word.
std::string frozen_script(std::string_view id) {
    const std::string n = tmux_name(id);
    return "a=$(tmux -L cloud capture-pane -p -t =" + n + ":) || exit 3\n" + "sleep 3\n" +
           "b=$(tmux -L cloud capture-pane -p -t =" + n + ":) || exit 3\n" +
           "if [ \"$a\" = \"$b\" ]; then tmux -L cloud send-keys -t =" + n +
           ": Escape && echo frozen; else echo moving; fi\n";
}

std::string sweep_script(const std::vector<std::string>& keep_ids) {
    std::string keep;
    for (const auto& id : keep_ids) {
        if (!session_files(id)) continue;
        if (!keep.empty()) keep += ' ';
        keep += id;
    }
    // Ids are compared with a blank on both sides, so "ab" is not found inside "abc". For
    // cloud-mcp files the part after the last "-" is cut as well: "cloud-mcp-a-b-7.json" belongs
    // to "a-b". The one-hour limit spares files of a session that is just starting and not yet
    // listed. Leftover temporary files are removed without being counted.
    return "d=\"$HOME/.local/share/cloud-remote\"\n"
           "[ -d \"$d\" ] && cd \"$d\" || { echo 'SWEPT 0'; exit 0; }\n"
           "keep=' " + keep + " '\n"
           "live=\" $(tmux -L cloud list-sessions -F '#{session_name}' 2>/dev/null | sed -n 's/^cloud-//p' | tr '\\n' ' ') \"\n"
           "n=0\n"
           "for f in $(find . -maxdepth 1 -type f \\( -name 'settings-*.json' -o -name 'cloud-mcp-*.json' -o -name 'launch-*.sh' \\) -mmin +60 | sed 's|^\\./||'); do\n"
           "  case \"$f\" in settings-*) id=${f#settings-}; id=${id%.json} ;; launch-*) id=${f#launch-}; id=${id%.sh} ;; *) id=${f#cloud-mcp-}; id=${id%.json}; id=${id%-*} ;; esac\n"
           "  case \"$keep$live\" in *\" $id \"*) continue ;; esac\n"
           "  rm -f -- \"$f\" && n=$((n+1))\n"
           "done\n"
           "for a in $(find att -mindepth 1 -maxdepth 1 -type d -mmin +60 2>/dev/null | sed 's|^att/||'); do\n"
           "  case \"$a\" in *[!A-Za-z0-9-]*) continue ;; esac\n"
           "  case \"$keep$live\" in *\" $a \"*) continue ;; esac\n"
           "  rm -rf -- \"att/$a\" && n=$((n+1))\n"
           "done\n"
           "find . -maxdepth 1 -type f \\( -name '*.json.cloud-*' -o -name 'launch-*.sh.cloud-*' \\) -mmin +60 -exec rm -f {} + 2>/dev/null\n"
           "echo \"SWEPT $n\"\n";
}

std::optional<std::uint64_t> read_swept(std::string_view out) {
    const std::string text = utf8::lossy(out);
    for (auto line : hs_lines(text)) {
        if (!line.starts_with("SWEPT ")) continue;
        if (auto n = text::parse_u64(utf8::trim(line.substr(6)))) return n;
    }
    return std::nullopt;
}

std::string proof_script(std::string_view id, const HostRun& run, std::string_view name) {
    const std::string p = same_script(run.tmux(), "\"$GREP\"", id, run);
    std::string s;
    // Tools are looked up in four system folders and not through PATH, so a program of the same
    // name placed earlier on PATH does not take part in the proof.
    s += "__t() { for __d in /usr/bin /bin /usr/sbin /sbin; do [ -x \"$__d/$1\" ] && { printf '%s' \"$__d/$1\"; return 0; }; done; return 1; }\n";
    s += "SS=$(__t ss) || { echo \"NO ss is missing on this host\"; exit 0; }\n";
    s += "AWK=$(__t awk) && GREP=$(__t grep) && CUT=$(__t cut) && SORT=$(__t sort) && HEAD=$(__t head) || { echo \"NO a base tool is missing on this host\"; exit 0; }\n";
    // No line break is added before the closing brace, so the text of `same_script` has to end
    // with one. Refusals exit with 0, since the verdict travels in the NO line.
    s += "[ \"$( { " + p + " } )\" = \"@@same\" ] || { echo \"NO the session's tmux session is not the one the app started there\"; exit 0; }\n";
    s += "pane=" + std::to_string(run.pane) + "\n";
    // In this listing, column 5 is the local name, 6 its inode and 8 the peer's inode. If the
    // proof's row shows peer 812, the next query needs a row whose own inode is 812 and whose name
    // is `$sock`.
    s += "row=$(\"$SS\" -xHp 2>/dev/null | \"$AWK\" -v n=" + sq("@" + std::string(name)) + " '$5==n {print; exit}')\n";
    s += "[ -n \"$row\" ] || { echo \"NO no process holds this proof's socket\"; exit 0; }\n";
    s += "peer=$(printf '%s\\n' \"$row\" | \"$AWK\" '{print $8}')\n";
    s += "\"$SS\" -xH 2>/dev/null | \"$AWK\" -v p=\"$peer\" -v s=\"$sock\" '$6==p && $5==s {f=1} END {exit !f}' || { echo \"NO the proof's socket is not connected to the app's channel\"; exit 0; }\n";
    s += "pids=$(printf '%s\\n' \"$row\" | \"$GREP\" -o 'pid=[0-9][0-9]*' | \"$CUT\" -d= -f2 | \"$SORT\" -u)\n";
    s += "[ -n \"$pids\" ] || { echo \"NO the proof's socket has no process\"; exit 0; }\n";
    // Each holder is followed up through its parents until the pane's process turns up: with pane
    // 400, a chain 500, 450, 400 passes. The walk ends at process 1, at an unreadable status or
    // after 64 steps, and one holder outside the pane refuses the whole proof.
    s += "for p in $pids; do\n";
    s += "  q=$p; ok=; i=0\n";
    s += "  while [ \"$i\" -lt 64 ] && [ -n \"$q\" ] && [ \"$q\" -gt 1 ]; do\n";
    s += "    if [ \"$q\" = \"$pane\" ]; then ok=1; break; fi\n";
    s += "    q=$(\"$AWK\" '/^PPid:/ {print $2}' /proc/\"$q\"/status 2>/dev/null); i=$((i+1))\n";
    s += "  done\n";
    s += "  [ -n \"$ok\" ] || { echo \"NO process $p is not in the session's pane\"; exit 0; }\n";
    s += "done\n";
    s += "echo \"OK $(printf '%s\\n' $pids | \"$HEAD\" -n 1) $pane\"\n";
    return s;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> proof_answer(std::string_view text) {
    const auto lines = hs_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        // The last verdict line decides; if it is malformed, earlier ones are not consulted.
        if (line.size() < 3 || (!line.starts_with("OK ") && !line.starts_with("NO "))) continue;
        if (line.starts_with("NO "))
            return std::unexpected("The host refused this connection's process: " + std::string(line.substr(3)) + ".");
        std::vector<std::string_view> words;
        std::size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && text::is_ascii_space(line[pos])) ++pos;
            std::size_t end = pos;
            while (end < line.size() && !text::is_ascii_space(line[end])) ++end;
            if (end > pos) words.push_back(line.substr(pos, end - pos));
            pos = end;
        }
        std::optional<std::uint32_t> pid, pane;
        if (words.size() >= 3) {
            pid = hs_u32(words[1]);
            pane = hs_u32(words[2]);
        }
        // "OK 500 400" gives (500, 400). Ids 0 and 1 are refused, as neither can be a process
        // inside a pane.
        if (pid && pane && *pid > 1 && *pane > 1) return std::pair{*pid, *pane};
        return std::unexpected(std::string("the host's check answered nothing usable"));
    }
    return std::unexpected(std::string("the host did not answer the check"));
}

std::string live_script(const std::vector<std::string>& tmuxes) {
    std::string s;
    for (std::size_t i = 0; i < tmuxes.size(); ++i) {
        // The marker is printed even if the server is gone and lists nothing, so section numbers
        // keep matching the indexes of `tmuxes`. The final exit 0 keeps one dead server from
        // failing the whole listing.
        s += "echo @@t" + std::to_string(i) + "\n";
        s += tmuxes[i] + " list-sessions -F '#{session_name} #{session_id}' 2>/dev/null\n";
    }
    return s + "exit 0\n";
}

bool listed_live(std::string_view section, std::string_view id, const HostRun& run) {
    // The name alone is not enough: a recreated session keeps "cloud-x" but gets a new tmux id,
    // say $7 for $3.
    const std::string want = tmux_name(id) + " " + run.tmux_id;
    for (auto line : hs_lines(section)) {
        if (utf8::trim(line) == want) return true;
    }
    return false;
}

bool clone_url_ok(std::string_view url) {
    // A leading "-" could be read as an option by git. The limit of 512 is in bytes.
    if (url.empty() || url.size() > 512 || url.front() == '-') return false;
    if (!utf8::valid(url)) return false;
    std::size_t pos = 0;
    while (auto c = utf8::next(url, pos)) {
        if (utf8::is_control(*c) || utf8::is_space(*c)) return false;
    }
    return true;
}

std::string clone_script(std::string_view url, std::string_view folder) {
    // With set -e a failed clone ends before @@done, so a missing marker means failure, and git's
    // message is on standard output. Prompts are switched off because nobody could answer them and
    // the script would hang. A folder that already has .git is answered without contacting the
    // remote.
    return "set -e\n"
           "d=" + rexpr(folder) + "\n" + jail_sh("d") +
           "if [ -d \"$d/.git\" ]; then echo \"@@done\"; cd \"$d\"; pwd; exit 0; fi\n"
           "mkdir -p \"$(dirname \"$d\")\"\n"
           "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' git clone --quiet -- " + sq(url) +
           " \"$d\" 2>&1\n"
           "echo \"@@done\"\n"
           "cd \"$d\"; pwd\n";
}

std::string is_dir_script(std::string_view folder) {
    // The path is printed only after @@yes; for a missing folder the chain stops at the test and
    // its status is not 0.
    return "d=" + rexpr(folder) + "\n" + jail_sh("d") + "[ -d \"$d\" ] && echo @@yes && realpath -- \"$d\"\n";
}

}  // namespace corvex::remote
