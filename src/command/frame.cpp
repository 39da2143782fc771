/*
 * Runs a command's work as one pool task while the calling thread blocks on it, and turns a throw
 * or a failed start into a text. The three answer functions at the end go through blocking to
 * join, which shares a result block with the task, and each puts the failure text into its own
 * kind of answer. Task numbers and the two test counters are process-wide atomics.
 */
#include "command/frame.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "command/task_pool.hpp"

namespace corvex::command::frame {
namespace {

std::atomic<std::uint64_t> g_next_task{1};
std::atomic<int> g_refuse{0};
std::atomic<int> g_throw{0};

// A failed exchange reloads `left`, so two callers cannot use up the same unit: with the counter
// at 1, one gets true and the other false. The counter never drops below zero here.
bool take_one(std::atomic<int>& counter) {
    int left = counter.load();
    while (left > 0) {
        if (counter.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

// Owned by both the waiting caller and the task, because the caller may return and drop its share
// while the task is still releasing the mutex.
struct Joined {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> failure;
};

}  // namespace

std::uint64_t next_task_number() { return g_next_task.load(); }

std::string debug_quoted(std::string_view text) {
    const std::string valid = utf8::lossy(text);
    std::string out = "\"";
    std::size_t pos = 0;
    while (auto c = utf8::next(valid, pos)) {
        switch (*c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (utf8::is_control(*c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
                } else {
                    utf8::append(out, *c);
                }
        }
    }
    out += '"';
    return out;
}

std::string panicked(std::uint64_t n, std::optional<std::string_view> message) {
    if (!message) return fmt::format("task {} panicked", n);
    return fmt::format("task {} panicked with message {}", n, debug_quoted(*message));
}

std::string cancelled(std::uint64_t n) { return fmt::format("task {} was cancelled", n); }

namespace detail {

std::expected<void, std::string> join(std::function<void()> body) {
    // Taken before the start is attempted, so a cancelled task uses up a number too.
    const std::uint64_t n = g_next_task.fetch_add(1);
    auto state = std::make_shared<Joined>();
    if (take_one(g_refuse)) return std::unexpected(cancelled(n));
    const bool thrown = take_one(g_throw);
    Status started = TaskPool::shared().spawn([state, n, thrown, body = std::move(body)] {
        std::optional<std::string> failure;
        try {
            if (thrown) throw std::runtime_error(std::string(testing::kThrown));
            body();
        } catch (const std::exception& e) {
            failure = panicked(n, std::string_view(e.what()));
        } catch (...) {
            failure = panicked(n, std::nullopt);
        }
        std::lock_guard lock(state->mutex);
        state->failure = std::move(failure);
        state->done = true;
        state->done_cv.notify_all();
    });
    // A task that did not start will never set `done`, so waiting for it would hang.
    if (!started) return std::unexpected(cancelled(n));
    std::unique_lock lock(state->mutex);
    // The predicate covers a task that finished before the wait began. There is no time limit, and
    // join must not return early: the body made by blocking writes into that function's local
    // variable.
    state->done_cv.wait(lock, [&] { return state->done; });
    if (state->failure) return std::unexpected(std::move(*state->failure));
    return {};
}

}  // namespace detail

Result<Json> value_or_error(std::function<Result<Json>()> work) {
    // Two layers of failure: the outer one is the join, the inner one is the work's own error,
    // which passes through unchanged.
    auto joined = blocking<Result<Json>>(std::move(work));
    if (!joined) return fail(joined.error());
    return std::move(*joined);
}

Json failure_document(std::function<Json()> work, const std::function<Json(const std::string&)>& document) {
    auto joined = blocking<Json>(std::move(work));
    if (!joined) return document(joined.error());
    return std::move(*joined);
}

Json fallback_value(std::function<Json()> work, Json fallback) {
    auto joined = blocking<Json>(std::move(work));
    if (!joined) return fallback;
    return std::move(*joined);
}

Json error_document(const std::string& text) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["error"] = text;
    return doc;
}

namespace testing {
void refuse_starts(int count) { g_refuse = count; }
void throw_in_works(int count) { g_throw = count; }
}  // namespace testing

}  // namespace corvex::command::frame
