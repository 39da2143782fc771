/*
 * Checks a priority change, runs it through the companion's command line and compares the task
 * that comes back with what was asked. `set_priority` drives the rest: place, priority word and
 * labels are checked before the change is run, and the folded values go into both the arguments
 * and the comparison. On this computer the capability document decides between the local and the
 * cloud form; on a host the caller's choice is used as given. Once the command has been tried, the
 * folder's cached tasks are forgotten whatever the answer was.
 */
#include "tasks/priority.hpp"

#include <algorithm>
#include <filesystem>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/task_cache.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_channel.hpp"
#include "gateway/intel.hpp"
#include "hostfs/hostfs.hpp"
#include "tasks/actions.hpp"

namespace corvex::tasks {
namespace {

std::string pr_fold(std::string_view text) { return text::lower_ascii(utf8::trim(text)); }

bool pr_label_ok(std::string_view l) {
    // `size` counts bytes, which are characters here because the check below lets nothing but
    // ASCII through.
    if (l.empty() || l.size() > 32 || l.front() == '-') return false;
    return std::ranges::all_of(l, [](char c) { return (c >= 'a' && c <= 'z') || text::is_ascii_digit(c) || c == '-'; });
}

bool pr_is_folder(const std::string& cwd) {
    std::error_code ec;
    return !cwd.empty() && std::filesystem::is_directory(cwd, ec);
}

}  // namespace

std::optional<std::string> prio_way(const std::optional<Json>& caps, std::string_view group) {
    if (!caps) return std::nullopt;
    // The verb may be listed with several ways; without "cli" among them the change counts as not
    // offered.
    auto ways = intel::verb_via(*caps, group, "priority");
    if (ways && std::ranges::find(*ways, "cli") != ways->end()) return std::string("cli");
    return std::nullopt;
}

std::string prio_reason(bool had_caps, int reach) {
    // With a document in hand, a missing way is put down to the version and `reach` is not looked
    // at.
    if (had_caps) return "version";
    switch (reach) {
        case 1: return "service";
        case 2: return "version";
        default: return "checking";
    }
}

std::string prio_refusal(std::string_view reason) {
    if (reason == "service") return "The Corvex service is not reachable, so priority cannot be set now.";
    if (reason == "checking") return "Corvex has not answered yet; try again in a moment.";
    return "Setting priority needs a newer Corvex.";
}

std::optional<std::string> prio_word(std::string_view priority) {
    // " HIGH " gives "high". The folded word is returned, as `prio_answer` compares it with a
    // lowercased answer.
    const std::string word = pr_fold(priority);
    for (auto p : kPriorities) {
        if (word == p) return word;
    }
    return std::nullopt;
}

LabelCheck prio_labels(const std::optional<std::vector<std::string>>& labels) {
    // No list and an empty list differ: none leaves the labels alone, while an empty one, or one
    // of blanks, clears them in `prio_args`.
    if (!labels) return {};
    std::vector<std::string> taken;
    for (const auto& raw : *labels) {
        const std::string l = pr_fold(raw);
        if (l.empty()) continue;
        if (!pr_label_ok(l)) {
            return {.labels = std::nullopt,
                    .refused = failed_answer("invalid", "A label is 1–32 of a–z, 0–9 and -, starting with a letter or "
                                                        "digit: " + cloud::clean(l, 40))};
        }
        // Compared after folding, so {"Bug", "bug "} gives one "bug". The limit of 16 below counts
        // what is left: 17 labels with one repeat pass.
        if (std::ranges::find(taken, l) == taken.end()) taken.push_back(l);
    }
    if (taken.size() > 16) return {.labels = std::nullopt, .refused = failed_answer("invalid", "At most 16 labels.")};
    return {.labels = std::move(taken), .refused = std::nullopt};
}

// Local, number 7, "high" and labels {a, b} give: tasks priority 7 --priority high --labels a,b
// --json. The cloud form puts "cloud" in front.
std::vector<std::string> prio_args(bool local, std::uint64_t number, std::string_view priority,
                                   const std::optional<std::vector<std::string>>& labels) {
    std::vector<std::string> args;
    if (!local) args.push_back("cloud");
    args.insert(args.end(), {"tasks", "priority", std::to_string(number), "--priority", std::string(priority)});
    if (labels) {
        if (labels->empty()) {
            args.push_back("--clear-labels");
        } else {
            std::string joined;
            // A comma can join the labels without doubt, since `prio_labels` lets none through
            // inside a label.
            for (const auto& l : *labels) joined += (joined.empty() ? "" : ",") + l;
            args.insert(args.end(), {"--labels", joined});
        }
    }
    args.push_back("--json");
    return args;
}

Json prio_answer(bool ok, std::string_view out, std::string_view err, std::string_view priority,
                 const std::optional<std::vector<std::string>>& labels) {
    Json parsed = parse_action(ok, out, err);
    if (parsed["ok"] != true) return parsed;
    // `parsed` is not const, so a missing "task" becomes null here and the change ends as
    // unconfirmed.
    const Json& task = parsed["task"];
    bool confirmed = false;
    if (task.is_object()) {
        auto p = task.find("priority");
        confirmed = p != task.end() && p->is_string() && text::lower_ascii(p->get<std::string>()) == priority;
        if (confirmed && labels) {
            auto shown = task.find("labels");
            // Equal size plus each asked label found means the same set, because the asked labels
            // hold no duplicates. Asked {a, b}, the answer ["B", "A"] confirms and ["a"] does not.
            confirmed = shown != task.end() && shown->is_array() && shown->size() == labels->size();
            if (confirmed) {
                for (const auto& l : *labels) {
                    confirmed = std::ranges::any_of(*shown, [&](const Json& s) {
                        return s.is_string() && text::lower_ascii(s.get<std::string>()) == l;
                    });
                    if (!confirmed) break;
                }
            }
        }
    }
    // `ok` stays true for an unconfirmed change: the command succeeded, but the task shown does
    // not prove the new values. Callers must read `confirmed` as well.
    Json a = Json::object();
    a["ok"] = true;
    a["confirmed"] = confirmed;
    a["task"] = task.is_object() ? task : Json(nullptr);
    a["priority"] = std::string(priority);
    return a;
}

Json set_priority(const std::string& cwd, const std::optional<std::string>& host, bool local, std::uint64_t number,
                  const std::string& priority, const std::optional<std::vector<std::string>>& labels) {
    auto at = hostfs::At::of(host);
    if (!at) return failed_answer("invalid", at.error().message);
    // A host's folder is checked further down, through the host itself.
    if (at->here() && !pr_is_folder(cwd)) return failed_answer("failed", "folder not found");
    auto word = prio_word(priority);
    if (!word) return failed_answer("invalid", "Priority is one of high, normal.");
    auto checked = prio_labels(labels);
    if (checked.refused) return std::move(*checked.refused);
    if (at->here()) {
        // Without waiting; the look may start the companion's service.
        auto channel = instance::channel_with(instance::Wait::No);
        std::optional<Json> caps;
        // Without a channel `caps` stays empty, which leads to a refusal whose reason comes from
        // `reach`.
        if (channel) caps = channel->caps;
        bool shared_form = !local;
        if (local && prio_way(caps, "tasks")) {
            shared_form = false;
        } else if (prio_way(caps, "cloud.tasks")) {
            shared_form = true;
        } else {
            return failed_answer("unsupported", prio_refusal(prio_reason(caps.has_value(), instance::reach())));
        }
        const auto args = prio_args(!shared_form, number, *word, checked.labels);
        auto ran = instance::run_argv_labelled(args, cwd, shell_line(args));
        // A run that gives an error is "unknown" rather than "failed", because the change may have
        // been made before contact was lost.
        Json answer = ran ? prio_answer(ran->success, ran->out, ran->err, *word, checked.labels)
                          : failed_answer("unknown", "Corvex did not confirm the priority (" + ran.error() +
                                                         "). Look at the task before setting it again.");
        // Done for failed and unknown answers too, since the cached list may no longer match the
        // task. The refusals above return earlier and leave the cache alone.
        cloud::forget_tasks(cwd);
        return answer;
    }
    if (auto ok = at->folder(cwd); !ok) return failed_answer("failed", cloud::clean(ok.error().message, 300));
    auto ran = at->corvex(cwd, prio_args(local, number, *word, checked.labels));
    // Success is exit code 0 here. The output arrives as raw bytes and is made valid UTF-8 before
    // it is parsed.
    Json answer = ran ? prio_answer(ran->code == 0, utf8::lossy(ran->out), ran->err, *word, checked.labels)
                      : failed_answer("unknown", "Corvex on the host did not confirm the priority (" +
                                                     cloud::clean(ran.error().message, 300) +
                                                     "). Look at the task before setting it again.");
    cloud::forget_tasks_at(*at->alias(), cwd);
    return answer;
}

}  // namespace corvex::tasks
