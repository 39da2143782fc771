// Moving a group of sessions to a host: transcripts first, then git work.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "host_moves/remote_move.hpp"
#include "platform/off_main.hpp"
#include "remote/remote.hpp"
#include "session_data/reader.hpp"

namespace corvex::remote_move {

using namespace std::chrono_literals;

namespace {

// Each limit covers one call to a runner or one git process, not a whole move. The write limit is
// the longest because a complete transcript may stream through that single call.
constexpr auto kProbeLimit = 60s;
constexpr auto kWriteLimit = 600s;
constexpr auto kQueenLimit = 20s;
constexpr auto kTopsLimit = 15s;
// A transcript read whole to be sent; larger files are refused.
constexpr std::uintmax_t kTranscriptMax = std::uintmax_t{4} << 30;

// Gives the preflight and the move the same sentence, so a conflict found when planning reads the
// same as one found just before writing.
std::string conflict_there(const TxPlan& plan) {
    return fmt::format(
        "Its conversation on the host has lines of its own ({} bytes there, {} here). Nothing was replaced; compare "
        "the two files first.",
        plan.there, plan.here);
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& p : list) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

// --- transcripts ---

bool claude_id_ok(std::string_view id) {
    // The id is pasted into double-quoted shell text by tx_file, so hex digits and "-" keep out
    // quotes, "$", slashes and dots. The cast matters because isxdigit is undefined for negative
    // char values.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

std::string slug(std::string_view folder) { return session_data::slug(folder); }

// Decides what a target of `size` bytes needs to become `source`, given the target's bytes from
// `tail_from` to its end. With 1000 source bytes, a size of 800, tail_from 0 and a tail equal to
// the first 800 source bytes, the plan is Append from 800 with 200 bytes. If the target is longer
// than the source or its tail differs, the plan is Conflict.
TxPlan plan_transcript(std::string_view source, std::uint64_t size, std::uint64_t tail_from, std::string_view tail) {
    const std::uint64_t n = source.size();
    TxPlan plan;
    if (size == 0) {
        plan.kind = n == 0 ? TxPlan::Kind::Equal : TxPlan::Kind::New;
        plan.bytes = n;
        if (n == 0) plan.bytes = 0;
        return plan;
    }
    // The order of these tests matters: the first two keep the subtraction from wrapping and
    // substr from throwing on a position past the end. The tail length must match exactly, so a
    // probe that returned too few bytes becomes a conflict instead of an append. Bytes before
    // tail_from are not compared.
    if (n >= size && size >= tail_from && tail.size() == size - tail_from &&
        source.substr(tail_from, size - tail_from) == tail) {
        if (n == size) return TxPlan{TxPlan::Kind::Equal};
        plan.kind = TxPlan::Kind::Append;
        plan.from = size;
        plan.bytes = n - size;
        return plan;
    }
    plan.kind = TxPlan::Kind::Conflict;
    plan.there = size;
    plan.here = n;
    return plan;
}

// Adds its keys to an object that may already hold others, which lets Preflight::to_json place the
// plan beside the session's id and folder. Counts appear only for the kinds that set them, so a
// reader must look at "plan" first.
void TxPlan::put(Json& doc) const {
    switch (kind) {
        case Kind::None: doc["plan"] = "none"; break;
        case Kind::Equal: doc["plan"] = "equal"; break;
        case Kind::New:
            doc["plan"] = "new";
            doc["bytes"] = bytes;
            break;
        case Kind::Append:
            doc["plan"] = "append";
            doc["from"] = from;
            doc["bytes"] = bytes;
            break;
        case Kind::Conflict:
            doc["plan"] = "conflict";
            doc["there"] = there;
            doc["here"] = here;
            break;
    }
}

Json TxPlan::to_json() const {
    Json doc = Json::object();
    put(doc);
    return doc;
}

// Reads the output of the probe script: one line with the size and the tail's start, then the raw
// tail. `source` is the sending side's full transcript, and `what` names the probed file in error
// sentences.
std::expected<TxPlan, std::string> read_probe(const Run& run, std::string_view source, std::string_view what) {
    const auto nl = run.out.find('\n');
    // The script prints its header line even for a missing file, so output without a newline means
    // the probe itself did not get that far.
    if (nl == std::string::npos) return std::unexpected(fmt::format("{} could not be read ({})", what, last_line(run.err)));
    // Only the header is made valid UTF-8. The tail must stay byte for byte as received, since it
    // may begin in the middle of a character and is compared with the source.
    const std::string first = utf8::lossy(std::string_view(run.out).substr(0, nl));
    std::vector<std::uint64_t> numbers;
    std::size_t pos = 0;
    while (pos < first.size()) {
        while (pos < first.size() && text::is_ascii_space(first[pos])) ++pos;
        auto end = pos;
        while (end < first.size() && !text::is_ascii_space(first[end])) ++end;
        if (end > pos) {
            if (auto n = text::parse_u64(std::string_view(first).substr(pos, end - pos))) numbers.push_back(*n);
        }
        pos = end;
    }
    // Words that are not numbers were skipped above, so the test is for exactly two numbers, in
    // the order size, then start.
    if (numbers.size() != 2) return std::unexpected(fmt::format("{} could not be read", what));
    return plan_transcript(source, numbers[0], numbers[1], std::string_view(run.out).substr(nl + 1));
}

// Returns the folder and the file with $HOME left unexpanded. Scripts must put them in double
// quotes so the remote shell fills in its own home; single quotes would keep the text literal.
std::pair<std::string, std::string> tx_file(std::string_view folder, std::string_view id) {
    std::string dir = "$HOME/.claude/projects/" + slug(folder);
    std::string file = dir + "/" + std::string(id) + ".jsonl";
    return {dir, file};
}

// Reads the local transcript whole, probes the host's copy and returns the plan with the bytes it
// was made from, so the writer sends exactly what was compared. A session without a local
// transcript gives a None plan and empty bytes, which is no error.
std::expected<std::pair<TxPlan, std::string>, std::string> check_transcript(const Runner& host, std::string_view home,
                                                                           const Tx& tx) {
    // These checks come before any path is built, because the id and folders go on to form both a
    // local path and shell text.
    if (!claude_id_ok(tx.claude_id) || !path_ok(tx.cwd) || !path_ok(tx.rcwd)) {
        return std::unexpected(std::string("invalid session"));
    }
    auto path = session_data::transcript_path(tx.cwd, tx.claude_id);
    if (!path) return std::pair{TxPlan{}, std::string()};
    auto bytes = state_file::read_bytes(*path, kTranscriptMax, state_file::Links::Follow);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", path->string(), bytes.error().message));
    if (!*bytes) return std::pair{TxPlan{}, std::string()};
    const auto file = tx_file(absolute(home, tx.rcwd), tx.claude_id).second;
    std::string script;
    script += "f=\"" + file + "\"\n";
    script += "if [ -f \"$f\" ]; then s=$(stat -c %s \"$f\"); else s=0; fi\n";
    // Only the last 64 KiB are fetched. For a size of 100000, from is 34464 and 65536 bytes come
    // back; a file of 65536 bytes or fewer is fetched from 0.
    script += "from=$((s > 65536 ? s - 65536 : 0))\n";
    script += "echo \"$s $from\"\n";
    // tail counts bytes from 1, hence from + 1. head caps the output at the size already printed,
    // so lines added to the file after stat do not make the tail longer than the header says.
    script += "if [ \"$s\" -gt 0 ]; then tail -c +$((from + 1)) \"$f\" | head -c $((s - from)); fi\n";
    auto ran = host(script, std::nullopt, kProbeLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    auto plan = read_probe(*ran, **bytes, "the host's transcript");
    if (!plan) return std::unexpected(std::move(plan).error());
    return std::pair{*plan, std::move(**bytes)};
}

// The write command of a plan: a new file goes to a temporary sibling and
// takes the transcript's name only when every byte arrived, so a cut stream
// never leaves a shortened transcript in place. `size` is the shell command
// that prints a file's size on that side, with "FILE" for the file.
std::string write_command(const TxPlan& plan, std::uint64_t total, std::string_view size_of_tmp) {
    // An append has no size test of its own here; the caller must compare the file's final size.
    // The shell variable f must already be set when either form runs.
    if (plan.kind == TxPlan::Kind::Append) return "cat >> \"$f\"";
    // A failure of cat, of the size test or of mv reaches the same clean-up branch, which removes
    // the temporary file and exits with 1. Doubled braces are fmt's escape for single ones.
    return fmt::format(
        "cat > \"$f.tmp\" && [ \"$({})\" = {} ] && mv -f \"$f.tmp\" \"$f\" || {{ rm -f \"$f.tmp\"; echo 'the "
        "transcript arrived incomplete' >&2; exit 1; }}",
        size_of_tmp, total);
}

namespace {

// Writes one planned transcript to the host; the bytes sent, or the sentence.
std::expected<std::uint64_t, std::string> write_to_host(const Runner& host, std::string_view folder,
                                                        std::string_view id, const TxPlan& plan, std::string bytes) {
    // Taken before `bytes` may be moved from. It is the size the host's file must have afterwards,
    // for an append as well as for a new file.
    const std::uint64_t total = bytes.size();
    const auto [dir, file] = tx_file(folder, id);
    std::string input = plan.kind == TxPlan::Kind::Append ? bytes.substr(plan.from) : std::move(bytes);
    const std::uint64_t sent = input.size();
    std::string script;
    script += "set -e\n";
    // Files and folders created by this script are open to their owner only.
    script += "umask 077\n";
    script += "f=\"" + file + "\"\n";
    script += "mkdir -p \"" + dir + "\"\n";
    script += write_command(plan, total, "stat -c %s \"$f.tmp\"") + "\n";
    script += "stat -c %s \"$f\"\n";
    auto ran = host(script, std::move(input), kWriteLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    // Unreadable output counts as 0, which can never equal `total` here: both New and Append plans
    // need a source that is not empty.
    const auto number = text::parse_u64(utf8::trim(ran->out)).value_or(0);
    // Catches an append that was cut short. The host then holds a longer beginning of the same
    // transcript, which a later probe can plan as another append.
    if (!ran->ok || number != total) {
        return std::unexpected(fmt::format("the transcript is {} bytes on the host, {} here ({})", number, total,
                                           last_line(ran->err)));
    }
    return sent;
}

}  // namespace

// --- moving sessions to a host ---

Json Preflight::to_json() const {
    Json doc = Json::object();
    doc["home"] = home;
    doc["rcwd"] = rcwd;
    doc["top"] = top;
    doc["repo"] = repo;
    doc["branch"] = branch ? Json(*branch) : Json(nullptr);
    doc["behind"] = behind;
    doc["changed"] = changed;
    doc["changed_total"] = changed_total;
    doc["stays"] = stays;
    doc["secrets"] = secrets;
    doc["same"] = same;
    Json txs = Json::array();
    for (const auto& t : transcripts) {
        Json one = Json::object();
        one["claude_id"] = t.claude_id;
        one["rcwd"] = t.rcwd;
        t.plan.put(one);
        txs.push_back(std::move(one));
    }
    doc["transcripts"] = std::move(txs);
    doc["blocked"] = blocked ? Json(*blocked) : Json(nullptr);
    return doc;
}

// Builds the preflight and writes nothing itself. An obstacle the user can resolve goes into
// `blocked` of a normal result; the error side is for checks that could not be carried out.
std::expected<Preflight, std::string> plan_with(const Runner& here, const Runner& host, std::string_view home,
                                                std::string_view cwd, std::string_view rcwd, bool queen,
                                                const std::vector<Tx>& transcripts) {
    if (!path_ok(cwd) || !path_ok(rcwd)) return std::unexpected(std::string("invalid folder"));
    Preflight pf;
    pf.home = std::string(home);
    pf.rcwd = absolute(home, rcwd);
    const std::string label = "the host's " + pf.rcwd;

    for (const auto& tx : transcripts) {
        auto checked = check_transcript(host, home, tx);
        if (!checked) return std::unexpected(std::move(checked).error());
        const TxPlan& plan = checked->first;
        // The first conflict keeps its sentence, but the remaining transcripts are still checked
        // so that each one has its plan in the result.
        if (plan.kind == TxPlan::Kind::Conflict && !pf.blocked) pf.blocked = conflict_there(plan);
        pf.transcripts.push_back(TxCheck{tx.claude_id, absolute(home, tx.rcwd), plan});
    }

    // This kind of session never reaches the git steps, so `repo` stays false and move_with does
    // no git work for it.
    if (queen) {
        // The printed word is the answer; the closing "true" keeps an absent .git from looking
        // like a failed command.
        auto ran = host(fmt::format("[ -e {}/.git ] && echo git; true", remote::sq(pf.rcwd)), std::nullopt, kQueenLimit);
        if (!ran) return std::unexpected(std::move(ran).error());
        if (utf8::trim(ran->out) == "git") {
            pf.blocked = fmt::format(
                "{} on the host has a .git folder. The Orchestrator's folder stays private (no git); ask the lead to "
                "remove it. Nothing was moved.",
                pf.rcwd);
        }
        return pf;
    }

    auto read = read_both_as(here, host, cwd, pf.rcwd, label, Names{"this computer", "the host"});
    if (!read) return std::unexpected(std::move(read).error());
    // A folder outside git is no obstacle: the plan returns with `repo` false and only the
    // transcripts are moved.
    if (std::holds_alternative<NotRepo>(*read)) return pf;
    if (auto* refusal = std::get_if<Refusal>(&*read)) {
        pf.blocked = refusal->sentence;
        return pf;
    }
    const Both& both = std::get<Both>(*read);
    const State& mine = both.from;
    const State& theirs = both.to;
    pf.repo = true;
    pf.top = mine.top;
    pf.branch = mine.branch;
    pf.same = mine.same_work(theirs);
    // True whenever the two heads differ; the comparison does not tell which side has the newer
    // commits.
    pf.behind = mine.head != theirs.head;
    pf.stays = both.left_out;

    if (auto why = block(mine, theirs, label, "this computer")) {
        if (!pf.blocked) pf.blocked = *why;
        return pf;
    }
    if (pf.same) return pf;

    // Two comparisons are needed, head to index tree and index tree to work tree, since a file can
    // be staged and then edited again. Such a file is in both lists, and sorting before unique
    // leaves it once.
    auto staged = names(here, mine.top, "d", *mine.head, *mine.itree);
    if (!staged) return std::unexpected(std::move(staged).error());
    auto unstaged = names(here, mine.top, "d", *mine.itree, *mine.wtree);
    if (!unstaged) return std::unexpected(std::move(unstaged).error());
    std::vector<std::string> changed = std::move(*staged);
    changed.insert(changed.end(), unstaged->begin(), unstaged->end());
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

    for (const auto& p : changed) {
        if (secret_like(p)) pf.secrets.push_back(p);
    }
    if (!pf.secrets.empty()) {
        // Replaces a transcript conflict found earlier, whereas the check of unpushed commits
        // below only fills an empty `blocked`.
        pf.blocked = fmt::format(
            "Uncommitted files that look like secrets never leave this computer: {}. Commit them elsewhere, move them "
            "out of the folder, or ignore them, then move again.",
            joined(pf.secrets));
    }
    // With equal heads there are no commits to send, so the search through unpushed ones is
    // skipped.
    if (pf.behind) {
        auto out = unpushed(here, mine.top, *mine.head, theirs.head);
        if (!out) return std::unexpected(std::move(out).error());
        std::vector<std::string> found;
        for (const auto& p : *out) {
            if (secret_like(p)) found.push_back(p);
        }
        if (!found.empty()) {
            if (!pf.blocked) {
                pf.blocked = fmt::format(
                    "Unpushed commits on this computer contain files that look like secrets: {}. The move would push "
                    "them to origin and the host, so nothing was moved. Take them out of those commits (git rebase -i, "
                    "or git rm --cached and amend), then move again.",
                    joined(found));
            }
            // Both sources of secrets end up in one sorted list without repeats, even when another
            // reason already fills `blocked`.
            pf.secrets.insert(pf.secrets.end(), found.begin(), found.end());
            std::sort(pf.secrets.begin(), pf.secrets.end());
            pf.secrets.erase(std::unique(pf.secrets.begin(), pf.secrets.end()), pf.secrets.end());
        }
    }
    // The total is taken before the list is cut to kChangedShown, so it still counts the names
    // that are dropped.
    pf.changed_total = changed.size();
    if (changed.size() > kChangedShown) changed.resize(kChangedShown);
    pf.changed = std::move(changed);
    return pf;
}

// Makes its own plan instead of accepting one, and turns any block into an error before the first
// write. The order is private folder, transcripts, git work; a failure in a later step does not
// undo earlier ones.
std::expected<Moved, std::string> move_with(const Runners& here, const Runners& host, std::string_view home,
                                            std::string_view cwd, std::string_view rcwd, bool queen,
                                            const std::vector<Tx>& transcripts) {
    auto pf = plan_with(here, host, home, cwd, rcwd, queen, transcripts);
    if (!pf) return std::unexpected(std::move(pf).error());
    if (pf->blocked) return std::unexpected(*pf->blocked);
    Moved moved;
    moved.home = pf->home;
    moved.rcwd = pf->rcwd;

    if (queen) {
        const std::string folder = remote::sq(pf->rcwd);
        // chmod runs separately because mkdir -p leaves the mode of an existing folder as it was.
        auto ran = host(fmt::format("mkdir -p {} && chmod 700 {}", folder, folder), std::nullopt, kQueenLimit);
        if (!ran) return std::unexpected(std::move(ran).error());
        if (!ran->ok) {
            return std::unexpected(
                fmt::format("{} could not be made private on the host ({})", pf->rcwd, last_line(ran->err)));
        }
    }
    for (const auto& tx : transcripts) {
        // Checked again because the preflight keeps no transcript bytes and the host's file may
        // have changed since. A conflict appearing now stops the move, while transcripts already
        // written stay on the host.
        auto checked = check_transcript(host, home, tx);
        if (!checked) return std::unexpected(std::move(checked).error());
        auto& [plan, bytes] = *checked;
        if (plan.kind == TxPlan::Kind::Conflict) return std::unexpected(conflict_there(plan));
        // Equal and None need no write, so repeating a move that stopped halfway skips the
        // transcripts that already arrived.
        if (plan.kind != TxPlan::Kind::New && plan.kind != TxPlan::Kind::Append) continue;
        auto sent = write_to_host(host, absolute(home, tx.rcwd), tx.claude_id, plan, std::move(bytes));
        if (!sent) return std::unexpected(std::move(sent).error());
        moved.transcript_bytes += *sent;
    }
    if (pf->repo && !pf->same) {
        auto done = move_work(here, host, cwd, pf->rcwd, "the host's " + pf->rcwd, Names{"this computer", "the host"},
                              moved);
        if (!done) return std::unexpected(std::move(done).error());
    }
    return moved;
}

// Gives one entry per folder in the order received, so callers can match them by index. A folder
// outside git, a failed start or a timeout gives an empty entry. Folders are asked one after
// another, each with its own limit: four that hang could take about 60 seconds.
std::vector<std::optional<std::string>> tops(const std::vector<std::string>& cwds) {
    std::vector<std::optional<std::string>> out;
    for (const auto& cwd : cwds) {
        process::Command git("git", {"-C", cwd, "rev-parse", "--show-toplevel"});
        auto ran = off_main::output_within(std::move(git), kTopsLimit);
        std::optional<std::string> top;
        if (ran && ran->status.success()) {
            std::string t(utf8::trim(ran->out));
            if (!t.empty() && t.front() == '/') top = std::move(t);
        }
        out.push_back(std::move(top));
    }
    return out;
}

}  // namespace corvex::remote_move
