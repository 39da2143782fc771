/*
 * Gives write failures a common "write: " prefix, taking system and generic codes through
 * `os_error_text` and other categories through their own message.
 */
#include "app/adapters.hpp"

#include "base/error.hpp"

namespace corvex::app {

std::string write_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return "write: " + os_error_text(error.value());
    }
    return "write: " + error.message();
}

}  // namespace corvex::app
