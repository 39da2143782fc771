/*
 * Builds one document with the agents and messages of a host's bus, read by running the companion
 * there. Presence is read first, since it shows whether the host answers and supplies the map from
 * agent ids to sessions that message routing needs. Messages come from the all-projects list, or,
 * when that is refused, from the named roots, merged to look like the same list. The refusal memo,
 * the test clock and the reader hook are shared between threads and guarded by one mutex, which is
 * never held while the host is being asked.
 */
#include "bus/host_snapshot.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "bus/bus.hpp"
#include "companion/cloud_doc.hpp"

namespace corvex::bus {
namespace {

using Clock = std::chrono::steady_clock;

// Applies to each list request and again to the merged list.
constexpr std::uint64_t kListLimit = 300;
constexpr const char* kHomeSrc = "~/src";

// A refusal of the all-projects list: when it was given, and the reason reported while it is
// remembered.
struct Refused {
    Clock::time_point at;
    std::string reason;
};

std::mutex g_mutex;
std::map<std::string, Refused, std::less<>> g_refused;  // the all-projects refusals, by alias
testing::Clock g_clock;
std::function<void(const std::string&)> g_reader_hook;

Clock::time_point now() {
    std::lock_guard lock(g_mutex);
    // The test clock runs with the mutex held, so it must not call back into anything here that
    // takes the same mutex.
    return g_clock ? g_clock() : Clock::now();
}

// Moves the refusal out of the memo. Until `put_refusal` brings it back, another snapshot of the
// same host finds none and asks for the all-projects list itself.
std::optional<Refused> take_refusal(const std::string& alias) {
    std::lock_guard lock(g_mutex);
    auto it = g_refused.find(alias);
    if (it == g_refused.end()) return std::nullopt;
    Refused r = std::move(it->second);
    g_refused.erase(it);
    return r;
}

void put_refusal(const std::string& alias, Refused r) {
    std::lock_guard lock(g_mutex);
    g_refused[alias] = std::move(r);
}

// A session id safe to show and to match on: 1 to 128 of A-Za-z0-9 - . : _.
std::optional<std::string> valid_app_session(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("app_session_id");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > 128) return std::nullopt;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return std::nullopt;
    }
    return s;
}

// Returns a reference into `doc`, or to a shared empty array when the member is missing or no
// array. The document must outlive the result, so a temporary must not be passed.
const Json& array_member(const Json& doc, const char* name) {
    static const Json empty = Json::array();
    if (!doc.is_object()) return empty;
    auto it = doc.find(name);
    return it != doc.end() && it->is_array() ? *it : empty;
}

Json failed(const std::string& error, const std::string& host) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = error;
    out["host"] = host;
    return out;
}

using RootResult = std::expected<Json, std::string>;

// Each root's list: one request for all of them, else one reader per root,
// eight at a time, every group joined before the next starts.
std::vector<RootResult> per_project(const hostfs::At& at, const std::string& host,
                                    const std::vector<std::string>& roots) {
    std::vector<RootResult> results;
    // The answers are matched to the roots by position, so a reply with another count is not used
    // and the roots are read singly. One root's failure inside a good reply stays with that root.
    if (auto lists = at.bus_lists(roots, kListLimit); lists && lists->size() == roots.size()) {
        for (auto& item : *lists) {
            if (item) {
                results.push_back(host_doc(host, *item, "bus.list"));
            } else {
                results.push_back(std::unexpected(item.error().message));
            }
        }
        return results;
    }
    // The vector gets its full size before any thread starts. Each reader then writes only its own
    // slot, which needs no lock as long as nothing resizes the vector.
    results.assign(roots.size(), std::unexpected(std::string("the read panicked")));
    std::function<void(const std::string&)> hook;
    {
        // Copied out so that the readers can call it without holding the mutex.
        std::lock_guard lock(g_mutex);
        hook = g_reader_hook;
    }
    // Ten roots make a group of eight and then one of two.
    for (std::size_t start = 0; start < roots.size(); start += kReaders) {
        const std::size_t end = std::min(roots.size(), start + kReaders);
        std::vector<std::thread> group;
        for (std::size_t i = start; i < end; ++i) {
            // `i` is copied because the loop goes on changing it. The rest may be held by
            // reference, since the group is joined before those variables go away.
            group.emplace_back([&, i] {
                // An exception leaving a thread's function would end the whole process, so it
                // becomes this root's error.
                try {
                    if (hook) hook(roots[i]);
                    results[i] = host_read(at, roots[i], hostfs::cv::bus_list_project(kListLimit, roots[i]), "bus.list");
                } catch (...) {
                    results[i] = std::unexpected(std::string("the read panicked"));
                }
            });
        }
        for (auto& t : group) t.join();
    }
    return results;
}

}  // namespace

// Cleans the roots in the given order. " /srv/app// " becomes "/srv/app", while "/" ends up empty
// and "~/" ends up as "~", so both are dropped, as relative paths are.
std::vector<std::string> host_roots(const std::vector<std::string>& roots) {
    std::vector<std::string> out;
    for (const auto& given : roots) {
        std::string r(utf8::trim(given));
        while (!r.empty() && r.back() == '/') r.pop_back();
        if (r.empty() || !(r.front() == '/' || r.starts_with("~/"))) continue;
        if (r.find('\0') != std::string::npos) continue;
        // Compared after trimming, so "/a" and "/a/" count as one root.
        if (std::find(out.begin(), out.end(), r) != out.end()) continue;
        out.push_back(std::move(r));
        // Counts accepted roots, so dropped ones do not use up the limit.
        if (out.size() == kHostRoots) break;
    }
    return out;
}

std::expected<Json, std::string> host_doc(std::string_view host, const Json& doc, std::string_view kind) {
    // Looked at before the kind, so a refusal is passed on in its own words and not reported as a
    // missing feature.
    if (auto refusal = cloud::local_error(doc)) return std::unexpected(refusal->message);
    if (doc.is_object()) {
        auto k = doc.find("kind");
        if (k != doc.end() && k->is_string() && k->get_ref<const std::string&>() == kind) return doc;
    }
    return std::unexpected("Corvex on " + std::string(host) + " has no " + std::string(kind) + " (needs agent-bus/1).");
}

// Tries the explanations in order: the run itself failed, the output is a JSON document for
// `host_doc` to judge, or else the first line with text, from the error output before the normal
// output, cut to 240 characters.
std::expected<Json, std::string> host_read(const hostfs::At& at, const std::string& folder,
                                           const std::vector<std::string>& args, std::string_view kind) {
    auto ran = at.corvex_text(folder, args);
    if (!ran) return std::unexpected(ran.error().message);
    if (auto doc = cloud::json_doc(ran->text)) return host_doc(at.alias().value_or(""), *doc, kind);
    for (std::string_view text : {std::string_view(ran->err), std::string_view(ran->text)}) {
        for (auto line : utf8::trimmed_lines(text)) {
            if (!line.empty()) return std::unexpected(utf8::first_chars(line, 240));
        }
    }
    return std::unexpected(std::string("Corvex on the host gave no answer."));
}

Json host_snapshot(const hostfs::At& at, const std::vector<std::string>& given_roots) {
    // Must come first, because the alias is dereferenced right after it.
    if (at.here()) {
        Json out = Json::object();
        out["ok"] = false;
        out["error"] = "not a host";
        return out;
    }
    const std::string host = *at.alias();
    auto presence = host_read(at, kHomeSrc, hostfs::cv::presence_list(), "presence.list");
    // Returns before the memo is touched, so a host that does not answer keeps its remembered
    // refusal.
    if (!presence) return failed(presence.error(), host);

    const std::vector<std::string> roots = host_roots(given_roots);
    std::optional<Refused> entry = take_refusal(host);
    std::optional<std::string> reason;
    std::optional<Json> list;
    std::optional<std::string> bus_error;
    Json degraded;

    // A remembered refusal is used only when there are roots to read instead. Its time is not
    // renewed by use, so the all-projects list is tried again once 60 seconds have passed since
    // the refusal itself.
    if (entry && now() - entry->at < kRefusalLife && !roots.empty()) {
        reason = entry->reason;
    } else {
        auto all = host_read(at, kHomeSrc, hostfs::cv::bus_list(kListLimit), "bus.list");
        if (all) {
            // The host accepts the list now, so the old refusal is not put back below.
            entry.reset();
            list = std::move(*all);
        } else if (all.error().starts_with("offline:")) {
            // Being offline says nothing about what the companion allows, so it is not remembered
            // as a refusal and no root is tried.
            bus_error = all.error();
        } else {
            entry = Refused{now(), all.error()};
            reason = all.error();
            // With no roots there is nothing to fall back on, so the refusal becomes the final
            // error.
            if (roots.empty()) bus_error = all.error();
        }
    }

    if (reason && !list && !bus_error) {
        auto results = per_project(at, host, roots);
        std::vector<const Json*> docs;
        Json failures = Json::array();
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (results[i]) {
                docs.push_back(&*results[i]);
            } else {
                Json f = Json::object();
                f["root"] = roots[i];
                f["error"] = results[i].error();
                failures.push_back(std::move(f));
            }
        }
        if (docs.empty()) {
            // `failures[0]` exists here: this branch is entered only with at least one root, and
            // with no document every root has failed.
            bus_error = *reason + " Reading each of " + std::to_string(roots.size()) + " project(s) failed too: " +
                        failures[0]["error"].get<std::string>();
        } else {
            std::vector<Json> merged;
            std::set<std::string> seen;
            for (const Json* d : docs) {
                for (const auto& m : array_member(*d, "messages")) {
                    auto id = m.is_object() ? m.find("id") : m.end();
                    if (m.is_object() && id != m.end() && id->is_string()) {
                        // Several roots may list the same message; the first copy with a given id
                        // wins. Messages without a string id cannot be compared and are all kept.
                        if (!seen.insert(id->get<std::string>()).second) continue;
                    }
                    merged.push_back(m);
                }
            }
            const auto stamp = [](const Json& m) -> std::string_view {
                if (!m.is_object()) return {};
                auto t = m.find("timestamp");
                return t != m.end() && t->is_string() ? std::string_view(t->get_ref<const std::string&>())
                                                      : std::string_view();
            };
            // Oldest first, by timestamp text, with missing timestamps in front. The cut below
            // takes from the front, so of 350 messages the 50 oldest go.
            std::stable_sort(merged.begin(), merged.end(),
                             [&](const Json& a, const Json& b) { return stamp(a) < stamp(b); });
            if (merged.size() > kListLimit) merged.erase(merged.begin(), merged.end() - kListLimit);
            Json doc = Json::object();
            doc["kind"] = "bus.list";
            doc["messages"] = Json(std::move(merged));
            list = std::move(doc);
            degraded = Json::object();
            degraded["reason"] = *reason;
            // The number of roots tried, failed ones included.
            degraded["roots"] = roots.size();
            degraded["failed"] = std::move(failures);
        }
    }

    // Has to happen on failure as well as success, or the refusal taken out above would be
    // forgotten.
    if (entry) put_refusal(host, std::move(*entry));
    // Past this point `list` holds a value: either the all-projects read gave one or the merge
    // built one.
    if (bus_error) return failed(*bus_error, host);

    SessionMap sessions;
    Json agents = Json::array();
    for (const auto& e : array_member(*presence, "agents")) {
        auto app = valid_app_session(e);
        if (app && e.is_object()) {
            // Filled for all agents before any message is routed, because a message may name an
            // agent from anywhere in the list.
            auto id = e.find("agent_id");
            if (id != e.end() && id->is_string()) sessions[id->get<std::string>()] = *app;
        }
        Json row = agent_row(e, app);
        row["machine"] = host;
        agents.push_back(std::move(row));
    }
    Json messages = Json::array();
    const Json& listed = array_member(*list, "messages");
    // Walked backwards, which turns the oldest-first order of the merged list into newest first.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        Json rec = routed_message(*it, sessions);
        rec["machine"] = host;
        messages.push_back(std::move(rec));
    }

    Json out = Json::object();
    out["ok"] = true;
    out["host"] = host;
    out["agents"] = std::move(agents);
    out["messages"] = std::move(messages);
    // Still null unless the messages were put together from single roots.
    if (!degraded.is_null()) out["degraded"] = std::move(degraded);
    return out;
}

namespace testing {
void set_clock(Clock clock) {
    std::lock_guard lock(g_mutex);
    g_clock = std::move(clock);
}
void reset_refusals() {
    std::lock_guard lock(g_mutex);
    g_refused.clear();
}
void set_reader_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(g_mutex);
    g_reader_hook = std::move(hook);
}
}  // namespace testing

}  // namespace corvex::bus
