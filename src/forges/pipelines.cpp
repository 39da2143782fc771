/*
 * Works out which forge a Git remote belongs to, builds command lines for that forge's client
 * program, runs them and turns the JSON answers into one record. forge_of_with checks the host and
 * path before an Origin exists, and the command builders rely on that, since they put both into
 * arguments and API paths with almost no escaping. run fetches the login environment when the
 * place is local, run_in checks that the client fits the origin, and local_in starts the process.
 * There a client's non-zero exit is still a result, whose text reason and transient read; a failed
 * Result means that no usable run took place.
 */
#include "forges/pipelines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/title.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "forges/client_read.hpp"
#include "forges/forge_read.hpp"
#include "forges/tea_login.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::pipeline_jobs {

Json to_json(const FailedJob& job) {
    Json o = Json::object();
    // "name" and "reason" are written even when they are empty.
    o["name"] = job.name;
    if (!job.stage.empty()) o["stage"] = job.stage;
    o["reason"] = job.reason;
    if (!job.log.empty()) o["log"] = job.log;
    if (job.log_error) o["log_error"] = *job.log_error;
    return o;
}

}  // namespace corvex::pipeline_jobs

namespace corvex::pipelines {

namespace {

namespace rd = forge_read;

constexpr std::string_view kNotForgeUrl = "origin is not a forge URL";
constexpr std::string_view kNoHost = "origin has no valid host";
constexpr std::string_view kNoPath = "origin has no group/project path";

// Made once and kept for the life of the program. It is null where the system has no such locale,
// which upper_full allows for, and the process's own locale is left alone.
locale_t utf8_locale() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Full Unicode upper case: the simple mapping plus the characters whose
// upper case is more than one character.
std::string upper_full(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        const char32_t ch = *c;
        switch (ch) {
            // Here continue leaves the switch and goes on with the while loop, past the one-to-one
            // mapping below.
            case 0x00DF: out += "SS"; continue;
            case 0x0149: out += "\u02BCN"; continue;
            case 0x01F0: out += "J\u030C"; continue;
            case 0x0587: out += "\u0535\u0552"; continue;
            case 0xFB00: out += "FF"; continue;
            case 0xFB01: out += "FI"; continue;
            case 0xFB02: out += "FL"; continue;
            case 0xFB03: out += "FFI"; continue;
            case 0xFB04: out += "FFL"; continue;
            case 0xFB05:
            case 0xFB06: out += "ST"; continue;
            default: break;
        }
        char32_t u = ch;
        // ASCII needs no locale, so forge states such as "failure" are compared correctly even
        // when utf8_locale() is null; other characters then stay as they are.
        if (ch >= 'a' && ch <= 'z') u = ch - 'a' + 'A';
        else if (ch >= 0x80 && utf8_locale()) u = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(ch), utf8_locale()));
        utf8::append(out, u);
    }
    return out;
}

// Full Unicode lower case: the simple mapping, with capital I with dot above
// becoming "i" and a combining dot above.
std::string lower_full(std::string_view text) {
    std::string staged;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        // Expanded before utf8::lower runs, since one character becomes two; both are lower case
        // already and pass through it unchanged.
        if (*c == 0x0130) staged += "i\u0307";
        else utf8::append(staged, *c);
    }
    return utf8::lower(staged);
}

// Letters outside ASCII must match byte for byte.
bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::lower_ascii(a[i]) != text::lower_ascii(b[i])) return false;
    return true;
}

bool has_space_or_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        const auto c = utf8::next(text, pos);
        // Text that yields no character, or doesn't move the position on, counts as bad. This also
        // keeps the loop from standing still.
        if (!c || pos == before) return true;
        if (utf8::is_space(*c) || utf8::is_control(*c)) return true;
    }
    return false;
}

// Expects a host already in lower case, without a port. It allows 253 bytes in all and labels of 1
// to 63 letters, digits and inner hyphens. A trailing dot leaves an empty last label and fails.
bool host_ok(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!((c >= 'a' && c <= 'z') || text::is_ascii_digit(c) || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Keeps empty pieces and gives at least one: "a//b" becomes "a", "" and "b", and an empty text one
// empty piece. The pieces are views, so `text` must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string rstrip(std::string_view s) {
    while (!s.empty() && text::is_ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Counts bytes, so a tab is one. For a blank line the result is the line's length, which
// glab_hosts uses to skip it.
std::size_t indent_of(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && text::is_ascii_space(s[n])) ++n;
    return n;
}

// Takes off any run of either quote at each end, without asking for a matching pair.
std::string strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return std::string(s);
}

std::string dec(std::uint64_t n) { return std::to_string(n); }

Words words(std::initializer_list<std::string_view> list) {
    Words out;
    out.reserve(list.size());
    // Copies each word, so callers may pass views of temporaries such as dec(number).
    for (const auto w : list) out.emplace_back(w);
    return out;
}

constexpr std::array<std::string_view, 7> kAgentWords = {"claude", "codex", "copilot", "cursor",
                                                         "gemini", "devin", "aider"};

// Expects lower-cased text. It finds the word anywhere, also inside a longer one.
bool has_agent_word(std::string_view lowered) {
    return std::ranges::any_of(kAgentWords, [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

// A description line as the trailer readers see it: trimmed, with every
// character before the first ASCII letter or digit dropped.
std::string_view prepared(std::string_view line) {
    // Drops list marks, emphasis and emoji, so "> **Generated with" is seen as "Generated with".
    line = utf8::trim(line);
    std::size_t i = 0;
    while (i < line.size() && !text::is_ascii_alnum(line[i])) ++i;
    return line.substr(i);
}

std::optional<std::string> name_after(std::string_view line, std::string_view prefix, bool brackets) {
    // The prefix must be lower case, because only the line is lowered. A line shorter than the
    // prefix can't match.
    if (!text::lower_ascii(line.substr(0, prefix.size())).starts_with(prefix) || line.size() < prefix.size())
        return std::nullopt;
    const std::string_view rest = utf8::trim(line.substr(prefix.size()));
    std::string_view name;
    // With `brackets`, a Markdown link gives its label, so "Generated with [Codex](...)" yields
    // "Codex". An unclosed bracket takes the rest of the line. Otherwise the name ends before "<",
    // or also before "(" when `brackets` is set.
    if (brackets && rest.starts_with('[')) {
        const std::string_view inner = rest.substr(1);
        name = inner.substr(0, inner.find(']'));
    } else {
        name = rest.substr(0, rest.find_first_of(brackets ? std::string_view("<(") : std::string_view("<")));
    }
    name = utf8::trim(name);
    // A name without an agent word is refused, so a human co-author is passed over and the caller
    // tries its next line.
    if (!has_agent_word(text::lower_ascii(name))) return std::nullopt;
    return std::string(name);
}

// Folds a pull request's list of checks into one pipeline, since GitHub has no single object for
// it. The id comes from the first link to an Actions run, and the status from three flags gathered
// over all the entries.
std::optional<Pipeline> github_pipeline(const Json& el) {
    const Json* rollup = rd::member(el, "statusCheckRollup");
    if (!rollup || !rollup->is_array() || rollup->empty()) return std::nullopt;
    const std::string head = rd::text(el, "headRefOid");
    Pipeline p;
    for (const Json& e : *rollup) {
        std::string link = rd::text(e, "detailsUrl");
        // Falls back when "detailsUrl" is missing or not a string; one that is present but empty
        // is kept, and then holds no run id.
        if (const Json* d = rd::member(e, "detailsUrl"); !d || !d->is_string()) link = rd::text(e, "targetUrl");
        const std::size_t at = link.find("/actions/runs/");
        if (at == std::string::npos) continue;
        // 14 is the length of "/actions/runs/". From ".../actions/runs/123/job/9" the id is "123";
        // a link without digits there is passed over.
        std::size_t i = at + 14, j = i;
        while (j < link.size() && text::is_ascii_digit(link[j])) ++j;
        if (j == i) continue;
        p.id = link.substr(i, j - i);
        break;
    }
    // Checks from other services have no run link, so the start of the commit hash serves as the
    // id.
    if (p.id.empty()) p.id = utf8::first_chars(head, 8);
    bool pending = false, failed = false, cancelled = false;
    const auto test = [&](const std::string& word) {
        if (word == "FAILURE" || word == "ERROR" || word == "TIMED_OUT" || word == "ACTION_REQUIRED" ||
            word == "STARTUP_FAILURE")
            failed = true;
        else if (word == "CANCELLED")
            cancelled = true;
    };
    for (const Json& e : *rollup) {
        // Entries come in two shapes: a commit status carries "state", while a check run carries
        // "status" and, once completed, "conclusion".
        if (const Json* st = rd::member(e, "state"); st && st->is_string()) {
            const std::string state = upper_full(st->get<std::string>());
            if (state == "PENDING" || state == "EXPECTED") pending = true;
            else test(state);
            continue;
        }
        const Json* status = rd::member(e, "status");
        const bool complete = status && status->is_string() && ascii_ieq(status->get<std::string>(), "completed");
        // An unfinished or unreadable status counts as pending, and its conclusion is not looked
        // at.
        if (!complete) {
            pending = true;
            continue;
        }
        test(upper_full(rd::text(e, "conclusion")));
    }
    // The order sets the precedence: one failed and one waiting check give "running", and a
    // failure outweighs a cancellation. Conclusions that set no flag, such as "SKIPPED", leave
    // "success". The words are those GitLab uses, so both forges read alike.
    p.status = pending ? "running" : failed ? "failed" : cancelled ? "canceled" : "success";
    p.sha = head;
    return p;
}

std::optional<Pipeline> gitlab_pipeline(const Json& mr) {
    const Json* hp = rd::member(mr, "head_pipeline");
    if (!hp || !hp->is_object()) return std::nullopt;
    Pipeline p;
    // Without a readable id the pipeline is still returned, with an empty one.
    if (const auto id = rd::count(*hp, "id")) p.id = dec(*id);
    p.status = lower_full(rd::text(*hp, "status"));
    p.sha = rd::text(*hp, "sha");
    return p;
}

}  // namespace

// ---------------------------------------------------------------- detection

std::string_view client_word(ForgeKind kind) {
    switch (kind) {
        case ForgeKind::GitLab: return "glab";
        case ForgeKind::GitHub: return "gh";
        case ForgeKind::Gitea: return "tea";
    }
    return "gh";
}

// The first character must be a letter or digit, which rules out "..", hidden names and anything
// that a client could read as an option. The enc function and the API paths count on this narrow
// alphabet.
bool segment_ok(std::string_view t) {
    if (t.empty() || t.size() > 100 || !text::is_ascii_alnum(t.front())) return false;
    return std::ranges::all_of(t, [](char c) { return text::is_ascii_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Reads the URL form with a scheme and the short "user@host:path" form into a host and a path,
// checks both, and then picks the forge by host. Nothing is looked up: the hosts that tea knows
// come in through `tea_hosts`, in lower case, as the comparison is exact.
Result<Origin> forge_of_with(std::string_view url, const std::vector<std::string>& tea_hosts) {
    const std::string_view u = utf8::trim(url);
    if (u.empty() || has_space_or_control(u)) return fail(std::string(kNotForgeUrl));
    std::string_view host_part, path;
    if (const std::size_t sep = u.find("://"); sep != std::string_view::npos) {
        const std::string scheme = text::lower_ascii(u.substr(0, sep));
        if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https")
            return fail(std::string(kNotForgeUrl));
        const std::string_view rest = u.substr(sep + 3);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return fail(std::string(kNotForgeUrl));
        const std::string_view authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
        // The last "@" splits off the user part, so one inside a password doesn't cut the host.
        const std::size_t at = authority.rfind('@');
        host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
        if (const std::size_t colon = host_part.find(':'); colon != std::string_view::npos) {
            const std::string_view port = host_part.substr(colon + 1);
            // The port is checked but not kept, as an Origin names the host alone.
            if (port.empty() || !std::ranges::all_of(port, text::is_ascii_digit)) return fail(std::string(kNotForgeUrl));
            host_part = host_part.substr(0, colon);
        }
    } else {
        // The short form splits at its first colon; the user before "@" may be left out.
        const std::size_t colon = u.find(':');
        if (colon == std::string_view::npos) return fail(std::string(kNotForgeUrl));
        const std::string_view left = u.substr(0, colon);
        path = u.substr(colon + 1);
        if (const std::size_t at = left.find('@'); at != std::string_view::npos) {
            if (!segment_ok(left.substr(0, at))) return fail(std::string(kNotForgeUrl));
            host_part = left.substr(at + 1);
        } else {
            host_part = left;
        }
    }
    // The public names and the label tests below are exact comparisons, so the host is lowered
    // first.
    const std::string host = text::lower_ascii(host_part);
    if (!host_ok(host)) return fail(std::string(kNoHost));
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // Comes after the slashes are gone, so "group/project.git/" also ends up as "group/project".
    // One ending is removed at most.
    if (path.ends_with(".git")) path.remove_suffix(4);
    const auto segments = split(path, '/');
    // An empty path splits into one empty segment and is refused here too.
    if (!std::ranges::all_of(segments, segment_ok)) return fail(std::string(kNoPath));
    // The first part of the host name. A label such as "gitlab-eu" counts as GitLab without any
    // setting.
    const std::string_view label = std::string_view(host).substr(0, host.find('.'));
    Origin o{host, std::string(path), ForgeKind::GitHub};
    // The order matters: the fixed names and the GitLab labels are tried before `tea_hosts`, so a
    // host called "gitlab" stays GitLab even if tea lists it.
    if (host == GITHUB_PUBLIC_HOST) {
        if (segments.size() != 2) return fail("a GitHub origin is exactly owner/repo");
        o.kind = ForgeKind::GitHub;
    } else if (host == GITLAB_PUBLIC_HOST || label == "gitlab" || label.starts_with("gitlab-")) {
        // One project and up to five groups above it.
        if (segments.size() < 2 || segments.size() > 6) return fail(std::string(kNoPath));
        o.kind = ForgeKind::GitLab;
    } else if (forge_gitea::named(host) || std::ranges::find(tea_hosts, host) != tea_hosts.end()) {
        if (segments.size() != 2) return fail("a Gitea or Forgejo origin is exactly owner/repo");
        o.kind = ForgeKind::Gitea;
    } else {
        return fail("origin (" + host +
                    ") is not GitLab, GitHub, Gitea or Forgejo (for another Gitea or Forgejo server, sign in with tea "
                    "login add)");
    }
    // The path is handed to the clients after -R, so a first part with a dot is refused and
    // nothing that looks like a host is passed on.
    if (segments.front().find('.') != std::string_view::npos) return fail("origin's path starts with a host-like name");
    return o;
}

Result<Origin> origin_at(const hostfs::At& place, std::string_view url) {
    // Away from this machine the local tea settings say nothing, so a Gitea host is then known by
    // its name alone.
    if (!place.here()) return forge_of_with(url, {});
    // Held in a variable because login.get() is only a borrowed pointer.
    const shellenv::SharedEnv login = shellenv::login_env();
    return forge_of_with(url, forge_gitea::hosts(forge_gitea::config_text(login.get())));
}

Result<Origin> origin_of(const hostfs::At& place, const fs::path& folder) {
    TRY(const hostfs::Ran ran, place.git(folder, {"config", "--get", "remote.origin.url"}));
    // git config --get exits non-zero when the key is not set, so this is an answer and not a
    // failed run.
    if (ran.code != 0) return fail("the folder has no origin remote");
    // The trimmed view points into a temporary string, which lives until the call returns; the
    // Origin owns copies.
    return origin_at(place, utf8::trim(utf8::lossy(ran.out)));
}

namespace {

std::string joined_configs(const std::vector<fs::path>& dirs) {
    std::string out;
    bool first = true;
    for (const fs::path& dir : dirs) {
        auto text = read_config(dir / "config.yml");
        if (!text) continue;
        // The line break keeps the last line of one file from running into the first of the next.
        // Without it a "hosts:" at the start of the second file could be missed.
        if (!first) out += '\n';
        out += *text;
        first = false;
    }
    return out;
}

}  // namespace

std::string glab_config_text(const shellenv::EnvMap* login) {
    const auto lookup = env_lookup(login);
    std::vector<fs::path> dirs;
    // A relative GLAB_CONFIG_DIR would be read from the app's working folder.
    if (const auto own = lookup("GLAB_CONFIG_DIR"); own && fs::path(*own).is_absolute()) dirs.emplace_back(*own);
    // The override's folder goes first and the usual ones are still read, so hosts from all of
    // them count.
    for (fs::path& d : config_dirs(lookup, "glab-cli")) dirs.push_back(std::move(d));
    return joined_configs(dirs);
}

// Reads host names from the YAML by indentation alone. With "hosts:", then an indented "one:",
// then a deeper "token: x", the result is just "one". Several joined files work, because each
// "hosts:" line at the margin opens a new section.
std::vector<std::string> glab_hosts(std::string_view text) {
    std::vector<std::string> out;
    bool inside = false;
    constexpr std::size_t kNone = std::string::npos;
    std::size_t child = kNone;
    for (const std::string_view raw : text::lines(text)) {
        const std::string line = rstrip(raw);
        const std::size_t ind = indent_of(line);
        // Blank and comment lines must not touch the state, or a comment at the margin would end
        // the section.
        if (ind == line.size() || line[ind] == '#') continue;
        if (ind == 0) {
            // Any other key at the margin closes the section. The child depth is forgotten, as the
            // next file may be indented differently.
            inside = line == "hosts:";
            child = kNone;
            continue;
        }
        if (!inside) continue;
        // The first entry sets the depth of host names; lines at another depth, such as a host's
        // settings, are passed over.
        if (child == kNone) child = ind;
        if (ind != child) continue;
        const std::string_view t = std::string_view(line).substr(ind);
        // A key with a value on its line is a setting and not a host.
        if (!t.ends_with(':')) continue;
        out.push_back(text::lower_ascii(strip_quotes(t.substr(0, t.size() - 1))));
    }
    return out;
}

// Tells whether the user has set up this GitLab host, in GITLAB_HOST or in glab's files. local_in
// lets the token variables through only then. `host` must be lower case, as in an Origin.
bool own_gitlab(const shellenv::EnvMap* login, std::string_view host) {
    const auto lookup = env_lookup(login);
    if (const auto gl = lookup("GITLAB_HOST")) {
        std::string_view v = text::trim_ascii(*gl);
        v = utf8::trim(v);
        if (const std::size_t s = v.find("://"); s != std::string_view::npos) v = v.substr(s + 3);
        v = v.substr(0, v.find_first_of(":/"));
        if (text::lower_ascii(v) == host) return true;
    }
    // A GITLAB_HOST that names another server doesn't settle the matter, since glab's files can
    // list several hosts.
    const auto hosts = glab_hosts(glab_config_text(login));
    return std::ranges::find(hosts, host) != hosts.end();
}

// ---------------------------------------------------------------- command lines

std::string enc(std::string_view path) {
    std::string out;
    for (const char c : path) {
        // GitLab's API takes a project path as one URL segment, so "group/project" becomes
        // "group%2Fproject". Nothing else needs encoding as long as the path has passed
        // segment_ok.
        if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

namespace argv {

// Asks for open pull requests only and 50 at most, with the fields that parse_github reads.
Words gh_list(std::string_view path) {
    return words({"gh", "pr", "list", "-R", path, "--state", "open", "--limit", "50", "--json", kGhListFields});
}
// --match-head-commit makes GitHub refuse the merge when the branch has moved on from `head`, so
// only the commit the caller saw is merged.
Words gh_merge(std::string_view path, std::uint64_t number, std::string_view head) {
    return words({"gh", "pr", "merge", dec(number), "-R", path, "--merge", "--match-head-commit", head, "--delete-branch"});
}
// Gives one page of up to 100 check runs.
Words gh_checks(std::string_view path, std::string_view head) {
    return words({"gh", "api", "--hostname", GITHUB_PUBLIC_HOST,
                  "repos/" + std::string(path) + "/commits/" + std::string(head) + "/check-runs?per_page=100"});
}
Words gh_log(std::string_view path, std::uint64_t job) {
    return words({"gh", "api", "--hostname", GITHUB_PUBLIC_HOST,
                  "repos/" + std::string(path) + "/actions/jobs/" + dec(job) + "/logs"});
}
Words gl_list(std::string_view path) { return words({"glab", "mr", "list", "-R", path, "-F", "json", "-P", "50"}); }
Words gl_view(std::string_view path, std::uint64_t number) {
    return words({"glab", "mr", "view", dec(number), "-R", path, "-F", "json"});
}
// --sha guards against a moved branch. --auto-merge=false asks for the merge now and not after the
// pipeline, and --yes is needed because the client has no input to answer a prompt from.
Words gl_merge(std::string_view path, std::uint64_t number, std::string_view head) {
    return words({"glab", "mr", "merge", dec(number), "-R", path, "--sha", head, "--remove-source-branch",
                  "--auto-merge=false", "--yes"});
}
Words gl_jobs(std::string_view host, std::string_view path, std::uint64_t pipeline) {
    return words({"glab", "api", "--hostname", host,
                  "projects/" + enc(path) + "/pipelines/" + dec(pipeline) + "/jobs?per_page=100"});
}
Words gl_trace(std::string_view host, std::string_view path, std::uint64_t job) {
    return words({"glab", "api", "--hostname", host, "projects/" + enc(path) + "/jobs/" + dec(job) + "/trace"});
}
// Pages count from 1 and hold up to 100 files, so a large change needs several calls.
Words gl_diffs(std::string_view host, std::string_view path, std::uint64_t number, std::uint32_t page) {
    return words({"glab", "api", "--hostname", host,
                  "projects/" + enc(path) + "/merge_requests/" + dec(number) + "/diffs?per_page=100&page=" + dec(page)});
}

}  // namespace argv

// ---------------------------------------------------------------- the record

Json to_json(const Pipeline& p) {
    Json o = Json::object();
    o["id"] = p.id;
    o["status"] = p.status;
    o["sha"] = p.sha;
    // An absent "failed_jobs" stands for an empty list.
    if (!p.failed_jobs.empty()) {
        Json jobs = Json::array();
        for (const auto& j : p.failed_jobs) jobs.push_back(pipeline_jobs::to_json(j));
        o["failed_jobs"] = std::move(jobs);
    }
    if (p.jobs_error) o["jobs_error"] = *p.jobs_error;
    return o;
}

Json to_json(const Mr& m) {
    Json o = Json::object();
    o["number"] = m.number;
    o["ref"] = m.ref;
    o["title"] = m.title;
    o["url"] = m.url;
    o["branch"] = m.branch;
    o["labels"] = m.labels;
    o["draft"] = m.draft;
    // Null means that the forge has not said, which readers must keep apart from false.
    o["conflicts"] = m.conflicts ? Json(*m.conflicts) : Json(nullptr);
    o["sha"] = m.sha;
    o["pipeline"] = m.pipeline ? to_json(*m.pipeline) : Json(nullptr);
    if (m.merge_refused) o["merge_refused"] = *m.merge_refused;
    if (m.merge_retry) o["merge_retry"] = *m.merge_retry;
    o["squash"] = m.squash;
    o["target"] = m.target;
    // Written only when true, as "agent" is below, so a missing key means false.
    if (m.fork) o["fork"] = true;
    if (m.update_conflict) o["update_conflict"] = *m.update_conflict;
    if (m.update_failed) o["update_failed"] = *m.update_failed;
    if (m.update_retry) o["update_retry"] = *m.update_retry;
    if (m.size) o["size"] = change_size::to_json(*m.size);
    if (m.size_unknown) o["size_unknown"] = *m.size_unknown;
    if (!m.author.empty()) o["author"] = m.author;
    if (!m.created.empty()) o["created"] = m.created;
    if (!m.updated.empty()) o["updated"] = m.updated;
    if (m.agent) o["agent"] = true;
    if (!m.author_name.empty()) o["author_name"] = m.author_name;
    if (!m.agent_name.empty()) o["agent_name"] = m.agent_name;
    if (m.review) o["review"] = *m.review;
    return o;
}

// ---------------------------------------------------------------- readers

bool agent_made(std::string_view description) {
    for (const std::string_view line : text::lines(description)) {
        // The phrase and the agent's word must stand on the same line; an agent mentioned
        // elsewhere in the description doesn't count.
        const std::string low = text::lower_ascii(prepared(line));
        if ((low.starts_with("generated with") || low.starts_with("co-authored-by:")) && has_agent_word(low)) return true;
    }
    return false;
}

// Looks through all lines for "generated with" before it tries the co-authors, so that line wins
// even when it stands further down. The result can be empty although agent_made says true, as when
// the agent's word stands only behind a "(".
std::string agent_named(std::string_view description) {
    const auto lines = text::lines(description);
    std::string name;
    for (const std::string_view line : lines)
        if (auto n = name_after(prepared(line), "generated with", true)) {
            name = std::move(*n);
            break;
        }
    if (name.empty())
        for (const std::string_view line : lines)
            if (auto n = name_after(prepared(line), "co-authored-by:", false)) {
                name = std::move(*n);
                break;
            }
    // The name comes from free text, so its length is limited for display.
    return title::cut(name, 40);
}

std::vector<Mr> parse_github(const Json& answer) {
    std::vector<Mr> out;
    // An answer of another shape gives an empty list and not an error.
    if (!answer.is_array()) return out;
    for (const Json& el : answer) {
        const auto number = rd::count(el, "number");
        // Without its number a pull request can't be addressed, so the entry is left out and the
        // others are kept.
        if (!number) continue;
        Mr m;
        m.number = *number;
        m.ref = "#" + dec(*number);
        m.title = rd::text(el, "title");
        m.url = rd::text(el, "url");
        m.branch = rd::text(el, "headRefName");
        m.labels = rd::labels(el, "labels", false);
        m.draft = rd::flag(el, "isDraft");
        // GitHub also answers "UNKNOWN" while it is still working this out; `conflicts` then stays
        // unset.
        if (const std::string mg = rd::text(el, "mergeable"); mg == "CONFLICTING") m.conflicts = true;
        else if (mg == "MERGEABLE") m.conflicts = false;
        m.sha = rd::text(el, "headRefOid");
        m.pipeline = github_pipeline(el);
        m.target = rd::text(el, "baseRefName");
        m.fork = rd::flag(el, "isCrossRepository");
        if (const Json* files = rd::member(el, "files")) m.file_changes = change_size::parse_github_files(*files);
        const Json* author = rd::member(el, "author");
        m.author = author ? rd::text(*author, "login") : std::string();
        m.created = rd::text(el, "createdAt");
        m.updated = rd::text(el, "updatedAt");
        const std::string body = rd::text(el, "body");
        m.agent = agent_made(body);
        m.author_name = author ? rd::text(*author, "name") : std::string();
        m.agent_name = agent_named(body);
        // Other answers, such as a review still being required, leave `review` unset.
        if (const std::string rv = rd::text(el, "reviewDecision"); rv == "CHANGES_REQUESTED") m.review = "changes";
        else if (rv == "APPROVED") m.review = "approved";
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<Mr> parse_gitlab(const Json& r) {
    // "iid" is the number within the project, the one shown as "!12" and taken by the glab
    // commands; "id" counts across the whole server.
    const auto number = rd::count(r, "iid");
    if (!number) return std::nullopt;
    Mr m;
    m.number = *number;
    m.ref = "!" + dec(*number);
    m.title = rd::text(r, "title");
    m.url = rd::text(r, "web_url");
    m.branch = rd::text(r, "source_branch");
    m.labels = rd::labels(r, "labels", true);
    // A boolean "draft" decides even when it is false; "work_in_progress" is read only in its
    // absence.
    if (const Json* d = rd::member(r, "draft"); d && d->is_boolean()) m.draft = d->get<bool>();
    else m.draft = rd::flag(r, "work_in_progress");
    if (const Json* c = rd::member(r, "has_conflicts"); c && c->is_boolean()) m.conflicts = c->get<bool>();
    m.sha = rd::text(r, "sha");
    m.pipeline = gitlab_pipeline(r);
    m.squash = rd::flag(r, "squash") || rd::flag(r, "squash_on_merge");
    m.target = rd::text(r, "target_branch");
    const auto src = rd::count(r, "source_project_id"), dst = rd::count(r, "target_project_id");
    // Both ids must be known, so a missing one never turns a merge request into a fork.
    m.fork = src && dst && *src != *dst;
    const Json* author = rd::member(r, "author");
    m.author = author ? rd::text(*author, "username") : std::string();
    m.created = rd::text(r, "created_at");
    m.updated = rd::text(r, "updated_at");
    const std::string body = rd::text(r, "description");
    m.agent = agent_made(body);
    m.author_name = author ? rd::text(*author, "name") : std::string();
    m.agent_name = agent_named(body);
    // Requested changes outweigh an approval given by someone else.
    if (rd::text(r, "detailed_merge_status") == "requested_changes") m.review = "changes";
    else if (const Json* a = rd::member(r, "approved"); a && a->is_boolean() && a->get<bool>()) m.review = "approved";
    return m;
}

// Fetches one merge request by its number. A failed run, a non-zero exit, unreadable JSON and a
// missing number all end as no value, so a caller that needs the cause must call run itself.
std::optional<Mr> gitlab_one(const hostfs::At& place, const fs::path& folder, const Origin& origin,
                             std::uint64_t number) {
    auto ran = run(place, folder, argv::gl_view(origin.path, number), origin);
    if (!ran || ran->code != 0) return std::nullopt;
    const auto value = json_of(ran->out);
    if (!value) return std::nullopt;
    return parse_gitlab(*value);
}

// ---------------------------------------------------------------- results

std::string reason(const hostfs::Ran& ran) {
    const bool err_blank = utf8::trim(ran.err).empty();
    // Clients write their errors to the error stream; standard output is used only when that is
    // blank. The string must stay alive, as the lines are views into it.
    const std::string source = err_blank ? utf8::lossy(ran.out) : ran.err;
    for (const std::string_view line : text::lines(source)) {
        const std::string_view t = utf8::trim(line);
        // A client may print "ERROR" as a heading on its own line, with the cause below it, so the
        // heading is passed over.
        if (t.empty() || ascii_ieq(t, "error")) continue;
        return utf8::first_chars(t, 300);
    }
    return "failed";
}

// Gives the text of a failure that may pass by itself, or nothing when a retry won't help. The two
// kinds have opposite defaults: a failed Result counts as passing unless a kLasting text is in it,
// and a client's own answer counts as lasting unless a kPassing text is in it.
std::optional<std::string> transient(const Result<hostfs::Ran>& result) {
    // Matched against lower-cased text, so entries must be lower case and must follow the wording
    // of the messages, such as run_in's "does not match the folder's origin".
    static constexpr std::array<std::string_view, 6> kLasting = {
        "is not offered", "not offered:", "does not match the folder's origin", "no forge origin", "has no login for",
        "outside the jail"};
    static constexpr std::array<std::string_view, 13> kPassing = {
        "timeout", "timed out", "did not answer", "dial tcp", "no such host", "connection refused", "connection reset",
        "could not resolve", "temporarily", "502", "503", "504", "eof"};
    const auto holds = [](const std::string& low, const auto& list) {
        return std::ranges::any_of(list, [&](std::string_view p) { return low.find(p) != std::string::npos; });
    };
    if (!result) {
        const std::string& text = result.error().message;
        if (holds(utf8::lower(text), kLasting)) return std::nullopt;
        return text;
    }
    // The exit code is not looked at, so the caller must first rule out a run that succeeded.
    std::string why = reason(*result);
    if (holds(utf8::lower(why), kPassing)) return why;
    return std::nullopt;
}

// ---------------------------------------------------------------- runner

namespace {

// Drops empty and relative PATH entries: the client runs in the repository's folder, and such an
// entry would let a program there stand in for it. /usr/local/bin is tried last, also when PATH is
// unset.
std::vector<std::string> search_folders(const shellenv::EnvMap* login) {
    std::vector<std::string> out;
    const auto path = env_lookup(login)("PATH").value_or("");
    for (const std::string_view entry : split(path, ':'))
        if (entry.starts_with('/')) out.emplace_back(entry);
    out.emplace_back("/usr/local/bin");
    return out;
}

std::string joined(const std::vector<std::string>& folders) {
    std::string out;
    for (const auto& f : folders) {
        if (!out.empty()) out += ':';
        out += f;
    }
    return out;
}

}  // namespace

std::optional<fs::path> find_client(const shellenv::EnvMap* login, std::string_view client) {
    for (const std::string& dir : search_folders(login)) {
        const fs::path candidate = fs::path(dir) / client;
        struct stat st{};
        // A folder can pass the X_OK test as well, so the file type is checked too. stat follows
        // links, so a linked client is found.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Runs a client on this machine with an environment fitted to the origin, so that it talks to that
// host and gets no credentials meant for another. `login` may be null, and then no login variables
// are added.
Result<hostfs::Ran> local_in(const shellenv::EnvMap* login, const fs::path& folder, const Words& argv,
                             const Origin& origin, std::chrono::nanoseconds limit) {
    if (argv.empty()) return fail("missing");
    const std::string& client = argv.front();
    const auto program = find_client(login, client);
    if (!program) return fail("missing");
    process::Command cmd(program->string(), Words(argv.begin() + 1, argv.end()));
    cmd.cwd = folder;
    // Goes in first, so that the settings below win over the same names from the login shell.
    if (login)
        for (const auto& [k, v] : *login) cmd.set_env(k, v);
    // The child gets the searched folders only, so it cannot pick up a
    // relative entry's programs either.
    cmd.set_env("PATH", joined(search_folders(login)));
    // Nobody can answer a prompt, as the input is empty. Colour codes would otherwise end up in
    // the texts that reason and transient compare.
    cmd.set_env("GH_PROMPT_DISABLED", "1").set_env("GLAB_NO_PROMPT", "1").set_env("NO_COLOR", "1");
    // These could point a client at another server or hand it a token meant for one.
    for (const char* k : {"GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GITLAB_URI", "GITLAB_API_HOST"})
        cmd.unset_env(k);
    switch (origin.kind) {
        case ForgeKind::GitHub: cmd.set_env("GH_HOST", std::string(GITHUB_PUBLIC_HOST)); break;
        // With these set, tea could use a server and token other than the login that run_in chose.
        case ForgeKind::Gitea: cmd.unset_env("GITEA_SERVER_URL").unset_env("GITEA_SERVER_TOKEN"); break;
        case ForgeKind::GitLab:
            // The host comes from the repository's remote, which need not be the user's choice.
            // Tokens from the environment are therefore passed only to a GitLab host the user has
            // set up. own_gitlab reads the login map and not `cmd`, so the GITLAB_HOST set next
            // doesn't influence it.
            if (!own_gitlab(login, origin.host))
                for (const char* k : {"GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN"}) cmd.unset_env(k);
            cmd.set_env("GITLAB_HOST", origin.host);
            break;
    }
    cmd.in = process::Stdio::null();
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    auto out = off_main::output_within(std::move(cmd), limit, {.out_limit = kClientOutputMax});
    if (!out) {
        // A timeout is recognised by its message, so the text must be built from the same `limit`
        // as the call. The new wording contains "did not answer", which transient takes as
        // passing.
        if (out.error().message == off_main::timed_out_text(limit)) return fail(client + " did not answer in time");
        return fail(std::move(out).error());
    }
    hostfs::Ran ran;
    // Cut output would be broken JSON, so it is dropped and the run is reported with a non-zero
    // code and a reason.
    if (out->out_too_large) {
        ran.err = client + " printed more than 64 MiB";
        ran.code = -9;
        return ran;
    }
    // Standard output is kept as raw bytes for the parsers, while the error text is made valid
    // UTF-8 for display.
    ran.out = std::move(out->out);
    ran.err = std::string(utf8::trim(utf8::lossy(out->err)));
    // A client ended by a signal has no code of its own; never 0.
    ran.code = out->status.signal ? -1 : out->status.code;
    return ran;
}

Result<hostfs::Ran> run_in(const shellenv::EnvMap* login, const hostfs::At& place, const fs::path& folder,
                           const Words& argv, const Origin& origin, std::chrono::nanoseconds limit) {
    // The caller builds `argv` on its own, so a command for one forge could meet an origin of
    // another. This stops it before anything is started.
    if (argv.empty() || argv.front() != client_word(origin.kind))
        return fail((argv.empty() ? std::string("the forge client") : argv.front()) +
                    " does not match the folder's origin");
    if (origin.kind != ForgeKind::Gitea) {
        // Elsewhere the command goes out unchanged and `login` is not used, which is why run may
        // pass null.
        if (!place.here()) return place.forge(folder, argv);
        return local_in(login, folder, argv, origin, limit);
    }
    Result<hostfs::Ran> ran;
    if (!place.here()) {
        ran = place.forge(folder, argv);
    } else {
        // tea picks its server by the name of a saved login, so the host must first be matched to
        // one.
        const auto name = forge_gitea::login_for(origin.host, forge_gitea::config_text(login));
        if (!name) return fail("tea has no login for " + origin.host + " (sign in with tea login add)");
        ran = local_in(login, folder, forge_gitea::with_login(argv, *name), origin, limit);
    }
    if (!ran) return ran;
    // Local and remote tea runs both pass through here, so callers get tea's answers in one
    // settled form.
    return forge_gitea::settle(std::move(*ran));
}

Result<hostfs::Ran> run(const hostfs::At& place, const fs::path& folder, const Words& argv, const Origin& origin) {
    if (!place.here()) return run_in(nullptr, place, folder, argv, origin);
    // The shared environment must be held until run_in returns, as only a raw pointer is passed
    // down.
    const shellenv::SharedEnv login = shellenv::login_env();
    return run_in(login.get(), place, folder, argv, origin);
}


}  // namespace corvex::pipelines
