// What the chat view's transcript calls answer: the window of a session's
// transcript, or only that nothing changed since the stamp the view holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::surface {

// Whether `host` names a host for the transcript mirror: given, not empty and
// not exactly "local" (not trimmed; the mirror checks the alias).
bool mirror_host(const std::optional<std::string>& host);

// The answer of `transcript`: null without a transcript (a failed host copy
// writes "remote transcript <host>: <error>" to standard error),
// {"same": true} when `known` is not empty and equals its stamp byte for
// byte, else the transcript window of at most 400 items.
Json transcript_answer(std::string_view cwd, std::string_view id, const std::optional<std::string>& host,
                       const std::optional<std::string>& known);

}  // namespace corvex::surface
