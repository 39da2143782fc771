// Who runs the app: the login name as the environment gives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::person {

struct Person {
    std::string login;                     // empty when no usable name was found
    std::optional<std::string> full_name;  // never looked up: always none
};

// A usable login name: after trimming Unicode white space, not empty, not
// starting with "-", and free of white space, control characters and ":".
// Returns the trimmed name, or none.
std::optional<std::string> usable_login(std::string_view raw);

// `USERNAME`, else `USER` (each only when valid UTF-8 and usable), else "".
// Never fails.
Person lookup();

}  // namespace corvex::person
