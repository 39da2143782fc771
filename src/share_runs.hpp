// The terminals that run a companion action (team connect, consent to a
// sharing request, vault share). They must not outlive the app: the exit
// sequence ends every one still listed.
#pragma once

#include <string>
#include <vector>

namespace corvex::share_runs {

// Lists `id` once; a second add of a listed id changes nothing.
void add(const std::string& id);
// Drops `id`; an id that is not listed changes nothing.
void ended(const std::string& id);
// Whether `id` is listed.
bool listed(const std::string& id);
// Takes the whole list, leaving it empty.
std::vector<std::string> take_all();

}  // namespace corvex::share_runs
