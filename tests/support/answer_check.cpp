/*
 * Hooks the command layer at static initialisation so that answers and events are compared with
 * their declared types while tests run. A mismatch fails the current test, and a match adds the
 * name to a set that kept_answers() and kept_events() copy out. The two guards pause this
 * differently: one removes the answer observer, the other raises a counter read at every event.
 */
#include "support/answer_check.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "command/registry.hpp"
#include "support/answer_shapes.hpp"

namespace corvex::test {
namespace {

std::atomic<int> g_unchecked{0};

// One mutex guards both name sets.
std::mutex& kept_mutex() {
    static std::mutex m;
    return m;
}

std::set<std::string>& kept() {
    static std::set<std::string> names;
    return names;
}

void check_answer(std::string_view command, const Result<Json>& answer) {
    // A refusal has no answer to compare, so it neither fails the test nor counts as kept.
    if (!answer) return;
    if (auto why = answer_keeps(command, *answer)) {
        ADD_FAILURE() << "The answer of " << command << " leaves its declared type, " << *why;
        return;
    }
    std::lock_guard lock(kept_mutex());
    kept().emplace(command);
}

std::atomic<int> g_unchecked_events{0};

std::set<std::string>& kept_event_names() {
    static std::set<std::string> names;
    return names;
}

void check_event(std::string_view event, const Json& payload) {
    if (g_unchecked_events.load() > 0) return;
    if (auto why = payload_keeps(event, payload)) {
        ADD_FAILURE() << "The payload of the event " << event << " leaves its declared type, " << *why;
        return;
    }
    std::lock_guard lock(kept_mutex());
    kept_event_names().emplace(event);
}

// Set before any test runs, so that every registry a test makes and every
// event a host is handed are watched.
[[maybe_unused]] const bool g_observing = [] {
    // Safe this early because the counters are constant-initialised and the sets are built on
    // first use.
    command::testing::observe_answers(&check_answer);
    command::testing::observe_events(&check_event);
    return true;
}();

}  // namespace

std::set<std::string> kept_answers() {
    std::lock_guard lock(kept_mutex());
    return kept();
}

std::set<std::string> kept_events() {
    std::lock_guard lock(kept_mutex());
    return kept_event_names();
}

UncheckedEvents::UncheckedEvents() { g_unchecked_events.fetch_add(1); }
UncheckedEvents::~UncheckedEvents() { g_unchecked_events.fetch_sub(1); }

UncheckedAnswers::UncheckedAnswers() {
    // fetch_add returns the count before, so only the outermost guard removes the observer; in the
    // destructor, a returned 1 means the last guard is leaving and the observer goes back.
    if (g_unchecked.fetch_add(1) == 0) command::testing::observe_answers(nullptr);
}
UncheckedAnswers::~UncheckedAnswers() {
    if (g_unchecked.fetch_sub(1) == 1) command::testing::observe_answers(&check_answer);
}

}  // namespace corvex::test
