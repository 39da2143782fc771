/*
 * Holds shell functions, as one piece of text, that fill a new worktree with dependencies and
 * build output already on the computer. warm lists the tracked lock files, up to 20 of each kind,
 * and for each one looks for a source whose lock file has the same git blob hash. wcp then copies
 * that source in. drivers separately reports merge drivers that .gitattributes names but git
 * config lacks. Results are printed as a marker line, @@warm or @@warn, followed by one line of
 * text, so a reader must take the lines in pairs.
 */
#include "rights/warming.hpp"

namespace corvex::rights {

namespace {

// wcp's "link" mode tries a reflink copy first: hard links would share
// in-place edits of a package between the two worktrees. warm reads the
// tracked lock files from the descriptor in $2 when a caller started wlocks
// earlier, so that git lists them while the caller does other work; rdall_
// reads a descriptor to its end into ra_ as `$(...)` would.
constexpr std::string_view kWarming = R"SH(drivers() {
[ -f "$1/.gitattributes" ] || return 0
_dm=
for _dn in $(grep -o 'merge=corvex-[A-Za-z0-9_-]*' "$1/.gitattributes" 2>/dev/null | sed 's/^merge=//' | sort -u); do
git -C "$1" config --get "merge.$_dn.driver" >/dev/null 2>&1 || _dm="$_dm $_dn"
done
[ -n "$_dm" ] || return 0
if [ -f "$1/Makefile" ] && grep -q '^setup-merge-drivers:' "$1/Makefile" 2>/dev/null; then _df="run make setup-merge-drivers there"
elif [ -f "$1/scripts/derivations.py" ]; then _df="run python3 scripts/derivations.py install there"
else _df="register them there with git config merge.<name>.driver"; fi
echo @@warn; echo "Merge drivers missing in $1 (.gitattributes names$_dm): Corvex runs no repository code to register them. Merges of generated files will conflict; $_df once (all worktrees share the setting)."
}
wcp() {
_t="$2.warm.$$"; rm -rf "$_t"
case "$(uname -s)" in
Darwin) cp -cRp "$1" "$_t" 2>/dev/null || { rm -rf "$_t"; cp -Rp "$1" "$_t"; } ;;
*) if [ "$3" = link ]; then cp -a --reflink=always "$1" "$_t" 2>/dev/null || { rm -rf "$_t"; cp -al "$1" "$_t" 2>/dev/null; } || { rm -rf "$_t"; cp -a "$1" "$_t"; }; else cp -a --reflink=auto "$1" "$_t" 2>/dev/null || { rm -rf "$_t"; cp -a "$1" "$_t"; }; fi ;;
esac || { rm -rf "$_t"; return 1; }
if [ -e "$2" ] || [ -L "$2" ]; then rm -rf "$_t"; return 1; fi
mv "$_t" "$2"
}
rdall_() {
ra_=; while IFS= read -r rx_ <&"$1" || [ -n "$rx_" ]; do ra_="$ra_$rx_
"; done
while [ "${ra_%
}" != "$ra_" ]; do ra_=${ra_%
}; done
}
wlocks() { git -C "$1" ls-files -- 'package-lock.json' '*/package-lock.json' 'Cargo.lock' '*/Cargo.lock' 2>/dev/null; }
wblob() { [ -f "$1" ] && git hash-object -- "$1" 2>/dev/null; }
wtool() { if [ -f "$1/rust-toolchain.toml" ]; then wblob "$1/rust-toolchain.toml"; elif [ -f "$1/rust-toolchain" ]; then wblob "$1/rust-toolchain"; fi; }
warm() {
_w=$1
if [ -n "${2:-}" ]; then rdall_ "$2"; _wf=$ra_; else _wf=$(wlocks "$_w"); fi
[ -n "$_wf" ] || return 0
[ "$(git -C "$_w" config --get --bool corvex.warm 2>/dev/null)" = false ] && return 0
_wl=
printf '%s\n' "$_wf" | grep -E '(^|/)package-lock\.json$' | head -n 20 | while IFS= read -r _wp; do
_wr=$(dirname -- "$_wp"); _wg="$_w/$_wr/node_modules"
if [ -e "$_wg" ] || [ -L "$_wg" ]; then echo @@warm; echo "npm $_wr kept"; continue; fi
[ -n "$_wl" ] || _wl=$(git -C "$_w" worktree list --porcelain 2>/dev/null | sed -n 's/^worktree //p')
_wh=$(wblob "$_w/$_wp"); _wb=
if [ -n "$_wh" ]; then
_wb=$(printf '%s\n' "$_wl" | { _b=; while IFS= read -r _wo; do
[ -n "$_wo" ] && [ -d "$_wo" ] || continue
[ "$_wo" -ef "$_w" ] && continue
_wn="$_wo/$_wr/node_modules"
[ -d "$_wn" ] && [ ! -L "$_wn" ] && [ "$_wn/.package-lock.json" -nt "$_wo/$_wp" ] || continue
[ "$(wblob "$_wo/$_wp")" = "$_wh" ] || continue
if [ -z "$_b" ] || [ "$_wn/.package-lock.json" -nt "$_b/$_wr/node_modules/.package-lock.json" ]; then _b=$_wo; fi
done; printf '%s' "$_b"; })
fi
if [ -n "$_wb" ] && wcp "$_wb/$_wr/node_modules" "$_wg" link; then rm -rf "$_wg/.vite" "$_wg/.cache"; echo @@warm; echo "npm $_wr linked $_wb"; else echo @@warm; echo "npm $_wr clean"; fi
done
printf '%s\n' "$_wf" | grep -qE '(^|/)Cargo\.lock$' || return 0
_ws=$(git -C "$_w" config --get corvex.warmTarget 2>/dev/null)
[ -n "$_ws" ] && [ -d "$_ws" ] || return 0
printf '%s\n' "$_wf" | grep -E '(^|/)Cargo\.lock$' | head -n 20 | while IFS= read -r _wc; do
_wr=$(dirname -- "$_wc"); _wg="$_w/$_wr/target"; _wk=$(printf '%s' "$_wr" | tr '/.' '__'); _wsrc="$_ws/$_wk"
if [ -e "$_wg" ] || [ -L "$_wg" ]; then echo @@warm; echo "cargo $_wr kept"; continue; fi
_wh=$(wblob "$_w/$_wc")
if [ -d "$_wsrc/target" ] && [ -f "$_wsrc/corvex-warm.stamp" ] && [ -n "$_wh" ] && [ "$(sed -n 's/^lock=//p' "$_wsrc/corvex-warm.stamp")" = "$_wh" ] && [ "$(sed -n 's/^toolchain=//p' "$_wsrc/corvex-warm.stamp")" = "$(wtool "$_w/$_wr")" ] && wcp "$_wsrc/target" "$_wg" copy; then echo @@warm; echo "cargo $_wr seeded"; else echo @@warm; echo "cargo $_wr cold"; fi
done
true
}
)SH";

}  // namespace

// Defines functions only; the script that includes the text has to call them, and their variables
// (_w, _wf, ra_) are not local to them. For npm the source is another worktree whose installed
// packages are newer than its lock file, the newest winning; for cargo it is a folder under
// corvex.warmTarget, where "crates/my.app" is looked up as "crates___my_app" only if spelled so,
// else "crates_my_app", with matching lock and toolchain stamps. wcp copies to a temporary name
// and renames, so a broken copy never appears as the target. An existing target is kept.
std::string_view warming_functions() { return kWarming; }

}  // namespace corvex::rights
