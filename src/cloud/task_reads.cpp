/*
 * Answers a task list or single task read by trying its sources in order and turning each outcome,
 * errors included, into a JSON answer. The cached entry points `tasks`, `tasks_at` and
 * `task_show_at` check the folder, then give a key and a loader to `reads_through_cache`;
 * `task_show` is such a loader and reads directly. On this computer a loader asks the service,
 * then `json_or_text`, whose marker tells which parser the output needs. On a host it makes one
 * run through `hostfs::At` and picks the parser from the output.
 */
#include "cloud/task_reads.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "cloud/task_lists.hpp"
#include "cloud/task_record.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_routes.hpp"

namespace corvex::cloud {
namespace {

// The quotes belong to the searched text: only the contract written as a JSON string matches, not
// the bare words in a message.
constexpr std::string_view kReadsContract = "\"local-read/1\"";
constexpr std::string_view kReadsShowFailed = "cor-vex cloud tasks show failed";
constexpr std::string_view kReadsNoAnswer = "Corvex gave no answer.";
constexpr std::string_view kReadsHeader = "Cloud task #";
constexpr std::size_t kReadsLineChars = 240;
constexpr std::size_t kReadsFieldChars = 2000;

bool reads_is_folder(const std::string& cwd) {
    std::error_code ec;
    // The `error_code` form turns a failed lookup into false where the other overload would throw.
    return !cwd.empty() && std::filesystem::is_directory(cwd, ec);
}

Json reads_list_failure(std::string error) {
    Json a = Json::object();
    a["ok"] = false;
    a["error"] = std::move(error);
    a["tasks"] = Json::array();
    return a;
}

Json reads_failure(std::string error) {
    Json a = Json::object();
    a["ok"] = false;
    a["error"] = std::move(error);
    return a;
}

Answer reads_share(Json doc) { return std::make_shared<const Json>(std::move(doc)); }

// Two tries through the cache; a second account switch gives the
// account-switch answer.
Answer reads_through_cache(const std::string& key, bool force, const std::function<Json()>& loader) {
    for (int run = 0; run < 2; ++run) {
        // None means an account switch overtook the read, so the second round asks again under the
        // account that is now current.
        if (auto answer = shared_once(key, force, loader)) return std::move(*answer);
    }
    Json empty = Json::object();
    // This helper does not know whether the key names a list or a task, so a single task's
    // account-switch answer carries the empty `tasks` too.
    empty["tasks"] = Json::array();
    return reads_share(account_scope::changed(empty));
}

Json reads_list_here(const std::string& cwd) {
    if (auto reply = instance::read_route_within("tasks.list", std::nullopt, {{"project_root", cwd}},
                                                 instance::kReadLimit)
                         .reply()) {
        // A reply that holds no "local-read/1" document is passed over and the command line is
        // asked. A refusal is a document as well, so it ends the search here.
        if (auto answer = parse_local_tasks(reply->body)) return std::move(*answer);
    }
    auto ran = json_or_text(hostfs::cv::tasks_list(true), {"cloud", "tasks", "list"}, cwd);
    if (!ran) return reads_list_failure(ran.error());
    // The marker means the text form follows, so the document reader is skipped and the parser
    // gets only what comes after the marker, with the text run's own success.
    if (auto marker = ran->out.find(kMarker); marker != std::string::npos)
        return parse_tasks(ran->success, std::string_view(ran->out).substr(marker + kMarker.size()), ran->err);
    if (auto answer = parse_local_tasks(ran->out)) return std::move(*answer);
    // Reached when the output named the contract but no document could be read from it.
    return parse_tasks(ran->success, ran->out, ran->err);
}

Json reads_list_on_host(const hostfs::At& at, const std::string& cwd) {
    Json answer;
    if (auto ran = at.corvex_text(cwd, hostfs::cv::tasks_list(true)); !ran) {
        answer = reads_list_failure(ran.error().message);
    } else if (auto doc = parse_local_tasks(ran->text)) {
        answer = std::move(*doc);
    } else {
        answer = parse_tasks(ran->ok, ran->text, ran->err);
    }
    // Set after all three branches, so failures carry the host too. `alias()` is dereferenced, so
    // this function must be called only for a place that is not `here()`.
    answer["host"] = *at.alias();
    return answer;
}

// The words of a failed read (`failure_words`) from `first` then `second`,
// cut to 240 characters; marker lines are passed over when `skip_marker`.
std::optional<std::string> reads_failure_line(std::string_view first, std::string_view second, bool skip_marker) {
    return failure_words(first, second, kReadsLineChars, skip_marker ? std::string_view(kMarker) : std::string_view());
}

// A "local-read/1" document: its refusal, or its document answer.
Json reads_finished(const Json& doc) {
    if (auto refusal = local_error(doc)) {
        Json a = reads_failure(std::move(refusal->message));
        a["code"] = std::move(refusal->code);
        return a;
    }
    return shown(doc);
}

Json reads_text_answer(std::uint64_t number, std::string_view text) {
    Json a = Json::object();
    a["ok"] = true;
    // A null contract tells callers that the record came from text and holds just the fields of
    // `parse_show_text`.
    a["contract"] = nullptr;
    a["task"] = parse_show_text(number, text);
    return a;
}

Json reads_show_on_host(const hostfs::At& at, const std::string& cwd, std::uint64_t number) {
    auto ran = at.corvex_text(cwd, hostfs::cv::tasks_show(number));
    if (!ran) return reads_failure(ran.error().message);
    // The document is tried before the run's success is looked at, so a refusal printed by a
    // failed run keeps its own code and message.
    if (auto doc = json_doc(ran->text); doc && is_local_read(*doc)) return reads_finished(*doc);
    if (ran->ok) return reads_text_answer(number, ran->text);
    // The error output is searched first for the failure words, then the standard output, then the
    // fixed sentence is used.
    return reads_failure(reads_failure_line(ran->err, ran->text, false).value_or(std::string(kReadsShowFailed)));
}

}  // namespace

instance::Outcome json_or_text(const std::vector<std::string>& json_args, const std::vector<std::string>& text_args,
                     const std::string& cwd) {
    const auto started = std::chrono::steady_clock::now();
    const auto limit = instance::shell_limit();
    auto json = instance::run_argv_env(json_args, cwd, std::nullopt, limit, {});
    // An outcome without a value ends the read, and the text form is not tried. A run that merely
    // reports failure goes on, since `success` is not looked at here.
    if (!json) return json;
    std::string joined = std::move(json->out);
    // Joining the streams lets the contract be found on either one.
    joined += json->err;
    if (joined.find(kReadsContract) != std::string::npos) {
        // As a command substitution would: trailing line feeds go, one comes back.
        while (joined.ends_with('\n')) joined.pop_back();
        joined += '\n';
        // Success is true whatever the run reported, because the document itself says whether the
        // read was refused.
        return instance::Ran{.success = true, .out = std::move(joined), .err = {}};
    }
    // The text run gets what the JSON run left: 10 s of a 25 s bound used leaves 15 s. With
    // nothing left the late error is given and no second run starts.
    const auto left = limit - (std::chrono::steady_clock::now() - started);
    if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(std::string(instance::kLate));
    auto text = instance::run_argv_env(text_args, cwd, std::nullopt, left, {});
    if (!text) return text;
    // The marker goes in front even when the text run failed; its success and error output travel
    // along for the reader to judge.
    std::string out(kMarker);
    out += '\n';
    out += text->out;
    return instance::Ran{.success = text->success, .out = std::move(out), .err = std::move(text->err)};
}

Answer tasks(const std::string& cwd, bool force) {
    // The check stands before the cache, so a missing folder neither runs a loader nor takes a
    // slot.
    if (!reads_is_folder(cwd)) return reads_share(reads_list_failure("folder not found"));
    return reads_through_cache(list_key("", cwd), force, [&cwd] { return reads_list_here(cwd); });
}

Answer tasks_at(const hostfs::At& at, const std::string& cwd, bool force) {
    if (at.here()) return tasks(cwd, force);
    const std::string& alias = *at.alias();
    if (auto ok = at.folder(cwd); !ok) {
        Json a = reads_list_failure(ok.error().message);
        a["host"] = alias;
        return reads_share(std::move(a));
    }
    // The loader borrows `at` and `cwd` by reference and must not be run after this call returns.
    // The alias goes into the key, which keeps the same path on two hosts apart.
    return reads_through_cache(list_key(alias, cwd), force, [&at, &cwd] { return reads_list_on_host(at, cwd); });
}

Json task_show(const std::string& cwd, std::uint64_t number) {
    const std::string n = std::to_string(number);
    if (auto reply = instance::read_route_within("tasks.task", n, {{"project_root", cwd}}, instance::kReadLimit)
                         .reply()) {
        if (auto doc = json_doc(reply->body); doc && is_local_read(*doc)) return reads_finished(*doc);
    }
    auto ran = json_or_text(hostfs::cv::tasks_show(number), {"cloud", "tasks", "show", n}, cwd);
    if (!ran) return reads_failure(ran.error());
    if (auto marker = ran->out.find(kMarker); marker != std::string::npos) {
        const std::string_view text = std::string_view(ran->out).substr(marker + kMarker.size());
        // A failed run still counts as an answer when it printed a task header.
        if (ran->success || text.find(kReadsHeader) != std::string_view::npos) return reads_text_answer(number, text);
        // `ran->out` still begins with the marker line, hence the skip; otherwise the marker could
        // be taken for the failure's words.
        return reads_failure(reads_failure_line(ran->err, ran->out, true).value_or(std::string(kReadsShowFailed)));
    }
    if (auto doc = json_doc(ran->out); doc && is_local_read(*doc)) return reads_finished(*doc);
    return reads_failure(std::string(kReadsNoAnswer));
}

Answer task_show_at(const hostfs::At& at, const std::string& cwd, std::uint64_t number) {
    if (at.here()) {
        // `task_show` does not check the folder itself, so its cached path does it here.
        if (!reads_is_folder(cwd)) return reads_share(reads_failure("folder not found"));
        return reads_through_cache(show_key("", cwd, number), true, [&cwd, number] { return task_show(cwd, number); });
    }
    if (auto ok = at.folder(cwd); !ok) return reads_share(reads_failure(ok.error().message));
    return reads_through_cache(show_key(*at.alias(), cwd, number), true,
                         [&at, &cwd, number] { return reads_show_on_host(at, cwd, number); });
}

Json shown(const Json& document) {
    Json a = Json::object();
    a["ok"] = true;
    a["contract"] = "local-read/1";
    auto task = document.find("task");
    std::optional<Json> record = task != document.end() ? local_task(*task) : std::nullopt;
    // A document without a usable task still answers ok true, with a null task.
    a["task"] = record ? std::move(*record) : Json(nullptr);
    // Here a missing `stale` leaves the key out, while the list answer sets it to null.
    if (auto stale = document.find("stale"); stale != document.end() && stale->is_object()) a["stale"] = *stale;
    return a;
}

Json parse_show_text(std::uint64_t number, std::string_view text) {
    static constexpr std::pair<std::string_view, const char*> kFields[] = {
        {"Title: ", "title"}, {"Goal: ", "goal"}, {"Done when: ", "acceptance"}, {"Created by: ", "created_by"}};
    // `values` runs parallel to `kFields`: 0 title, 1 goal, 2 acceptance, 3 created_by. The first
    // matching line of each wins, and only the text on that line is kept.
    std::optional<std::string> values[4];
    std::optional<std::string> state;
    std::string header(kReadsHeader);
    header += std::to_string(number);
    // The dash after the number keeps task 7 from matching the header of task 71.
    header += " \u2014 ";
    for (auto raw : text::lines(text)) {
        const std::string_view line = utf8::trim(raw);
        for (std::size_t i = 0; i < 4; ++i) {
            if (!values[i] && line.starts_with(kFields[i].first))
                values[i] = utf8::first_chars(utf8::trim(line.substr(kFields[i].first.size())), kReadsFieldChars);
        }
        if (!state && line.starts_with(header)) {
            std::string_view rest = line.substr(header.size());
            if (auto paren = rest.find(" ("); paren != std::string_view::npos) rest = rest.substr(0, paren);
            while (rest.ends_with(" running")) rest.remove_suffix(8);
            state = std::string(utf8::trim(rest));
        }
    }
    Json r = Json::object();
    r["number"] = number;
    // A missing title becomes an empty string, as in `local_task`; the other fields become null.
    r["title"] = values[0].value_or(std::string());
    r["goal"] = values[1] ? Json(*values[1]) : Json(nullptr);
    r["acceptance"] = values[2] ? Json(*values[2]) : Json(nullptr);
    r["created_by"] = values[3] ? Json(*values[3]) : Json(nullptr);
    r["state"] = state ? Json(*state) : Json(nullptr);
    return r;
}

}  // namespace corvex::cloud
