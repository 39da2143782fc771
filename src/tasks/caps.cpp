/*
 * Builds the capability answer from two sources: what is known of local tasks, and the capability
 * document of the companion's channel if one is at hand.
 */
#include "tasks/caps.hpp"

#include "companion/instance_channel.hpp"
#include "platform/platform.hpp"
#include "tasks/local_tasks.hpp"
#include "tasks/priority.hpp"

namespace corvex::tasks {

Json caps(bool force) {
    // The probe's own result is ignored; what counts is `local_known`, which is therefore read
    // again below.
    if (force || local_known() == Known::Unknown) (void)run_local_list(platform::home().string());
    std::optional<Json> doc;
    // Does not wait for a channel; without one, `doc` stays empty and `prio_reason` is told so.
    if (auto channel = instance::channel_with(instance::Wait::No)) doc = channel->caps;
    const Known known = local_known();
    const int reach = instance::reach();
    Json verbs = Json::array();
    for (const char* v : {"list", "show", "propose", "claim", "update", "submit", "release", "decide", "verify", "stop"}) {
        verbs.push_back(v);
    }
    auto way = [](const std::optional<std::string>& w) { return w ? Json(*w) : Json(nullptr); };
    Json priority = Json::object();
    priority["cloud"] = way(prio_way(doc, "cloud.tasks"));
    if (known == Known::No) {
        priority["local"] = nullptr;
    } else {
        auto local = prio_way(doc, "tasks");
        priority["local"] = way(local ? local : prio_way(doc, "cloud.tasks"));
    }
    Json a = Json::object();
    a["ok"] = true;
    a["cloud"] = verbs;
    // Only a definite no hides the local verbs; a state still unknown offers them.
    a["local"] = known == Known::No ? Json(nullptr) : verbs;
    a["via"] = "cli";
    a["priority"] = std::move(priority);
    a["priority_why"] = prio_reason(doc.has_value(), reach);
    a["priorities"] = Json::array({"high", "normal"});
    return a;
}

}  // namespace corvex::tasks
