// Finds the companion's answer document in output that may hold other text
// around it (warnings, progress lines, other JSON). At each "{" in turn one
// JSON value is read and whatever follows it is ignored; the first object
// that the caller accepts is the answer. A "{" whose value does not read, or
// is refused, is passed over and the scan goes on at the next byte, so an
// object nested in a refused one can still be found.
//
// Bounded: a value's extent is found by one pass that follows strings and
// nesting, and only a closed extent is parsed (with the nesting limit of
// outside JSON). All passes together may look at no more than four times the
// output plus 1 MiB; past that the scan ends without an answer, so output
// made of many "{" that never close costs linear time, not quadratic.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace corvex::brace_scan {

std::optional<Json> first_object(std::string_view text, const std::function<bool(const Json&)>& accept);

}  // namespace corvex::brace_scan
