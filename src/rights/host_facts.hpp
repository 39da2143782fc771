// The facts of a session on a host: one shell script, sent once per session
// start, probes the host companion's rights hook and reports every
// repository fact the rights document needs, each in a "@@" section; its
// answer is read into the same `Facts` as on this computer, with the host's
// sandbox, review, build and compiler-cache folders named below the host's
// app folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rights/rights_file.hpp"

namespace corvex::rights {

// The script, for the companion at `companion` and the session folder
// `folder` on the host (both exactly as given); the "@@features" section
// only with a task number.
std::string remote_script(std::string_view companion, std::string_view folder, std::optional<std::uint64_t> task);

// The answer's sections by marker name ("probe", "base", ...); lines before
// the first marker are dropped, a section opened twice goes on.
std::map<std::string, std::string> sections(std::string_view answer);

// The probe's verdict and the facts of the answer. `app_folder` is the
// host's app folder; never fails: what the answer lacks stays empty.
std::pair<bool, Facts> remote_facts(std::string_view answer, std::string_view folder,
                                    std::optional<std::uint64_t> task, std::string_view app_folder,
                                    std::string_view session, std::string_view agent_session);

}  // namespace corvex::rights
