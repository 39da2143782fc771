// The one shape in which a companion refusal reaches the front end.
//
// The companion refuses with a document whose `kind` is "error" and whose
// `error` object says why. Callers that hand such a refusal to the front end
// turn it into {"ok": false, "code", "error", "field"?, "policy"?} here, so
// the front end reads every refusal the same way. Only members that pass
// their strict form are passed on: a refusal is outside text.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace corvex::refusal {

// The refusal object of `document`: `ok` false; `code` the error's `code`
// when it is a text, else "refused"; `error` its `message` when a text, else
// `fallback`; `field` only when it is 1 to 64 of "a"-"z" and "_"; `policy`
// only for the code "policy_denied", holding each of `cloud_code` (64),
// `member` (80), `level` (16) and `action` (64) that is 1 to that many of
// "a"-"z", "0"-"9", "-", "." and "_" (possibly none). Never fails.
Json refused(const Json& document, std::string_view fallback);

}  // namespace corvex::refusal
