/*
 * Fills in why a pipeline failed. For each request, attach builds a cache key and answers from the
 * cache or calls read_jobs, which runs the forge's list command, lets pick choose and order the
 * jobs, and fetches a log where one can be asked for. log_of reduces each log to its telling
 * lines. The cache is shared by the whole process under one mutex, which now also takes, so now
 * must not be called with that lock held.
 */
#include "forges/failed_jobs.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forges/client_read.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/forge_read.hpp"

namespace corvex::pipeline_jobs {

namespace {

using pipelines::ForgeKind;
using pipelines::Words;
using Clock = std::chrono::steady_clock;

// The outcome of one finished read, an error as well as a job list. Without an expiry it stays
// valid until it is erased or the cache is emptied.
struct Entry {
    std::vector<FailedJob> jobs;
    std::optional<std::string> error;
    std::optional<Clock::time_point> expiry;
};

// The mutex guards both the entries and the replaceable clock.
struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, Entry> entries;
    testing::Clock clock;
};

Cache& cache() {
    static Cache c;
    return c;
}

Clock::time_point now() {
    auto& c = cache();
    testing::Clock clock;
    {
        // The clock is copied under the lock and called after its release, so a replacement clock
        // may itself use the cache functions.
        std::lock_guard guard(c.lock);
        clock = c.clock;
    }
    return clock ? clock() : Clock::now();
}

// The name is part of the cache key, so two forge kinds never share an entry.
std::string_view kind_name(ForgeKind kind) {
    switch (kind) {
        case ForgeKind::GitLab: return "gitlab";
        case ForgeKind::GitHub: return "github";
        case ForgeKind::Gitea: return "gitea";
    }
    return "github";
}

// The length of the UTF-8 character that starts with `lead`.
std::size_t char_len(unsigned char lead) {
    // Expects the first byte of a character in valid UTF-8; a continuation byte would be taken for
    // a two-byte lead.
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// The character ending at `end` (exclusive) and its start, in valid UTF-8.
std::pair<char32_t, std::size_t> last_char(std::string_view t, std::size_t end) {
    // Needs end to be above 0. It steps back over continuation bytes to the lead, then joins the
    // payload bits: for C3 A9 the lead gives 3, and 3 * 64 + 0x29 is U+00E9.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(t[start]);
    const std::size_t n = end - start;
    char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = start + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(t[i]) & 0x3F);
    return {c, start};
}

// Answers a byte offset that falls on a character boundary, so cutting there keeps the text valid;
// 0 means nothing but white space, which all_space relies on.
std::size_t trimmed_end(std::string_view t) {
    std::size_t end = t.size();
    while (end > 0) {
        const auto [c, start] = last_char(t, end);
        if (!utf8::is_space(c)) break;
        end = start;
    }
    return end;
}

bool all_space(std::string_view t) { return trimmed_end(t) == 0; }

// One overwritten version of a line with escape sequences, controls and
// C1 characters dropped and tabs made spaces.
void clean_into(std::string_view piece, std::string& out) {
    out.clear();
    const std::size_t n = piece.size();
    for (std::size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if (c == 0x1B) {
            // A lone escape at the end of the piece has nothing to introduce and is dropped.
            if (i + 1 >= n) break;
            const char next = piece[i + 1];
            if (next == ']') {
                // An operating system command runs to BEL or to ESC and a backslash. If neither
                // comes, the rest of the piece is dropped with it.
                std::size_t j = i + 2;
                for (; j < n; ++j) {
                    if (piece[j] == '\a') { ++j; break; }
                    if (piece[j] == '\x1B' && j + 1 < n && piece[j + 1] == '\\') { j += 2; break; }
                }
                i = j;
            } else if (next == '[') {
                // A control sequence ends at its first byte from 0x40 to 0x7E, so ESC "[31m"
                // disappears up to and including the "m". The min keeps an unfinished sequence
                // from moving past the end.
                std::size_t j = i + 2;
                while (j < n && !(piece[j] >= 0x40 && piece[j] <= 0x7E)) ++j;
                i = std::min(n, j + 1);
            } else {
                // Skips the whole character after the escape, since skipping one byte could leave
                // stray continuation bytes in the output.
                i += 1 + char_len(static_cast<unsigned char>(next));
            }
            continue;
        }
        if (c == '\t') {
            out += ' ';
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            ++i;
            continue;
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F; C2 A0 and above are printable or spacing
        // characters and are kept.
        if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(piece[i + 1]) <= 0x9F) {
            i += 2;
            continue;
        }
        const std::size_t len = std::min(char_len(c), n - i);
        out.append(piece.substr(i, len));
        i += len;
    }
}

// Matches substrings, so "0 errors" counts too. ASCII lines are lowered in the caller's scratch
// buffer, which spares an allocation per line on long logs; others go through the full Unicode
// lowering.
bool names_failure(std::string_view line, std::string& scratch) {
    const bool ascii = std::ranges::all_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        scratch.assign(line);
        for (char& c : scratch) c = text::lower_ascii(c);
    } else {
        scratch = utf8::lower_full(line);
    }
    const std::string_view low = scratch;
    return low.find("error") != std::string_view::npos || low.find("failed") != std::string_view::npos ||
           low.find("denied") != std::string_view::npos;
}

// Counts the bytes that are not continuation bytes, which in valid UTF-8 is the number of
// characters.
std::size_t char_count(std::string_view t) {
    return static_cast<std::size_t>(
        std::ranges::count_if(t, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Recognises a refusal of access from its message text alone; attach uses it to give the cache
// entry an expiry.
bool lower_has_rights(std::string_view text) {
    const std::string low = utf8::lower(text);
    for (const std::string_view w : {"401", "403", "unauthorized", "forbidden"})
        if (low.find(w) != std::string::npos) return true;
    return false;
}

struct Read {
    std::vector<FailedJob> jobs;
    std::optional<std::string> error;
    bool passing = false;  // a passing failure spoiled it: never cached
};

// A chosen job with the command that would fetch its log; without a command the job is listed
// without a log or a log error.
struct Picked {
    FailedJob job;
    std::optional<Words> log;
};

bool is_hex40(std::string_view sha) {
    return sha.size() == 40 && std::ranges::all_of(sha, [](char c) {
               return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// An id of 0 is treated like a missing one, so no log command is built for it.
std::optional<std::uint64_t> nonzero_id(const Json& v) {
    const auto id = forge_read::count(v, "id");
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// Gives each relevant job a rank, lower being more important, and keeps the first kJobsKept. An
// answer of the wrong shape yields an empty list, not an error. GitLab jobs A canceled, B failed
// but allowed to fail and C failed get ranks 2, 1 and 0 and come out as C, B, A.
std::vector<Picked> pick(const Json& answer, const pipelines::Origin& origin) {
    struct Ranked {
        int rank;
        Picked picked;
    };
    std::vector<Ranked> counted;
    const auto str = [](const Json& v, std::string_view key) {
        const Json* m = forge_read::member(v, key);
        return m ? s(*m) : std::string();
    };
    switch (origin.kind) {
        case ForgeKind::GitLab: {
            if (!answer.is_array()) return {};
            for (const Json& job : answer) {
                const Json* st = forge_read::member(job, "status");
                if (!st || !st->is_string()) continue;
                const std::string status = st->get<std::string>();
                int rank;
                if (status == "failed") rank = forge_read::flag(job, "allow_failure") ? 1 : 0;
                else if (status == "canceled") rank = 2;
                else continue;
                Picked p;
                p.job.name = str(job, "name");
                p.job.stage = str(job, "stage");
                p.job.reason = str(job, "failure_reason");
                // Without a failure reason the status itself is shown, such as "canceled".
                if (p.job.reason.empty()) p.job.reason = str(job, "status");
                if (const auto id = nonzero_id(job)) p.log = pipelines::argv::gl_trace(origin.host, origin.path, *id);
                counted.push_back({rank, std::move(p)});
            }
            break;
        }
        case ForgeKind::GitHub: {
            const Json* runs = forge_read::member(answer, "check_runs");
            if (!runs || !runs->is_array()) return {};
            for (const Json& run : *runs) {
                const std::string conclusion = forge_read::text(run, "conclusion");
                int rank;
                if (conclusion == "failure" || conclusion == "timed_out" || conclusion == "action_required" ||
                    conclusion == "startup_failure")
                    rank = 0;
                else if (conclusion == "cancelled") rank = 1;
                else continue;
                Picked p;
                p.job.name = str(run, "name");
                p.job.reason = str(run, "conclusion");
                const Json* app = forge_read::member(run, "app");
                // Check runs can come from other apps as well; a log is requested just for those
                // of GitHub Actions.
                const bool actions = app && forge_read::text(*app, "slug") == "github-actions";
                if (const auto id = nonzero_id(run); actions && id) p.log = pipelines::argv::gh_log(origin.path, *id);
                counted.push_back({rank, std::move(p)});
            }
            break;
        }
        case ForgeKind::Gitea: {
            const Json* statuses = forge_read::member(answer, "statuses");
            if (!statuses || !statuses->is_array()) return {};
            for (const Json& st : *statuses) {
                const Json* status = forge_read::member(st, "status");
                // The word is read from "status" when that is a string, else from "state". No log
                // command is set for these entries, so the description has to explain the failure.
                const std::string word =
                    status && status->is_string() ? status->get<std::string>() : forge_read::text(st, "state");
                if (word != "error" && word != "failure") continue;
                Picked p;
                p.job.name = str(st, "context");
                p.job.reason = str(st, "description");
                if (p.job.reason.empty()) p.job.reason = str(st, "status");
                if (p.job.reason.empty()) p.job.reason = "failed";
                counted.push_back({0, std::move(p)});
            }
            break;
        }
    }
    // The sort comes before the cut, so cancelled jobs listed early cannot push out real failures.
    // Being stable, it keeps the forge's order within a rank.
    std::ranges::stable_sort(counted, {}, &Ranked::rank);
    std::vector<Picked> out;
    for (auto& r : counted) {
        if (out.size() == kJobsKept) break;
        out.push_back(std::move(r.picked));
    }
    return out;
}

// Runs one list command and then at most five log commands, one after another. GitLab is asked by
// pipeline id, the others by head commit; an unusable id or commit ends the read before any
// command runs.
Read read_jobs(const pipelines::Pipeline& pipeline, const pipelines::Origin& origin, const Runner& run) {
    Words list;
    if (origin.kind == ForgeKind::GitLab) {
        const auto id = text::parse_u64(pipeline.id);
        if (!id || *id == 0) return {{}, "no pipeline id", false};
        list = pipelines::argv::gl_jobs(origin.host, origin.path, *id);
    } else {
        if (!is_hex40(pipeline.sha)) return {{}, "no head commit", false};
        const std::string sha = text::lower_ascii(pipeline.sha);
        list = origin.kind == ForgeKind::GitHub ? pipelines::argv::gh_checks(origin.path, sha)
                                                : forge_gitea::argv::status(origin.path, sha);
    }
    const auto ran = run(list);
    std::optional<Json> answer;
    std::string why;
    // The three tests go from no run, to a failing exit, to unreadable output, and the last one
    // also stores the parsed answer. If any of them fails, answer stays empty and why holds the
    // cause.
    if (!ran) why = ran.error().message;
    else if (ran->code != 0) why = pipelines::reason(*ran);
    else if (!(answer = pipelines::json_of(ran->out))) why = "the job list was not JSON";
    if (!answer) return {{}, "failed jobs not readable: " + redact(why), pipelines::transient(ran).has_value()};

    Read out;
    for (Picked& p : pick(*answer, origin)) {
        // The names come from the forge too and are shown beside the logs.
        p.job.name = redact(p.job.name);
        p.job.stage = redact(p.job.stage);
        p.job.reason = redact(p.job.reason);
        if (p.log) {
            const auto got = run(*p.log);
            if (!got || got->code != 0) {
                p.job.log_error = redact(got ? pipelines::reason(*got) : got.error().message);
                // One passing log failure marks the whole read, because caching it would fix the
                // incomplete result in place. The other jobs are still read and returned.
                if (pipelines::transient(got)) out.passing = true;
            } else {
                p.job.log = log_of(got->out);
            }
        }
        out.jobs.push_back(std::move(p.job));
    }
    return out;
}

}  // namespace

std::string s(const Json& value) {
    if (!value.is_string()) return {};
    // Made valid UTF-8 first, because the loop steps by the length each lead byte announces.
    const std::string text = utf8::lossy(value.get_ref<const std::string&>());
    std::string kept;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < 200;) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = char_len(c);
        const bool control = c < 0x20 || c == 0x7F ||
                             (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
        // Dropped controls do not use up the 200 characters. Trimming comes after the cut, so the
        // result can be shorter than the limit.
        if (!control) {
            kept.append(text, i, len);
            ++chars;
        }
        i += len;
    }
    return std::string(utf8::trim(kept));
}

std::string log_of(std::string_view output) {
    const std::string text = utf8::lossy(output);
    const std::string_view all = text;
    std::deque<std::string> kept;
    std::string cleaned, scratch;
    std::size_t pos = 0;
    // The bound includes the end, so text after the last newline is handled like any other line.
    while (pos <= all.size()) {
        std::size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        const std::string_view line = all.substr(pos, nl - pos);
        pos = nl + 1;
        // Carriage returns separate versions a terminal overwrote: the last
        // one that shows anything is the one the person saw.
        std::size_t end = line.size();
        bool found = false;
        for (;;) {
            // Walks back from the last carriage return. In "10%", CR, "failed", CR the piece after
            // the final CR is blank, so the next one, "failed", is taken and "10%" is never looked
            // at. This also copes with CR LF line ends. The test for end 0 prevents end - 1 from
            // wrapping around.
            const std::size_t cr = end == 0 ? std::string_view::npos : line.rfind('\r', end - 1);
            const std::size_t start = cr == std::string_view::npos ? 0 : cr + 1;
            clean_into(line.substr(start, end - start), cleaned);
            if (!all_space(cleaned)) {
                found = true;
                break;
            }
            if (cr == std::string_view::npos) break;
            end = cr;
        }
        if (!found) continue;
        cleaned.resize(trimmed_end(cleaned));
        if (!names_failure(cleaned, scratch)) continue;
        kept.push_back(cleaned);
        // Drops the oldest line, so memory for kept lines stays bounded however long the log is.
        if (kept.size() > kLogLines) kept.pop_front();
        if (nl == all.size()) break;
    }
    std::size_t total = 0;
    for (std::string& line : kept) {
        // Masking comes before shortening, so redact sees the complete line and not a fragment. A
        // longer line is then cut to 299 characters plus the ellipsis, 300 in all.
        line = redact(line);
        if (char_count(line) > kLogLineChars) line = utf8::first_chars(line, kLogLineChars - 1) + "…";
        total += line.size();
    }
    // The limit is in bytes and includes the newlines between lines. Eight lines of 300 bytes need
    // 2400 + 7, seven need 2106, six need 1805, so the two oldest go.
    while (!kept.empty() && total + kept.size() - 1 > kLogBytes) {
        total -= kept.front().size();
        kept.pop_front();
    }
    std::string out;
    for (const auto& line : kept) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

void attach(const hostfs::At& place, const std::filesystem::path& folder, const pipelines::Origin& origin,
            std::vector<pipelines::Mr>& requests, const Runner& run) {
    auto& c = cache();
    for (pipelines::Mr& mr : requests) {
        if (!mr.pipeline || mr.pipeline->id.empty()) continue;
        pipelines::Pipeline& p = *mr.pipeline;
        std::string key = place.alias().value_or("local");
        for (const std::string_view part : {std::string_view(folder.native()), kind_name(origin.kind),
                                            std::string_view(p.id), std::string_view(p.sha)}) {
            // The NUL separator keeps neighbouring parts apart: id "12" with commit "3" must not
            // give the same key as id "1" with "23".
            key += '\0';
            key += part;
        }
        if (p.status != "failed" && p.status != "canceled") {
            std::lock_guard guard(c.lock);
            // A pipeline that was retried and is running again loses its old result, so a second
            // failure under the same id is read afresh.
            c.entries.erase(key);
            continue;
        }
        // Taken before the guard, because now locks the same mutex.
        const auto at = now();
        {
            std::lock_guard guard(c.lock);
            const auto it = c.entries.find(key);
            // An entry without an expiry always hits. One that expires at second 700 hits at 699
            // and is read again at 700.
            if (it != c.entries.end() && !(it->second.expiry && *it->second.expiry <= at)) {
                p.failed_jobs = it->second.jobs;
                p.jobs_error = it->second.error;
                continue;
            }
        }
        // Runs without the lock, so two callers may read the same pipeline at once; the later
        // insertion then replaces the earlier.
        Read got = read_jobs(p, origin, run);
        // Copied to the request here, before the move into the cache entry empties got.
        p.failed_jobs = got.jobs;
        p.jobs_error = got.error;
        // The request still shows this result, but the next call asks the forge again.
        if (got.passing) continue;
        // A refusal on the list or on a single log is enough. It may end once access is granted,
        // so such an entry is retried after kRightsRetry instead of being kept.
        bool rights = got.error && lower_has_rights(*got.error);
        for (const auto& job : got.jobs) rights = rights || (job.log_error && lower_has_rights(*job.log_error));
        Entry entry{std::move(got.jobs), std::move(got.error), std::nullopt};
        // The time is read again so that the wait counts from the end of the commands, and before
        // the guard below for the same mutex.
        if (rights) entry.expiry = now() + kRightsRetry;
        std::lock_guard guard(c.lock);
        // A full cache is emptied whole instead of evicting single entries; the cost is that other
        // finished pipelines are read once more.
        if (c.entries.size() >= kCacheMax) c.entries.clear();
        c.entries.insert_or_assign(std::move(key), std::move(entry));
    }
}

namespace testing {
// Affects later calls of now; expiry times already stored stay as they are and are compared with
// the new clock.
void set_clock(Clock clock) {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    c.clock = std::move(clock);
}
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

}  // namespace corvex::pipeline_jobs
