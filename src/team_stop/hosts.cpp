#include "team_stop/hosts.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/text_rules.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::team_stop {
namespace {

// The walk both operations share; `ask` answers for one host.
Json walk_hosts(const std::vector<std::string>& hosts, const std::function<std::string(const hostfs::At&)>& ask) {
    Json answers = Json::object();
    const std::size_t n = std::min(hosts.size(), kHostsMax);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& entry = hosts[i];
        if (answers.contains(entry)) continue;
        auto place = hostfs::At::of(entry);
        if (!place) {
            // Not a host: its name is only given back, so it comes short and escaped.
            answers[utf8::shortened(entry)] = bounded(place.error().message, kTextMax);
            continue;
        }
        if (place->here()) continue;
        answers[entry] = ask(*place);
    }
    return answers;
}

}  // namespace

Json freeze_hosts(const std::vector<std::string>& hosts, const Freeze& record) {
    // Hosts refuse an empty body, which is what a record that cannot be
    // written becomes.
    const std::string body = written(record).value_or(std::string());
    return walk_hosts(hosts, [&](const hostfs::At& at) -> std::string {
        auto held = at.freeze(body);
        if (!held) return bounded(held.error().message, kTextMax);
        return *held ? "frozen" : "none";
    });
}

Json thaw_hosts(const std::vector<std::string>& hosts) {
    return walk_hosts(hosts, [](const hostfs::At& at) -> std::string {
        auto lifted = at.thaw();
        if (!lifted) return bounded(lifted.error().message, kTextMax);
        return "thawed";
    });
}

}  // namespace corvex::team_stop
