/*
 * Works out which folder and compiler-cache variables a session gets. For a local session
 * folder_env returns pairs chosen by the write classes of the role's profile. For a host,
 * remote_build_line returns shell text that first checks and creates the folders in child shells
 * and exports variables only when those succeed; remote_cache, config_search_sh and
 * remote_wrapper_check supply its parts. The C++ code only builds the text, so the ownership and
 * link checks happen when the host runs it.
 */
#include "rights/session_env.hpp"

#include <algorithm>

#include "companion/acp.hpp"
#include "remote/remote.hpp"
#include "rights/builds.hpp"
#include "rights/spelling.hpp"

namespace corvex::rights {

namespace {

constexpr std::string_view kCacheHint = "Install sccache to share builds between worktrees.";
// Unix socket addresses have room for only about a hundred bytes (108 on Linux, 104 on macOS). The
// same 100 is written out in remote_wrapper_check; change both together.
constexpr std::size_t kCacheSocketMax = 100;

bool env_writes(const roles::Role& role, std::string_view cls) {
    return role.profile &&
           std::find(role.profile->write.begin(), role.profile->write.end(), cls) != role.profile->write.end();
}

// Expects the spelling plain_path gives: "C:/x" passes, while "C:x" and "C:\x" do not.
bool env_drive_rooted(std::string_view p) {
    return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
           p[2] == '/';
}

std::string cargo_target_of(std::string_view build) {
    std::string b(build);
    // A path spelled only with backslashes keeps them: "C:\b\" gives "C:\b\cargo-target". One with
    // any "/" is joined with "/".
    if (b.find('\\') != std::string::npos && b.find('/') == std::string::npos) {
        while (!b.empty() && b.back() == '\\') b.pop_back();
        return b + "\\cargo-target";
    }
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + "/cargo-target";
}

// Succeeds when the person has no sccache configuration of their own.
constexpr std::string_view kCacheNoOwnConfig =
    "[ -z \"${SCCACHE_DIR:-}${SCCACHE_SERVER_PORT:-}${SCCACHE_SERVER_UDS:-}${SCCACHE_CONF:-}\" ] && [ ! -f "
    "\"${XDG_CONFIG_HOME:-$HOME/.config}/sccache/config\" ] && [ ! -f \"$HOME/.config/sccache/config\" ] && [ ! -f "
    "\"$HOME/Library/Application Support/Mozilla.sccache/config\" ]";

}  // namespace

EnvPairs folder_env(const roles::Role& role, std::string_view sandbox, std::string_view review,
                    const std::optional<std::string>& build, const EnvPairs& cache) {
    EnvPairs out;
    if (!role.profile) return out;
    if (env_writes(role, "own_worktree") || env_writes(role, "sandbox")) out.emplace_back("CORVEX_WS_SANDBOX", sandbox);
    if (env_writes(role, "own_worktree") && build) {
        // The plain spelling serves only the test for an absolute path; the variables carry the
        // folder as it was given.
        const std::string plain = plain_path(*build);
        if (plain.starts_with('/') || env_drive_rooted(plain)) {
            out.emplace_back("CORVEX_WS_BUILD", *build);
            out.emplace_back("CARGO_BUILD_TARGET_DIR", cargo_target_of(*build));
            // The cache pairs go in whole or not at all: without a wrapper, cargo would not call
            // the cache and its settings would have no use.
            const bool wrapper = std::any_of(cache.begin(), cache.end(), [](const auto& kv) {
                return kv.first == "RUSTC_WRAPPER" && !kv.second.empty();
            });
            if (wrapper) out.insert(out.end(), cache.begin(), cache.end());
        }
    }
    if (env_writes(role, "review_records")) out.emplace_back("CORVEX_WS_REVIEW", review);
    return out;
}

EnvPairs folder_env(const roles::Role& role, const Facts& facts, const EnvPairs& cache) {
    return folder_env(role, facts.sandbox, facts.review, facts.build, cache);
}

bool wants_sccache(const roles::Role& role, bool has_build_folder) {
    return has_build_folder && env_writes(role, "own_worktree");
}

bool wants_sccache(const roles::Role& role, const Facts& facts) { return wants_sccache(role, facts.build.has_value()); }

std::optional<std::filesystem::path> sccache_here() { return acp::which("sccache"); }

EnvPairs local_sccache(bool, const std::optional<std::filesystem::path>&) { return {}; }

// "/home/u/sccache-K" gives the parent "/home/u", the name "sccache-K" and the socket
// "/home/u/sccache-K/server.sock", provided K has the shape of a build key.
std::optional<std::tuple<std::string, std::string, std::string>> remote_cache(std::string_view cache_folder) {
    if (!cache_folder.starts_with('/')) return std::nullopt;
    const auto slash = cache_folder.rfind('/');
    // A folder directly under "/" is refused, as its parent would come out empty.
    if (slash == 0) return std::nullopt;
    std::string parent(cache_folder.substr(0, slash));
    std::string name(cache_folder.substr(slash + 1));
    // 8 is the length of "sccache-"; the prefix test runs first, so substr cannot start past the
    // end.
    if (!name.starts_with("sccache-") || !build_key_shaped(std::string_view(name).substr(8))) return std::nullopt;
    std::string socket = std::string(cache_folder) + "/server.sock";
    // "/server.sock" takes 12 bytes, so the cache folder itself may have at most 88.
    if (socket.size() > kCacheSocketMax) return std::nullopt;
    return std::tuple{std::move(parent), std::move(name), std::move(socket)};
}

EnvPairs own_sccache_vars(std::string_view cache_folder, std::string_view socket) {
    return {{"SCCACHE_DIR", std::string(cache_folder)},
            {"SCCACHE_CACHE_SIZE", "5G"},
            {"SCCACHE_SERVER_UDS", std::string(socket)},
            {"SCCACHE_IGNORE_SERVER_IO_ERROR", "1"}};
}

// The pattern finds the key at the start of a line, after a dotted prefix ("build.rustc-wrapper
// =") or inside an inline table after "{" or ",", quoted or not; the table it stands in is not
// looked at. The walk goes up with dirname until the folder no longer changes, which is the root.
// `arg` must be a single digit, since a shell reads $10 as $1 followed by 0. A match exits the
// whole shell, so run the text in a shell of its own.
std::string config_search_sh(std::string_view key, std::string_view arg) {
    return "p=\"(^[[:space:]]*([^#=]*\\.[[:space:]]*)?|[{,][[:space:]]*)[\\\"']?" + std::string(key) +
           "[\\\"']?[[:space:]]*=\"; d=$" + std::string(arg) +
           "; while :; do for f in \"$d/.cargo/config.toml\" \"$d/.cargo/config\"; do [ -f \"$f\" ] && grep -Ev "
           "'^[[:space:]]*#' \"$f\" | grep -Eq \"$p\" && exit 1; done; n=$(dirname -- \"$d\"); [ \"$n\" = \"$d\" ] "
           "&& break; d=$n; done; h=${CARGO_HOME:-$HOME/.cargo}; for f in \"$h/config.toml\" \"$h/config\"; do [ -f "
           "\"$f\" ] && grep -Ev '^[[:space:]]*#' \"$f\" | grep -Eq \"$p\" && exit 1; done; ";
}

// Takes the cache parent as $1, the cache name as $2 and the worktree as $3. Exit 0 lets
// remote_build_line export the wrapper; 1 means building without it.
std::string remote_wrapper_check() {
    std::string s =
        "command -v sccache >/dev/null 2>&1 || exit 1; [ -z "
        "\"${RUSTC_WRAPPER+x}${CARGO_BUILD_RUSTC_WRAPPER+x}${RUSTC_WORKSPACE_WRAPPER+x}${CARGO_BUILD_RUSTC_WORKSPACE_"
        "WRAPPER+x}\" ] || exit 1; ";
    s += config_search_sh("rustc-wrapper", "3");
    s += config_search_sh("rustc-workspace-wrapper", "3");
    // timeout must exist because the calls to sccache below are bounded by it. `o` stays empty
    // when the person has no cache configuration; with one, their own SCCACHE_SERVER_UDS is
    // required and `o` becomes 1.
    s += "command -v timeout >/dev/null 2>&1 || exit 1; if ";
    s += kCacheNoOwnConfig;
    s += "; then o=; else [ -n \"${SCCACHE_SERVER_UDS:-}\" ] || exit 1; o=1; fi; v=$(timeout ";
    s += "10";
    // "sccache 0.10.1" becomes a=0 and b=10 and passes; "0.8.2" gives b=8 and fails. Both parts
    // must be digits before the numeric comparisons, which would report an error on other text.
    s += " sccache --version 2>/dev/null) || exit 1; v=${v#sccache }; a=${v%%.*}; v=${v#*.}; b=${v%%.*}; case $a in "
         "''|*[!0-9]*) exit 1 ;; esac; case $b in ''|*[!0-9]*) exit 1 ;; esac; [ \"$a\" -gt ";
    s += "0";
    s += " ] || { [ \"$a\" -eq ";
    s += "0";
    s += " ] && [ \"$b\" -ge ";
    s += "9";
    // With the person's own configuration the check ends here, before any folder is made or server
    // started.
    s += " ]; } || exit 1; [ -n \"$o\" ] && exit 0; c=\"$1/$2\"; s=\"$c/server.sock\"; [ ${#s} -le ";
    s += "100";
    // A failing mkdir is ignored because the folder may exist from an earlier session. What
    // decides is the state after cd: the real path must be the parent's plus the name, and the
    // person must own it.
    s += " ] || exit 1; umask 077; cd -P -- \"$1\" 2>/dev/null || exit 1; r=$(pwd -P) || exit 1; [ -O . ] || exit 1; "
         "[ -L \"$2\" ] && exit 1; mkdir -m 700 -- \"$2\" 2>/dev/null; cd -P -- \"$2\" 2>/dev/null || exit 1; [ "
         "\"$(pwd -P)\" = \"$r/$2\" ] && [ -O . ] && chmod 700 . || exit 1; [ -L server.sock ] && exit 1; export "
         "SCCACHE_DIR=\"$c\" SCCACHE_CACHE_SIZE=";
    s += "5G";
    // A server that does not answer gets a second try after a pause. Only then is the socket
    // removed, if it is the person's own and no link, so that a new server can bind the same path.
    s += " SCCACHE_SERVER_UDS=\"$s\" SCCACHE_IGNORE_SERVER_IO_ERROR=1; if [ -S server.sock ]; then timeout ";
    s += "10";
    s += " sccache --show-stats >/dev/null 2>&1 && exit 0; sleep ";
    s += "1";
    s += " 2>/dev/null; timeout ";
    s += "10";
    s += " sccache --show-stats >/dev/null 2>&1 && exit 0; [ ! -L server.sock ] && [ -O server.sock ] && rm -f -- "
         "server.sock; fi; timeout ";
    s += "10";
    // A successful start is not enough; the socket must also be there, as the exported settings
    // point to it.
    s += " sccache --start-server >/dev/null 2>&1 && [ ! -L server.sock ] && [ -S server.sock ] && exit 0; exit 1";
    return s;
}

std::optional<std::string> remote_build_line(std::string_view build, std::string_view worktree,
                                             const std::optional<std::string>& cache, bool share) {
    if (!build.starts_with('/')) return std::nullopt;
    const auto slash = build.rfind('/');
    if (slash == 0) return std::nullopt;
    const std::string parent(build.substr(0, slash));
    const std::string name(build.substr(slash + 1));
    // 6 is the length of "build-".
    if (!name.starts_with("build-") || !build_key_shaped(std::string_view(name).substr(6))) return std::nullopt;
    if (worktree.empty() || !worktree.starts_with('/')) return std::nullopt;

    // Runs in a child shell, so its exit, umask and cd do not touch the shell that later starts
    // the agent. A target folder already set in the environment or a cargo file wins, and nothing
    // is exported.
    std::string setup = "[ -z \"${CARGO_TARGET_DIR:-}${CARGO_BUILD_TARGET_DIR:-}\" ] || exit 1; ";
    setup += config_search_sh("target-dir", "3");
    // The loop enters each folder it makes, first the build folder and then cargo-target inside
    // it, while `r` grows along as the path expected. The find therefore looks in cargo-target and
    // refuses a link in its top two levels.
    setup += "umask 077; cd -P -- \"$1\" 2>/dev/null || exit 1; r=$(pwd -P) || exit 1; [ -O . ] || exit 1; for n in "
             "\"$2\" cargo-target; do [ -L \"$n\" ] && exit 1; mkdir -m 700 -- \"$n\" 2>/dev/null; cd -P -- \"$n\" "
             "2>/dev/null || exit 1; r=\"$r/$n\"; [ \"$(pwd -P)\" = \"$r\" ] && [ -O . ] && chmod 700 . || exit 1; "
             "done; l=$(find . -mindepth 1 -maxdepth 2 -type l -print 2>/dev/null) || exit 1; [ -z \"$l\" ]";

    std::string b(build);
    while (!b.empty() && b.back() == '/') b.pop_back();
    // The word "sh" after each script becomes $0, so the parent, name and worktree arrive as $1,
    // $2 and $3.
    std::string line = "/bin/sh -c " + remote::sq(setup) + " sh " + remote::sq(parent) + " " + remote::sq(name) +
                       " " + remote::sq(worktree) + " && export CORVEX_WS_BUILD=" + remote::sq(build) +
                       " CARGO_BUILD_TARGET_DIR=" + remote::sq(b + "/cargo-target");
    if (cache && share) {
        // A cache folder that does not qualify leaves the build variables in place and only drops
        // the cache part.
        if (auto parts = remote_cache(*cache)) {
            const auto& [cparent, cname, socket] = *parts;
            line += " && /bin/sh -c " + remote::sq(remote_wrapper_check()) + " sh " + remote::sq(cparent) + " " +
                    remote::sq(cname) + " " + remote::sq(worktree);
            // The wrapper is exported first, by itself. The SCCACHE_ settings follow only if the
            // person has no configuration, so their own cache stays in use otherwise.
            line += " && export RUSTC_WRAPPER=sccache && /bin/sh -c " + remote::sq(kCacheNoOwnConfig) + " sh && export";
            for (const auto& [k, v] : own_sccache_vars(*cache, socket)) line += " " + k + "=" + remote::sq(v);
        }
    }
    line += "; ";
    return line;
}

Json sccache_status() {
    const bool found = sccache_here().has_value();
    Json j = Json::object();
    j["found"] = found;
    j["hint"] = found ? "" : std::string(kCacheHint);
    return j;
}

}  // namespace corvex::rights
