/*
 * Finds out whether a host can reach git servers and sets up the keys for it, mostly through shell
 * scripts run over ssh whose "@@name" lines divide the output into sections. git_scan must come
 * before git_trust: it stores the scanned keys under the alias and server name, and git_trust
 * writes the one whose fingerprint was confirmed. git_trust and git_config_write both change files
 * through safe_append, and the latter relies on shell variables that script leaves set. git_test
 * runs one script for several URLs and has classify_git turn each result into a state and a
 * sentence. parse_git_url supplies the server name for most of this.
 */
#include "remote_setup/git_access.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git/runner.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "remote_setup/clone.hpp"
#include "remote_setup/target.hpp"

namespace corvex::remote_setup {
namespace {

using namespace std::chrono_literals;

std::string_view gitacc_strip_git(std::string_view p) {
    while (p.ends_with(".git")) p.remove_suffix(4);
    return p;
}

std::optional<GitUrl> gitacc_authority(std::string_view rest, std::string scheme, bool https) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    // Cutting at the last '@' keeps a password that itself contains '@' out of the host name.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    GitUrl u;
    u.scheme = std::move(scheme);
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        u.host = std::string(authority.substr(0, colon));
        auto p = text::parse_u64(authority.substr(colon + 1));
        // An unreadable or too large port is left unset; it does not reject the URL.
        if (p && *p <= 65535) u.port = static_cast<std::uint16_t>(*p);
    } else {
        u.host = std::string(authority);
    }
    std::string_view path = rest.substr(slash + 1);
    // Slashes go first so that the ".git" behind them is found: "team/app.git/" becomes
    // "team/app".
    if (https) {
        while (path.ends_with('/')) path.remove_suffix(1);
    }
    u.path = std::string(gitacc_strip_git(path));
    if (!host_ok(u.host)) return std::nullopt;
    return u;
}

// The views point into `text`, which must outlive them. A final newline adds no empty entry, but
// blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> gitacc_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return out;
}

}  // namespace

std::optional<GitUrl> parse_git_url(std::string_view text) {
    std::string_view t = utf8::trim(text);
    if (t.starts_with("https://")) return gitacc_authority(t.substr(8), "https", true);
    // Plain http is reported with the scheme "https", so later checks treat both alike.
    if (t.starts_with("http://")) return gitacc_authority(t.substr(7), "https", true);
    if (t.starts_with("ssh://")) return gitacc_authority(t.substr(6), "ssh", false);
    auto colon = t.find(':');
    // What remains is the short "user@host:path" form. A "//" after the colon means some other
    // scheme, which is refused.
    if (colon == std::string_view::npos || t.substr(colon + 1).starts_with("//")) return std::nullopt;
    std::string_view host = t.substr(0, colon);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    // "git@srv:/team/app.git" and "git@srv:team/app.git" both end up with the path "team/app".
    std::string_view path = t.substr(colon + 1);
    while (path.starts_with('/')) path.remove_prefix(1);
    GitUrl u{.scheme = "ssh", .host = std::string(host), .path = std::string(gitacc_strip_git(path)), .port = {}};
    if (!host_ok(u.host)) return std::nullopt;
    return u;
}

Json GitCheck::to_json() const {
    Json j = Json::object();
    j["url"] = url;
    j["state"] = state;
    j["say"] = say;
    j["host"] = host;
    j["detail"] = detail;
    return j;
}

// The first matching test decides, so the order of the branches is part of the result. A URL that
// does not parse still gets classified, with an empty host and scheme.
GitCheck classify_git(std::string_view url, int status, std::string_view output) {
    GitCheck c;
    c.url = git::mask(url);
    auto parsed = parse_git_url(url);
    c.host = parsed ? parsed->host : std::string();
    const std::string scheme = parsed ? parsed->scheme : std::string();
    // The patterns below are written in lower case and match whatever case git or ssh used.
    const std::string low = text::lower_ascii(output);
    auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
    const std::string& h = c.host;
    if (status == 0) {
        c.state = "ok";
        c.say = "Reachable with the host's key.";
    } else if (has("host key verification failed") || has("no matching host key") || has("is known for")) {
        c.state = "hostkey";
        c.say = "The host has never seen " + h + ". Check its fingerprint once.";
    } else if (has("could not read username") || has("terminal prompts disabled") ||
               (scheme == "https" && has("authentication failed"))) {
        c.state = "https_auth";
        c.say = "An https URL needs a password. Use the SSH URL of the repository instead, so the host's key works.";
    } else if (has("permission denied") || has("publickey")) {
        c.state = "auth";
        c.say = h + " does not know the host's key yet. Add it below.";
    } else if (has("not found") || has("does not appear to be a git repository") || has("does not exist")) {
        c.state = "notfound";
        c.say = h + " has no such repository \u2014 or hides it from this key. A deploy key of this repository makes it "
                    "visible.";
    } else if (has("could not resolve") || has("name or service not known")) {
        c.state = "dns";
        c.say = "The host cannot find " + h + ". It may be a name only this computer knows (an alias in its "
                                              "~/.ssh/config).";
    } else if (has("timed out") || has("connection refused") || has("no route") || status == 124) {
        // Status 124 is what `timeout` in git_test's script returns when its 25 seconds run out, a
        // case in which git may have printed nothing at all.
        c.state = "network";
        c.say = h + " is not reachable from the host.";
    } else {
        c.state = "other";
        // Unrecognized output is shown through its last line, or a fixed sentence when there is
        // none.
        auto lines = gitacc_lines(output);
        c.say = lines.empty() ? "git could not reach the repository." : std::string(utf8::trim(lines.back()));
    }
    auto lines = gitacc_lines(utf8::trim(output));
    const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) c.detail += (i > from ? "\n" : "") + std::string(lines[i]);
    // git's messages can repeat the URL with its credentials, so the texts built from output are
    // masked as well as the URL.
    c.say = git::mask(c.say);
    c.detail = git::mask(c.detail);
    return c;
}

std::expected<std::string, std::string> safe_append(std::string_view file, std::string_view text) {
    // Without slashes and a leading dot the name cannot leave ~/.ssh, and these characters need no
    // escaping inside the script's double quotes.
    if (file.empty() || !std::all_of(file.begin(), file.end(), [](char c) {
            return text::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.';
        }) || file.front() == '.') {
        return std::unexpected(std::string("invalid file name"));
    }
    for (auto line : gitacc_lines(text)) {
        if (line == "CLOUD_EOF" || line == "CLOUD_EOF\r") {
            return std::unexpected(std::string("The text holds a line the host script ends its input with; nothing "
                                               "was written."));
        }
    }
    const std::string f(file);
    std::string s = "mkdir -p \"$HOME/.ssh\"; chmod 700 \"$HOME/.ssh\"; f=\"$HOME/.ssh/" + f + "\"\n";
    // Follows up to 16 links, like real_file does locally. From here on $f is the file behind
    // them, so the backup and the temporary land beside it and the final mv leaves the links in
    // place.
    s += "n=0; while [ -L \"$f\" ] && [ $n -lt 16 ]; do t=$(readlink \"$f\"); case \"$t\" in /*) f=\"$t\";; *) "
         "f=\"$(dirname \"$f\")/$t\";; esac; n=$((n+1)); done\n";
    // existed, b and f stay set after this script, and git_config_write uses them to undo the
    // change.
    s += "existed=0; b=\n";
    s += "if [ -f \"$f\" ]; then existed=1; b=\"$f.cloud-bak-$(date +%s)\"; i=2; while [ -e \"$b\" ] || [ -L \"$b\" ]; do "
         "b=\"$f.cloud-bak-$(date +%s)-$i\"; i=$((i+1)); done\n";
    // cp -p carries the mode over to the backup. A failure exits before the file has been touched.
    s += "cp -p \"$f\" \"$b\" || { echo \"@@fail No backup of ~/.ssh/" + f +
         " could be made; nothing was changed.\"; exit 7; }; fi\n";
    // A temporary of our own (made exclusively, so a leftover or a link at
    // a fixed name is never followed), with the mode the file had.
    s += "t=$(mktemp \"$f.cloud-tmp-XXXXXXXX\") || { echo \"@@fail No temporary file beside ~/.ssh/" + f +
         " could be made; nothing was changed.\"; exit 7; }\n";
    // Where stat fails or does not know -c, the mode falls back to 600.
    s += "m=600; if [ \"$existed\" = 1 ]; then m=$(stat -c %a \"$f\" 2>/dev/null) || m=600; fi\n";
    // Command substitution drops a trailing newline, so the tail test is non-empty just when the
    // file's last line is unfinished; echo then ends it, and the new text starts on its own line.
    // The quoted delimiter stops the shell from expanding $ or backticks in the text.
    s += "{ if [ -s \"$f\" ]; then cat \"$f\"; [ -n \"$(tail -c1 \"$f\")\" ] && echo; fi; cat <<'CLOUD_EOF'\n";
    s += std::string(text);
    // The closing delimiter is recognized only on a line of its own.
    if (!text.ends_with('\n')) s += "\n";
    s += "CLOUD_EOF\n";
    // Each step runs only if the one before succeeded, so @@written means the new file is in
    // place. Otherwise the temporary is removed.
    s += "} > \"$t\" && chmod \"$m\" \"$t\" && mv -f \"$t\" \"$f\" && echo @@written || rm -f \"$t\"\n";
    return s;
}

// The scan runs on the host, not here, so it shows the key the host itself meets.
std::expected<std::vector<HostKey>, std::string> git_scan(const std::string& alias, std::string_view url) {
    auto u = parse_git_url(url);
    if (!u) return std::unexpected(std::string("Not a git URL the app knows."));
    std::string s = "h=" + remote::sq(u->host) + "; p=" + remote::sq(u->port ? std::to_string(*u->port) : "") + "\n";
    // The host's own ssh configuration turns an alias into the real name. A port in the URL wins
    // over the configured one, and 22 is the last resort. Each key then yields a numbered pair of
    // sections, "lineN" with the raw key and "fpN" with its fingerprint.
    s += "hn=$(ssh -G \"$h\" 2>/dev/null | awk '$1==\"hostname\"{print $2}'); [ -n \"$hn\" ] || hn=\"$h\"\n"
         "[ -n \"$p\" ] || p=$(ssh -G \"$h\" 2>/dev/null | awk '$1==\"port\"{print $2}'); [ -n \"$p\" ] || p=22\n"
         "t=$(mktemp -d); trap 'rm -rf \"$t\"' EXIT\n"
         "ssh-keyscan -T 8 -p \"$p\" -t ed25519,ecdsa,rsa \"$hn\" > \"$t/all\" 2>/dev/null\n"
         "i=0; while IFS= read -r l; do case \"$l\" in ''|'#'*) continue;; esac; printf '%s\\n' \"$l\" > \"$t/one\"; "
         "echo \"@@line$i\"; printf '%s\\n' \"$l\"; echo \"@@fp$i\"; ssh-keygen -lf \"$t/one\" 2>/dev/null; "
         "i=$((i+1)); done < \"$t/all\"\n";
    auto ran = remote::run(alias, s, 40s);
    if (!ran) return std::unexpected(ran.error());
    const auto secs = remote::sections(ran->out);
    std::vector<ScannedKey> pairs;
    for (int i = 0; i < 16; ++i) {
        auto line = secs.find("line" + std::to_string(i));
        // Numbering has no gaps, so the first missing section ends the list; 16 keys are read at
        // most.
        if (line == secs.end()) break;
        std::string l(utf8::trim(line->second));
        // An entry must be exactly one line, since git_trust may later append it to known_hosts as
        // it is.
        if (l.find('\n') != std::string::npos) continue;
        auto fp = secs.find("fp" + std::to_string(i));
        auto parsed = keygen_line(fp == secs.end() ? std::string_view() : std::string_view(fp->second));
        if (!parsed) continue;
        // The raw line stays paired with its fingerprint, so confirming a fingerprint selects the
        // line that was scanned with it.
        pairs.emplace_back(l, HostKey{.kind = parsed->first, .fingerprint = parsed->second,
                                      .known_as = known_as(u->host, parsed->second)});
    }
    if (pairs.empty()) return std::unexpected(u->host + " did not show its host key to the host.");
    std::vector<HostKey> keys;
    // The keys are copied out before the pairs are moved into the store.
    for (const auto& p : pairs) keys.push_back(p.second);
    remember_scan(alias + ":" + u->host, std::move(pairs));
    return keys;
}

// Answers one check for each accepted URL, in order. Unusable URLs and those past the fortieth are
// left out, so the result can be shorter than the input.
std::expected<std::vector<GitCheck>, std::string> git_test(const std::string& alias,
                                                           const std::vector<std::string>& urls) {
    std::vector<std::string> taken;
    for (const auto& u : urls) {
        if (url_ok(u) && taken.size() < 40) taken.push_back(u);
    }
    std::string s = "e=$(mktemp)\n";
    for (std::size_t i = 0; i < taken.size(); ++i) {
        // Prompts are turned off because nobody could answer them. Strict checking makes an
        // unknown host key fail, which classify_git reports as "hostkey", instead of adding it
        // silently. The listing is discarded; the status and the error text are kept.
        s += "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o "
             "ConnectTimeout=10' timeout 25 git ls-remote --heads -- " +
             remote::sq(taken[i]) + " >/dev/null 2>\"$e\"; st=$?; echo \"@@r" + std::to_string(i) +
             "\"; echo \"$st\"; cat \"$e\"\n";
    }
    s += "rm -f \"$e\"\n";
    // Allows 30 seconds per URL, above the 25 its command may take, plus 10: three URLs get 100
    // seconds, an empty list 40.
    const auto limit = std::chrono::seconds(30 * std::max<std::size_t>(taken.size(), 1) + 10);
    auto ran = remote::run(alias, s, limit);
    if (!ran) return std::unexpected(ran.error());
    // ssh uses 255 for its own failures. With no output as well, the script produced no results,
    // so the connection is explained instead.
    if (ran->code == 255 && ran->out.empty()) return std::unexpected(remote::explain(alias, ran->err));
    const auto secs = remote::sections(ran->out);
    std::vector<GitCheck> out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        auto sec = secs.find("r" + std::to_string(i));
        std::string_view body = sec == secs.end() ? std::string_view() : std::string_view(sec->second);
        auto nl = body.find('\n');
        std::string_view first = utf8::trim(body.substr(0, nl));
        // A missing or unreadable status counts as failure, so a cut-off run is not shown as
        // reachable.
        int status = 1;
        bool negative = first.starts_with('-');
        // The bound keeps the conversion to int from overflowing.
        if (auto v = text::parse_u64(negative ? first.substr(1) : first); v && *v <= 0x7fffffffULL) {
            status = negative ? -static_cast<int>(*v) : static_cast<int>(*v);
        }
        std::string output;
        if (nl != std::string_view::npos) {
            std::string_view rest = body.substr(nl + 1);
            if (rest.ends_with('\n')) rest.remove_suffix(1);
            output = std::string(rest);
        }
        out.push_back(classify_git(taken[i], status, output));
    }
    return out;
}

// An empty answer means success; otherwise it holds the sentence to show.
std::optional<std::string> git_trust(const std::string& alias, std::string_view url, std::string_view fingerprint) {
    auto u = parse_git_url(url);
    if (!u) return std::string("Not a git URL the app knows.");
    const std::string key = alias + ":" + u->host;
    auto pairs = scanned(key);
    if (!pairs) return std::string("Scan the host key first.");
    // What gets written comes from the stored scan, not from the caller, who supplies just the
    // fingerprint.
    auto line = confirmed_line(*pairs, fingerprint);
    if (!line) return line.error();
    auto script = safe_append("known_hosts", *line);
    if (!script) return script.error();
    auto ran = remote::run(alias, *script, 15s);
    if (!ran) return ran.error();
    if (remote::sections(ran->out).contains("written")) {
        // The scan is dropped once its key is written; after a failed write it stays, so another
        // try needs no new scan.
        forget_scan(key);
        return std::nullopt;
    }
    return "The key could not be written on the host (" + ran->err + ").";
}

std::expected<std::string, std::string> git_config_lines(const std::vector<std::string>& hosts) {
    // The set sorts the names and removes duplicates: "b", "a", "b" gives "Host a b".
    std::set<std::string> distinct(hosts.begin(), hosts.end());
    std::set<std::string> kept;
    for (const auto& h : distinct) {
        if (host_ok(h)) kept.insert(h);
    }
    // One unusable name refuses the whole list; it is not skipped quietly.
    if (kept.empty() || kept.size() != distinct.size()) return std::unexpected(std::string("A git server name is not usable."));
    std::string line = "Host";
    for (const auto& h : kept) line += " " + h;
    return "# Added by Corvex: the key git uses on this host without prompts\n" + line +
           "\n    IdentityFile ~/.ssh/id_ed25519_corvex\n";
}

std::optional<std::string> git_config_write(const std::string& alias, const std::vector<std::string>& hosts) {
    auto block = git_config_lines(hosts);
    if (!block) return block.error();
    // Trailing blanks are cut here, and safe_append puts back the single newline it needs.
    std::string b = *block;
    while (!b.empty() && text::is_ascii_space(b.back())) b.pop_back();
    auto script = safe_append("config", b);
    if (!script) return script.error();
    std::string s = *script + "bad=\n";
    // Asks ssh for the effective settings of each name after the write, because other parts of the
    // configuration can affect them. With several failures, `bad` names the last one.
    for (const auto& h : hosts) {
        s += "ssh -G " + remote::sq(h) + " 2>/dev/null | grep -q '^identityfile .*/id_ed25519_corvex$' || bad=" +
             remote::sq(h) + ";\n";
    }
    // Undoes the append when a name failed: the backup is copied to a temporary and moved over the
    // file, or a file that did not exist before is removed. Copying keeps the backup itself.
    s += "if [ -n \"$bad\" ]; then if [ \"$existed\" = 1 ] && [ -n \"$b\" ]; then r=$(mktemp \"$f.cloud-tmp-XXXXXXXX\") && "
         "{ cp -p \"$b\" \"$r\" && mv -f \"$r\" \"$f\" || rm -f \"$r\"; }; else rm -f \"$f\"; fi; echo @@bad; echo \"$bad\"; "
         "fi\n";
    auto ran = remote::run(alias, s, 20s);
    if (!ran) return ran.error();
    const auto secs = remote::sections(ran->out);
    // Must be tested before "written", because a change that was undone has printed both sections.
    if (auto bad = secs.find("bad"); bad != secs.end()) {
        return "An earlier block of the host's ~/.ssh/config overrides the key for " +
               std::string(utf8::trim(bad->second)) + "; nothing was kept.";
    }
    if (secs.contains("written")) return std::nullopt;
    return "The host's ~/.ssh/config could not be written (" + ran->err + ").";
}

std::expected<std::string, std::string> key_page(std::string_view url, std::string_view kind) {
    const std::string only = "The app knows the key pages of GitHub and GitLab only.";
    auto u = parse_git_url(url);
    if (!u) return std::unexpected(only);
    // Maps a name such as "ssh.github.com" to the web server's name.
    std::string_view host = u->host;
    while (host.starts_with("ssh.")) host.remove_prefix(4);
    bool path_ok = !u->path.empty();
    // Checks the path piece by piece before it goes into a link: "team/app" passes, "team//app"
    // and "team/../app" do not. A refused path is no error; it leads to the account's key page
    // instead of the repository's.
    for (std::string_view rest = u->path; path_ok;) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        path_ok = !part.empty() && part != ".." && std::all_of(part.begin(), part.end(), [](char c) {
            return text::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
        });
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    const bool deploy = kind == "deploy" && path_ok;
    if (host == "github.com") {
        return deploy ? "https://github.com/" + u->path + "/settings/keys/new"
                      : std::string("https://github.com/settings/ssh/new");
    }
    // Matches any server with "gitlab" in its name, which includes self-hosted ones, and builds
    // the link on that same server.
    if (host.find("gitlab") != std::string_view::npos) {
        return deploy ? "https://" + std::string(host) + "/" + u->path + "/-/settings/repository#js-deploy-keys-settings"
                      : "https://" + std::string(host) + "/-/user_settings/ssh_keys";
    }
    return std::unexpected(only);
}

}  // namespace corvex::remote_setup
