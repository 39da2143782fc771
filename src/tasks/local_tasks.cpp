/*
 * Lists and proposes local tasks by running the companion's command line, directly on this
 * computer or through a host. A listing checks the folder first and then makes the plain read; a
 * vault in that answer, or a failure other than "unsupported", leads to a second, linked read.
 * Output is searched for the unknown-subcommand phrases before it is parsed, so an old companion
 * gets its own message instead of "no answer". Failures of a listing become JSON answers with an
 * empty `tasks` array, while a proposal gives its error as text.
 */
#include "tasks/local_tasks.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/task_lists.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance.hpp"
#include "tasks/proposal.hpp"

namespace corvex::tasks {

Local LOCAL;

namespace {

bool local_is_folder(const std::string& cwd) {
    // The error code overload does not throw: a path that is missing or cannot be looked at counts
    // as no folder.
    std::error_code ec;
    return !cwd.empty() && std::filesystem::is_directory(cwd, ec);
}

Json local_failed(std::string_view error) {
    Json a = Json::object();
    a["ok"] = false;
    a["error"] = std::string(error);
    a["tasks"] = Json::array();
    return a;
}

Json local_coded(std::string_view code, std::string_view error) {
    Json a = Json::object();
    a["ok"] = false;
    a["code"] = std::string(code);
    a["error"] = std::string(error);
    a["tasks"] = Json::array();
    return a;
}

// True when `key` holds the boolean true; a missing key or a string "true" gives false instead of
// throwing.
bool local_ok(const Json& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_boolean() && it->get<bool>();
}

bool local_has_vault(const Json& a) {
    auto it = a.find("vault");
    return it != a.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The error output joined to the output, as "2>&1" gives them.
std::optional<std::string> local_here_text(const std::vector<std::string>& args, const std::string& cwd, Json& failure) {
    // The exit status is not looked at: a companion that ran and failed still hands on its words,
    // and `failure` is filled when the run itself gives an error.
    auto ran = instance::run_argv(args, cwd);
    if (!ran) {
        failure = local_failed(ran.error());
        return std::nullopt;
    }
    return ran->out + ran->err;
}

Json local_finish_linked(Json d) {
    // A linked read that succeeds and still names a vault did not give the project's local list,
    // so its tasks are dropped for "no_local".
    if (local_ok(d, "ok") && local_has_vault(d)) return local_coded("no_local", kNoLocal);
    d["in_linked"] = local_ok(d, "ok");
    return d;
}

}  // namespace

Known local_known() {
    const auto stamp = instance::binary_stamp();
    std::lock_guard lock(LOCAL.mutex);
    // A changed stamp makes the memory worthless, because the executable may have been replaced
    // since; the answer is then Unknown, not No.
    if (!LOCAL.value || LOCAL.value->stamp != stamp) return Known::Unknown;
    return LOCAL.value->known ? Known::Yes : Known::No;
}

void set_local(bool known) {
    auto stamp = instance::binary_stamp();
    std::lock_guard lock(LOCAL.mutex);
    LOCAL.value = Remembered{.known = known, .stamp = std::move(stamp)};
}

bool needs_newer(std::string_view output) {
    for (std::string_view words : {"unknown tasks subcommand", "unknown command", "unrecognized subcommand"}) {
        if (output.find(words) != std::string_view::npos) return true;
    }
    return false;
}

Json no_answer(std::string_view text, std::string_view fallback) {
    std::string_view chosen = fallback;
    // For "\n  error: x\nmore" the chosen text is "error: x". Text with nothing but blank lines
    // keeps `fallback`.
    for (auto line : text::lines(text)) {
        auto trimmed = utf8::trim(line);
        if (!trimmed.empty()) {
            chosen = trimmed;
            break;
        }
    }
    return local_failed(cloud::clean(chosen, 240));
}

Json run_local_list(const std::string& cwd) {
    // `LOCAL` changes when the output settles the question: false for an unknown subcommand, true
    // for a list that parses. A failed run or unreadable output leaves the earlier memory as it
    // was.
    Json failure;
    auto text = local_here_text(hostfs::cv::tasks_list(false), cwd, failure);
    if (!text) return failure;
    // The error output is already in the text; its own part is empty.
    if (needs_newer(*text + "\n")) {
        set_local(false);
        return local_coded("unsupported", kNeedsNewer);
    }
    auto doc = cloud::parse_local_tasks(*text);
    if (!doc) return local_failed(kNoAnswer);
    set_local(true);
    return std::move(*doc);
}

Json host_list(const hostfs::At& at, const std::string& cwd, bool local) {
    auto ran = at.corvex_text(cwd, local ? hostfs::cv::tasks_list_local() : hostfs::cv::tasks_list(false));
    if (!ran) return local_failed(ran.error().message);
    if (needs_newer(ran->text + "\n" + ran->err)) return local_coded("unsupported", kNeedsNewerOnHost);
    // The host keeps the two outputs apart, so the list is parsed from the output alone and the
    // error output serves for the message.
    auto doc = cloud::parse_local_tasks(ran->text);
    if (!doc) return no_answer(ran->err, kNoAnswerOnHost);
    return std::move(*doc);
}

Json both_lists(const hostfs::At& at, const std::string& cwd) {
    // Each way out passes through `local_finish_linked`, which adds `in_linked` or turns the
    // answer into "no_local". `LOCAL` is not touched by a linked read.
    if (!at.here()) return local_finish_linked(host_list(at, cwd, true));
    Json failure;
    auto text = local_here_text(hostfs::cv::tasks_list_local(), cwd, failure);
    if (!text) return local_finish_linked(std::move(failure));
    const std::string all = *text + "\n";
    if (needs_newer(all)) return local_finish_linked(local_coded("unsupported", kNeedsNewer));
    auto doc = cloud::parse_local_tasks(*text);
    if (!doc) return local_finish_linked(no_answer(all, kNoAnswer));
    return local_finish_linked(std::move(*doc));
}

Json local_list_at(const hostfs::At& at, const std::string& cwd, bool linked) {
    if (at.here()) {
        if (!local_is_folder(cwd)) return local_failed("folder not found");
    } else if (auto ok = at.folder(cwd); !ok) {
        return local_failed(ok.error().message);
    }
    if (linked) return both_lists(at, cwd);
    Json plain = at.here() ? run_local_list(cwd) : host_list(at, cwd, false);
    // A companion without the plain list is not asked for the linked one, and its "unsupported"
    // answer goes out as it is.
    if (auto code = plain.find("code"); code != plain.end() && *code == "unsupported") return plain;
    const bool vault = local_ok(plain, "ok") && local_has_vault(plain);
    if (local_ok(plain, "ok") && !vault) return plain;
    Json linked_read = both_lists(at, cwd);
    // With a vault the linked answer counts even when it failed, since the plain list was not the
    // local one. After a failed plain read, a failed linked read is dropped and the first error is
    // shown.
    if (vault || local_ok(linked_read, "ok")) return linked_read;
    return plain;
}

std::expected<std::string, std::string> local_propose(const std::string& cwd, std::string_view title,
                                                      std::string_view goal, std::string_view acceptance) {
    if (!local_is_folder(cwd)) return std::unexpected(std::string("folder not found"));
    auto p = normalised(title, goal, acceptance);
    if (!p) return std::unexpected(std::string(kProposeRule));
    auto ran = instance::run_argv(hostfs::cv::tasks_propose(false, p->title, p->goal, p->acceptance), cwd);
    if (!ran) return std::unexpected(ran.error());
    // The line feed keeps the end of one output and the start of the other from forming a phrase
    // together. The search must come before `proposal_outcome`, which would pass the companion's
    // raw words on.
    std::string combined(utf8::trim(ran->out));
    combined += '\n';
    combined += utf8::trim(ran->err);
    if (needs_newer(combined)) return std::unexpected(std::string(kNeedsNewer));
    return proposal_outcome(ran->success, ran->out, ran->err, "cor-vex tasks propose failed");
}

}  // namespace corvex::tasks
