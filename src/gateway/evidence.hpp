// The companion's two chained records (its audit record and its savings
// ledger), checked by the companion itself, and the export of its evidence
// into a folder the person names. The app hashes and checks nothing here: it
// chooses how to ask, reduces each chain's answer to a small summary, guards
// the export folder (an existing parent, a fixed name pattern, nothing there
// yet, one export at a time) and never creates, changes or removes the folder
// itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::evidence {

inline constexpr std::string_view kExportPrefix = "corvex-evidence-";

// {valid, entries, first_invalid_at, present}, nulls where the companion gave
// nothing.
Json chain(std::optional<bool> valid, std::optional<std::uint64_t> entries, const Json& first_invalid_at,
           std::optional<bool> present);

// {via, audit, ledger, error?, at}: each chain asked for on its own ("verify")
// when the capabilities list "verify" in `audit` and in `ledger` or
// `savings`, else with the combined command ("value"). `error` only when
// both chains are null. Never fails; runs the companion (up to 180 s each).
Json verify();

// True for "corvex-evidence-" followed by 1 to 40 ASCII digits or "-".
bool export_name_ok(std::string_view name);

// Has the companion write its evidence into `parent`/`name`: {via, output,
// files, audit?, ledger?}, or the sentence why not ("An export is already
// running.", "Choose a folder that exists.", "Bad folder name.", "<target>
// exists already.", the companion's refusal, or the sentence that it did not
// answer). One export at a time in the process; a second is refused at once.
Result<Json> export_evidence(std::string_view parent, std::string_view name);

}  // namespace corvex::evidence
