// The body text of a desktop notification. Servers that announce
// "body-markup" read the body as markup, so text from agents, forges and
// team mates (a secret's stated purpose, a card's details) is escaped for
// them and sent as it is to the others, which show markup as plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvex::shell {

// Whether a server with these capabilities (the answer of GetCapabilities)
// reads the body as markup.
bool reads_body_markup(const std::vector<std::string>& capabilities);

// `text` as the server will show it literally: escaped with the markup
// rules of GLib when `markup` is set, unchanged otherwise.
std::string notification_body(std::string_view text, bool markup);

}  // namespace corvex::shell
