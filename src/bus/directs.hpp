// Messages between sessions, as Claude Code delivers them into a receiving
// session's transcript. Today only the body reader that the transcript view
// shares; the direct-message list comes with the agent bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::directs {

// The body of one cross-session message as the person should read it: cut
// before the first marker line (a trimmed line longer than 3 bytes of the
// form "<" lowercase letters and "-" "/>") after which only white space
// follows or the text "The session that sent this message"; then trimmed.
std::string peer_body(std::string_view body);

// The value of attribute `name` in an opening tag's text: after the first
// `name="` up to the next double quote, unchanged; none without either.
std::optional<std::string> attr(std::string_view tag, std::string_view name);

}  // namespace corvex::directs
