// Until the knowledge views are built, every folder answers that its
// knowledge cannot be read here, in the document's own shape, so callers
// (the memory view) already handle the answer they will get.
#include "knowledge/project.hpp"

#include <nlohmann/json.hpp>

namespace corvex::knowledge {

Json project(const std::string& /*folder*/, bool /*force*/) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["reason"] = "project knowledge is not available in this build yet";
    doc["facts"] = Json::array();
    return doc;
}

}  // namespace corvex::knowledge
