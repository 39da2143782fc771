#include "surface/transcripts.hpp"

#include <nlohmann/json.hpp>

#include "session_data/reader.hpp"

namespace corvex::surface {

bool mirror_host(const std::optional<std::string>& host) { return host && !host->empty() && *host != "local"; }

Json transcript_answer(std::string_view cwd, std::string_view id, const std::optional<std::string>& host,
                       const std::optional<std::string>& known) {
    auto transcript = session_data::read_for_view(cwd, id, host);
    if (!transcript) return Json();
    // The view polls while the session works: an unchanged file costs a few
    // bytes, not the whole window again.
    if (known && !known->empty() && *known == (*transcript)->stamp) return Json{{"same", true}};
    return session_data::to_json(**transcript);
}

}  // namespace corvex::surface
