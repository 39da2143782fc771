// Every answer a command function registered in a test program gives is held
// to the command's declared answer type (support/answer_shapes.hpp), and
// every event any host is handed to its declared payload type; one that
// leaves it fails the running test with where and why.
#pragma once

#include <set>
#include <string>

namespace corvex::test {

// The commands whose answers were checked in this program so far, and kept
// their types.
std::set<std::string> kept_answers();

// Command functions registered while it lives are not checked: a test's own
// stand-ins that answer under a real command's name.
class UncheckedAnswers {
public:
    UncheckedAnswers();
    ~UncheckedAnswers();
    UncheckedAnswers(const UncheckedAnswers&) = delete;
    UncheckedAnswers& operator=(const UncheckedAnswers&) = delete;
};

// The events whose payloads were checked in this program so far, and kept
// their types.
std::set<std::string> kept_events();

// Events emitted while it lives are not checked: tests that hand a host or a
// sink payloads the page would refuse, to see them dropped or passed on.
class UncheckedEvents {
public:
    UncheckedEvents();
    ~UncheckedEvents();
    UncheckedEvents(const UncheckedEvents&) = delete;
    UncheckedEvents& operator=(const UncheckedEvents&) = delete;
};

}  // namespace corvex::test
