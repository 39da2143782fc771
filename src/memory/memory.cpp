/*
 * Reads the Orchestrator's memory list and removes single records, trying the companion's service
 * before its command line on this computer. `list_at` answers from a one-entry cache when it can,
 * otherwise reads, lets `or_recover` widen a withheld answer and keeps the result if it is ok.
 * `forget` empties that cache once a removal may have taken effect. The slot and the clock each
 * have their own mutex, and the two are never held together.
 */
#include "memory/memory.hpp"

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_writes.hpp"
#include "hostfs/hostfs.hpp"
#include "memory/reader.hpp"

namespace corvex::memory {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFreshFor{30};
constexpr std::chrono::milliseconds kRemoveLimit{8'000};
constexpr const char* kFolderMissing = "The Orchestrator's folder is missing.";
constexpr const char* kUnknown = "Unknown entry.";

// Guards `g_clock`, which `now` calls while holding it. A replacement clock must therefore not
// call `now` or `set_clock`, as the mutex is not recursive.
std::mutex g_clock_mutex;
std::function<Clock::time_point()> g_clock;

Clock::time_point now() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? g_clock() : Clock::now();
}

// The one slot.
struct Slot {
    // The folder alone for this computer, "host:folder" for a host.
    std::string key;
    Clock::time_point at;
    Json answer;
};
std::mutex g_slot_mutex;
std::optional<Slot> g_slot;

std::optional<Json> lookup(const std::string& key) {
    // The time is taken before the slot is locked, so the two mutexes never nest.
    const auto t = now();
    std::lock_guard lock(g_slot_mutex);
    // At exactly 30 s the answer is stale. It stays in the slot until replaced or dropped, but is
    // not handed out.
    if (!g_slot || g_slot->key != key || t - g_slot->at >= kFreshFor) return std::nullopt;
    return g_slot->answer;
}

void store(const std::string& key, const Json& answer) {
    const auto t = now();
    std::lock_guard lock(g_slot_mutex);
    g_slot = Slot{key, t, answer};
}

// True for partial answers as well, since `or_recover` marks them ok; they are cached like full
// ones.
bool answer_ok(const Json& answer) {
    auto it = answer.is_object() ? answer.find("ok") : answer.end();
    return answer.is_object() && it != answer.end() && it->is_boolean() && it->get<bool>();
}

bool is_folder(const std::string& folder) {
    std::error_code ec;
    // The `error_code` overload does not throw on a failed lookup, so an unreadable or missing
    // path simply counts as no folder.
    return fs::is_directory(fs::path(folder), ec);
}

// A value that a command line would read as an option.
bool option_like(const std::string& value) { return value.starts_with('-'); }

// The loader owns a copy of the folder. The exit code is not consulted: `parse` judges the run by
// its two outputs, and only a run that gave no output at all to judge, an error from `run_argv`,
// fails here.
Loader local_loader(const std::string& folder) {
    return [folder](const std::optional<std::string>& category, const std::optional<std::string>& query,
                    std::uint64_t limit) {
        std::vector<std::string> args = {"knowledge", "list", "--json", "--project-root", folder,
                                         "--limit", std::to_string(limit)};
        if (category) {
            args.push_back("--category");
            args.push_back(*category);
        }
        if (query) {
            args.push_back("--query");
            args.push_back(*query);
        }
        auto ran = instance::run_argv(args, folder);
        if (!ran) return failed(ran.error(), false);
        return parse(ran->out, ran->err);
    };
}

Loader host_loader(const hostfs::At& at, const std::string& folder) {
    return [at, folder](const std::optional<std::string>& category, const std::optional<std::string>& query,
                        std::uint64_t limit) {
        // A query is passed on only together with a category. `or_recover` never asks for a query
        // alone, so nothing is lost.
        const auto args = category ? hostfs::cv::knowledge_list_in(limit, *category, query)
                                   : hostfs::cv::knowledge_list(limit);
        auto ran = at.corvex_text(folder, args);
        if (!ran) return failed(ran.error().message, false);
        return parse(ran->text, ran->err);
    };
}

Json list_here(const std::string& folder) {
    auto read = instance::read_route_within("knowledge.list", std::nullopt,
                                            {{"project_root", folder}, {"limit", std::to_string(kListLimit)}},
                                            instance::kReadLimit);
    // Any reply from the service is final, even an error document. Only when there is none does
    // the command line read the list, with the same limit.
    if (auto reply = std::move(read).reply()) return parse(reply->body, "");
    return local_loader(folder)(std::nullopt, std::nullopt, kListLimit);
}

}  // namespace

Json list_at(const std::optional<std::string>& host, const std::string& folder, bool force,
             const std::optional<std::string>& handoff) {
    // A key that is blank, too long or holds a control character is treated as not given, so the
    // list is still read.
    std::optional<std::string> handoff_key = handoff ? clean_part(*handoff) : std::nullopt;
    // The recovery reads only command lines, where the key follows "--query".
    if (handoff_key && option_like(*handoff_key)) handoff_key.reset();

    std::string key;
    Json answer;
    if (!host) {
        // Checked before the cache, so a folder deleted within the last 30 s is reported missing
        // instead of being answered from the slot.
        if (!is_folder(folder)) return failed(kFolderMissing, false);
        key = folder;
        // `force` skips only the lookup; the new answer still replaces the slot below.
        if (!force) {
            if (auto kept = lookup(key)) return std::move(*kept);
        }
        // The narrower recovery reads go through the command line even when the first answer came
        // from the service.
        answer = or_recover(list_here(folder), local_loader(folder), handoff_key);
    } else {
        auto at = hostfs::At::of(host);
        if (!at) return failed(at.error().message, false);
        // With the host in front, "/q" on host "h" becomes "h:/q" and cannot be taken for the
        // local "/q".
        key = *host + ":" + folder;
        if (!force) {
            if (auto kept = lookup(key)) return std::move(*kept);
        }
        const Loader loader = host_loader(*at, folder);
        answer = or_recover(loader(std::nullopt, std::nullopt, kListLimit), loader, handoff_key);
    }
    // Failures are not kept, so the next call tries again at once.
    if (answer_ok(answer)) store(key, answer);
    return answer;
}

// Tries the service first and runs the command line only if the post was neither answered nor left
// unconfirmed. That way a removal that may already have happened is not sent twice.
Result<std::string> forget(const std::string& folder, const std::string& raw_category, const std::string& raw_key) {
    if (!is_folder(folder)) return fail(kFolderMissing);
    auto category = clean_part(raw_category);
    auto key = clean_part(raw_key);
    if (!category || !key) return fail(kUnknown);
    const std::string id = *category + "/" + *key;

    Json request = Json::object();
    request["id"] = id;
    request["project_root"] = folder;
    instance::Posted posted = instance::post_within("knowledge.removed", request, {}, kRemoveLimit);
    if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome)) {
        // Dropped before the reply is examined: even an unclear answer may follow a completed
        // removal.
        drop_cache();
        // A body that is not JSON becomes null, passes over the checks below and ends in the
        // unconfirmed message.
        const Json doc = answered->reply.json().value_or(Json());
        if (auto refusal = cloud::local_error(doc)) return fail(refusal->message);
        if (doc.is_object()) {
            auto kind = doc.find("kind");
            auto removed = doc.find("removed");
            if (kind != doc.end() && kind->is_string() && kind->get_ref<const std::string&>() == "knowledge.removed" &&
                removed != doc.end() && removed->is_boolean()) {
                return removed->get<bool>() ? "Removed " + id + "." : id + " was not there.";
            }
        }
        return fail("Corvex did not confirm it; the list shows whether it is gone.");
    }
    if (auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome)) {
        // It may have reached the companion: never sent again from here.
        drop_cache();
        return fail("Corvex did not confirm it (" + unconfirmed->sentence + "); the list shows whether it is gone.");
    }

    // Tested only here because the service took both values as JSON, where a leading "-" has no
    // special meaning.
    if (option_like(*category) || option_like(*key)) return fail(kUnknown);
    auto ran = instance::run_argv({"knowledge", "remove", "--category", *category, "--key", *key}, folder);
    if (!ran) return fail(ran.error());
    // The command ran, so the list may have changed whatever its exit status.
    drop_cache();
    // The outer trim removes the joining newline when one side is blank: "Removed\n" and "" give
    // "Removed".
    const std::string said(utf8::trim(std::string(utf8::trim(ran->out)) + "\n" + std::string(utf8::trim(ran->err))));
    if (ran->success) return said;
    const std::string line = first_line(said);
    return fail(line.empty() ? std::string("cor-vex knowledge remove failed") : line);
}

void drop_cache() {
    // Callers must not hold the slot mutex, which cannot be locked twice by one thread.
    std::lock_guard lock(g_slot_mutex);
    g_slot.reset();
}

namespace testing {
void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
std::optional<std::string> slot_key() {
    // Reports the key whatever its age, so a stale slot still shows.
    std::lock_guard lock(g_slot_mutex);
    if (!g_slot) return std::nullopt;
    return g_slot->key;
}
}  // namespace testing

}  // namespace corvex::memory
