/*
 * Turns a person's decision into one companion run and turns what came back into a JSON answer.
 * `ActionRunner` cleans the reason, lets `action_args` check the action and build the arguments,
 * runs them here or on a host, and hands the outcome to `parse_action`, which looks for known
 * refusal wording in `REFUSALS`. Once a run was tried, the folder's cached task reads are dropped
 * whatever the answer says. Failures come back as `ok` false with a code and a sentence.
 */
#include "tasks/actions.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/task_cache.hpp"
#include "cloud/task_record.hpp"
#include "companion/cloud_doc.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/platform.hpp"

namespace corvex::tasks {

// `refusal` takes the first row that matches, so the order matters for a text that holds the words
// of two rows. The words must stay lower case, because they are looked up in lowered text. Rows
// may share a code, as the two `worker_budget` rows do.
const std::array<Refusal, 11> REFUSALS = {{
    {"opt-in does not cover this vault", "worker_off",
     "Task pickup is off for this shared project, so agents cannot claim its tasks.",
     "Turn on task pickup for this shared project in your team's Corvex. Agents can claim on their next try; nothing "
     "needs a sync."},
    {"instance is not opted in", "worker_off",
     "Task pickup is off for this computer's Corvex (never turned on, or the owner stopped it), so agents cannot "
     "claim tasks.",
     "The project's owner turns task pickup on for this computer in your team's Corvex."},
    {"task budget is used up", "worker_budget",
     "Today's task pickup budget is used up, so agents cannot claim more tasks today.",
     "Raise the daily budget on the Task pickup page of your team's Corvex, or wait until it resets."},
    {"this agent is not on the bus", "worker_presence",
     "Your team's Corvex does not see this agent on the bus, so it cannot claim.",
     "The agent registers with ctx_agent in the task's role while its session runs, then claims again."},
    {"on the bus in another role than the task needs", "worker_role",
     "The agent is on the bus in another role than the task needs.",
     "Start a session with the task's role on it (the Orchestrator does this with cloud_start_on_task)."},
    {"owner's worker consent does not allow this agent", "worker_consent",
     "The task's role or the owner's worker consent does not allow this agent.",
     "The owner checks task pickup and the task's role in your team's Corvex."},
    {"worker mode is not enabled", "worker_off",
     "Task pickup is off for this shared project, so agents cannot claim its tasks.",
     "Turn on task pickup for this shared project in your team's Corvex. Agents can claim on their next try; nothing "
     "needs a sync."},
    {"worker mode was stopped", "worker_stopped",
     "Task pickup was stopped for this computer's Corvex, so agents cannot claim tasks.",
     "The project's owner turns task pickup on again in your team's Corvex."},
    {"worker mode is paused", "worker_paused", "Task pickup is paused on this computer, so agents cannot claim tasks.",
     "A person resumes it with Resume on this computer on the Tasks page; an agent cannot."},
    {"worker budget is used up", "worker_budget",
     "Today's task pickup budget is used up, so agents cannot claim more tasks today.",
     "Raise the daily budget on the Task pickup page of your team's Corvex, or wait until tomorrow."},
    {"worker opt-in cannot be read", "worker_unknown",
     "Corvex could not read the task pickup setting, so nothing is claimed.",
     "Check that this computer is connected to your team's Corvex, then try again."},
}};

namespace {

// An empty argument is not bare: unquoted, it would vanish from the line. Characters outside the
// small set, even `.` and `_`, lead to quoting.
bool act_bare(std::string_view a) {
    if (a.empty()) return false;
    for (char c : a) {
        if (!text::is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

// Text with nothing but blank lines gives an empty string, for which `parse_action` puts in a
// sentence of its own.
std::string act_first_line(std::string_view text) {
    for (auto line : text::lines(text)) {
        auto t = utf8::trim(line);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

// `said` keeps the companion's own wording, cut to 300 characters, beside the sentences of the
// row.
Json act_refused_row(const Refusal& row, std::string_view said) {
    Json a = Json::object();
    a["ok"] = false;
    a["code"] = std::string(row.code);
    a["error"] = std::string(row.error);
    a["fix"] = std::string(row.fix);
    a["said"] = cloud::clean(said, 300);
    return a;
}

}  // namespace

Json failed_answer(std::string_view code, std::string_view error) {
    Json a = Json::object();
    a["ok"] = false;
    a["code"] = std::string(code);
    a["error"] = std::string(error);
    return a;
}

// For example, `--reason` and `too big` become `cor-vex --reason 'too big'`.
std::string shell_line(const std::vector<std::string>& args) {
    std::string line = "cor-vex";
    const platform::Syntax posix(platform::Syntax::Posix);
    for (const auto& a : args) {
        line += ' ';
        line += act_bare(a) ? a : posix.quote(a);
    }
    return line;
}

// An empty `reason` counts as none given. The flags and the reason pair are collected per verb and
// joined with the number only at the end, so a refused action never gets an argument list.
ActionCheck action_args(const ActionArgs& args, const std::string& reason, std::uint64_t number) {
    using Words = std::vector<std::string>;
    Words flags;
    hostfs::cv::Extra pair;
    auto refuse = [](std::string s) { return ActionCheck{.args = {}, .refused = std::move(s)}; };
    if (args.verb == "decide") {
        // An unset `accept` is not taken as a no. A decline without a reason is valid here and
        // sends `--decline` with no `--reason`.
        if (!args.accept) return refuse("Say whether to accept.");
        flags.push_back(*args.accept ? "--accept" : "--decline");
        if (!reason.empty()) pair.emplace("--reason", reason);
    } else if (args.verb == "verify") {
        if (!args.accept) return refuse("Say whether to accept.");
        // Only a rejection needs the reason: accepting with an empty one goes on and leaves out
        // `--findings`.
        if (!*args.accept && reason.empty()) return refuse("A rejection needs a short reason.");
        flags = {"--verdict", *args.accept ? "accept" : "reject"};
        if (!reason.empty()) pair.emplace("--findings", reason);
    } else if (args.verb == "stop") {
        // `accept` plays no part in a stop; the reason alone decides whether it may run.
        if (reason.empty()) return refuse("Stopping a task needs a short reason.");
        pair.emplace("--reason", reason);
    } else {
        return refuse("Unknown task action " + utf8::shortened(args.verb) + ".");
    }
    return ActionCheck{.args = hostfs::cv::task(args.verb, number, flags, pair), .refused = {}};
}

Json ActionRunner::operator()(const ActionArgs& args) const {
    auto at = hostfs::At::of(m_host);
    if (!at) return failed_answer("invalid", at.error().message);
    // Cleaned before the check, so the test for an empty reason sees the very text that would be
    // sent.
    const std::string reason = cloud::clean(args.reason, kReasonChars);
    auto check = action_args(args, reason, m_number);
    if (!check.refused.empty()) return failed_answer("invalid", check.refused);
    if (at->here()) {
        std::error_code ec;
        // The `error_code` form does not throw, so a folder that cannot be examined becomes an
        // answer like any other failure.
        if (m_cwd.empty() || !std::filesystem::is_directory(m_cwd, ec)) return failed_answer("failed", "folder not found");
        auto ran = instance::run_argv_labelled(check.args, m_cwd, shell_line(check.args));
        Json answer = ran ? parse_action(ran->success, ran->out, ran->err) : failed_answer("failed", ran.error());
        // Dropped after failures as well: a run whose answer was not understood may still have
        // changed the task.
        cloud::forget_tasks(m_cwd);
        return answer;
    }
    if (auto ok = at->folder(m_cwd); !ok) return failed_answer("failed", cloud::clean(ok.error().message, 300));
    auto ran = at->corvex(m_cwd, check.args);
    // A host run reports a numeric code, and its output may not be valid UTF-8, so both are
    // converted to what `parse_action` takes.
    Json answer = ran ? parse_action(ran->code == 0, utf8::lossy(ran->out), ran->err)
                      : failed_answer("failed", cloud::clean(ran.error().message, 300));
    cloud::forget_tasks_at(*at->alias(), m_cwd);
    return answer;
}

// The pointer leads into the static table, so it stays valid and is not the caller's to free.
const Refusal* refusal(std::string_view text) {
    const std::string lowered = utf8::lower_full(text);
    for (const auto& row : REFUSALS) {
        if (lowered.find(row.words) != std::string::npos) return &row;
    }
    return nullptr;
}

// Judges in a fixed order: the wording of a companion that lacks the command, then a local-read
// document in `out`, then the exit status. A document outranks `ok`, so a `tasks.ack` counts as
// done even when the run ended in failure. A successful exit alone is not enough: without an ack
// the answer has `ok` false.
Json parse_action(bool ok, std::string_view out, std::string_view err) {
    std::string all(out);
    // The newline keeps the last line of `out` from running into the first line of `err`.
    all += '\n';
    all += err;
    for (std::string_view words : {"unknown tasks subcommand", "unknown command", "unrecognized subcommand"}) {
        if (all.find(words) != std::string::npos) return failed_answer("unsupported", "Needs a newer Corvex.");
    }
    const std::string first = act_first_line(all);
    if (auto doc = cloud::json_doc(out); doc && cloud::is_local_read(*doc)) {
        if (auto refused = cloud::local_error(*doc)) {
            // Known wording wins over the document's own code, which is passed on only when no row
            // matches.
            if (const Refusal* row = refusal(refused->message)) return act_refused_row(*row, refused->message);
            return failed_answer(refused->code, refused->message);
        }
        auto kind = doc->find("kind");
        if (kind != doc->end() && *kind == "tasks.ack") {
            std::optional<Json> record;
            if (auto t = doc->find("task"); t != doc->end()) record = cloud::local_task(*t);
            Json state = nullptr;
            auto change = doc->find("change");
            // A task record decides alone: if its `state` is missing or not a string, the answer
            // holds null and `change` is not consulted.
            if (record) {
                if (auto s = record->find("state"); s != record->end() && s->is_string()) state = *s;
            } else if (change != doc->end() && change->is_object()) {
                if (auto s = change->find("state"); s != change->end() && s->is_string()) state = *s;
            }
            Json a = Json::object();
            a["ok"] = true;
            a["contract"] = "local-read/1";
            a["state"] = std::move(state);
            a["task"] = record ? std::move(*record) : Json(nullptr);
            a["change"] = change != doc->end() ? *change : Json(nullptr);
            return a;
        }
        const std::string shown =
            kind != doc->end() && kind->is_string() ? cloud::clean(kind->get_ref<const std::string&>(), 60) : "none";
        return failed_answer("unconfirmed", "Corvex answered `" + shown + "`, not a tasks.ack: the action is not confirmed.");
    }
    if (!ok) {
        // The row is looked up in the whole text, while `said` gets only the first non-blank line.
        if (const Refusal* row = refusal(all)) return act_refused_row(*row, first);
        return failed_answer("failed", first.empty() ? std::string("Corvex refused the action.") : cloud::clean(first, 300));
    }
    return failed_answer("unconfirmed",
                         cloud::clean("Corvex gave no tasks.ack: " + (first.empty() ? std::string("no answer") : first), 300));
}

}  // namespace corvex::tasks
