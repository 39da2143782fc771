// The two readers of the companion's task list answers: its "local-read/1"
// document (the shared list and a project's local list alike) and the text
// form of the shared list, one line per task. Both are pure: they run
// nothing and keep nothing.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace corvex::cloud {

// The list answer of the document in `text` (found by `json_doc`): a list
// {ok, linked, vault, tasks, local_not_shared, more, stale, contract}, a
// project without a vault {ok true, linked false, tasks [], contract}, or a
// refusal {ok false, linked null, error, code, tasks [], contract}. None when
// the text holds no document whose `contract` is "local-read/1".
std::optional<Json> parse_local_tasks(std::string_view text);

// The list answer of the text form: {ok true, linked false, tasks []} when
// either stream says "not linked to a vault"; the rows read from the
// standard output ({ok true, linked true, tasks, more, contract null});
// {ok false, linked null, error, tasks []} (and code "not_connected") for a
// failed run that printed no row.
Json parse_tasks(bool success, std::string_view out, std::string_view err);

}  // namespace corvex::cloud
