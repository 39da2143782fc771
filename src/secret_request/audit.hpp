// The secret requests' records in the logbook: never a value, a 1Password
// reference or a vault key.
#pragma once

#include <filesystem>
#include <string>

namespace corvex::secret_request {

// The asking party: session id, label, caller kind word, project.
struct Who {
    std::string session;
    std::string label;
    std::string kind;
    std::string project;
};

// Appends one record; a failure is one line on standard error.
void audit(const std::filesystem::path& logbook, const std::string& kind, const Who& who, const std::string& summary);

}  // namespace corvex::secret_request
