#include "secret_request/audit.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "logbook/logbook.hpp"

namespace corvex::secret_request {

void audit(const std::filesystem::path& logbook, const std::string& kind, const Who& who, const std::string& summary) {
    Json record = Json::object();
    const std::pair<const char*, const std::string*> pairs[] = {
        {"kind", &kind}, {"key", &who.session}, {"session", &who.label}, {"project", &who.project}};
    for (const auto& [key, value] : pairs)
        if (!value->empty()) record[key] = *value;
    record["tool"] = "cloud_request_secret";
    if (!who.kind.empty()) record["by"] = who.kind;
    if (!summary.empty()) record["summary"] = summary;
    if (auto appended = logbook::append(logbook, record); !appended)
        std::fprintf(stderr, "logbook: %s\n", appended.error().message.c_str());
}

}  // namespace corvex::secret_request
