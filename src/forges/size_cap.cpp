/*
 * Measures how many lines each open request changes and compares the sum with a cap. The work
 * starts in attach, which takes a request's files from a process-wide cache, from the request
 * itself or from paged forge calls, then has measure count them without derived files and
 * lockfiles. The patterns for derived files come from the .gitattributes that git shows for the
 * target branch. A size over the cap also gets advice on splitting, and gate turns it into a
 * refusal or a recorded override. The cache lock is held for one lookup or one store and never
 * while a client or git runs.
 */
#include "forges/size_cap.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forges/client_read.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/forge_read.hpp"

namespace corvex::change_size {

namespace {

using pipelines::ForgeKind;

// Compared with the exact file name in whatever folder it lies. Keep the array length equal to the
// list: a spare slot would be an empty name.
constexpr std::array<std::string_view, 15> kLockfiles = {
    "go.sum",        "uv.lock",        "bun.lock",         "bun.lockb",         "yarn.lock",
    "Cargo.lock",    "flake.lock",     "poetry.lock",      "Pipfile.lock",      "Gemfile.lock",
    "composer.lock", "pnpm-lock.yaml", "Package.resolved", "package-lock.json", "npm-shrinkwrap.json"};

// Compared as whole tokens, so "linguist-generated=false" does not mark a file as derived.
constexpr std::array<std::string_view, 6> kDerivedTokens = {"linguist-generated", "linguist-generated=true",
                                                            "gitlab-generated",   "gitlab-generated=true",
                                                            "-diff",              "binary"};

// Keeps the file lists, not the finished sizes, so changed labels or patterns take effect at the
// next attach without another forge call. The lock guards the entries.
struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, std::vector<FileChange>> entries;
};

Cache& cache() {
    static Cache c;
    return c;
}

std::string_view file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Matching with a memo over (pattern position, text position), so a pattern
// of many stars costs at most their product, never exponential time.
class Matcher {
public:
    // Both positions may equal their string's length, hence the + 1 in each dimension. make_unique
    // zeroes the array, which means "unknown" everywhere. The pattern and text are views and must
    // outlive the matcher.
    Matcher(std::string_view p, std::string_view t)
        : m_p(p), m_t(t), m_memo(std::make_unique<signed char[]>((p.size() + 1) * (t.size() + 1))) {}
    // The reference stays valid through the recursion because the array never changes size. Each
    // recursive step advances at least one of the two positions, so an unfinished cell is never
    // asked for again.
    bool at(std::size_t pi, std::size_t ti) {
        // 0 unknown, 1 matches, 2 does not.
        signed char& memo = m_memo[pi * (m_t.size() + 1) + ti];
        if (memo == 0) memo = compute(pi, ti) ? 1 : 2;
        return memo == 1;
    }

private:
    bool compute(std::size_t pi, std::size_t ti) {
        const std::size_t np = m_p.size(), nt = m_t.size();
        if (pi == np) return ti == nt;
        if (m_p.substr(pi).starts_with("**")) {
            std::size_t q = pi + 2;
            if (q == np) return true;
            if (m_p[q] == '/') ++q;
            if (at(q, ti)) return true;
            for (std::size_t j = ti; j < nt; ++j)
                if (m_t[j] == '/' && at(q, j + 1)) return true;
            return false;
        }
        const char c = m_p[pi];
        // The star either ends here or swallows one character other than a slash and stays in
        // force. This comes before the end-of-text test because a star may match nothing: "a*"
        // matches "a".
        if (c == '*') return at(pi + 1, ti) || (ti < nt && m_t[ti] != '/' && at(pi, ti + 1));
        if (ti == nt) return false;
        if (c == '?') return m_t[ti] != '/' && at(pi + 1, ti + 1);
        return m_t[ti] == c && at(pi + 1, ti + 1);
    }
    std::string_view m_p, m_t;
    std::unique_ptr<signed char[]> m_memo;
};

// The white-space separated tokens of a line.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < line.size()) {
        // utf8::next moves pos past the character, so its start is saved first; a token ends
        // there, before the space.
        const std::size_t at = pos;
        const auto c = utf8::next(line, pos);
        const bool space = c && utf8::is_space(*c);
        if (space && start != std::string_view::npos) {
            out.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(line.substr(start));
    return out;
}

// One forge page: a JSON array, or none when the run failed or gave
// anything else.
std::optional<Json> page_of(const Result<hostfs::Ran>& ran) {
    if (!ran || ran->code != 0) return std::nullopt;
    auto value = pipelines::json_of(ran->out);
    if (!value || !value->is_array()) return std::nullopt;
    return value;
}

// A failed page discards the pages already read, so a partial list is never measured as if it were
// whole. Reading stops at the first page that is not full, or after kGitLabPages pages.
std::optional<std::vector<FileChange>> gitlab_files(const pipelines::Origin& origin, std::uint64_t number,
                                                    const Runner& run) {
    std::vector<FileChange> out;
    for (std::uint32_t page = 1; page <= kGitLabPages; ++page) {
        const auto got = page_of(run(pipelines::argv::gl_diffs(origin.host, origin.path, number, page)));
        if (!got) return std::nullopt;
        for (const Json& e : *got) {
            const Json* np = forge_read::member(e, "new_path");
            const Json* op = forge_read::member(e, "old_path");
            std::string path = np && np->is_string()   ? np->get<std::string>()
                               : op && op->is_string() ? op->get<std::string>()
                                                       : std::string();
            // A record with no usable path is skipped, which is why the end-of-list test below
            // counts the page's records and not the collected files.
            if (path.empty()) continue;
            const std::string diff = forge_read::text(e, "diff");
            const auto [added, deleted] = diff_lines(diff);
            const auto is_true = [&](const char* key) {
                const Json* m = forge_read::member(e, key);
                return m && m->is_boolean() && m->get<bool>();
            };
            // The last field marks a file whose diff the forge withheld. A collapsed file that
            // still carries diff text is counted by its lines like the others.
            out.push_back({std::move(path), added, deleted, is_true("generated_file"),
                           (is_true("too_large") || is_true("collapsed")) && utf8::trim(diff).empty()});
        }
        if (got->size() < kGitLabPage) break;
    }
    return out;
}

// Follows the paging rules of gitlab_files; a page that parse_files turns down also ends the read
// with none.
std::optional<std::vector<FileChange>> gitea_files(const pipelines::Origin& origin, std::uint64_t number,
                                                   const Runner& run) {
    std::vector<FileChange> out;
    for (std::uint32_t page = 1; page <= kGiteaPages; ++page) {
        const auto got = page_of(run(forge_gitea::argv::files(origin.path, number, page)));
        if (!got) return std::nullopt;
        auto files = forge_gitea::parse_files(*got);
        if (!files) return std::nullopt;
        for (auto& f : *files) out.push_back(std::move(f));
        if (got->size() < kGiteaPage) break;
    }
    return out;
}

// Tries the remote-tracking branch first, for example "origin/main:.gitattributes", then HEAD. The
// first file that git can show decides, even when it yields no patterns. If neither can be shown,
// the list is empty and no file is excluded by pattern.
std::vector<std::string> target_patterns(const hostfs::At& place, const std::filesystem::path& folder,
                                         const std::string& target) {
    std::vector<std::string> candidates;
    if (!target.empty() && !target.starts_with('-')) candidates.push_back("origin/" + target + ":.gitattributes");
    candidates.emplace_back("HEAD:.gitattributes");
    for (const auto& candidate : candidates) {
        const auto ran = place.git(folder, {"show", candidate});
        if (ran && ran->code == 0) return derived_patterns(utf8::lossy(ran->out));
    }
    return {};
}

}  // namespace

// The pattern must cover the whole text, so "gen" does not match "gen/a.go".
bool glob(std::string_view pattern, std::string_view text) { return Matcher(pattern, text).at(0, 0); }

std::vector<std::string> derived_patterns(std::string_view gitattributes) {
    std::vector<std::string> out;
    for (const std::string_view raw : text::lines(gitattributes)) {
        const std::string_view line = utf8::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        const auto words = tokens(line);
        const bool derived = std::any_of(words.begin() + 1, words.end(), [](std::string_view w) {
            return w.starts_with("merge=corvex-") || std::ranges::find(kDerivedTokens, w) != kDerivedTokens.end();
        });
        if (derived) out.emplace_back(words.front());
    }
    return out;
}

bool is_lockfile(std::string_view path) {
    return std::ranges::find(kLockfiles, file_name(path)) != kLockfiles.end();
}

// Packs folders into groups by first fit, largest first, with ties ordered by name so that the
// same input gives the same text. If the cap were 100, folders of 60, 50, 40 and 30 lines would
// form the groups 60 + 40 and 50 + 30.
std::string split_advice(std::vector<Dir> dirs) {
    std::ranges::sort(dirs, [](const Dir& a, const Dir& b) {
        if (a.lines != b.lines) return a.lines > b.lines;
        return a.name < b.name;
    });
    // These point into dirs, which must not be reordered or resized after the sort.
    std::vector<const Dir*> alone;
    std::vector<std::vector<const Dir*>> groups;
    // totals[g] is the line sum of groups[g]; the two vectors grow together.
    std::vector<std::uint64_t> totals;
    for (const Dir& d : dirs) {
        // A folder of exactly kCap lines is still grouped; only a larger one stands alone.
        if (d.lines > kCap) {
            alone.push_back(&d);
            continue;
        }
        bool placed = false;
        for (std::size_t g = 0; g < groups.size() && !placed; ++g)
            if (totals[g] + d.lines <= kCap) {
                groups[g].push_back(&d);
                totals[g] += d.lines;
                placed = true;
            }
        if (!placed) {
            groups.push_back({&d});
            totals.push_back(d.lines);
        }
    }
    std::string out = "Split it into " + std::to_string(alone.size() + groups.size()) + " MRs of at most " +
                      std::to_string(kCap) + " changed lines, each reviewable on its own (tests with their code)";
    // The numbering runs on from the lone folders into the groups, so the last number equals the
    // count in the opening sentence.
    std::size_t k = 0;
    for (const Dir* d : alone)
        out += "; " + std::to_string(++k) + ") " + d->name + " (" + std::to_string(d->lines) + " lines, " +
               std::to_string(d->files) + " files: over the cap on its own, split it by concern)";
    for (const auto& group : groups) {
        out += "; " + std::to_string(++k) + ") ";
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (i) out += ", ";
            out += group[i]->name + " (" + std::to_string(group[i]->lines) + ")";
        }
    }
    out += ". A justified large change (a mechanical rename, moved files, vendored code) stays one MR: label it " +
           std::string(kOverrideLabel) + " and say why in its description; its merge is recorded as an override.";
    return out;
}

Size measure(const std::vector<FileChange>& files, const std::vector<std::string>& patterns,
             const std::vector<std::string>& labels) {
    Size size;
    std::map<std::string, Dir> by_dir;
    for (const FileChange& f : files) {
        bool excluded = f.generated || is_lockfile(f.path);
        for (std::size_t i = 0; i < patterns.size() && !excluded; ++i) {
            std::string_view p = patterns[i];
            while (p.starts_with('/')) p.remove_prefix(1);
            // A pattern that contains a slash is held against the whole path, one without against
            // the file name alone, so "*.pb.go" also matches "api/v1/a.pb.go".
            excluded = p.find('/') != std::string_view::npos ? glob(p, f.path) : glob(p, file_name(f.path));
        }
        if (excluded) {
            size.excluded_lines += f.added + f.deleted;
            size.excluded.push_back(f.path);
            continue;
        }
        ++size.files;
        std::uint64_t weight;
        if (f.unmeasured) {
            size.unmeasured.push_back(f.path);
            // With no line count to go by, the file weighs a full cap. Alone it just fits, and one
            // more counted line puts the request over. It adds nothing to added or deleted, so
            // lines can exceed their sum.
            weight = kCap;
        } else {
            weight = f.added + f.deleted;
            size.added += f.added;
            size.deleted += f.deleted;
        }
        size.lines += weight;
        // Lines are grouped by the full parent folder, not the top one: "src/a/x.cpp" counts for
        // "src/a", and a file at the root for ".".
        const std::size_t slash = f.path.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string(".") : f.path.substr(0, slash);
        Dir& d = by_dir[dir];
        d.name = dir;
        d.lines += weight;
        ++d.files;
    }
    size.cap = kCap;
    // Exactly kCap lines still pass. The label is looked up and the advice written only when over.
    size.over = size.lines > kCap;
    if (size.over) {
        size.override_label = std::ranges::find(labels, kOverrideLabel) != labels.end();
        std::vector<Dir> dirs;
        for (auto& [_, d] : by_dir) dirs.push_back(std::move(d));
        size.split = split_advice(std::move(dirs));
    }
    return size;
}

// An empty gate raises no objection; it is also the answer when no size was measured. Over the
// cap, the label decides between recording the line count and giving the refusal sentence.
Gate gate(const std::optional<Size>& size) {
    if (!size || !size->over) return {};
    if (size->override_label) return {.override_lines = size->lines, .refused = std::nullopt};
    return {.override_lines = std::nullopt,
            .refused = std::to_string(size->lines) + " changed lines, over the cap of " + std::to_string(kCap) +
                       " (derived files and lockfiles not counted): split it, or label it " +
                       std::string(kOverrideLabel) + " with a reason"};
}

// Drafts and requests without a head commit are passed over unchanged. The others end with either
// a size or the size_unknown sentence from this call.
void attach(const hostfs::At& place, const std::filesystem::path& folder, const pipelines::Origin& origin,
            std::vector<pipelines::Mr>& requests, const Runner& run) {
    auto& c = cache();
    // Lives for one call: ten requests to the same target cost one pattern lookup, and a changed
    // .gitattributes is seen at the next call.
    std::map<std::string, std::vector<std::string>> patterns_of;
    for (pipelines::Mr& mr : requests) {
        if (mr.draft || mr.sha.empty()) continue;
        // The NUL bytes keep neighbouring fields apart; without them number 1 with "23..." and
        // number 12 with "3..." would read alike. Since the head commit is part of the key, a new
        // push misses the cache and is read afresh.
        std::string key = place.alias().value_or("local");
        key += '\0';
        key += folder.native();
        key += '\0';
        key += std::to_string(mr.number);
        key += '\0';
        key += mr.sha;
        std::optional<std::vector<FileChange>> files;
        {
            std::lock_guard guard(c.lock);
            // Copied under the lock, because another thread may clear the map as soon as it is
            // released.
            if (const auto it = c.entries.find(key); it != c.entries.end()) files = it->second;
        }
        if (files && origin.kind == ForgeKind::GitHub) mr.file_changes.reset();
        if (!files) {
            switch (origin.kind) {
                case ForgeKind::GitHub:
                    files = std::move(mr.file_changes);
                    // Moving from an optional leaves it engaged, so it is reset explicitly. The
                    // cache-hit branch above resets it too, and the field ends empty either way.
                    mr.file_changes.reset();
                    break;
                case ForgeKind::GitLab: files = gitlab_files(origin, mr.number, run); break;
                case ForgeKind::Gitea: files = gitea_files(origin, mr.number, run); break;
            }
            // Failures are not cached, so the next call asks the forge again.
            if (!files) {
                mr.size_unknown = "the forge did not give the diff";
                continue;
            }
            std::lock_guard guard(c.lock);
            // A full cache is emptied as a whole, which bounds its size without tracking age; the
            // cost is reading those diffs again. Another thread may have stored this key since the
            // lookup, hence insert_or_assign.
            if (c.entries.size() >= kCacheMax) c.entries.clear();
            c.entries.insert_or_assign(key, *files);
        }
        auto found = patterns_of.find(mr.target);
        if (found == patterns_of.end())
            found = patterns_of.emplace(mr.target, target_patterns(place, folder, mr.target)).first;
        mr.size = measure(*files, found->second, mr.labels);
    }
}

namespace testing {
// After this, attach has to obtain every file list anew.
void forget_cache() {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    c.entries.clear();
}
std::size_t cache_size() {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    return c.entries.size();
}
}  // namespace testing

}  // namespace corvex::change_size
