/*
 * Asks the forge behind a folder's origin remote for the open requests and works through them in
 * passes: update the conflicting ones, attach sizes, merge, attach failed jobs, then write the
 * answer as JSON. The passes share the `Mr` objects, on which the update and merge passes leave
 * their marks, while `Records` collects what this one poll did. Lasting outcomes also go into
 * process-wide maps under `memory_key`; as that key holds the head commit, a new commit gets a
 * fresh try. Passing troubles are marked on the request but not remembered, so the next poll tries
 * again.
 */
#include "forges/poll.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "forges/client_read.hpp"
#include "forges/failed_jobs.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/forge_read.hpp"
#include "forges/mr_update.hpp"
#include "forges/pr_review.hpp"
#include "forges/size_cap.hpp"

namespace corvex::pipelines {

namespace {

using mr_update::Outcome;

// The three memories and the updates under way, each behind its own lock.
struct KeptMemory {
    std::mutex lock;
    // Keyed by `memory_key`. An entry means that the update of this head was pushed, met a
    // conflict or failed for good, and it stops `update_one` from trying that head again.
    std::unordered_map<std::string, Kept> entries;
};
struct RefusedMemory {
    std::mutex lock;
    // From `memory_key` to the refusal text. `merge_one` adds an entry only when the merge failed
    // and `transient` saw no passing cause.
    std::unordered_map<std::string, std::string> entries;
};
struct SizeTold {
    std::mutex lock;
    std::unordered_set<std::string> keys;
};
struct Running {
    std::mutex lock;
    std::set<std::string> keys;
};

// Function-local statics are built on first use and their initialisation is thread-safe, so polls
// on several threads can call these accessors without a set-up step.
KeptMemory& kept() {
    static KeptMemory m;
    return m;
}
RefusedMemory& refused() {
    static RefusedMemory m;
    return m;
}
SizeTold& size_told() {
    static SizeTold m;
    return m;
}
Running& running() {
    static Running m;
    return m;
}

// Holds one update's key in the running set for as long as it lives.
class UpdateSlot {
public:
    // Insertion and the test for an earlier holder are one step under the lock, so of two polls
    // claiming the same key just one gets a slot. The other gets none and must not update.
    static std::optional<UpdateSlot> claim(const std::string& key) {
        auto& r = running();
        std::lock_guard guard(r.lock);
        if (!r.keys.insert(key).second) return std::nullopt;
        return UpdateSlot(key);
    }
    // A moved-from optional still holds a value, so the reset is what disarms the source. `claim`
    // returns through a temporary that is destroyed while `claim` still holds the running lock;
    // with its key left in place, the destructor would lock that same non-recursive mutex again.
    UpdateSlot(UpdateSlot&& other) noexcept : m_key(std::move(other.m_key)) { other.m_key.reset(); }
    UpdateSlot(const UpdateSlot&) = delete;
    UpdateSlot& operator=(const UpdateSlot&) = delete;
    UpdateSlot& operator=(UpdateSlot&&) = delete;
    ~UpdateSlot() {
        if (!m_key) return;
        auto& r = running();
        std::lock_guard guard(r.lock);
        r.keys.erase(*m_key);
    }

private:
    explicit UpdateSlot(std::string key) : m_key(std::move(key)) {}
    std::optional<std::string> m_key;
};

struct Kind {
    std::string_view forge;
    std::string_view sign;
};

Kind kind_words(ForgeKind kind) {
    switch (kind) {
        case ForgeKind::GitLab: return {"gitlab", "!"};
        case ForgeKind::GitHub: return {"github", "#"};
        case ForgeKind::Gitea: return {"gitea", "#"};
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return {"github", "#"};
}

Json failure(std::string reason) {
    Json o = Json::object();
    o["ok"] = false;
    o["reason"] = std::move(reason);
    return o;
}

bool has_label(const Mr& mr, std::string_view label) { return std::ranges::find(mr.labels, label) != mr.labels.end(); }

Json update_record(const Mr& mr) {
    Json o = Json::object();
    o["number"] = mr.number;
    o["ref"] = mr.ref;
    o["title"] = mr.title;
    o["branch"] = mr.branch;
    o["target"] = mr.target;
    o["sha"] = mr.sha;
    return o;
}

// What this poll did or met, as opposed to what it remembers. The lists start as empty arrays, so
// a quiet poll answers with [] and not null.
struct Records {
    Json merged = Json::array();
    Json refused = Json::array();
    Json size_refused = Json::array();
    Json updated = Json::array();
    Json update_conflicts = Json::array();
    Json update_failed = Json::array();
};

// Tries to bring one conflicting request up to date, at most one attempt per poll. Everything that
// can be decided without a command comes first: the remembered outcome, then the conditions.
void update_one(const hostfs::At& place, const fs::path& folder, bool auto_on, Mr& mr, Records& records) {
    const std::string key = memory_key(place, folder, mr);
    std::optional<Kept> remembered;
    {
        auto& m = kept();
        std::lock_guard guard(m.lock);
        if (const auto it = m.entries.find(key); it != m.entries.end()) remembered = it->second;
    }
    // A remembered conflict or failure is marked on the request again but adds no record, so the
    // record lists name it once while the request goes on showing it. A remembered push leaves no
    // mark. This holds with automatic mode off too.
    if (remembered) {
        if (remembered->kind == Kept::Kind::Conflict) mr.update_conflict = remembered->files;
        else if (remembered->kind == Kept::Kind::Failed) mr.update_failed = remembered->reason;
        return;
    }
    // An unknown conflict state is an empty optional, which also differs from true, so only a
    // known conflict goes on to an update.
    if (!auto_on || !has_label(mr, kAccepted) || mr.draft || mr.conflicts != true || mr.fork ||
        !mr_update::branch_ok(mr.branch) || !mr_update::branch_ok(mr.target) || mr.branch == mr.target ||
        mr.sha.size() != 40)
        return;

    Outcome outcome;
    // The slot is declared in the `if` itself and therefore lives through the `else` branches,
    // which keeps the key claimed while the update command runs.
    if (auto slot = UpdateSlot::claim(key); !slot) {
        // Another poll is updating this very head; the next poll sees its result.
        outcome = Outcome::retry(std::string(kUpdateRunning));
    } else if (place.here()) {
        outcome = mr_update::update_local(folder, mr.branch, mr.target, mr.sha);
    } else {
        const auto answer = place.mr_update(folder, mr.branch, mr.target, mr.sha);
        if (answer) {
            outcome = Outcome::of_json(*answer);
        } else {
            // `transient` judges the result of a run, so the host's error message is wrapped as a
            // failed run to have it sorted into retry or lasting failure.
            const Result<hostfs::Ran> as_result = fail(answer.error().message);
            outcome = transient(as_result) ? Outcome::retry(answer.error().message)
                                           : Outcome::failed(answer.error().message);
        }
    }

    // Stays empty for a retry, and then nothing is stored and the next poll starts over.
    std::optional<Kept> keep;
    switch (outcome.kind) {
        // The new head goes only into the record; `mr` keeps its listed sha and conflict flag.
        // `merge_check` therefore still answers "has conflicts", and the merge waits for a poll
        // that lists the new head.
        case Outcome::Kind::Pushed: {
            Json r = update_record(mr);
            r["head"] = outcome.head;
            r["resolved"] = outcome.resolved;
            records.updated.push_back(std::move(r));
            keep = Kept{Kept::Kind::Updated, {}, {}};
            break;
        }
        case Outcome::Kind::Conflict: {
            Json r = update_record(mr);
            r["files"] = outcome.files;
            records.update_conflicts.push_back(std::move(r));
            mr.update_conflict = outcome.files;
            keep = Kept{Kept::Kind::Conflict, outcome.files, {}};
            break;
        }
        case Outcome::Kind::Retry: mr.update_retry = outcome.reason; break;
        case Outcome::Kind::Failed: {
            Json r = update_record(mr);
            r["reason"] = outcome.reason;
            records.update_failed.push_back(std::move(r));
            mr.update_failed = outcome.reason;
            keep = Kept{Kept::Kind::Failed, {}, outcome.reason};
            break;
        }
    }
    if (keep) {
        auto& m = kept();
        std::lock_guard guard(m.lock);
        m.entries.insert_or_assign(key, std::move(*keep));
    }
}

// Merges one request when nothing stands against it. The checks that need no command run first,
// and each early return that blocks a request for size, stacking or an earlier refusal leaves the
// reason in `merge_refused`.
void merge_one(const hostfs::At& place, const fs::path& folder, const Origin& origin, bool auto_on, Mr& mr,
               Records& records) {
    const std::string key = memory_key(place, folder, mr);
    {
        auto& m = refused();
        std::lock_guard guard(m.lock);
        if (const auto it = m.entries.find(key); it != m.entries.end()) {
            mr.merge_refused = it->second;
            return;
        }
    }
    // A value here is a reason against merging, so the request goes on only when the result is
    // empty.
    if (merge_check(mr, auto_on)) return;
    // Reads `mr.size`, which is why `poll` attaches the sizes before this pass.
    const change_size::Gate gate = change_size::gate(mr.size);
    if (gate.refused) {
        bool told = false;
        {
            auto& m = size_told();
            std::lock_guard guard(m.lock);
            // Keeps the set bounded by emptying it whole. With 1024 keys stored, the next refusal
            // clears them and leaves one, so a request told before the clearing is reported once
            // more; its refusal mark does not depend on this set.
            if (m.keys.size() >= kSizeToldMax) m.keys.clear();
            // `insert` reports false in `second` for a key already present, which means an earlier
            // poll has told of this head.
            told = !m.keys.insert(key).second;
        }
        if (!told) {
            Json r = Json::object();
            r["number"] = mr.number;
            r["ref"] = mr.ref;
            r["title"] = mr.title;
            r["branch"] = mr.branch;
            r["sha"] = mr.sha;
            r["reason"] = *gate.refused;
            r["split"] = mr.size && mr.size->split ? Json(*mr.size->split) : Json(nullptr);
            records.size_refused.push_back(std::move(r));
        }
        mr.merge_refused = *gate.refused;
        return;
    }
    // This block is not remembered: the answer hangs on other requests, which can change while
    // this head stays the same.
    const pr_review::Under under = pr_review::under(place, folder, origin, mr);
    if (auto block = pr_review::under_block(mr.ref, under)) {
        mr.merge_refused = std::move(*block);
        return;
    }
    Words merge;
    switch (origin.kind) {
        case ForgeKind::GitHub: merge = argv::gh_merge(origin.path, mr.number, mr.sha); break;
        case ForgeKind::GitLab: merge = argv::gl_merge(origin.path, mr.number, mr.sha); break;
        case ForgeKind::Gitea: merge = forge_gitea::argv::merge(origin.path, mr.number, mr.sha); break;
    }
    const auto ran = run(place, folder, merge, origin);
    if (ran && ran->code == 0) {
        Json r = Json::object();
        r["number"] = mr.number;
        r["ref"] = mr.ref;
        r["title"] = mr.title;
        r["sha"] = mr.sha;
        r["pipeline"] = mr.pipeline ? Json(mr.pipeline->id) : Json(nullptr);
        if (gate.override_lines) r["size_override"] = *gate.override_lines;
        records.merged.push_back(std::move(r));
        return;
    }
    // A passing cause must be sorted out before the refusal is stored below, or a short outage
    // would stop this head from being merged for the rest of the process.
    if (auto passing = transient(ran)) {
        mr.merge_retry = std::move(*passing);
        return;
    }
    // A command that could not run left no output to take a reason from, so the error's own
    // message serves.
    const std::string why = ran ? reason(*ran) : ran.error().message;
    {
        auto& m = refused();
        std::lock_guard guard(m.lock);
        m.entries.insert_or_assign(key, why);
    }
    Json r = Json::object();
    r["number"] = mr.number;
    r["ref"] = mr.ref;
    r["title"] = mr.title;
    r["sha"] = mr.sha;
    r["reason"] = why;
    records.refused.push_back(std::move(r));
    mr.merge_refused = why;
}

}  // namespace

// The NUL separators keep neighbouring parts apart. Without them, folder "/a" with number 12 and
// folder "/a1" with number 2 would both begin "/a12".
std::string memory_key(const hostfs::At& place, const fs::path& folder, const Mr& request) {
    std::string key = place.alias().value_or("local");
    key += '\0';
    key += folder.native();
    key += '\0';
    key += std::to_string(request.number);
    key += '\0';
    key += request.sha;
    return key;
}

// The order decides which reason is told when several apply: a draft without the label answers
// "not labeled accepted".
std::optional<std::string> merge_check(const Mr& mr, bool auto_on) {
    if (!auto_on) return "automatic merge is off";
    if (!has_label(mr, kAccepted)) return "not labeled accepted";
    if (mr.draft) return "a draft";
    if (mr.squash) return "squash is on, merge by hand";
    // Tests whether the answer is known, and the next line what it is. An unknown state holds the
    // merge back just as a conflict does.
    if (!mr.conflicts) return "mergeability not known yet";
    if (*mr.conflicts) return "has conflicts";
    if (!mr.pipeline) return "no pipeline";
    // A green pipeline counts only for the very head to be merged. The length tests matter too,
    // because two empty shas would compare equal.
    if (mr.sha.size() != 40 || mr.pipeline->sha.size() != 40 || mr.sha != mr.pipeline->sha)
        return "the pipeline ran on another commit";
    if (mr.pipeline->status != "success") return "the pipeline is not green";
    return std::nullopt;
}

// Failures up to reading the list end the poll with a reason. After that, trouble with a single
// request is marked on that request and the others go on.
Json poll(const hostfs::At& place, const fs::path& folder, bool auto_on) {
    const std::string suffix = place.here() ? "" : " on the host";
    const auto url_run = place.git(folder, {"config", "--get", "remote.origin.url"});
    if (!url_run) return failure(url_run.error().message);
    // `git config --get` exits non-zero when the key is not set.
    if (url_run->code != 0) return failure("the folder has no origin remote");
    const std::string url(utf8::trim(utf8::lossy(url_run->out)));
    const auto origin = origin_at(place, url);
    if (!origin) return failure(origin.error().message);

    const std::string tool(client_word(origin->kind));
    Words list;
    switch (origin->kind) {
        case ForgeKind::GitLab: list = argv::gl_list(origin->path); break;
        case ForgeKind::GitHub: list = argv::gh_list(origin->path); break;
        case ForgeKind::Gitea:
            list = forge_gitea::argv::get("repos/" + origin->path + "/pulls?state=open&sort=recentupdate&limit=50");
            break;
    }
    const auto listed_run = run(place, folder, list, *origin);
    if (!listed_run) {
        // The text "missing" is the signal for a client that is not installed, so this comparison
        // depends on that exact wording.
        if (listed_run.error().message == "missing") return failure(tool + " is not installed" + suffix);
        return failure(listed_run.error().message);
    }
    if (listed_run->code != 0) {
        const std::string why = reason(*listed_run);
        const std::string low = utf8::lower(why);
        // The words are searched in the lower-cased reason, while the message quotes the reason as
        // it came.
        for (const std::string_view w : {"auth login", "not logged", "401", "unauthorized", "no token"})
            if (low.find(w) != std::string::npos) return failure(tool + " is not logged in" + suffix + " (" + why + ")");
        return failure(why);
    }
    const auto answer = json_of(listed_run->out);
    if (!answer) return failure(tool + " did not answer in JSON");

    std::vector<Mr> mrs;
    switch (origin->kind) {
        case ForgeKind::GitHub: mrs = parse_github(*answer); break;
        case ForgeKind::GitLab:
            if (answer->is_array())
                for (const Json& entry : *answer) {
                    // The GitLab list supplies only the numbers; each request is then read on its
                    // own. One without a number, or whose reading yields nothing, is skipped and
                    // shows up as an incomplete answer.
                    const Json* iid = forge_read::member(entry, "iid");
                    const auto number = iid ? forge_read::count_of(*iid) : std::nullopt;
                    if (!number) continue;
                    if (auto one = gitlab_one(place, folder, *origin, *number)) mrs.push_back(std::move(*one));
                }
            break;
        case ForgeKind::Gitea: mrs = forge_gitea::pulls(*answer, forge_gitea::status_lookup(place, folder, *origin)); break;
    }
    const std::size_t listed = answer->is_array() ? answer->size() : 0;
    // With five entries and four requests read, `complete` is false. An empty array is complete
    // with zero listed; an answer that is not an array also lists zero but is not complete.
    const bool complete = answer->is_array() && mrs.size() == listed;

    Records records;
    for (Mr& mr : mrs) update_one(place, folder, auto_on, mr, records);
    // Captures `poll`'s locals by reference, so it must not be kept beyond this call.
    const auto runner = [&](const Words& words) { return run(place, folder, words, *origin); };
    change_size::attach(place, folder, *origin, mrs, runner);
    for (Mr& mr : mrs) merge_one(place, folder, *origin, auto_on, mr, records);
    pipeline_jobs::attach(place, folder, *origin, mrs, runner);

    const Kind words = kind_words(origin->kind);
    Json o = Json::object();
    o["ok"] = true;
    o["forge"] = words.forge;
    o["sign"] = words.sign;
    o["repo"] = origin->path;
    o["listed"] = listed;
    o["complete"] = complete;
    Json list_json = Json::array();
    // Runs after all passes, so that the marks they left on the requests are in the answer.
    for (const Mr& mr : mrs) list_json.push_back(to_json(mr));
    o["mrs"] = std::move(list_json);
    o["merged"] = std::move(records.merged);
    o["refused"] = std::move(records.refused);
    o["size_refused"] = std::move(records.size_refused);
    o["updated"] = std::move(records.updated);
    o["update_conflicts"] = std::move(records.update_conflicts);
    o["update_failed"] = std::move(records.update_failed);
    return o;
}

namespace testing {
// Takes the locks one after another, never two together. The running set is left alone, since its
// keys go when their slots are destroyed.
void forget_memories() {
    {
        std::lock_guard guard(kept().lock);
        kept().entries.clear();
    }
    {
        std::lock_guard guard(refused().lock);
        refused().entries.clear();
    }
    std::lock_guard guard(size_told().lock);
    size_told().keys.clear();
}
std::size_t size_told_count() {
    std::lock_guard guard(size_told().lock);
    return size_told().keys.size();
}
// Inserts past the limit that `merge_one` applies: after filling an empty set with 1024 keys, the
// next size refusal brings the count down to 1.
void fill_size_told(std::size_t count) {
    std::lock_guard guard(size_told().lock);
    for (std::size_t i = 0; i < count; ++i) size_told().keys.insert("filler\0" + std::to_string(i));
}
}  // namespace testing

}  // namespace corvex::pipelines
