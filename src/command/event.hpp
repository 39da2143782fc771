// The name of an event the native side sends the page. Every event is
// declared in command/commands.decl (its `event` rows); an `Event` is made
// only from a declared name, checked while compiling, so an emit of a name
// the page does not listen for is a build error, not a lost event.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvex::command {

// Every declared event, in the declarations' order.
inline constexpr std::array kDeclaredEvents = {
#include "event_names.inc"
};

namespace detail {
// Not constexpr on purpose: called while compiling, it is what the compiler
// names when an event is not declared.
void the_event_is_not_declared_in_commands_decl();

consteval bool declared_event(std::string_view name) {
    for (std::string_view e : kDeclaredEvents) {
        if (e == name) return true;
    }
    return false;
}
}  // namespace detail

class Event {
public:
    // A declared event by its name, as written at the emit.
    template <std::size_t N>
    consteval Event(const char (&name)[N]) : m_name(name, N - 1) {  // NOLINT: implicit, so an emit names it as text
        if (!detail::declared_event(m_name)) detail::the_event_is_not_declared_in_commands_decl();
    }

    // A name no row declares, for tests of the event stream itself; the
    // page has no listener of it.
    static constexpr Event undeclared(std::string_view name) { return Event(name, 0); }

    constexpr std::string_view name() const { return m_name; }
    std::string str() const { return std::string(m_name); }
    constexpr operator std::string_view() const { return m_name; }  // NOLINT: compared and printed as text
    operator std::string() const { return std::string(m_name); }     // NOLINT: kept as text by recorders

    friend constexpr bool operator==(Event a, std::string_view b) { return a.m_name == b; }

private:
    constexpr Event(std::string_view name, int) : m_name(name) {}
    std::string_view m_name;
};

}  // namespace corvex::command
