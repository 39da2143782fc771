/*
 * Builds a fixed JSON view: `managed` and `enrollment` are false, the other seven keys are present
 * but null, and nothing is read.
 */
#include "app/managed.hpp"

#include <nlohmann/json.hpp>

namespace corvex::managed {

Json current() {
    Json view = Json::object();
    view["managed"] = false;
    view["location"] = nullptr;
    view["org"] = nullptr;
    view["url"] = nullptr;
    view["updates_mode"] = nullptr;
    view["feed"] = nullptr;
    view["error"] = nullptr;
    view["enrollment"] = false;
    view["held"] = nullptr;
    return view;
}

}  // namespace corvex::managed
