// Masking of secrets in definitions shown to the person: values are hidden,
// but a value that only names where a secret comes from (a variable, a
// password-manager reference) stays visible. Display copies only: files and
// the definitions used to run a server are never masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "plugins/entry.hpp"

namespace corvex::plugins {

// Six U+2022 bullets, whatever the length of what they hide.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

// The value unchanged when it is empty or a reference, else the mask.
std::string mask_value(std::string_view value);
// "op://", "keychain:", "env:" forms, or (after at most one "Bearer ",
// "Basic ", "Token " or "token ") a "$NAME" or "${NAME...}" reference.
bool is_reference(std::string_view value);
// The name holds a secret word (key, token, secret, password, ...), ASCII
// letters compared in lower case.
bool secret_word(std::string_view name);
// URL credentials and secret-named query values hidden, then redacted.
std::string mask_url(std::string_view url);
// Each argument masked as the value of a secret option, a secret setting,
// a URL or a recognised token.
std::vector<std::string> mask_args(const std::vector<std::string>& args);
// [{name, value (masked), reference}] per pair, in order.
Json shown_vars(const Pairs& pairs);

}  // namespace corvex::plugins
