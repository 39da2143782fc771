/*
 * Runs the companion's bring command for a folder and vault and reads its document into lists of
 * task numbers brought and skipped. `bring_at` checks the folder and vault, runs here or on a
 * host, picks the answer from the outcome and then drops the folder's cached task reads.
 * `bring_work` wraps it and has the vault link proven only after a bring that went.
 */
#include "tasks/bring.hpp"

#include "cloud/cloud.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/task_cache.hpp"
#include "companion/cloud_doc.hpp"
#include "tasks/actions.hpp"
#include "tasks/local_tasks.hpp"

namespace corvex::tasks {
namespace {

Json br_failed(std::string_view error) {
    Json a = Json::object();
    a["ok"] = false;
    a["error"] = std::string(error);
    return a;
}

// The row's number: `local_number` when present, else `number`; a
// non-negative integer or nothing.
std::optional<std::uint64_t> br_number(const Json& row) {
    // A `local_number` that is present but no integer, say the string "7", gives nothing; `number`
    // is not tried then.
    auto it = row.find("local_number");
    if (it == row.end()) it = row.find("number");
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    // Taken first because an unsigned value may exceed the signed range read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto n = it->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

}  // namespace

std::optional<Json> parse_bring(std::string_view text) {
    auto doc = cloud::json_doc(text);
    if (!doc || !cloud::is_local_read(*doc)) return std::nullopt;
    if (auto refused = cloud::local_error(*doc)) return failed_answer(refused->code, refused->message);
    auto bl = doc->find("bring_local");
    if (bl == doc->end() || !bl->is_object()) return std::nullopt;
    Json brought = Json::array();
    Json skipped = Json::array();
    if (auto rows = bl->find("tasks"); rows != bl->end() && rows->is_array()) {
        for (const auto& row : *rows) {
            if (!row.is_object()) continue;
            auto action = row.find("action");
            if (action == row.end() || !action->is_string()) continue;
            auto n = br_number(row);
            if (!n) continue;
            if (*action == "propose") {
                // A proposed row that carries an error lands in neither list: it was not brought,
                // and the companion did not call it skipped.
                auto error = row.find("error");
                if (error == row.end() || error->is_null()) brought.push_back(*n);
            } else if (*action == "skip") {
                auto why = row.find("reason");
                skipped.push_back(Json{{"number", *n}, {"why", why == row.end() ? Json(nullptr) : *why}});
            }
        }
    }
    auto applied = bl->find("tasks_applied");
    // Only an explicit false means the bring failed; a missing or non-boolean `tasks_applied`
    // leaves `ok` true.
    const bool ok = !(applied != bl->end() && applied->is_boolean() && !applied->get<bool>());
    auto message = bl->find("message");
    const bool has_message = message != bl->end() && message->is_string();
    const std::string cleaned = has_message ? cloud::clean(message->get_ref<const std::string&>(), 240) : "";
    Json a = Json::object();
    a["ok"] = ok;
    a["brought"] = std::move(brought);
    a["skipped"] = std::move(skipped);
    a["message"] = has_message ? Json(cleaned) : Json(nullptr);
    a["error"] = ok ? Json(nullptr) : Json(has_message ? cleaned : std::string(kDidNotGo));
    return a;
}

Json bring_at(const hostfs::At& at, const std::string& folder, const std::string& vault) {
    if (auto ok = at.folder(folder); !ok) return br_failed(ok.error().message);
    // `team/app` passes; `app` has no slash, and `-x/app` could be read as an option by the
    // companion.
    if (vault.empty() || vault.find('/') == std::string::npos || vault.front() == '-') return br_failed(kNotLinked);
    const auto args = hostfs::cv::cloud_link_bring(vault, folder);
    std::string out;
    std::string err;
    std::optional<std::string> failure;
    if (at.here()) {
        auto ran = instance::run_argv_labelled(args, folder, shell_line(args));
        if (ran) {
            out = std::move(ran->out);
            err = std::move(ran->err);
        } else {
            failure = ran.error();
        }
    } else {
        auto ran = at.corvex_text(folder, args);
        if (ran) {
            out = std::move(ran->text);
            err = std::move(ran->err);
        } else {
            failure = ran.error().message;
        }
    }
    // A failed start is told first, then a companion too old for the command, and only then is the
    // output parsed.
    Json answer;
    if (failure) {
        answer = br_failed(*failure);
    } else if (needs_newer(out + "\n" + err)) {
        answer = failed_answer("unsupported", kBringNeedsNewer);
    } else if (auto parsed = parse_bring(out)) {
        answer = std::move(*parsed);
    } else {
        answer = no_answer(err, kNoAnswer);
    }
    // Reached after every attempted run, failed ones included, since tasks may have moved even
    // when no answer could be read. The early returns above started nothing and leave the cache
    // alone.
    if (at.here()) {
        cloud::forget_tasks(folder);
    } else {
        cloud::forget_tasks_at(*at.alias(), folder);
    }
    return answer;
}

Json bring_work(const hostfs::At& at, const std::string& folder, const std::string& vault) {
    Json answer = bring_at(at, folder, vault);
    // The proof's result is dropped, so it cannot turn a bring that went into a failure.
    if (answer["ok"] == true) (void)cloud::prove_at(at, folder, vault);
    return answer;
}

}  // namespace corvex::tasks
