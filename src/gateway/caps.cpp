// The capabilities document and the lookups on it.
#include "gateway/clock.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "gateway/context.hpp"
#include "gateway/testing.hpp"

#include <nlohmann/json.hpp>

#include "gateway/words.hpp"

#include <mutex>
#include <variant>

#include "companion/cloud_run.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "platform/platform.hpp"

namespace corvex {
namespace {

using gateway::is_text;
using gateway::member;
using gateway::text_of;

using Clock = gateway::testing::Clock;
using gateway::now;

// Guards g_clock, and is held while the replacement clock runs. Such a clock must not call now()
// or set_clock(), since the mutex is not recursive.
std::mutex g_clock_lock;
std::function<Clock::time_point()> g_clock;

// The command-line capabilities: a document, or a remembered failure (none).
struct CapsSlot {
    Clock::time_point at;
    std::optional<Json> doc;
};
std::mutex g_caps_lock;
// Two levels of "none": an empty g_caps means nothing is remembered and the next caps() without a
// channel asks again; a slot with an empty doc is a remembered failure, served until its own limit
// has passed.
std::optional<CapsSlot> g_caps;

struct KindsSlot {
    Clock::time_point at;
    std::vector<std::string> kinds;
    bool found = true;  // false when the shell could not find cor-vex
};
std::mutex g_kinds_lock;
std::optional<KindsSlot> g_kinds;
constexpr std::chrono::seconds kKindsFor{600};

std::mutex g_data_lock;
std::optional<std::filesystem::path> g_data;

}  // namespace

namespace gateway {
Clock::time_point now() {
    std::lock_guard lock(g_clock_lock);
    return g_clock ? g_clock() : Clock::now();
}
}  // namespace gateway

namespace gateway::testing {
void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(g_clock_lock);
    g_clock = std::move(clock);
}
// The locks are taken one after another, never together, and are released before reset_health().
// The replaced clock and the data folder stay as they are.
void reset() {
    {
        std::lock_guard lock(g_caps_lock);
        g_caps.reset();
    }
    {
        std::lock_guard lock(g_kinds_lock);
        g_kinds.reset();
    }
    reset_health();
}
}  // namespace gateway::testing

// ---------------------------------------------------------------------------

namespace health {

// A channel to the instance answers first and bypasses the cache. Without one, a remembered result
// still within its limit is returned, and failing that the command line is run.
std::optional<Json> caps() {
    if (auto channel = instance::channel_now()) return std::move(channel->caps);
    {
        std::lock_guard lock(g_caps_lock);
        if (g_caps) {
            // Failures have a limit of their own, kCapsFailureFor, so how soon they are retried is
            // independent of how long a good document is kept.
            const auto limit = g_caps->doc ? kCapsFor : kCapsFailureFor;
            if (now() - g_caps->at < limit) return g_caps->doc;
        }
    }
    // The command runs with no lock held, so a slow one does not block other users of the cache.
    // Two callers can therefore both run it; the later one to finish fills the slot.
    std::optional<Json> doc;
    if (auto ran = instance::cli_json({"capabilities", "--json"}, kCapsLimit)) {
        // A document of another kind is treated like a failed run: doc stays empty and that is
        // what gets remembered.
        if (is_text(member(ran->doc, "kind"), "capabilities")) doc = std::move(ran->doc);
    }
    std::lock_guard lock(g_caps_lock);
    g_caps = CapsSlot{now(), doc};
    return doc;
}

void forget_caps() {
    std::lock_guard lock(g_caps_lock);
    g_caps.reset();
}

// True for a listed verb whatever its ways, even when it names none; use intel::cli_verb to learn
// whether the command line can run it.
bool has(const std::optional<Json>& caps, std::string_view group, std::string_view verb) {
    return caps && intel::verb_via(*caps, group, verb).has_value();
}

// Asks the instance first, whatever caps says, and falls back to the command line only when caps
// lists the verb for "cli". A reply of the wrong kind counts as no reply in both places, so a
// returned document has the requested kind.
std::optional<Json> kind_doc(const std::optional<Json>& caps, std::string_view group, std::string_view verb,
                             std::string_view kind, const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& params,
                             std::chrono::seconds limit) {
    if (auto reply = instance::get_now(kind, std::nullopt, params)) {
        if (auto doc = reply->json(); doc && is_text(member(*doc, "kind"), kind)) return doc;
    }
    if (caps && intel::cli_verb(*caps, group, verb)) {
        if (auto ran = instance::cli_json(argv, limit); ran && is_text(member(ran->doc, "kind"), kind))
            return std::move(ran->doc);
    }
    return std::nullopt;
}

void init(const fs::path& data_dir) {
    {
        std::lock_guard lock(g_data_lock);
        // The first folder stays for the life of the process; later calls do not move it, though
        // init_hold still receives the folder they pass.
        if (!g_data) g_data = data_dir;
    }
    instance::init_hold(data_dir);
}

std::optional<fs::path> data_dir() {
    std::lock_guard lock(g_data_lock);
    return g_data;
}

}  // namespace health

// ---------------------------------------------------------------------------

namespace intel {

// None means the verb is not listed; an empty list means it is listed without a usable way. A
// plain string entry stands for the command line, so "x" gives {"cli"}, while {"verb": "x", "via":
// ["http"]} gives {"http"}. The first matching entry decides.
std::optional<std::vector<std::string>> verb_via(const Json& caps, std::string_view group, std::string_view verb) {
    const Json* commands = member(caps, "commands");
    const Json* entries = commands ? member(*commands, std::string(group).c_str()) : nullptr;
    if (!entries || !entries->is_array()) return std::nullopt;
    for (const Json& entry : *entries) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == verb) return std::vector<std::string>{"cli"};
        if (!is_text(member(entry, "verb"), verb)) continue;
        std::vector<std::string> ways;
        if (const Json* via = member(entry, "via"); via && via->is_array())
            for (const Json& way : *via)
                if (way.is_string()) ways.push_back(way.get<std::string>());
        return ways;
    }
    return std::nullopt;
}

bool cli_verb(const Json& caps, std::string_view group, std::string_view verb) {
    auto ways = verb_via(caps, group, verb);
    return ways && std::find(ways->begin(), ways->end(), "cli") != ways->end();
}

bool has_route(const Json& caps, std::string_view kind) {
    const Json* routes = member(caps, "routes");
    if (!routes || !routes->is_array()) return false;
    for (const Json& route : *routes)
        if (is_text(member(route, "kind"), kind)) return true;
    return false;
}

bool offers(const Json& caps, std::string_view kind, std::string_view group, std::string_view verb) {
    return has_route(caps, kind) || cli_verb(caps, group, verb);
}

// False as soon as caps shows support for a project root, either by the flag under "tool_calls" or
// by a parameter of the "/v1/tools/call" route. Missing caps, missing routes or an empty list
// prove nothing and give true.
bool via_for(const Json* caps) {
    if (!caps) return true;
    if (const Json* tool_calls = member(*caps, "tool_calls")) {
        const Json* root = member(*tool_calls, "project_root");
        if (root && root->is_boolean() && root->get<bool>()) return false;
    }
    const Json* routes = member(*caps, "routes");
    if (!routes || !routes->is_array() || routes->empty()) return true;
    for (const Json& route : *routes) {
        if (!is_text(member(route, "path"), "/v1/tools/call")) continue;
        const Json* params = member(route, "params");
        // Another route entry may have the same path and list the parameter, so the search goes
        // on.
        if (!params || !params->is_array()) continue;
        for (const Json& p : *params)
            if (is_text(&p, "projectRoot") || is_text(&p, "project_root")) return false;
    }
    return true;
}

// Both failures set "available" to false and give a "why"; only a document that was not offered
// also carries "code", which lets a reader tell it from a failed read.
Json offered(const DocRead& read, std::string_view not_offered) {
    Json out = Json::object();
    if (const Json* doc = std::get_if<Json>(&read.outcome)) {
        out["available"] = true;
        out["doc"] = *doc;
    } else if (const auto* failed = std::get_if<DocRead::Failed>(&read.outcome)) {
        out["available"] = false;
        out["why"] = failed->why;
    } else {
        out["available"] = false;
        out["why"] = std::string(not_offered);
        out["code"] = "not_offered";
    }
    return out;
}

}  // namespace intel

// ---------------------------------------------------------------------------

namespace context {

namespace {

KindsSlot kinds_slot() {
    {
        std::lock_guard lock(g_kinds_lock);
        if (g_kinds && now() - g_kinds->at < kKindsFor) return *g_kinds;
    }
    // The time is taken before the run, so the run's own duration counts against the 600 seconds.
    // Failures are kept just as long as answers.
    KindsSlot slot{now(), {}, true};
    auto ran = instance::run("cor-vex capabilities --json", platform::home());
    // A successful run with unreadable output leaves kinds empty but found true: the program is
    // there, its list is not.
    if (ran && ran->success) {
        if (auto doc = cloud::json_doc(ran->out)) {
            if (const Json* list = member(*doc, "kinds"); list && list->is_array())
                for (const Json& k : *list)
                    if (k.is_string()) slot.kinds.push_back(k.get<std::string>());
        }
    } else {
        // A companion too old for "capabilities" still answers; only the
        // shell's or the runner's "not found" means there is none.
        slot.found = !instance::is_not_installed(ran ? ran->err : ran.error());
    }
    std::lock_guard lock(g_kinds_lock);
    g_kinds = slot;
    return slot;
}

}  // namespace

// Shares one slot with companion_found(), so asking both in a row normally costs one run. An empty
// list does not mean that the program is absent.
std::vector<std::string> cli_kinds() { return kinds_slot().kinds; }

bool companion_found() { return kinds_slot().found; }

}  // namespace context
}  // namespace corvex
