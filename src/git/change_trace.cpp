/*
 * Finds the commit a change stands for and reads the two notes attached to it, or only tells
 * whether one exists. Both paths run resolve, then remote_of, then go through the refs of
 * note_refs. read_with never fetches: it sees the remote copies that an earlier
 * NotesFetcher::fetch, called by present_with, left in the repository. The state kept between
 * calls is the fetcher's table of last attempts and failure counts.
 */
#include "git/change_trace.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "gateway/context.hpp"
#include "git/facts.hpp"
#include "git/runner.hpp"
#include "platform/shellenv.hpp"

namespace corvex::change_trace {

namespace {

constexpr size_t kShownName = 80;

// Takes abbreviated ids as well as full SHA-1 (40 digits) and SHA-256 (64 digits) ones. Besides a
// caller's head it checks the note id that note_of hands back to git.
bool hex_id(std::string_view s) {
    if (s.size() < 7 || s.size() > 64) return false;
    for (char c : s) {
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Narrower than git's own rule, because the name is joined into revision expressions such as
// "refs/heads/x^{commit}", where characters like "^", "~" or ":" would change the meaning. So
// "feature/x-1" passes, while "a..b" and "a~1" do not.
bool branch_ok(std::string_view b) {
    if (b.empty() || b.size() > 255) return false;
    if (b.front() == '-' || b.front() == '.' || b.front() == '/') return false;
    if (b.back() == '.' || b.back() == '/') return false;
    if (b.ends_with(".lock")) return false;
    if (b.find("..") != std::string_view::npos || b.find("@{") != std::string_view::npos ||
        b.find("//") != std::string_view::npos)
        return false;
    for (char c : b) {
        if (!(text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '_')) return false;
    }
    return true;
}


// Blank text becomes none, so remote_of does not look up a branch with an empty name.
std::optional<std::string> trimmed_opt(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t(utf8::trim(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

Json error_doc(const std::string& sentence) {
    Json d = Json::object();
    d["ok"] = false;
    d["error"] = sentence;
    return d;
}

}  // namespace

Result<off_main::Output> run(const fs::path& cwd, const std::vector<std::string>& args) {
    auto cmd = git::git_cmd_in(cwd, nullptr);
    // In a partial clone git would otherwise download missing objects on demand; this keeps reads
    // local.
    cmd.set_env("GIT_NO_LAZY_FETCH", "1");
    cmd.args = args;
    auto ran = off_main::output_within(std::move(cmd), kReadLimit);
    if (!ran) return fail("git: " + ran.error().message, ran.error().detail);
    return ran;
}

std::optional<std::string> line(const fs::path& cwd, const std::vector<std::string>& args) {
    auto ran = run(cwd, args);
    if (!ran || !ran->status.success()) return std::nullopt;
    std::string t(utf8::trim(utf8::lossy(ran->out)));
    if (t.empty()) return std::nullopt;
    return t;
}

std::vector<std::string> note_refs(std::string_view base, const std::optional<std::string>& remote) {
    std::vector<std::string> refs{std::string(base)};
    if (remote) {
        std::string_view rest = base;
        // Eleven is the length of "refs/notes/". With remote origin, "refs/notes/eccp" gives
        // "refs/notes/remotes/origin/eccp", which is where the refspec in fetch writes, so the two
        // must change together.
        if (rest.starts_with("refs/notes/")) rest.remove_prefix(11);
        refs.push_back("refs/notes/remotes/" + *remote + "/" + std::string(rest));
    }
    return refs;
}

std::string stderr_of(std::string_view bytes) { return git::mask(utf8::trim(utf8::lossy(bytes))); }

std::optional<std::string> remote_of(const fs::path& top, const std::optional<std::string>& branch) {
    auto listed = line(top, {"remote"});
    if (!listed) return std::nullopt;
    std::vector<std::string> names;
    for (size_t start = 0; start <= listed->size();) {
        auto nl = listed->find('\n', start);
        names.emplace_back(utf8::trim(std::string_view(*listed).substr(start, nl == std::string::npos ? nl : nl - start)));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::vector<std::string> candidates;
    if (branch) {
        if (auto configured = line(top, {"config", "--get", "branch." + *branch + ".remote"}))
            candidates.push_back(*configured);
    }
    candidates.emplace_back("origin");
    // Git allows a configured remote to be "." or a URL; neither is among the listed names, so
    // origin is tried next.
    for (const auto& c : candidates) {
        if (git::name_ok(c) && std::find(names.begin(), names.end(), c) != names.end()) return c;
    }
    return std::nullopt;
}

Result<std::optional<std::string>> note_of(const fs::path& top, std::string_view base,
                                           const std::optional<std::string>& remote, const std::string& commit) {
    for (const auto& ref : note_refs(base, remote)) {
        TRY(auto listed, run(top, {"notes", "--ref=" + ref, "list", commit}));
        // git notes list exits with 1 when the commit has no note under the ref, so the next ref
        // is tried. Other failures end the search, so an unreadable local note is not hidden by
        // the remote copy.
        if (listed.status.code == 1) continue;
        if (!listed.status.success()) return fail("Could not read " + ref + ": " + stderr_of(listed.err));
        const std::string id(utf8::trim(utf8::lossy(listed.out)));
        if (!hex_id(id)) return fail("Could not read " + ref + ".");
        // The size is asked before the content, so an oversized note is not loaded; exactly 524288
        // bytes still passes. Using the blob id for both calls ties the size to the same bytes.
        auto size_text = line(top, {"cat-file", "-s", id});
        auto size = size_text ? text::parse_u64(*size_text) : std::nullopt;
        if (!size) return fail("Could not read the note under " + ref + ".");
        if (*size > kMaxNote)
            return fail("The note under " + ref + " is larger than " + std::to_string(kMaxNote) + " bytes.");
        TRY(auto content, run(top, {"cat-file", "blob", id}));
        if (!content.status.success())
            return fail("Could not read the note under " + ref + ": " + stderr_of(content.err));
        return std::optional<std::string>(utf8::lossy(content.out));
    }
    return std::optional<std::string>();
}

Result<std::optional<Resolved>> resolve(const fs::path& cwd, const std::optional<std::string>& branch_in,
                                        const std::optional<std::string>& head_in) {
    const std::string branch(utf8::trim(branch_in.value_or("")));
    const std::string head(utf8::trim(head_in.value_or("")));
    if (!branch.empty() && !branch_ok(branch)) return fail("Not a branch name: " + git::shown(branch, kShownName));
    if (!head.empty() && !hex_id(head)) return fail("Not a commit id: " + git::shown(head, kShownName));
    if (branch.empty() && head.empty()) return fail("The change names no branch or commit.");
    TRY(auto top, git::root_of(cwd));
    std::vector<std::string> candidates;
    if (!head.empty()) candidates.push_back(head);
    if (!branch.empty()) {
        candidates.push_back("refs/remotes/origin/" + branch);
        candidates.push_back("refs/heads/" + branch);
    }
    // The first match wins. A head this repository lacks is no error: the branch's refs are tried
    // next. The "^{commit}" suffix peels an annotated tag and refuses an object that is no commit.
    for (const auto& c : candidates) {
        if (auto commit = line(top, {"rev-parse", "--verify", "--quiet", c + "^{commit}"}))
            return std::optional<Resolved>(Resolved{top, *commit});
    }
    return std::optional<Resolved>();
}

bool offered() { return context::offered_now("task.trace") != context::Via::Neither; }

NotesFetcher::NotesFetcher(Now now) : m_now(std::move(now)) {}

// One failure waits 10 s, two 20 s, six 10 << 5 = 320 s; a seventh would give 640 and is held at
// 600, which also bounds the shift.
std::chrono::seconds NotesFetcher::wait_after(std::uint32_t failures) {
    if (failures == 0) return std::chrono::seconds(10);
    if (failures <= 6) return std::chrono::seconds(10LL << (failures - 1));
    return std::chrono::seconds(600);
}

// Takes two locks in turn: m_lock covers finding the entry and is released before the network is
// used, so a slow fetch does not hold up other repositories. A second caller for the same
// repository waits on the entry's lock, then finds a recent attempt and returns.
void NotesFetcher::fetch(const fs::path& top, const std::string& remote) {
    std::shared_ptr<Fetched> entry;
    {
        // The key is worked out under the table's lock so that one
        // repository never gets two entries.
        std::lock_guard table(m_lock);
        std::string key = top.string();
        // Worktrees of one repository share its common directory and so one entry. Git may print
        // it relative to top; an absolute answer replaces top in the join. If it cannot be
        // resolved, top itself is the key.
        if (auto common = line(top, {"rev-parse", "--git-common-dir"})) {
            std::error_code ec;
            auto canonical = fs::canonical(top / *common, ec);
            if (!ec) key = canonical.string();
        }
        auto& slot = m_table[key];
        if (!slot) slot = std::make_shared<Fetched>();
        entry = slot;
    }
    std::lock_guard lock(entry->lock);
    if (entry->last) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_now() - *entry->last);
        if (elapsed < wait_after(entry->failures)) return;
    }
    const auto env = shellenv::login_env();
    auto cmd = git::git_cmd_in(top, env.get());
    git::no_prompts(cmd, top, env.get());
    // Automatic gc and maintenance are off so that a fetch starts no housekeeping. The one pattern
    // covers both note refs, the "+" lets a rewritten notes history replace the old copy, and the
    // separate destination leaves local notes untouched.
    cmd.args = {"-c", "fetch.writeFetchHEAD=false", "-c", "gc.auto=0", "-c", "maintenance.auto=false",
                "fetch", "--quiet", "--no-tags", "--no-recurse-submodules", remote,
                "+refs/notes/eccp*:refs/notes/remotes/" + remote + "/eccp*"};
    auto ran = off_main::output_within(std::move(cmd), kFetchLimit);
    // The wait counts from the end of the attempt. A timeout is a failure too, and the counter
    // stops at its maximum, as wrapping to 0 would shorten the wait to 10 s.
    entry->last = m_now();
    if (ran && ran->status.success()) entry->failures = 0;
    else if (entry->failures < UINT32_MAX) ++entry->failures;
}

NotesFetcher& notes_fetcher() {
    static NotesFetcher fetcher;
    return fetcher;
}

Json read(const fs::path& cwd, const std::optional<std::string>& branch, const std::optional<std::string>& head) {
    return read_with(offered(), cwd, branch, head);
}

Json read_with(bool is_offered, const fs::path& cwd, const std::optional<std::string>& branch,
               const std::optional<std::string>& head) {
    if (!is_offered) {
        Json d = Json::object();
        d["ok"] = false;
        d["code"] = "unsupported";
        d["error"] = "This Corvex version has no change trace yet. It comes with a Corvex update.";
        return d;
    }
    auto resolved = resolve(cwd, branch, head);
    if (!resolved) return error_doc(resolved.error().message);
    Json d = Json::object();
    d["ok"] = true;
    if (!*resolved) {
        d["head"] = nullptr;
        d["envelope"] = nullptr;
        d["attestation"] = nullptr;
        return d;
    }
    const auto& [top, commit] = **resolved;
    const auto remote = remote_of(top, trimmed_opt(branch));
    // A note that cannot be read fails the whole document, while a missing one only becomes null.
    auto envelope = note_of(top, kEnvelopeRef, remote, commit);
    if (!envelope) return error_doc(envelope.error().message);
    auto attestation = note_of(top, kAttestRef, remote, commit);
    if (!attestation) return error_doc(attestation.error().message);
    d["head"] = commit;
    d["envelope"] = *envelope ? Json(**envelope) : Json(nullptr);
    d["attestation"] = *attestation ? Json(**attestation) : Json(nullptr);
    return d;
}

bool present(const fs::path& cwd, const std::optional<std::string>& branch, const std::optional<std::string>& head) {
    return present_with(notes_fetcher(), offered(), cwd, branch, head);
}

bool present_with(NotesFetcher& fetcher, bool is_offered, const fs::path& cwd,
                  const std::optional<std::string>& branch, const std::optional<std::string>& head) {
    if (!is_offered) return false;
    auto resolved = resolve(cwd, branch, head);
    if (!resolved || !*resolved) return false;
    const auto& [top, commit] = **resolved;
    const auto remote = remote_of(top, trimmed_opt(branch));
    // The fetch comes first so that new remote copies count in the loop below. Its outcome is not
    // looked at: after a failure, copies from an earlier fetch still count.
    if (remote) fetcher.fetch(top, *remote);
    for (auto base : {kEnvelopeRef, kAttestRef}) {
        for (const auto& ref : note_refs(base, remote)) {
            auto listed = run(top, {"notes", "--ref=" + ref, "list", commit});
            if (listed && listed->status.success()) return true;
        }
    }
    return false;
}

}  // namespace corvex::change_trace
