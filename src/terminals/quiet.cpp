#include "terminals/quiet.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/call.hpp"

namespace corvex::quiet {

namespace {

std::expected<std::optional<std::string>, std::string> read_companion(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(v)));
    return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

std::expected<Candidate, std::string> Candidate::from_json(const Json& v) {
    const Json* id = nullptr;
    const Json* companion = nullptr;
    if (v.is_object()) {
        auto it = v.find("id");
        if (it == v.end()) return std::unexpected("missing field `id`");
        id = &*it;
        if (auto c = v.find("companion"); c != v.end()) companion = &*c;
    } else if (v.is_array()) {
        if (v.size() != 2)
            return std::unexpected(fmt::format("invalid length {}, expected struct Candidate with 2 elements", v.size()));
        id = &v[0];
        companion = &v[1];
    } else {
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct Candidate", command::describe_json_value(v)));
    }
    if (!id->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(*id)));
    Candidate c{id->get<std::string>(), std::nullopt};
    if (companion) {
        auto read = read_companion(*companion);
        if (!read) return std::unexpected(read.error());
        c.companion = std::move(*read);
    }
    return c;
}

std::vector<Descendant> descendants(const std::vector<TimedRow>& rows, procs::Pid root) {
    std::unordered_map<procs::Pid, std::vector<Descendant>> children;
    for (const auto& r : rows) children[r.ppid].push_back({r.pid, r.age});
    std::vector<Descendant> out;
    std::unordered_set<procs::Pid> taken{root};
    std::vector<procs::Pid> stack{root};
    while (!stack.empty()) {
        procs::Pid at = stack.back();
        stack.pop_back();
        auto it = children.find(at);
        if (it == children.end()) continue;
        for (const auto& child : it->second) {
            if (!taken.insert(child.pid).second) continue;
            out.push_back(child);
            stack.push_back(child.pid);
        }
    }
    return out;
}

std::vector<std::string> quiet_among(const std::vector<TimedRow>& rows, const std::vector<Running>& running,
                                     const std::vector<Candidate>& candidates) {
    auto pid_of = [&](const std::string& id) -> std::optional<procs::Pid> {
        for (const auto& r : running)
            if (r.id == id) return r.pid;
        return std::nullopt;
    };
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        auto pid = pid_of(c.id);
        if (!pid) continue;
        std::optional<procs::Pid> companion = c.companion ? pid_of(*c.companion) : std::nullopt;
        const TimedRow* own = nullptr;
        for (const auto& r : rows) {
            if (r.pid == *pid) {
                own = &r;
                break;
            }
        }
        if (!own) continue;
        bool late = false;
        for (const auto& d : descendants(rows, *pid)) {
            if (d.age + kGraceSeconds < own->age) {
                late = true;
                break;
            }
        }
        if (late) continue;
        if (companion && !descendants(rows, *companion).empty()) continue;
        out.push_back(c.id);
    }
    return out;
}

std::vector<TimedRow> timed_rows() {
    std::vector<TimedRow> out;
    for (const auto& r : procs::rows()) {
        if (r.age) out.push_back({r.pid, r.ppid, *r.age});
    }
    return out;
}

std::vector<std::string> quiet_sessions(const std::vector<Running>& running,
                                        const std::vector<Candidate>& candidates) {
    return quiet_among(timed_rows(), running, candidates);
}

}  // namespace corvex::quiet
