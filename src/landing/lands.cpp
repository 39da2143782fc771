/*
 * Turns a task's change request into calls on the Landing host and the host's land list into JSON
 * answers for the tasks. One path asks for a land: it finds the project, checks the newest land of
 * the same change, then posts. The other path only reads: it fetches the list once and matches
 * each task against it. Both get the address, then the projects, then the list, and both settle
 * the project with the same narrowing, which gives up rather than choose between two candidates. A
 * task and its land are tied together by a tag built from the task id.
 */
#include "landing/lands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "landing/source.hpp"
#include "landing/task.hpp"

namespace corvex::weave_client {
namespace {

// Tasks past this count get no key in the answer, so a caller with 130 tasks finds the last two
// missing.
constexpr std::size_t kTasksAnswered = 128;
constexpr std::string_view kNoPushedVersion = "This change has no pushed version to land yet.";

bool same_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::lower_ascii(a) == text::lower_ascii(b);
}

// Land heads are compared byte for byte, so a head typed in capitals or with spaces around it must
// take this form first.
std::string lowered_head(const std::string& head) { return text::lower_ascii(utf8::trim(head)); }

// One name among the candidates, served by the host; else none.
std::optional<std::string> narrow(std::vector<std::string> names, const std::vector<HostProject>& projects) {
    // std::unique removes only neighbouring duplicates, hence the sort. {"app", "app"} narrows to
    // "app", while {"app", "lib", "app"} leaves two names and gives none.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() != 1) return std::nullopt;
    for (const auto& p : projects)
        if (p.name == names.front()) return names.front();
    return std::nullopt;
}

// The trimmed page URL, or none when the task has no URL or landing::https_page rejects it.
std::optional<std::string> https_url(const TaskReq& task) {
    if (!task.url) return std::nullopt;
    std::string trimmed(utf8::trim(*task.url));
    if (!landing::https_page(trimmed)) return std::nullopt;
    return trimmed;
}

// `number` stays text until project_for has checked its digits. `forge` views a string literal, so
// it does not depend on the URL that was parsed.
struct PagePath {
    std::string repository;
    std::string number;
    std::string_view forge;
};

std::optional<PagePath> page_path(std::string_view url) {
    std::string_view rest = url.substr(std::string_view("https://").size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::vector<std::string> pieces;
    bool first = true;
    std::size_t start = 0;
    // The first piece is the host name and is dropped, as are empty pieces, so a trailing slash
    // changes nothing. The step to end + 1 passes rest.size() after the last piece, which ends the
    // loop.
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string piece(rest.substr(start, end - start));
        if (!first && !piece.empty()) pieces.push_back(std::move(piece));
        first = false;
        start = end + 1;
    }
    const auto dash = std::find(pieces.begin(), pieces.end(), "-");
    if (dash != pieces.end()) {
        const auto at = static_cast<std::size_t>(dash - pieces.begin());
        if (at < 2 || at + 3 != pieces.size() || pieces[at + 1] != "merge_requests") return std::nullopt;
        return PagePath{pieces[at - 1], pieces[at + 2], "gitlab"};
    }
    // Only owner/repository/pull/number matches; a subpage such as ".../pull/12/files" has five
    // pieces and gives none.
    if (pieces.size() != 4 || pieces[2] != "pull") return std::nullopt;
    return PagePath{pieces[1], pieces[3], "github"};
}

// "requested" is mapped here, before landing::land_state is asked; a state that gives none is
// reported as not found by task_answer.
std::optional<landing::LandState> view_state(std::string_view land_state) {
    if (land_state == "requested") return landing::LandState::Waiting;
    return landing::land_state(land_state);
}

Json unreadable_answer() {
    Json j = Json::object();
    j["present"] = true;
    j["ok"] = false;
    j["found"] = false;
    j["error"] = kUnreadable;
    return j;
}

Json absent_answer() {
    Json j = Json::object();
    j["present"] = false;
    return j;
}

}  // namespace

// `id` and `number` are required, while a null `branch` or `url` counts as absent. Negative and
// fractional numbers fail the unsigned check.
std::expected<TaskReq, std::string> TaskReq::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected a task object");
    TaskReq t;
    auto id = value.find("id");
    if (id == value.end()) return std::unexpected("missing field `id`");
    if (!id->is_string()) return std::unexpected("invalid type for `id`: expected a string");
    t.id = id->get<std::string>();
    auto number = value.find("number");
    if (number == value.end()) return std::unexpected("missing field `number`");
    if (!number->is_number_unsigned()) return std::unexpected("invalid value for `number`: expected u64");
    t.number = number->get<std::uint64_t>();
    for (auto [key, slot] : {std::pair{"branch", &t.branch}, std::pair{"url", &t.url}}) {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
        *slot = it->get<std::string>();
    }
    return t;
}

// The tag is what a land carries in its `task` field. " T-7 " becomes "code:T-7"; the prefix takes
// 5 of the 128 bytes, so an id of more than 123 bytes after trimming has no tag.
std::optional<std::string> task_tag(const std::string& id) {
    const std::string_view trimmed = utf8::trim(id);
    if (trimmed.empty()) return std::nullopt;
    std::string tag = "code:" + std::string(trimmed);
    if (tag.size() > 128) return std::nullopt;
    for (char c : tag)
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_')) return std::nullopt;
    return tag;
}

// Tries the evidence in order: a listed land with the same number and page URL, then the projects
// holding the branch, then the repository name in the URL. A step that yields no single served
// project falls through to the next one.
std::optional<std::string> project_for(const std::vector<HostProject>& projects, const std::vector<Land>& lands,
                                       const std::vector<std::string>& branch_projects, const TaskReq& task) {
    const auto url = https_url(task);
    if (url) {
        std::vector<std::string> names;
        for (const auto& l : lands)
            if (l.number == task.number && l.web_url && *l.web_url == *url) names.push_back(l.project);
        if (auto p = narrow(std::move(names), projects)) return p;
    }
    if (auto p = narrow(branch_projects, projects)) return p;
    if (url) {
        // The page must name the task's own number. A URL ending in 12 on a task numbered 13
        // points at another request, so its repository proves nothing.
        auto page = page_path(*url);
        if (!page || page->number.empty() ||
            !std::all_of(page->number.begin(), page->number.end(), text::is_ascii_digit))
            return std::nullopt;
        auto n = text::parse_u64(page->number);
        if (!n || *n < 1 || *n != task.number) return std::nullopt;
        std::vector<std::string> names;
        // Case is ignored here, so served projects "App" and "app" on the same forge both match,
        // and narrow then gives none.
        for (const auto& p : projects)
            if (same_ascii_case(p.name, page->repository) && same_ascii_case(p.forge, page->forge))
                names.push_back(p.name);
        if (auto p = narrow(std::move(names), projects)) return p;
    }
    return std::nullopt;
}

// No land and a land whose state has no view both answer found = false with ok = true: the host
// was read, but there is nothing to show.
Json task_answer(const std::vector<HostProject>& projects, const std::optional<Land>& land) {
    Json j = Json::object();
    j["present"] = true;
    j["ok"] = true;
    const auto state = land ? view_state(land->state) : std::nullopt;
    if (!state) {
        j["found"] = false;
        return j;
    }
    landing::TaskLanding t;
    t.project = land->project;
    for (const auto& p : projects)
        if (p.name == land->project) {
            t.forge = p.forge;
            t.target_branch = p.target_branch;
            break;
        }
    t.number = land->number;
    t.state = *state;
    t.reason = land->reason;
    t.since = land->since;
    // A "requested" land is shown as Waiting too, but its position is left out because the test is
    // on the host's own word.
    if (land->state == "waiting" || land->state == "checking") t.position = land->position;
    Json l = Json::object();
    l["head_sha"] = land->head_sha;
    l["held"] = land->held ? Json(*land->held) : Json(nullptr);
    // `final` is not the opposite of `in_flight`: a landed or reverted change has both false.
    l["final"] = land->state == "refused";
    l["in_flight"] = !(land->state == "landed" || land->state == "refused" || land->state == "reverted");
    l["web_url"] = land->web_url ? Json(*land->web_url) : Json(nullptr);
    j["found"] = true;
    j["landing"] = landing::to_json(t);
    j["land"] = std::move(l);
    return j;
}

// Scans from the back, treating the last match as the newest. The pointer refers into `lands` and
// is valid only while that vector is unchanged; null means no such land.
const Land* newest_for(const std::vector<Land>& lands, const std::string& project, std::uint64_t number) {
    for (auto it = lands.rbegin(); it != lands.rend(); ++it)
        if (it->project == project && it->number == number) return &*it;
    return nullptr;
}

// Returns the sentence that forbids landing, so none means go ahead. `head` must already be
// lowered.
std::optional<std::string> may_land(const Land* newest, const std::string& tag, const std::string& head) {
    if (!newest) return std::nullopt;
    // Ownership is tested before the head: another task's land blocks the request whatever version
    // it holds, unless it was superseded.
    if (!newest->task || *newest->task != tag) {
        if (newest->state == "superseded") return std::nullopt;
        return "Another task already asked to land this request: Landing follows it there.";
    }
    // The verdicts below hold for one version only. After a refusal at one head, a push that
    // changes the head may be asked to land again.
    if (newest->head_sha != head) return std::nullopt;
    if (newest->state == "landed" || newest->state == "reverted") return "This change already landed.";
    if (newest->state == "refused") return "Landing refused this change: push a new version to land it again.";
    return std::nullopt;
}

// Accepts a raw head, since it lowers it itself. Number 0, an empty head, or anything but 40 or 64
// hex digits gives the no-pushed-version sentence instead of a body.
std::expected<std::string, std::string> land_body(const std::string& project, std::uint64_t number,
                                                  const std::string& head, const std::string& tag) {
    const std::string h = lowered_head(head);
    const bool hex = std::all_of(h.begin(), h.end(), [](char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
    if (number == 0 || (h.size() != 40 && h.size() != 64) || !hex) return std::unexpected(std::string(kNoPushedVersion));
    Json body = Json::object();
    body["project"] = project;
    body["number"] = number;
    body["head_sha"] = h;
    body["task"] = tag;
    return body.dump();
}

// Blocks for up to three operations on the host: the greeting when the cache does not serve it,
// the list, and the post. Each failure returns at once with its sentence, so nothing is posted
// unless every check before it passed.
std::expected<Json, std::string> request(const TaskReq& req, const std::string& head_sha) {
    const auto h = host();
    if (!h) return std::unexpected(std::string(kNotSetUp));
    auto addr = read_addr(h->addr);
    if (!addr) return std::unexpected(std::move(addr).error());
    const std::string address = addr->value_or(default_address());
    const auto now = Clock::now();
    // Checked before the first exchange, so a task without a tag never reaches the host.
    const auto tag = task_tag(req.id);
    if (!tag) return std::unexpected("This task cannot be named to Landing.");
    auto projects = projects_via(*h, call, h->addr, address, now);
    if (!projects) return std::unexpected(Fail::text(projects.error()));
    const std::string head = lowered_head(head_sha);
    auto reply = call(*h, "/api/v1/lands", std::nullopt);
    if (!reply) return std::unexpected(Fail::text(reply.error()));
    auto body = ok_body(*reply);
    if (!body) return std::unexpected(std::move(body).error());
    auto lands = lands_of(*body);
    if (!lands) return std::unexpected(std::move(lands).error());
    std::vector<std::string> branch_projects;
    if (req.branch) {
        const std::string b(utf8::trim(*req.branch));
        if (!b.empty()) branch_projects = landing::projects_with_branch(req.number, b);
    }
    const auto project = project_for(*projects, lands->lands, branch_projects, req);
    if (!project)
        return std::unexpected(
            "Landing cannot tell which project this change is in: its request names no project of this computer.");
    // An unread entry might be the newest land of this change, which may_land would then miss. A
    // missing field counts as a match: an entry with number 12 and no project blocks request 12 in
    // every project, and one with neither field blocks every request.
    for (const auto& u : lands->unread)
        if ((!u.project || *u.project == *project) && (!u.number || *u.number == req.number))
            return std::unexpected(std::string(kUnreadable));
    if (auto refused = may_land(newest_for(lands->lands, *project, req.number), *tag, head))
        return std::unexpected(std::move(*refused));
    auto land_request = land_body(*project, req.number, head, *tag);
    if (!land_request) return std::unexpected(std::move(land_request).error());
    auto answered = call(*h, "/api/v1/lands", *land_request);
    if (!answered) return std::unexpected(Fail::text(answered.error()));
    auto answer_body = ok_body(*answered);
    if (!answer_body) return std::unexpected(std::move(answer_body).error());
    // The host has already answered the post with 200 or 202 here, so this error does not mean
    // that the land was not requested.
    auto doc = parse_json(*answer_body);
    auto landed = doc ? land(&*doc) : std::nullopt;
    if (!landed) return std::unexpected(std::string(kUnreadable));
    return task_answer(*projects, landed);
}

// Makes no exchange itself: the list is passed in, and `branches` may be empty, in which case the
// branch gives no evidence.
Json answer_for(const std::vector<HostProject>& projects, const Lands& lands, const BranchLookup& branches,
                const TaskReq& task) {
    const auto tag = task_tag(task.id);
    if (!tag) return absent_answer();
    // An unread entry with this task's tag makes only this task unreadable; the other tasks keep
    // their answers.
    for (const auto& u : lands.unread)
        if (u.task && *u.task == *tag) return unreadable_answer();
    std::vector<std::string> branch_projects;
    if (task.branch) {
        const std::string b(utf8::trim(*task.branch));
        if (!b.empty() && branches) branch_projects = branches(task.number, b);
    }
    const auto project = project_for(projects, lands.lands, branch_projects, task);
    const auto url = task.url ? std::optional<std::string>(utf8::trim(*task.url)) : std::nullopt;
    // Newest first, by tag and number. An unknown project does not rule a land out, and differing
    // URLs do so only when both sides have one and the task's is an https page.
    for (auto it = lands.lands.rbegin(); it != lands.lands.rend(); ++it) {
        const Land& l = *it;
        if (!l.task || *l.task != *tag || l.number != task.number) continue;
        if (project && l.project != *project) continue;
        if (url && l.web_url && landing::https_page(*url) && *l.web_url != *url) continue;
        return task_answer(projects, l);
    }
    return task_answer(projects, std::nullopt);
}

// Not set up becomes present = false without an error text, so the caller can tell it from a host
// that failed.
Json fail_answer(const Fail& fail) {
    if (fail.kind == Fail::Kind::NotSetUp) return absent_answer();
    Json j = Json::object();
    j["present"] = true;
    j["ok"] = false;
    j["found"] = false;
    j["error"] = fail.message;
    return j;
}

// One land list serves all the tasks, so the cost in exchanges does not grow with their number. A
// failure before the loop replaces the whole answer, and no "tasks" object is given.
Json read_tasks(const std::vector<TaskReq>& tasks) {
    const auto h = host();
    if (!h) return fail_answer(Fail::not_set_up());
    auto addr = read_addr(h->addr);
    if (!addr) return fail_answer(Fail::of(std::move(addr).error()));
    const std::string address = addr->value_or(default_address());
    const auto now = Clock::now();
    auto failed = [&](const Fail& f) {
        // The next lookup greets the host again.
        forget(h->addr);
        return fail_answer(f);
    };
    auto projects = projects_via(*h, call, h->addr, address, now);
    if (!projects) return failed(projects.error());
    auto reply = call(*h, "/api/v1/lands", std::nullopt);
    if (!reply) return failed(reply.error());
    auto body = ok_body(*reply);
    if (!body) return failed(Fail::of(std::move(body).error()));
    auto lands = lands_of(*body);
    if (!lands) return failed(Fail::of(std::move(lands).error()));
    Json answered = Json::object();
    const std::size_t n = std::min(tasks.size(), kTasksAnswered);
    // Keys are the ids as sent, not trimmed; when two tasks share an id, the later answer replaces
    // the earlier one.
    for (std::size_t i = 0; i < n; ++i)
        answered[tasks[i].id] = answer_for(*projects, *lands, landing::projects_with_branch, tasks[i]);
    Json j = Json::object();
    j["present"] = true;
    j["ok"] = true;
    j["tasks"] = std::move(answered);
    return j;
}

}  // namespace corvex::weave_client
