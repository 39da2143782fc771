/*
 * Gives a session its own git worktree by building one bash script, running it here or on a host,
 * and turning the marker lines it prints into a Grant or an error. The script's main part takes a
 * worktree already on the branch or else runs git worktree add; both ways end in the shell
 * function grant, which writes the holder, prints the path and exits. The shell parts share global
 * variables set by the script's first line, so a renamed variable must change wherever it is read.
 * The branch decides the folder name and is checked before a script is built.
 */
#include "rights/worktrees.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "rights/base_ref.hpp"
#include "rights/script_run.hpp"
#include "rights/spelling.hpp"
#include "rights/warming.hpp"

namespace corvex::rights {

namespace {

constexpr std::array<std::string_view, 8> kWorktreeClasses = {"spec",     "docs",      "tests",        "locked",
                                                              "design",   "decisions", "own_worktree", "release_notes"};

constexpr std::string_view kWorktreeNoAnswer = "The worker's worktree could not be made (no answer).";

// `b` must lie from 1 to 63, since a shift by the full 64 bits is undefined; the callers here pass
// 13 to 32.
std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Running state of the SipHash in session_hash. The start values and rotations must stay as they
// are: default branch names come from this hash, so another result would give a known session
// another branch and worktree.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1; v1 = sip_rotl(v1, 13); v1 ^= v0; v0 = sip_rotl(v0, 32);
        v2 += v3; v3 = sip_rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = sip_rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = sip_rotl(v1, 17); v1 ^= v2; v2 = sip_rotl(v2, 32);
    }
    // Mixes in one 64-bit word with a single round between the two XORs; the three closing rounds
    // are in session_hash.
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// The grant writes the holder under the lock; the lock's owner record is
// removed with it (lockoff). pphys resolves a folder as `$(cd "$1" && cd "$2"
// && pwd -P)` would, into pp_, without a subshell. gnew reads a worktree
// made just now from the files git has just written (its .git file, HEAD
// and the branch's loose ref); when any of them is not in that plain form,
// git answers as for any other worktree. git lists a new worktree's lock
// files for the warming while the holder is written.
constexpr std::string_view kWorktreeGrant = R"SH(pphys() {
pp_=; ppo_=$PWD
if cd "$1" && cd "$2" && cd -P .; then pp_=$PWD; cd "$ppo_"; return 0; fi
cd "$ppo_"; return 1
}
gline_() { gl_=; gx_=; { IFS= read -r gl_ && ! IFS= read -r gx_ && [ -z "$gx_" ]; } 2>/dev/null < "$1"; }
gnew() {
[ -z "${GIT_DIR:-}${GIT_COMMON_DIR:-}${GIT_WORK_TREE:-}" ] && [ -f "$1/.git" ] && [ ! -L "$1/.git" ] || return 1
gline_ "$1/.git" || return 1
case "$gl_" in "gitdir: /"*) gdr_=${gl_#gitdir: } ;; *) return 1 ;; esac
case "$gdr_" in *[[:space:]]) return 1 ;; esac
gline_ "$gdr_/HEAD" && [ "$gl_" = "ref: refs/heads/$b" ] || return 1
gline_ "$cd_/refs/heads/$b" || return 1
case "$gl_" in *[!0-9a-f]*) return 1 ;; esac
[ ${#gl_} -eq 40 ] || [ ${#gl_} -eq 64 ] || return 1
ghead_=$gl_
}
grant() {
if [ "$2" = new ] && gnew "$1"; then :; else
if [ "$2" = new ]; then gr_=$(git -C "$1" rev-parse --git-dir HEAD); else gr_=$(git -C "$1" rev-parse --git-dir); fi || { echo @@err; echo "no git dir for $1"; exit 0; }
{ read -r gdr_; read -r ghead_; } <<< "$gr_"
fi
pphys "$1" "$gdr_" || { echo @@err; echo "no git dir for $1"; exit 0; }; gdw=$pp_
[ "$2" = new ] && exec 9< <(wlocks "$1")
f="$gdw/corvex-holder"; l="$f.lock"; os=; om=
lockon "$l" || { echo @@err; echo "$1 is being taken by another start"; exit 0; }
[ -f "$f" ] && hread "$f"
if [ -s "$f" ]; then
if [ "$os" != "$hs" ]; then
hlive
if [ -n "$live" ]; then lockoff "$l"; echo @@held; echo "${on:-another session}"; echo "$live"; echo "$1"; exit 0; fi
fi
fi
made=$om; [ "$2" = new ] && made=$ghead_
[ "$os" = "$hs" ] || [ "$2" = new ] || made=
hst=; [ -n "$hp" ] && { pstartv "$hp"; hst=$pst_; }
now_
printf 'session=%s\nname=%s\napp=%s\npid=%s\npstart=%s\ntmux=%s\nat=%s\nmade=%s\n' "$hs" "$hn" "$ha" "$hp" "$hst" "$ht" "$now" "$made" > "$f.$$" && mv -f "$f.$$" "$f"
lockoff "$l"; drivers "$1"; [ "$2" = new ] && warm "$1" 9; echo @@wt; echo "$1"; [ "$2" = new ] && echo @@new; exit 0
}
)SH";

// The base branch setting is read while rev-parse runs; it is used when $d
// is in the main worktree, whose settings are $main's.
// One git call answers the top folder, the worktree's own git folder and
// the repository's common one (each relative to $d where git prints it so),
// then, as revisions only (one that does not resolve prints nothing),
// origin/HEAD's commit and the branch's full name where they are there.
// Without the ambiguity check git names the first ref that matches, so the
// branch is there when its own name comes back; another name (a symbolic
// branch, or only a ref of a look-alike name) is left to show-ref as before.
constexpr std::string_view kWorktreeMain = R"SH(exec 8< <(git -C "$d" config --get corvex.baseBranch 2>/dev/null)
rp_=$(git -c core.warnAmbiguousRefs=false -C "$d" rev-parse --show-toplevel --git-dir --git-common-dir --revs-only 'refs/remotes/origin/HEAD^{commit}' --symbolic-full-name "refs/heads/$b" 2>/dev/null) || { [ "$asis" = 1 ] && [ -d "$d" ] && { echo @@wt; echo "$d"; exit 0; }; echo @@err; echo "$d is not a folder in a git repository; the app makes worker worktrees only there"; exit 0; }
oh_=; hb_=
{ read -r top; read -r gdr_; read -r cdr_; while read -r rl_; do case "$rl_" in "refs/heads/$b") hb_=1 ;; refs/*) hb_=ask ;; ?*) oh_=1 ;; esac; done; } <<< "$rp_"
[ -n "$top" ] || { echo @@err; echo "$d is not a folder in a git repository; the app makes worker worktrees only there"; exit 0; }
pphys "$top" .; top=$pp_
pphys "$d" "$gdr_"; gd=$pp_; pphys "$d" "$cdr_"; cd_=$pp_
case "$cd_" in */.git) main=${cd_%/.git}; [ -n "$main" ] || main=/ ;; *) echo @@err; echo "$d is in a repository without a .git folder; the app makes no worktree there"; exit 0 ;; esac
if [ "$gd" != "$cd_" ] && [ "$(git -C "$d" symbolic-ref -q --short HEAD 2>/dev/null)" = "$b" ]; then grant "$top" old; fi
w="$main-wt/$s"
if [ -e "$w" ]; then
w=$(cd "$w" && pwd -P)
wc=$(cd "$w" 2>/dev/null && cd "$(git rev-parse --git-common-dir 2>/dev/null)" 2>/dev/null && pwd -P)
wb=$(git -C "$w" symbolic-ref -q --short HEAD 2>/dev/null)
if [ "$wc" = "$cd_" ] && [ "$wb" = "$b" ]; then grant "$w" old; fi
echo @@err; echo "$w is there but is not this repository's worktree on $b"; exit 0
fi
if [ "$gd" = "$cd_" ]; then rdall_ 8; baseline_v "$main" "$oh_" "$ra_"; else baseline_v "$main" "$oh_"; fi; base=$_bl; [ -n "$base" ] || base=HEAD
[ "$hb_" = ask ] && { git -C "$main" show-ref -q --verify "refs/heads/$b" && hb_=1 || hb_=; }
if [ -n "$hb_" ]; then out=$(git -C "$main" worktree add "$w" "$b" 2>&1); else out=$(git -C "$main" worktree add --no-track -b "$b" "$w" "$base" 2>&1) && fresh=1; fi
if [ $? -eq 0 ]; then pphys "$w" .; w=$pp_; if [ "$fresh" = 1 ]; then grant "$w" new; else grant "$w" old; fi; else echo @@err; echo "$out" | tail -n 2; fi
)SH";

std::string worktree_bad_branch(std::string_view branch) {
    return "\u201c" + utf8::shortened(branch) + "\u201d is not a branch name the app creates.";
}

}  // namespace

Json Grant::to_json() const {
    Json j = Json::object();
    j["path"] = path;
    j["created"] = created;
    j["warn"] = warn ? Json(*warn) : Json(nullptr);
    return j;
}

bool needs_own_worktree(const roles::Role& role) {
    if (!role.profile) return false;
    return std::any_of(role.profile->write.begin(), role.profile->write.end(), [](const std::string& w) {
        return std::find(kWorktreeClasses.begin(), kWorktreeClasses.end(), w) != kWorktreeClasses.end();
    });
}

std::uint64_t session_hash(std::string_view bytes) {
    std::string m(bytes);
    // The added byte counts in the length: an id of 36 bytes is hashed as 37, which is four whole
    // words and five bytes left over.
    m.push_back('\xff');
    SipState s;
    const std::size_t whole = m.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t w = 0;
        // Reads the bytes from last to first so that the first ends up lowest, which gives the
        // same word on machines of either byte order.
        for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(m[i + static_cast<std::size_t>(k)]);
        s.block(w);
    }
    // The last word holds the length's low 8 bits in its top byte and the left-over bytes below.
    // For 37 bytes that is 0x25 on top and five bytes in bits 0 to 39; at most seven are left
    // over, so they never reach the top byte. A length divisible by 8 still gets this word.
    std::uint64_t last = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
    // The cast through unsigned char keeps a byte of 0x80 or more, such as the added 0xFF, from
    // filling the higher bits where char is signed.
    for (std::size_t k = whole; k < m.size(); ++k)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(m[k])) << (8 * (k - whole));
    s.block(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The same session and task give the same branch each time, so a repeated start finds the worktree
// it had. A hash ending in 0a3f with task 12 gives feat/task-12-0a3f; the zero padding keeps the
// width fixed.
std::string default_branch(std::optional<std::uint64_t> task, std::string_view session) {
    const std::uint64_t h = session_hash(session);
    if (task) return fmt::format("feat/task-{}-{:04x}", *task, h & 0xffff);
    return fmt::format("feat/work-{:08x}", h & 0xffffffffULL);
}

// The name goes to git as an argument and becomes part of a folder path. A leading "-" would be
// read as an option, and git itself refuses names with "..", "//", a part beginning with "." or
// the ending ".lock".
bool branch_ok(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) {
            return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
        }))
        return false;
    if (name.front() == '-' || name.front() == '.' || name.front() == '/') return false;
    if (name.back() == '.' || name.back() == '/' || name.ends_with(".lock")) return false;
    for (std::string_view bad : {"..", "//", "/."}) {
        if (name.find(bad) != std::string_view::npos) return false;
    }
    return true;
}

std::string worktree_slug(std::string_view branch) {
    // feat/ui/menu gives ui-menu, and so does fix/ui-menu. The script then finds the folder on
    // another branch and answers @@err instead of taking it. Since branch_ok refuses a trailing
    // "/", a checked branch never gives an empty name.
    auto slash = branch.find('/');
    std::string out(slash == std::string_view::npos ? branch : branch.substr(slash + 1));
    std::replace(out.begin(), out.end(), '/', '-');
    return out;
}

std::string worktree_script(std::string_view dir, std::string_view branch, const Holder& holder, OutsideGit outside) {
    // `dir` goes in as it is because it already is a shell word, such as "$d0" for a host; the
    // other texts pass through sh_word or holder_word. This line must come first, as the parts
    // below read its variables.
    std::string out = "d=" + std::string(dir) + "; asis=" + (outside == OutsideGit::AsIs ? "1" : "0") + "; b=" + sh_word(branch) + "; s=" + sh_word(worktree_slug(branch)) +
                      "; hs=" + holder_word(holder.session) + "; hn=" + holder_word(holder.name) +
                      "; ha=" + holder_word(holder.app) + "; hp=" + holder_word(holder.pid) +
                      "; ht=" + (holder.tmux ? holder_word(*holder.tmux) : std::string("''")) + "\n";
    out += holder_library();
    out += kBaselineSh;
    out += kWorktreeGrant;
    // grant, defined just before, calls drivers and warm from here. Bash looks a function up when
    // it is called, so it is enough that they all stand before the main part.
    out += warming_functions();
    // The main part tries the given folder if it is a linked worktree on the branch, then the
    // slug's folder beside the main checkout if that exists, then git worktree add, with the
    // branch if it is there or a new one from the base. Only a newly made branch counts as new, so
    // only then is warm run and @@new printed.
    out += kWorktreeMain;
    return out;
}

// The first marker that decides ends the reading; lines that are no known marker, @@warm among
// them, are passed over. The lines @@warn, x, @@wt, /src/app-wt/ui-menu, @@new give that path with
// created true and warn x.
Result<Grant> worktree_answer(std::string_view output) {
    auto lines = utf8::trimmed_lines(output);
    if (lines.empty()) return fail(std::string(kWorktreeNoAnswer));
    std::optional<std::string> warn;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        auto after = [&](std::size_t k) -> std::optional<std::string_view> {
            if (i + k < lines.size()) return lines[i + k];
            return std::nullopt;
        };
        if (line == "@@wt") {
            auto path = after(1);
            if (!path || path->empty() || !path->starts_with('/')) return fail("the worktree folder is unknown");
            // The warnings are complete at this point, since grant runs drivers and warm before it
            // prints @@wt.
            return Grant{.path = std::string(*path), .created = after(2) == "@@new", .warn = warn};
        }
        if (line == "@@err") {
            std::string joined;
            for (std::size_t k = i + 1; k < lines.size(); ++k) {
                if (k > i + 1) joined += ' ';
                joined += lines[k];
            }
            return fail("The worker's worktree could not be made: " + script_said(utf8::trim(joined)));
        }
        if (line == "@@warn") {
            auto next = after(1);
            // A marker in place of the text means an empty warning; it is not consumed, so the
            // next turn still reads it.
            if (next && !next->empty() && !next->starts_with("@@")) {
                warn = warn ? *warn + "\n" + std::string(*next) : std::string(*next);
                ++i;
            }
            continue;
        }
        if (line == "@@held") {
            // grant prints the holder's name, its state and the folder in this order after the
            // marker, so positions 1, 2 and 3 must match its echo lines.
            auto who_line = after(1);
            const std::string who = who_line && !who_line->empty() ? script_said(*who_line) : "another session";
            auto where = after(3);
            const std::string place =
                where && where->starts_with('/') ? "The worktree " + script_said(*where) : std::string("That worktree");
            if (after(2) == "starting")
                return fail(place + " is held by " + who +
                            ", which is starting; try again in up to 2 minutes. A session writes only its own "
                            "worktree.");
            return fail(place + " is held by " + who +
                        ", which still runs there; a session writes only its own. Give this one another branch, "
                        "or end " +
                        who + " first.");
        }
        if (line == "@@jail")
            return fail(std::string("The worktree would be outside ~/src and ~/") + std::string(remote::kOrchFolder) +
                        " on the host.");
    }
    return fail(std::string(kWorktreeNoAnswer));
}

Result<Grant> local_worktree(const std::string& folder, const std::string& branch, const Holder& holder,
                             OutsideGit outside) {
    if (!branch_ok(branch)) return fail(worktree_bad_branch(branch));
    TRY_VOID(script_folder_ok(folder));
    auto out = run_local(worktree_script(sh_word(folder), branch, holder, outside), kWorktreeLocalLimit);
    if (!out) {
        // The time limit is recognised only by the wording of run_local's error; if that wording
        // changes, the plain error is returned instead.
        if (out.error().message.starts_with("bash: the script did not finish"))
            return fail(fmt::format("The worker's worktree could not be made within {} s (waiting for git or a "
                                    "copy); its script was ended.",
                                    kWorktreeLocalLimit.count()));
        return std::unexpected(out.error());
    }
    return worktree_answer(*out);
}

Result<Grant> worktree_at(const std::optional<std::string>& host, const std::string& folder, const std::string& branch,
                          const Holder& holder, OutsideGit outside) {
    if (!branch_ok(branch)) return fail(worktree_bad_branch(branch));
    TRY_VOID(script_folder_ok(folder));
    if (is_here(host)) return local_worktree(folder, branch, holder, outside);
    if (!remote::alias_ok(*host)) return fail("invalid host");
    auto jail_err = [&](std::string_view f) {
        return std::string(f) + " is outside ~/src and ~/" + std::string(remote::kOrchFolder) + " on " + *host +
               "; the app only works there.";
    };
    if (!remote::jail_ok(folder)) return fail(jail_err(folder));
    // The lines jail_sh makes for d0 come before the worktree script, and the quotes around $d0
    // keep a path with blanks one word.
    std::string script = "d0=" + remote::rexpr(folder) + "\n" + remote::jail_sh("d0") +
                         worktree_script("\"$d0\"", branch, holder, outside);
    auto ran = remote::run(*host, script, kWorktreeHostLimit);
    if (!ran) return fail(ran.error());
    // 255 is the code ssh ends with for its own errors. When there is output, it is read as an
    // answer all the same.
    if (ran->code == 255 && ran->out.empty()) return fail(remote::explain(*host, ran->err));
    TRY(Grant grant, worktree_answer(utf8::lossy(ran->out)));
    // The worktree lies beside the main checkout, not under the folder asked for, so its path can
    // be outside although the folder was inside.
    if (!remote::jail_ok(grant.path)) return fail(jail_err(grant.path));
    return grant;
}

}  // namespace corvex::rights
