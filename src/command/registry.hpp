// Command functions by name. Each module that implements front-end commands
// offers `void register_commands(command::Registry&)`; `register_all_commands`
// (app/command_modules.cpp) calls every one of them once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "command/call.hpp"

namespace corvex::command {

class Registry {
public:
    // Registers the function of one command. A name registered twice is a
    // programming error and aborts at start-up.
    void add(std::string name, Handler handler);
    // The function registered under exactly `name`, or nullptr.
    const Handler* find(std::string_view name) const;
    size_t size() const { return m_handlers.size(); }

private:
    std::unordered_map<std::string, Handler> m_handlers;
};

namespace testing {
// Sees the answer of every command function registered while it is set, as
// the function gives it. Test programs set it before any registry is made;
// the app never does, so its functions are registered unwrapped.
using AnswerObserver = void (*)(std::string_view command, const Result<Json>& answer);
void observe_answers(AnswerObserver observer) noexcept;
}  // namespace testing

}  // namespace corvex::command
