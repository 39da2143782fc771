/*
 * Turns the companion's worker status, read as labelled text or as JSON, into answers for callers.
 * `worker` passes the text form to `parse_worker`, then runs the JSON form for `can_turn_on`
 * unless the answer failed or is paused. `worker_resume` ends in `worker`, so it reports the state
 * found after the resume. `worker_turn_on_plan` needs the JSON form alone and gives the same
 * refusal for every way it can fail. No state is kept here between calls.
 */
#include "tasks/worker.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/cloud_doc.hpp"
#include "platform/platform.hpp"
#include "tasks/actions.hpp"
#include "tasks/local_tasks.hpp"

namespace corvex::tasks {
namespace {

// Skips blank lines; an empty result means there was no text at all, and callers then put their
// own sentence in its place.
std::string wk_first_line(std::string_view text) {
    for (auto line : text::lines(text)) {
        auto t = utf8::trim(line);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

bool wk_is_folder(const std::string& cwd) {
    std::error_code ec;
    return !cwd.empty() && std::filesystem::is_directory(cwd, ec);
}

// Only the text before the first space reaches `decimal`: "2 projects" is read as "2".
std::optional<std::uint64_t> wk_first_word_number(std::string_view value) {
    value = utf8::trim(value);
    std::size_t end = 0;
    while (end < value.size() && !text::is_ascii_space(value[end])) ++end;
    return cloud::decimal(value.substr(0, end), true);
}

// A failed run, unreadable JSON and a missing or non-boolean field all count as false, so false
// does not prove the companion said no.
bool wk_worker_on(const instance::Outcome& ran) {
    if (!ran || !ran->success) return false;
    auto doc = cloud::json_doc(ran->out);
    if (!doc) return false;
    const Json* v = nullptr;
    if (auto c = doc->find("capabilities"); c != doc->end() && c->is_object()) {
        if (auto w = c->find("worker_on"); w != c->end()) v = &*w;
    }
    return v && v->is_boolean() && v->get<bool>();
}

// A code without a row gets the first row, so the table must never be empty.
const Refusal& wk_first_row(std::string_view code) {
    for (const auto& row : REFUSALS) {
        if (row.code == code) return row;
    }
    return REFUSALS.front();
}

}  // namespace

// The first matching line wins, and the label must open the trimmed line in the same letter case.
// A label with nothing after it gives an empty string, which differs from no label at all.
std::optional<std::string> labelled(std::string_view text, std::string_view label) {
    for (auto line : text::lines(text)) {
        auto t = utf8::trim(line);
        if (t.starts_with(label)) return std::string(utf8::trim(t.substr(label.size())));
    }
    return std::nullopt;
}

Json refusal_list() {
    Json list = Json::array();
    for (const auto& row : REFUSALS) {
        Json r = Json::object();
        r["when"] = std::string(row.words);
        r["code"] = std::string(row.code);
        r["title"] = std::string(row.error);
        r["fix"] = std::string(row.fix);
        list.push_back(std::move(r));
    }
    return list;
}

// The mode line decides, not the exit: once "Worker mode:" is found the answer is ok even when
// `succeeded` is false, which only picks the failure code when that line is missing.
Json parse_worker(bool succeeded, std::string_view out, std::string_view err) {
    std::string all(out);
    // Keeps the last output line and the first error line from fusing into one, which would hide a
    // label from the line search.
    all += '\n';
    all += err;
    const Json refusals = refusal_list();
    auto failure = [&](std::string_view code, std::string error) {
        Json a = failed_answer(code, error);
        a["refusals"] = refusals;
        return a;
    };
    if (needs_newer(all)) return failure("unsupported", "Worker mode needs a newer Corvex.");
    auto mode = labelled(all, "Worker mode:");
    if (!mode) {
        const std::string first = wk_first_line(all);
        return failure(succeeded ? "unknown" : "failed", cloud::clean(first.empty() ? "Corvex gave no answer." : first, 300));
    }
    Json vaults = nullptr;
    if (auto opted = labelled(all, "Opted in:")) {
        if (auto n = wk_first_word_number(*opted)) vaults = *n;
    }
    // Wording that matches no prefix below stays "unknown" with an empty `code`: the answer is
    // still ok, but carries no code, title or fix.
    std::string state = "unknown";
    std::string_view code;
    if (mode->starts_with("active")) {
        state = "active";
    } else if (mode->starts_with("not opted in")) {
        state = "off";
        code = "worker_off";
    } else if (mode->starts_with("stopped")) {
        state = "stopped";
        code = "worker_stopped";
    } else if (mode->starts_with("paused")) {
        state = "paused";
        code = "worker_paused";
    }
    Json a = Json::object();
    a["ok"] = true;
    a["state"] = state;
    a["on"] = state == "active";
    a["vaults"] = std::move(vaults);
    a["refusals"] = refusals;
    if (auto today = labelled(all, "Tasks today:")) {
        std::string_view v = *today;
        // For "3 of 10" the separator is at 1, so "3" is the used part and the cap starts at 1 + 4
        // = 5, "10". Without a separator the whole value is the used part and no cap is set.
        const std::size_t of = v.find(" of ");
        std::string_view used = utf8::trim(v.substr(0, of));
        if (auto n = cloud::decimal(used, true)) a["tasks_used"] = *n;
        if (of != std::string_view::npos) {
            if (auto n = cloud::decimal(utf8::trim(v.substr(of + 4)), true)) a["tasks_cap"] = *n;
        }
    }
    if (auto turned = labelled(all, "Turned on:")) {
        const std::string lower = utf8::lower(*turned);
        bool automatic = false;
        // Negation is tested first because "not connected" also contains "connect" and would
        // otherwise count as automatic.
        if (lower.find("not ") == std::string::npos) {
            automatic = lower.find("connect") != std::string::npos || lower.starts_with("automatic") ||
                        lower.find("backfill") != std::string::npos;
        }
        a["auto"] = automatic;
    }
    if (code == "worker_off") {
        a["code"] = "worker_off";
        a["title"] = "Task pickup is off on this computer, so agents cannot claim tasks.";
        a["fix"] =
            "Turn on task pickup for this computer and choose its shared projects in your team's Corvex. Agents can "
            "claim on their next try; nothing needs a sync.";
    } else if (!code.empty()) {
        const Refusal& row = wk_first_row(code);
        a["code"] = std::string(code);
        a["title"] = std::string(row.error);
        a["fix"] = std::string(row.fix);
    }
    return a;
}

Json worker(const std::string& cwd) {
    // The status can be asked without a project, so an empty or missing folder falls back to the
    // home folder.
    const std::string folder = wk_is_folder(cwd) ? cwd : platform::home().string();
    // Argument vectors, with the error output joined to the output as "2>&1" would.
    auto ran = instance::run_argv_labelled({"cloud", "worker", "status"}, folder, "cor-vex cloud worker status 2>&1");
    if (!ran) return failed_answer("failed", ran.error());
    Json a = parse_worker(ran->success, ran->out + ran->err, "");
    if (a["ok"] == true && a["state"] != "paused") {
        auto json_form = instance::run_argv_labelled({"cloud", "worker", "status", "--json"}, folder,
                                                  "cor-vex cloud worker status --json 2>&1");
        if (json_form) json_form->out += json_form->err;
        // A failed second run only makes this false; the state already read stands.
        a["can_turn_on"] = wk_worker_on(json_form);
    }
    return a;
}

Json worker_resume() {
    const std::string home = platform::home().string();
    auto ran = instance::run_argv({"cloud", "worker", "resume"}, home);
    if (!ran) return failed_answer("failed", ran.error());
    if (!ran->success) {
        // Error output goes first here, so its first line is preferred over ordinary output as the
        // message.
        const std::string first = wk_first_line(ran->err + "\n" + ran->out);
        return failed_answer("failed", cloud::clean(first.empty() ? "Corvex did not resume worker mode." : first, 300));
    }
    return worker(home);
}

// All or nothing: one vault id that is not a string refuses the whole plan, so a plan never lists
// fewer vaults than the companion named.
Json parse_turn_on_plan(bool succeeded, std::string_view out) {
    const Json stayed_off = failed_answer("failed", kStayedOff);
    if (!succeeded) return stayed_off;
    auto doc = cloud::json_doc(out);
    if (!doc) return stayed_off;
    const Json& d = *doc;
    // Returns a pointer into `doc`, or null when the field is absent or `o` is not an object; the
    // pointers hold only while `doc` lives, so the answer takes copies.
    auto at = [](const Json& o, const char* name) -> const Json* {
        if (!o.is_object()) return nullptr;
        auto it = o.find(name);
        return it == o.end() ? nullptr : &*it;
    };
    const Json* caps = at(d, "capabilities");
    const Json* on = caps ? at(*caps, "worker_on") : nullptr;
    if (!on || !on->is_boolean() || !on->get<bool>()) return stayed_off;
    const Json* turn_on = at(d, "turn_on");
    const Json* body = turn_on ? at(*turn_on, "body") : nullptr;
    const Json* ids = body ? at(*body, "vaults") : nullptr;
    // Passing this check also proves `body` is non-null, which the reads of `*body` further down
    // rely on.
    if (!ids || !ids->is_array() || ids->empty()) return stayed_off;
    for (const auto& id : *ids) {
        if (!id.is_string()) return stayed_off;
    }
    const Json* names = turn_on ? at(*turn_on, "vaults") : nullptr;
    Json vaults = Json::array();
    for (const auto& id : *ids) {
        // The id doubles as the name until a better one is found. The first entry with this id
        // settles it: if its name is blank, "v1" stays "v1" and later entries are not tried.
        std::string name = id.get<std::string>();
        if (names && names->is_array()) {
            for (const auto& entry : *names) {
                const Json* vid = at(entry, "vault_id");
                if (!vid || !vid->is_string() || *vid != id) continue;
                const Json* n = at(entry, "name");
                if (n && n->is_string() && !utf8::trim(n->get_ref<const std::string&>()).empty()) name = n->get<std::string>();
                break;
            }
        }
        vaults.push_back(Json{{"id", id}, {"name", std::move(name)}});
    }
    const Json* budget = at(*body, "daily_budget");
    const Json* prev = at(*body, "prev_optin_id");
    Json a = Json::object();
    a["ok"] = true;
    a["vaults"] = std::move(vaults);
    a["ids"] = *ids;
    // The budget is passed on with whatever type it came in, while a previous opt-in id that is
    // not a string becomes null.
    a["daily_budget"] = budget ? *budget : Json(nullptr);
    a["prev_optin_id"] = prev && prev->is_string() ? *prev : Json(nullptr);
    return a;
}

Json worker_turn_on_plan(const std::string& cwd) {
    // Unlike `worker`, there is no fallback to the home folder: a plan is made only for a folder
    // that exists.
    if (utf8::trim(cwd).empty() || !wk_is_folder(cwd)) return failed_answer("failed", kStayedOff);
    auto ran = instance::run_argv({"cloud", "worker", "status", "--json"}, cwd);
    if (!ran) return failed_answer("failed", kStayedOff);
    return parse_turn_on_plan(ran->success, ran->out);
}

}  // namespace corvex::tasks
