/*
 * Keeps command functions in a hash map under their exact names, wrapping each in the test
 * observer if one is set when it is added.
 */
#include "command/registry.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace corvex::command {
namespace {

std::atomic<testing::AnswerObserver> g_answer_observer{nullptr};

}  // namespace

void testing::observe_answers(AnswerObserver observer) noexcept { g_answer_observer.store(observer); }

void Registry::add(std::string name, Handler handler) {
    if (auto observer = g_answer_observer.load()) {
        // The observer is captured here, so changing it later does not affect functions already
        // added.
        handler = [observer, name, inner = std::move(handler)](Call& call) {
            Result<Json> answer = inner(call);
            observer(name, answer);
            return answer;
        };
    }
    auto [it, inserted] = m_handlers.emplace(std::move(name), std::move(handler));
    if (!inserted) {
        // Printed from the existing entry, since `name` has been moved from.
        std::fprintf(stderr, "command %s registered twice\n", it->first.c_str());
        std::abort();
    }
}

const Handler* Registry::find(std::string_view name) const {
    auto it = m_handlers.find(std::string(name));
    return it == m_handlers.end() ? nullptr : &it->second;
}

}  // namespace corvex::command
