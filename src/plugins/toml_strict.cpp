// The general TOML reader, kept to its own file: its header is large.
#include "plugins/toml.hpp"

#include <toml++/toml.h>

namespace corvex::plugins {

bool toml_strict_ok(std::string_view text) {
    try {
        (void)toml::parse(text);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace corvex::plugins
