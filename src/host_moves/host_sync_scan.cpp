// Targets, the scan script and the readers of its rows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "host_moves/host_sync.hpp"
#include "host_moves/host_sync_text.hpp"
#include "remote/remote.hpp"

namespace corvex::host_sync {

namespace {

// The functions every scan defines; `one` reads one worktree in a subshell of
// its own, so a worktree that cannot be entered only loses its own row. Its
// status takes no optional locks: a scan every few seconds must never write
// the index or hold its lock while the person's own git runs there.
constexpr std::string_view kScanFunctions = R"SH(to() { if command -v timeout >/dev/null 2>&1; then timeout "$@"; else shift; "$@"; fi; }
one() {
  r=$1; w=$2; b=$3; h=$4
  [ -d "$w" ] || return 0
  cd "$w" 2>/dev/null || return 0
  up=; a=0; bh=0
  if [ -n "$b" ]; then up=$(git rev-parse -q --verify "refs/remotes/origin/$b" 2>/dev/null); fi
  if [ -n "$up" ]; then c=$(git rev-list --left-right --count "$up...HEAD" 2>/dev/null); bh=$(echo "$c" | awk '{print $1}'); a=$(echo "$c" | awk '{print $2}'); fi
  u=0; tr=0
  if [ -n "$b" ] && [ -z "$up" ]; then
    u=$(git rev-list --count HEAD --not --remotes=origin 2>/dev/null)
    [ "$(git config --get "branch.$b.remote")" = origin ] && [ "$(git config --get "branch.$b.merge")" = "refs/heads/$b" ] && tr=1
  fi
  ub=; uh=; ua=0; ubb=0
  if [ -n "$b" ] && [ "$(git config --get "branch.$b.remote")" = origin ]; then
    ub=$(git config --get "branch.$b.merge"); ub=${ub#refs/heads/}
    if [ -n "$ub" ] && [ "$ub" != "$b" ]; then
      uh=$(git rev-parse -q --verify "refs/remotes/origin/$ub" 2>/dev/null)
      if [ -n "$uh" ]; then c=$(git rev-list --left-right --count "$uh...HEAD" 2>/dev/null); ubb=$(echo "$c" | awk '{print $1}'); ua=$(echo "$c" | awk '{print $2}'); fi
    fi
  fi
  d=-; busy=-; wt=; ut=
  if [ "$FULL" = 1 ]; then
    d=0; [ -n "$(git --no-optional-locks status --porcelain --untracked-files=normal 2>/dev/null | grep -v -E '^\?\? (.*/)?node_modules/?$' | head -c1)" ] && d=1
    busy=0; for m in MERGE_HEAD CHERRY_PICK_HEAD REVERT_HEAD rebase-merge rebase-apply; do [ -e "$(git rev-parse --git-path $m)" ] && busy=1; done
    if [ "$TREES" = 1 ] && [ "$d" = 1 ] && [ -n "$up" ]; then
      idx=$(git rev-parse --git-path index); tmp="$idx.cloud-sync.$$"; rm -f "$tmp"; [ -f "$idx" ] && cp -p "$idx" "$tmp"
      GIT_INDEX_FILE="$tmp" git add -A -- . ':(exclude,glob)**/node_modules' ':(exclude,glob)**/node_modules/**' >/dev/null 2>&1; wt=$(GIT_INDEX_FILE="$tmp" git write-tree 2>/dev/null); rm -f "$tmp" "$tmp.lock"
      ut=$(git rev-parse -q --verify "$up^{tree}" 2>/dev/null)
    fi
  fi
  printf 'W\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$w" "$b" "$h" "$up" "${a:-0}" "${bh:-0}" "$d" "$busy" "$wt" "$ut" "${u:-0}" "$tr" "$ub" "$uh" "${ua:-0}" "${ubb:-0}"
}
scan() {
  r=$1; R=$2
  cd "$R" 2>/dev/null || { printf 'R\t%s\tmissing\n' "$r"; return 0; }
  git rev-parse --git-dir >/dev/null 2>&1 || { printf 'R\t%s\tnorepo\n' "$r"; return 0; }
  if [ "$FETCH" = 1 ]; then GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' to 90 git fetch -q --prune origin >/dev/null 2>&1 || printf 'F\t%s\n' "$r"; fi
  printf 'R\t%s\tok\n' "$r"
  w=; b=; h=
  while IFS= read -r l; do
    case "$l" in
      "worktree "*) w=${l#worktree }; b=; h=;;
      "HEAD "*) h=${l#HEAD };;
      "branch refs/heads/"*) b=${l#branch refs/heads/};;
      "") [ -n "$w" ] && ( one "$r" "$w" "$b" "$h" ); w=;;
    esac
  done < <(cd "$R" && git worktree list --porcelain; echo)
}
)SH";

// Lists only the worktree that holds the folder, in the porcelain form.
constexpr std::string_view kWorktreeList = "git worktree list --porcelain";
// Prints the same records as the full listing, but for the one worktree around the current folder;
// scan_one swaps it in for kWorktreeList. The branch line appears only when `symbolic-ref`
// succeeds, so a detached HEAD leaves the branch empty. The `echo` that follows in `scan` supplies
// the blank line on which its loop calls `one`.
constexpr std::string_view kOneWorktree =
    R"~(printf 'worktree %s\nHEAD %s\n' "$(git rev-parse --show-toplevel)" "$(git rev-parse HEAD)"; b=$(git symbolic-ref -q HEAD) && printf 'branch %s\n' "$b")~";

// Goes in front of the functions, because `scan` reads FETCH and `one` reads FULL and TREES. With
// fetch off and the other two on, the line is "FETCH=0; FULL=1; TREES=1".
std::string flags_line(bool fetch, bool full, bool trees) {
    return fmt::format("FETCH={}; FULL={}; TREES={}\n", fetch ? 1 : 0, full ? 1 : 0, trees ? 1 : 0);
}

// Three states: a scan without FULL prints "-" for dirty and busy, which becomes nullopt. Callers
// must keep unknown apart from false, or a worktree nobody looked at would pass as unchanged.
std::optional<bool> flag_of(std::string_view field) {
    if (field == "1") return true;
    if (field == "0") return false;
    return std::nullopt;
}

// An empty column means the script found nothing, as for the branch of a detached HEAD, so it
// becomes nullopt and not an empty name.
std::optional<std::string> text_or_none(std::string_view field) {
    if (field.empty()) return std::nullopt;
    return std::string(field);
}

// Accepts an absolute path that decodes as UTF-8 and has no control characters. A tab or line feed
// in a root would split the tab-separated rows that the scan prints with it.
bool root_valid(std::string_view root) {
    if (root.empty() || root.front() != '/') return false;
    std::size_t pos = 0;
    while (pos < root.size()) {
        const auto c = utf8::next(root, pos);
        if (!c || utf8::is_control(*c)) return false;
    }
    // Compares whole path parts, so "/a/../b" is refused while "/a/..b" passes. For "/a/.." no
    // slash follows the last part; the end of the text then closes it, and the next start lies
    // past the size and ends the loop.
    std::size_t start = 0;
    while (start <= root.size()) {
        std::size_t slash = root.find('/', start);
        if (slash == std::string_view::npos) slash = root.size();
        if (root.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace

// Takes an object by field name or an array by position, in the order of kKeys. Only the shape and
// the string types are checked here; whether the values are usable is for `valid` to say.
std::expected<Target, std::string> Target::from_json(const Json& doc) {
    static constexpr std::string_view kKeys[] = {"alias", "label", "root", "remote_root"};
    std::string values[4];
    if (doc.is_array()) {
        if (doc.size() != 4) return std::unexpected(fmt::format("expected 4 strings, got {}", doc.size()));
        for (std::size_t i = 0; i < 4; ++i) {
            if (!doc[i].is_string()) return std::unexpected(fmt::format("element {} is not a string", i));
            values[i] = doc[i].get<std::string>();
        }
    } else if (doc.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = doc.find(std::string(kKeys[i]));
            if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
            if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", kKeys[i]));
            values[i] = it->get<std::string>();
        }
    } else {
        return std::unexpected(std::string("expected an object or an array of 4 strings"));
    }
    return Target{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3])};
}

// Between 1 and 128 bytes from a small ASCII set. A leading dash is refused because command-line
// programs read such a word as an option.
bool alias_valid(std::string_view alias) {
    if (alias.empty() || alias.size() > 128 || alias.front() == '-') return false;
    for (char c : alias) {
        if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
    }
    return true;
}

// The two folders follow different rules: the one on the host must pass the jail check, the one
// here must be a plain absolute path.
bool valid(const Target& target) {
    return alias_valid(target.alias) && remote::jail_ok(target.remote_root) && root_valid(target.root);
}

// Drops the targets that fail and keeps the order of the rest; duplicates stay, which is why the
// tick removes repeated roots itself.
std::vector<Target> keep_valid(const std::vector<Target>& targets) {
    std::vector<Target> kept;
    for (const auto& t : targets) {
        if (valid(t)) kept.push_back(t);
    }
    return kept;
}

// The gate for object ids read from script output: a Row field that holds an id has passed oid_ok,
// and any other text becomes nullopt.
std::optional<std::string> hex(std::string_view text) {
    if (!remote_move::oid_ok(text)) return std::nullopt;
    return std::string(text);
}

// Each root is passed twice: first as the name its rows carry, then as the folder to enter. The
// marker is printed last, so its presence tells parse_scan that the script ran to its end.
std::string scan_script(const std::vector<std::string>& roots, bool fetch, bool full, bool trees) {
    std::string s = flags_line(fetch, full, trees);
    s += kScanFunctions;
    for (const auto& root : roots) s += fmt::format("scan {0} {0}\n", remote::sq(root));
    s += "echo @@end\n";
    return s;
}

// Here the name and the folder differ: rows carry the root, while the script enters the word.
// Words are inserted unquoted, so each must already be a complete shell word; roots are quoted
// here.
std::string scan_with_words(const std::vector<std::string>& words, const std::vector<std::string>& roots,
                            bool fetch, bool full, bool trees, bool jail) {
    std::string s = flags_line(fetch, full, trees);
    s += kScanFunctions;
    // Words and roots are paired by index; entries beyond the shorter list are ignored.
    const std::size_t n = std::min(words.size(), roots.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string root = remote::sq(roots[i]);
        if (jail) {
            // The jail check runs in a subshell with its output discarded, so its variable, an
            // exit or a message cannot disturb the other roots or the rows. A refusal prints an R
            // row with "jail", which parse_scan puts among the bad roots.
            s += "if ( D=" + words[i] + "\n" + remote::jail_sh("D") + ") >/dev/null; then scan " + root + " " +
                 words[i] + "; else printf 'R\\t%s\\tjail\\n' " + root + "; fi\n";
        } else {
            s += "scan " + root + " " + words[i] + "\n";
        }
    }
    s += "echo @@end\n";
    return s;
}

// Output without the end marker is refused whole: in a cut-off list, a worktree that was not
// reached would look like one that does not exist.
std::expected<Scan, std::string> parse_scan(std::string_view bytes) {
    const std::string decoded = utf8::lossy(bytes);
    const auto lines = text_lines(decoded);
    bool ended = false;
    for (const auto& line : lines) {
        if (line == "@@end") ended = true;
    }
    if (!ended) return std::unexpected(std::string(kUnreadable));
    Scan scan;
    for (const auto& line : lines) {
        const auto f = split_tabs(line);
        // split_tabs gives at least one field even for an empty line, so f[0] exists. Row types
        // are one letter long; stray text such as a login message is skipped here.
        if (f[0].size() != 1) continue;
        if (f[0] == "F" && f.size() >= 2) {
            // A failed fetch does not end the scan of that root: an R row and worktree rows can
            // follow, measured against the origin refs of an earlier fetch.
            scan.fetch_failed.emplace_back(f[1]);
        } else if (f[0] == "R" && f.size() >= 3) {
            // Missing folder, no repository and jail refusal all land in the same list; the reason
            // in the third column is not kept.
            if (f[2] != "ok") scan.bad_roots.emplace_back(f[1]);
        } else if (f[0] == "W" && f.size() >= 12) {
            // A worktree whose HEAD is not an object id loses just its own row; the rest of the
            // scan stands.
            auto head = hex(f[4]);
            if (!head) continue;
            Row row;
            row.root = f[1];
            row.path = f[2];
            row.branch = text_or_none(f[3]);
            row.head = std::move(*head);
            row.upstream = hex(f[5]);
            // Git prints origin's side first and the script swaps the two: a count of "2 3" means
            // 2 behind and 3 ahead, and arrives here as 3, then 2.
            row.ahead = count_of(f[6]);
            row.behind = count_of(f[7]);
            row.dirty = flag_of(f[8]);
            row.busy = flag_of(f[9]);
            // Both trees are filled only with TREES on, for a worktree with changes and an origin
            // branch of the same name. The first is written from the files on disk through a
            // temporary index, the second is the tree of origin's branch, so equal ids mean equal
            // content.
            row.tree = hex(f[10]);
            row.upstream_tree = hex(text::trim_ascii(f[11]));
            // The columns from here on are optional; a shorter row leaves the defaults of Row in
            // place. This count is taken only when origin has no branch of the same name.
            if (f.size() > 12) row.unpushed = count_of(f[12]);
            if (f.size() > 13) row.tracking = text::trim_ascii(f[13]) == "1";
            // Set when the branch's configured remote is origin. The id and the two counts after
            // it are looked up only if that branch has a different name from the local one.
            if (f.size() > 14) row.merge_branch = text_or_none(text::trim_ascii(f[14]));
            if (f.size() > 15) row.merge_head = hex(text::trim_ascii(f[15]));
            if (f.size() > 16) row.merge_ahead = count_of(f[16]);
            if (f.size() > 17) row.merge_behind = count_of(f[17]);
            scan.rows.push_back(std::move(row));
        }
    }
    return scan;
}

// Reads one worktree in full without fetching. There are three outcomes: an error when the run or
// its output fails, an empty optional when no row came back, which includes a jail refusal, and
// otherwise the row.
std::expected<std::optional<Row>, std::string> scan_one(const Runner& runner, const std::string& word,
                                                        const std::string& root, bool jail) {
    std::string script = scan_with_words({word}, {root}, false, true, true, jail);
    // The first match is the one inside `scan`, because only the flags line stands before the
    // functions. A root or word that happens to contain the same text comes later and is left
    // alone.
    const auto at = script.find(kWorktreeList);
    if (at != std::string::npos) script.replace(at, kWorktreeList.size(), kOneWorktree);
    auto run = runner(script, std::nullopt, std::chrono::seconds(120));
    if (!run) return std::unexpected(run.error());
    auto scan = parse_scan(run->out);
    if (!scan) {
        // The fixed message says only that reading failed; the last line of the error output, if
        // there is one, tells why.
        const std::string last = remote_move::last_line(run->err);
        if (last.empty()) return std::unexpected(scan.error());
        return std::unexpected(scan.error() + " (" + last + ")");
    }
    if (scan->rows.empty()) return std::optional<Row>{};
    return std::optional<Row>(std::move(scan->rows.front()));
}

// Asks how the host's HEAD stands to a commit of this computer. If the folder cannot be entered,
// the script ends with no output, which parse_rel reports as unreadable. If the host lacks the
// commit, it prints the marker, since no count is possible then.
std::string rel_script(std::string_view path, std::string_view commit) {
    const std::string c = remote::sq(commit);
    return "P=" + remote::sq(path) + "\n" + remote::jail_sh("P") + "cd \"$P\" || exit 0; git cat-file -e " + c +
           "^{commit} 2>/dev/null || { echo @@nomac; exit 0; }; git rev-list --left-right --count " + c +
           "...HEAD\n";
}

// The left number counts commits only this computer has, the right one those only the host has. "3
// 0" gives MacAhead with 3, "0 2" gives HostAhead with 2, and "0 0" gives Same.
Rel parse_rel(std::string_view text) {
    if (text.find("@@nomac") != std::string_view::npos) return {Rel::Kind::NoMac, 0};
    std::vector<std::uint32_t> counts;
    std::size_t pos = 0;
    while (pos < text.size() && counts.size() < 2) {
        while (pos < text.size() && text::is_ascii_space(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !text::is_ascii_space(text[end])) ++end;
        if (end > pos) {
            // Words that are not numbers are passed over, so the first two numbers count wherever
            // they stand.
            if (auto n = u32_of(text.substr(pos, end - pos))) counts.push_back(*n);
        }
        pos = end;
    }
    if (counts.size() < 2) return {Rel::Kind::Unreadable, 0};
    const auto left = counts[0];
    const auto right = counts[1];
    // Diverged carries the left count alone: "1 4" yields 1, and the host's 4 is dropped.
    if (left > 0 && right > 0) return {Rel::Kind::Diverged, left};
    if (left > 0) return {Rel::Kind::MacAhead, left};
    if (right > 0) return {Rel::Kind::HostAhead, right};
    return {Rel::Kind::Same, 0};
}

}  // namespace corvex::host_sync
