/*
 * Finds where a change stands by reading the poller's last answer afresh on every lookup. The
 * stored answer is a written view, so it is first turned back into the shape `parse` accepts, and
 * both lookups then walk the resulting projects. A missing or unreadable answer looks the same to
 * callers as a change that is not there.
 */
#include "landing/task.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "landing/poller.hpp"

namespace corvex::landing {
namespace {

// Folds only A to Z, so "Corvex" equals "CORVEX", while bytes outside ASCII must match exactly.
bool same_name_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// A blank filter counts as no filter: "  " gives none, " main " gives "main".
std::optional<std::string> trimmed_filter(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t(utf8::trim(*v));
    if (t.empty()) return std::nullopt;
    return t;
}

// The view of the last good answer; none without one.
std::optional<Snapshot> last_view() {
    auto answer = last();
    if (!answer || !answer->is_object()) return std::nullopt;
    auto it = answer->find("status");
    if (it == answer->end() || it->is_null()) return std::nullopt;
    auto snap = snapshot_of(*it);
    // The error sentence of a failed read is dropped here; callers only learn that there is no
    // view.
    if (auto* s = std::get_if<Snapshot>(&snap)) return std::move(*s);
    return std::nullopt;
}

// In the other states landing_task reports no position, even if the queue entry carries one.
bool keeps_position(LandState s) { return s == LandState::Waiting || s == LandState::Checking; }

}  // namespace

Json to_json(const TaskLanding& t) {
    Json j = Json::object();
    j["project"] = t.project;
    j["forge"] = t.forge;
    j["target_branch"] = t.target_branch;
    j["number"] = t.number;
    j["state"] = name_of(t.state);
    j["reason"] = t.reason ? Json(*t.reason) : Json(nullptr);
    j["since"] = t.since ? Json(*t.since) : Json(nullptr);
    j["position"] = t.position ? Json(*t.position) : Json(nullptr);
    return j;
}

std::variant<Snapshot, std::string> snapshot_of(const Json& value) {
    Json copy = value;
    if (copy.is_object()) {
        // The written view has no `v`, and `parse` rejects a document without it.
        copy["v"] = 1;
        if (auto p = copy.find("projects"); p != copy.end() && p->is_array()) {
            for (auto& project : *p) {
                if (!project.is_object()) continue;
                if (auto l = project.find("landed"); l != project.end()) {
                    // The value is moved out before the erase destroys it and makes `l` invalid.
                    Json moved = std::move(*l);
                    project.erase("landed");
                    project["last_landed"] = std::move(moved);
                }
            }
        }
    }
    // A view is larger than the status it came from: bounded by what a valid
    // status can give, not by the status's own cap.
    return parse(copy.dump(), kViewMaxBytes);
}

// Each project gives at most one candidate, and its queue is preferred to its landed list. A
// branch match wins outright; otherwise the answer must be unambiguous. Number 7 queued in two
// projects without a branch filter gives not found.
Json landing_task(std::uint64_t number, const std::optional<std::string>& branch,
                  const std::optional<std::string>& project) {
    Json not_found = Json::object();
    not_found["found"] = false;
    auto view = last_view();
    if (!view) return not_found;
    const auto project_filter = trimmed_filter(project);
    const auto branch_filter = trimmed_filter(branch);
    struct Candidate {
        TaskLanding landing;
        bool by_branch = false;
    };
    std::vector<Candidate> candidates;
    for (const auto& p : view->projects) {
        if (project_filter && !same_name_ascii_case(p.name, *project_filter)) continue;
        std::optional<Candidate> found;
        for (const auto& e : p.queue) {
            if (e.number != number) continue;
            // An entry without a branch stays a candidate, but cannot win as a branch match.
            if (branch_filter && e.branch && *e.branch != *branch_filter) continue;
            Candidate c;
            c.landing = TaskLanding{p.name, p.forge, p.target_branch, number, e.state, e.reason, e.since,
                                    keeps_position(e.state) ? e.position : std::nullopt};
            // Differing branches were skipped above, so two present values are equal here.
            c.by_branch = branch_filter && e.branch;
            found = std::move(c);
            break;
        }
        if (!found) {
            // Landed records carry no branch, so the branch filter does not apply to them. Their
            // `at` becomes `since`.
            for (const auto& l : p.landed) {
                if (l.number != number) continue;
                Candidate c;
                c.landing = TaskLanding{p.name, p.forge, p.target_branch, number, LandState::Landed, std::nullopt,
                                        l.at, std::nullopt};
                found = std::move(c);
                break;
            }
        }
        if (found) candidates.push_back(std::move(*found));
    }
    const Candidate* chosen = nullptr;
    for (const auto& c : candidates)
        if (c.by_branch) {
            chosen = &c;
            break;
        }
    // A lone candidate is accepted without a branch match.
    if (!chosen && candidates.size() == 1) chosen = &candidates.front();
    if (!chosen) return not_found;
    Json j = Json::object();
    j["found"] = true;
    j["landing"] = to_json(chosen->landing);
    return j;
}

std::vector<std::string> projects_with_branch(std::uint64_t number, const std::string& branch) {
    std::vector<std::string> out;
    auto view = last_view();
    if (!view) return out;
    const std::string wanted(utf8::trim(branch));
    if (wanted.empty()) return out;
    for (const auto& p : view->projects) {
        for (const auto& e : p.queue) {
            if (e.number == number && e.branch && *e.branch == wanted) {
                out.push_back(p.name);
                // One match is enough; going on could list the project twice.
                break;
            }
        }
    }
    return out;
}

}  // namespace corvex::landing
