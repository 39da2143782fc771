/*
 * Looks for the markup capability among those a server lists, and prepares the body to suit.
 */
#include "shell/notification_text.hpp"

#include <algorithm>

#include <glib.h>

namespace corvex::shell {

bool reads_body_markup(const std::vector<std::string>& capabilities) {
    return std::ranges::find(capabilities, "body-markup") != capabilities.end();
}

std::string notification_body(std::string_view text, bool markup) {
    if (!markup) return std::string(text);
    // The length is passed because a view need not end in a null byte.
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

}  // namespace corvex::shell
