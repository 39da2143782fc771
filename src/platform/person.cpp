/*
 * Finds the user's login name in the environment, taking the first variable whose value passes
 * usable_login.
 */
#include "platform/person.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace corvex::person {

std::optional<std::string> usable_login(std::string_view raw) {
    if (!utf8::valid(raw)) return std::nullopt;
    std::string_view name = utf8::trim(raw);
    if (name.empty() || name.front() == '-') return std::nullopt;
    std::size_t pos = 0;
    while (auto c = utf8::next(name, pos)) {
        if (utf8::is_space(*c) || utf8::is_control(*c) || *c == U':') return std::nullopt;
    }
    return std::string(name);
}

Person lookup() {
    Person p;
    for (const char* var : {"USERNAME", "USER"}) {
        const char* value = std::getenv(var);
        if (!value) continue;
        // A set but unusable value does not end the search: with USERNAME "a b" and USER "dev",
        // the space rules out the first and login becomes "dev".
        if (auto name = usable_login(value)) {
            p.login = std::move(*name);
            break;
        }
    }
    return p;
}

}  // namespace corvex::person
