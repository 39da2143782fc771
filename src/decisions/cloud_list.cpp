/*
 * Fetches the team's decisions from the companion's service and turns every outcome into one JSON
 * answer. That answer says whether the list is offered, whether the read went well, and then holds
 * either the document or a reason in words. The asking runs on a detached thread that shares a
 * small locked state with the caller, who waits until an answer arrives or the deadline passes.
 * The look-up and the read draw on that one deadline. A separate helper deletes the record of sent
 * decisions from the data folder.
 */
#include "decisions/cloud_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "companion/instance_routes.hpp"

namespace corvex::decisions {
namespace {

constexpr std::string_view kDecisionsListKind = "decisions.list";
using SteadyClock = std::chrono::steady_clock;

Json cloud_failed(std::string reason) {
    return Json{{"offered", true}, {"ok", false}, {"reason", std::move(reason)}};
}

}  // namespace

std::string without_trailing_space(std::string_view text) {
    std::size_t pos = 0;
    std::size_t end = 0;
    // The end moves only past characters that are not space, so "ab  " ends at 2 and a text of
    // spaces gives an empty string. Reading stops at the first character that cannot be decoded,
    // and the rest is dropped.
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (!c) break;
        if (!utf8::is_space(*c)) end = pos;
    }
    return std::string(text.substr(0, end));
}

// The limit counts characters, not bytes, so no character is split. The ellipsis comes on top of
// the 100.
std::string reason_part(std::string_view text) {
    if (utf8::count(text) <= 100) return std::string(text);
    return without_trailing_space(utf8::first_chars(text, 100)) + "…";
}

namespace {

Json listing_of(const instance::RouteRead& read, unsigned seconds) {
    return std::visit(
        [&](const auto& o) -> Json {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, instance::Reply>) {
                auto doc = o.json();
                if (!doc) return cloud_failed("The team's decisions from Corvex do not parse.");
                // The reply's own ok is passed on, so a refusal that carries a document reaches
                // the caller as that document, not as a reason.
                return Json{{"offered", true}, {"ok", o.ok}, {"doc", std::move(*doc)}};
            } else if constexpr (std::is_same_v<T, instance::RouteRead::Unavailable>) {
                return cloud_failed(
                    "Corvex was not asked: its service or its list of the team's decisions is not there now.");
            } else if constexpr (std::is_same_v<T, instance::RouteRead::Status>) {
                if (o.status == 503 && o.text.empty())
                    return cloud_failed("Corvex answered 503 and sent no list: it could not record handing it out.");
                if (!o.text.empty())
                    return cloud_failed(
                        fmt::format("Corvex answered {} without a list it could read: {}", o.status, reason_part(o.text)));
                return cloud_failed(fmt::format("Corvex answered {} without a list.", o.status));
            } else if constexpr (std::is_same_v<T, instance::RouteRead::TimedOut>) {
                return cloud_failed(fmt::format("Corvex did not send the list within {} seconds.", seconds));
            } else {
                if (o.fail.is_connect() || o.fail.text.empty())
                    return cloud_failed("Corvex did not answer: nothing took the connection on its socket.");
                return cloud_failed(fmt::format("Corvex broke off its answer ({}).", reason_part(o.fail.text)));
            }
        },
        read.outcome);
}

Json deadline_passed(unsigned seconds) {
    return cloud_failed(fmt::format("Corvex did not send the list within {} seconds.", seconds));
}

// The look-up of the route (which may find, start and ask the service: many
// seconds when it is not running) and the read, both within `deadline`.
Json ask_until(const std::optional<std::string>& project_root, unsigned seconds, SteadyClock::time_point deadline) {
    if (!instance::get_route(kDecisionsListKind)) return Json{{"offered", false}};
    // Measured after the look-up, which may have used up much of the time: of 10 seconds, a
    // look-up of 7 leaves 3 for the read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= std::chrono::milliseconds(0)) return deadline_passed(seconds);
    instance::Params params;
    if (project_root) params.emplace_back("project_root", *project_root);
    return listing_of(instance::read_route_within(kDecisionsListKind, std::nullopt, params, left), seconds);
}

}  // namespace

Json read_cloud_within(const std::optional<std::string>& project_root, unsigned seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    // The asking runs on a thread of its own so that the caller waits no
    // longer than the deadline even while the look-up starts the service;
    // a look-up cut short goes on there and serves the next caller.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Json> listing;
    };
    // Shared ownership, because the thread may finish after the caller has given up and returned.
    // For the same reason the lambda captures copies, not references.
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, project_root, seconds, deadline] {
            // Asked before the lock is taken; otherwise the caller could not get the mutex back at
            // its deadline.
            Json listing = ask_until(project_root, seconds, deadline);
            std::lock_guard lock(pending->mutex);
            pending->listing = std::move(listing);
            pending->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread, the caller does the asking itself.
        return ask_until(project_root, seconds, deadline);
    }
    std::unique_lock lock(pending->mutex);
    // The predicate catches an answer stored before the wait began, whose notification would
    // otherwise be missed, and ignores spurious wake-ups.
    if (!pending->done.wait_until(lock, deadline, [&] { return pending->listing.has_value(); }))
        return deadline_passed(seconds);
    return std::move(*pending->listing);
}

Json read_cloud(const std::optional<std::string>& project_root) { return read_cloud_within(project_root, kViewSeconds); }

void forget_sent_record(const std::filesystem::path& data_folder) {
    const std::filesystem::path file = data_folder / "decisions-sent.json";
    struct stat st {};
    // lstat looks at the entry itself, so a link is recognised and left in place, as is a folder.
    // A missing file is nothing to do.
    if (::lstat(file.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return;
    (void)::unlink(file.c_str());
}

}  // namespace corvex::decisions
