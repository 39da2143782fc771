/*
 * Turns status answers of the companion into JSON cards and keeps the good ones for a short time.
 * An answer comes from the local service, the command line or a host; parse_status is the common
 * reader, and status_route wraps it for service answers, laying project and capture over its
 * result. status and status_at choose the source, look in the shared cache unless a new read is
 * demanded, and store a card only when its "ok" is true and the account held still during the
 * read. prove_at builds on such a forced read and empties the cache once the proof is recorded.
 */
#include "cloud/cloud.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/status_readers.hpp"
#include "cloud/vault_cloud.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_routes.hpp"
#include "platform/platform.hpp"

namespace corvex::cloud {
namespace {

// Passed to first_chars, which counts code points, whereas kMaxLabelBytes below is compared with a
// length in bytes.
constexpr std::size_t kLineChars = 240;
constexpr std::size_t kMaxLabelBytes = 24;
// Takes more than one byte in UTF-8, so project_of steps over it by kArrow.size() and not by one.
constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kShared = "(shared)";

// Guards both test hooks below; setters and readers may be on different threads.
std::mutex g_hooks_mutex;
std::function<std::int64_t()> g_now_ms;
std::function<void()> g_after_read;

// The cache is built on the first call, and C++ lets one thread build it while others wait.
// forget_account is handed over as its callback and itself calls back into this function.
account_scope::Cache<Json>& status_cache() {
    // Lives for the process; workers may still use it at exit.
    static auto* cache = new account_scope::Cache<Json>({account_scope::Slot::Cloud, &forget_account});
    return *cache;
}

// The test clock runs with the hook mutex held, so it must not call set_now_ms or set_after_read,
// which take the same lock.
std::int64_t now_ms() {
    {
        std::lock_guard lock(g_hooks_mutex);
        if (g_now_ms) return g_now_ms();
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 yields 0, so the built-in clock gives no negative time.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The hook is copied under the lock and called after it is released. It may therefore take long,
// or replace the hooks itself, without blocking on the mutex.
void after_read() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hooks_mutex);
        hook = g_after_read;
    }
    if (hook) hook();
}

// Lines split at line feeds, a carriage return before one dropped; a last
// line without a line feed counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. Inner empty lines are kept but an
    // empty tail is not: "a\n\n" gives "a" and "", and an empty text gives no line.
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(from, end - from);
        // A carriage return at the very end of the text, with no line feed after it, stays in the
        // line.
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (!last || !line.empty()) out.push_back(line);
        if (last) break;
        from = end + 1;
    }
    return out;
}

// Passes the text through utf8::lossy first, then copies whole code points, so the cut cannot fall
// inside a multi-byte character. The result may hold more than `limit` bytes.
std::string first_chars(std::string_view text, std::size_t limit) {
    const std::string valid = utf8::lossy(text);
    std::string out;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit; ++n) {
        auto c = utf8::next(valid, pos);
        if (!c) break;
        utf8::append(out, *c);
    }
    return out;
}

// The first line that is not empty after trimming, trimmed.
std::optional<std::string> first_line(std::string_view text) {
    for (auto line : lines_of(text)) {
        auto trimmed = utf8::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

// Removes ASCII white space only. `joined` uses it so that exactly one line feed separates the
// JSON from the marker.
std::string rtrim(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t' ||
                             text.back() == '\f' || text.back() == '\v'))
        text.remove_suffix(1);
    return std::string(text);
}

// The order of the pointers is their priority. A value of another type is passed over like a
// missing one, so for {"/web_url", "/url"} a null web_url falls back to url; an empty string does
// count as found.
std::optional<std::string> string_at(const Json& doc, std::initializer_list<const char*> pointers) {
    for (const char* p : pointers) {
        const Json* v = at_pointer(doc, p);
        if (v && v->is_string()) return v->get<std::string>();
    }
    return std::nullopt;
}

// A missing value becomes an explicit null, so the card has the same keys whatever the answer
// held.
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Only a JSON true counts; a missing key, 1 or "true" gives false.
bool is_true(const Json& doc, const char* key) {
    if (!doc.is_object()) return false;
    auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

bool bool_or_false(const Json& doc, const char* key) { return is_true(doc, key); }

using Labels = StatusLabels;

// An empty value is treated as no label, which lets callers fall back to the JSON member.
std::optional<std::string> labelled(const Labels& map, std::string_view name) {
    auto it = map.find(std::string(name));
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Reads the value of the "Project" label. "demo → team (shared)" gives name "demo", shared true
// and vault "team"; "demo → something else" gives shared false with "something else" as the note.
// Without an arrow the whole value is the name and the note is empty.
Json project_of(const std::string& value) {
    std::string name = value;
    std::string rest;
    if (auto arrow = value.find(kArrow); arrow != std::string::npos) {
        name = std::string(utf8::trim(std::string_view(value).substr(0, arrow)));
        rest = std::string(utf8::trim(std::string_view(value).substr(arrow + kArrow.size())));
    }
    Json project = Json::object();
    project["name"] = name;
    if (std::string_view(rest).ends_with(kShared)) {
        // "(shared)" with no vault name before it does not make the project shared; it falls
        // through to the unshared form below.
        const std::string_view vault = utf8::trim(std::string_view(rest).substr(0, rest.size() - kShared.size()));
        if (!vault.empty()) {
            project["shared"] = true;
            project["vault"] = std::string(vault);
            return project;
        }
    }
    project["shared"] = false;
    project["vault"] = nullptr;
    project["waiting"] = rest.find("waiting for your yes") != std::string::npos;
    project["note"] = rest;
    return project;
}

// An array in the JSON wins even when it is empty, and its entries that are not strings are
// dropped. The "Rights" label is consulted only when there is no such array.
Json rights_of(const Json& doc, const Labels& map) {
    Json rights = Json::array();
    if (const Json* r = at_pointer(doc, "/rights"); r && r->is_array()) {
        for (const auto& item : *r) {
            if (item.is_string()) rights.push_back(item);
        }
        return rights;
    }
    if (auto line = labelled(map, "Rights")) {
        std::size_t from = 0;
        const std::string_view text = *line;
        while (from <= text.size()) {
            std::size_t end = text.find(',', from);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view piece = utf8::trim(text.substr(from, end - from));
            // Pieces with a space inside are taken for prose and not for a right: "read, not yet,
            // sync" gives "read" and "sync".
            if (!piece.empty() && piece.find(' ') == std::string_view::npos) rights.push_back(std::string(piece));
            // For the last piece `end` is the text size, so `from` moves one past it and the loop
            // ends.
            from = end + 1;
        }
    }
    return rights;
}

// Null unless the policy's value is exactly false; then the result is the policy's level, or "org"
// when no level is given as a string. {"value": false, "level": "team"} gives "team", {"value":
// true} gives null.
Json metrics_rule_off(const Json& doc) {
    const Json* policy = at_pointer(doc, "/metrics_v2/sharing/policy");
    if (!policy || !policy->is_object()) return nullptr;
    auto value = policy->find("value");
    if (value == policy->end() || !value->is_boolean() || value->get<bool>()) return nullptr;
    auto level = policy->find("level");
    return level != policy->end() && level->is_string() ? *level : Json("org");
}

Json error_card(std::string error) {
    Json card = Json::object();
    card["ok"] = false;
    card["error"] = std::move(error);
    return card;
}

Json coded_card(std::string_view code, std::string_view error) {
    Json card = Json::object();
    card["ok"] = false;
    card["code"] = code;
    card["error"] = error;
    return card;
}

Json host_error_card(const std::string& error, const std::string& alias) {
    Json card = error_card(error);
    card["host"] = alias;
    return card;
}

// Builds the form that parse_status splits again at the marker. With an empty text_out no labels
// are found and the card rests on the JSON alone.
std::string joined(std::string_view json_out, std::string_view text_out) {
    std::string answer = rtrim(json_out);
    answer += '\n';
    answer += kMarker;
    answer += '\n';
    answer += text_out;
    return answer;
}

// The last component of a path text; empty for a root.
std::string last_component(const std::string& path) {
    // A trailing separator leaves an empty filename, so the loop climbs to the parent:
    // "/srv/demo/" becomes "/srv/demo" and yields "demo". The comparison with the parent stops it
    // at a root, which is its own parent.
    std::filesystem::path p(path);
    while (!p.empty() && p.filename().empty() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return utf8::lossy(p.filename().string());
}

// Copies the team-stop members that only the command line gives.
void complete_team_stop(Json& card, const std::string& root) {
    // A run that fails, prints no JSON or reports no connection leaves the card as it was.
    auto ran = instance::run_argv({"cloud", "status", "--json"}, root);
    if (!ran || !json_doc(ran->out)) return;
    const Json second = parse_status(ran->out);
    if (!is_true(second, "ok") || !is_true(second, "connected")) return;
    // These members are replaced outright, with null where the second card lacks one, so they all
    // come from the same answer.
    for (const char* key : {"team_stop", "team_stop_released", "may_stop", "may_release", "team_stop_unknown",
                            "team_stop_waiting", "team_stop_offered"}) {
        auto it = second.find(key);
        card[key] = it == second.end() ? Json(nullptr) : *it;
    }
    // Role and slug from the service are kept; only a missing or null one is filled in.
    for (const char* key : {"role", "org_slug"}) {
        auto mine = card.find(key);
        if (mine == card.end() || mine->is_null()) {
            auto theirs = second.find(key);
            card[key] = theirs == second.end() ? Json(nullptr) : *theirs;
        }
    }
    // Can only raise the flag: a second card without it does not take away what the service
    // reported.
    if (is_true(second, "company_admin")) card["company_admin"] = true;
}

// None means that the service could not answer this question, and status then goes on to the
// command line. A refusal other than "no_project" is returned as a card and ends the search there.
std::optional<Json> service_card(const std::optional<Json>& route, bool given, const std::string& root) {
    if (!route || !route->is_object()) return std::nullopt;
    std::optional<std::string> path;
    if (given) {
        auto params = route->find("params");
        if (params == route->end() || !params->is_array()) return std::nullopt;
        bool takes_root = false;
        // A folder can be asked about only if the route accepts project_root; otherwise the reply
        // would not be tied to that folder.
        for (const auto& p : *params) takes_root = takes_root || (p.is_string() && p == "project_root");
        if (!takes_root) return std::nullopt;
        path = instance::target(*route, std::nullopt, {{"project_root", root}});
    } else {
        // With no folder given, a route that is marked as needing a project cannot be used.
        if (is_true(*route, "project")) return std::nullopt;
        path = instance::target(*route, std::nullopt, {});
    }
    if (!path) return std::nullopt;
    auto channel = instance::channel_now();
    if (!channel) return std::nullopt;
    auto reply = instance::read_within(channel->socket, *path, "cloud.status", instance::kReadLimit).reply();
    if (!reply || !reply->ok) return std::nullopt;
    auto card = status_route(reply->body, given);
    if (!card) return std::nullopt;
    // The command line is still asked when the service knows no project for the folder.
    if (auto code = card->find("code"); code != card->end() && code->is_string() && *code == "no_project")
        return std::nullopt;
    return card;
}

}  // namespace

StatusLabels status_labels(std::string_view text) {
    StatusLabels map;
    for (auto line : lines_of(text)) {
        std::size_t pos = 0;
        auto first = utf8::next(line, pos);
        // A label has to start in the first column; indented lines are continuations or details
        // and are skipped.
        if (!first || utf8::is_space(*first)) continue;
        const auto colon = line.find(':');
        // Splits at the first colon, so later ones stay in the value: "Project: a: b" gives "a:
        // b".
        if (colon == std::string_view::npos) continue;
        const std::string_view label = utf8::trim(line.substr(0, colon));
        if (label.empty() || label.size() > kMaxLabelBytes || label.find('{') != std::string_view::npos) continue;
        if (std::find(kCardLabels.begin(), kCardLabels.end(), label) == kCardLabels.end()) continue;
        // try_emplace leaves an existing entry alone, which is what makes the first line of a
        // label win.
        map.try_emplace(std::string(label), utf8::trim(line.substr(colon + 1)));
    }
    return map;
}

// Where both forms carry a fact, as with workspace, rights and last contact, the order of the
// fallbacks here decides which one the card shows.
Json parse_status(std::string_view answer) {
    std::string_view json_part = answer;
    std::string_view text_part;
    if (auto marker = answer.find(kMarker); marker != std::string_view::npos) {
        json_part = answer.substr(0, marker);
        text_part = answer.substr(marker + kMarker.size());
    }
    auto parsed = json_doc(json_part);
    if (!parsed) {
        // Without JSON, the first line that is neither blank nor the marker becomes the error
        // text. The whole answer is searched, so a line after the marker can serve too.
        for (auto line : lines_of(answer)) {
            auto trimmed = utf8::trim(line);
            if (trimmed.empty() || trimmed.find(kMarker) != std::string_view::npos) continue;
            return error_card(first_chars(trimmed, kLineChars));
        }
        return error_card("no answer");
    }
    const Json& doc = *parsed;
    const Labels labels = status_labels(text_part);

    Json card = Json::object();
    card["ok"] = true;
    card["available"] = bool_or_false(doc, "available");
    card["connected"] = bool_or_false(doc, "connected");
    auto workspace = labelled(labels, "Workspace");
    // The text label is preferred, while "org" below always keeps the name from the JSON.
    card["workspace"] = workspace ? Json(*workspace) : or_null(string_at(doc, {"/org/name"}));
    card["org"] = or_null(string_at(doc, {"/org/name"}));
    card["person"] = or_null(string_at(doc, {"/user/display_name", "/person/display_name"}));
    card["person_email"] = or_null(string_at(doc, {"/user/email", "/person/email"}));
    card["instance"] = or_null(string_at(doc, {"/instance/label"}));
    card["instance_id"] = or_null(string_at(doc, {"/instance/id"}));
    card["account"] = or_null(account_scope::digest(doc));
    card["rights"] = rights_of(doc, labels);
    auto contact = labelled(labels, "Last contact");
    card["last_contact"] = contact ? Json(*contact) : or_null(string_at(doc, {"/last_seen"}));
    card["metrics_sharing"] = or_null(string_at(doc, {"/metrics_v2/sharing/state"}));
    const Json* team = at_pointer(doc, "/org_settings/metrics_upload");
    card["metrics_team"] = team && team->is_boolean() ? *team : Json(nullptr);
    card["metrics_rule_off"] = metrics_rule_off(doc);
    card["web_url"] = or_null(string_at(doc, {"/web_url", "/url"}));
    const auto url = string_at(doc, {"/url"});
    card["cloud"] = url ? or_null(vault_cloud::origin(*url)) : Json(nullptr);
    card["cloud_url"] = or_null(url);
    auto stop = cloud_stop_of(doc);
    card["team_stop"] = stop ? *stop : Json(nullptr);
    card["team_stop_released"] = cloud_release_of(doc);
    card["may_stop"] = cloud_may(doc, "may_stop");
    card["may_release"] = cloud_may(doc, "may_release");
    card["team_stop_unknown"] = cloud_stop_unknown(doc);
    // A team_stop that is present but null differs from one that is absent. Null gives waiting
    // true and offered true; absent gives both false, and offered false is what makes status call
    // complete_team_stop on a connected service card.
    const Json* block = at_pointer(doc, "/team_stop");
    const Json* cache = at_pointer(doc, "/team_stop/cache");
    card["team_stop_waiting"] = (block && block->is_null()) || (cache && cache->is_string() && *cache == "missing");
    card["team_stop_offered"] = block != nullptr;
    card["role"] = or_null(string_at(doc, {"/role", "/org/role"}));
    card["org_slug"] = or_null(string_at(doc, {"/org_slug", "/org/slug"}));
    const Json* admin = at_pointer(doc, "/company/admin");
    card["company_admin"] = admin && admin->is_boolean() && admin->get<bool>();
    auto project = labelled(labels, "Project");
    card["project"] = project ? project_of(*project) : Json(nullptr);
    card["contract"] = or_null(string_at(doc, {"/contract"}));
    auto capture = labelled(labels, "Capture gate");
    card["capture"] = capture ? cloud::capture(*capture) : Json(nullptr);
    card["checked_at"] = now_ms();
    // Has to come after "cloud" and "project" are set, since it compares the two.
    scope_project(card);
    return card;
}

// Does nothing unless the project has a vault and the card a cloud, both as strings. A second call
// on a project already marked foreign returns early because its vault is null by then.
void scope_project(Json& card) {
    const Json* vault = at_pointer(card, "/project/vault");
    auto cloud = card.find("cloud");
    if (!vault || !vault->is_string() || cloud == card.end() || !cloud->is_string()) return;
    // Copies are taken because `vault` points into the card, and that very member is set to null
    // below before the name is stored as "foreign".
    const std::string v = vault->get<std::string>();
    const std::string c = cloud->get<std::string>();
    auto proven = vault_cloud::proven(v);
    // With no proof on record the project stays as the answer described it.
    if (!proven) return;
    Json& project = card["project"];
    if (!project.is_object()) return;
    project["cloud"] = *proven;
    if (*proven != c) {
        project["shared"] = false;
        project["vault"] = nullptr;
        project["waiting"] = false;
        project["foreign"] = v;
        project["note"] = "belongs to another account";
    }
}

std::optional<Json> cached(const std::string& key) { return status_cache().fresh(key, kStatusKeep); }

// A refusal by the service is a usable answer and gives a card with "ok" false and its code; none
// is left for answers of another shape.
std::optional<Json> status_route(std::string_view answer, bool with_project) {
    auto doc = json_doc(answer);
    if (!doc || !is_local_read(*doc)) return std::nullopt;
    if (auto refusal = local_error(*doc)) {
        Json card = Json::object();
        card["ok"] = false;
        card["error"] = refusal->message;
        card["code"] = refusal->code;
        return card;
    }
    // Only the presence of both keys is tested; a null project is accepted and handled below.
    if (!doc->contains("workspace") || !doc->contains("project")) return std::nullopt;
    Json card = parse_status(answer);
    // A service answer has no text labels to supply the workspace, so its own member overrides
    // what parse_status took from the org name.
    if (auto name = string_at(*doc, {"/workspace/name"})) card["workspace"] = *name;
    const Json& given = (*doc)["project"];
    if (!with_project || !given.is_object()) {
        card["project"] = nullptr;
    } else {
        auto root = given.find("root");
        const std::string name = root != given.end() && root->is_string() ? last_component(root->get<std::string>()) : "";
        auto vault = given.find("vault");
        auto linked = given.find("linked");
        // Only an explicit false unlinks the project; a missing `linked`, or one that is not a
        // boolean, counts as linked.
        const bool is_linked = !(linked != given.end() && linked->is_boolean() && !linked->get<bool>());
        Json project = Json::object();
        project["name"] = name;
        if (vault != given.end() && vault->is_string() && !vault->get_ref<const std::string&>().empty() && is_linked) {
            project["shared"] = true;
            project["vault"] = *vault;
        } else {
            project["shared"] = false;
            project["vault"] = nullptr;
            project["waiting"] = false;
            project["note"] = "not shared yet";
        }
        card["project"] = std::move(project);
    }
    // parse_status has already scoped its own project, but that one was replaced above, so the new
    // one must be checked as well.
    scope_project(card);
    auto capture = doc->find("capture");
    card["capture"] = capture != doc->end() && capture->is_object() ? *capture : Json(nullptr);
    // status looks for this mark to tell a service card, which may need completing, from a
    // command-line one.
    card["via"] = "socket";
    return card;
}

// Runs the JSON form first and the text form only if JSON came back. A failed text run is
// tolerated and merely costs the labelled values.
Json status_cli(const std::string& root) {
    auto ran = instance::run_argv({"cloud", "status", "--json"}, root);
    if (!ran) {
        if (instance::is_not_installed(ran.error())) return coded_card("not_installed", kNotInstalled);
        return error_card(ran.error());
    }
    if (json_doc(ran->out)) {
        auto text = instance::run_argv({"cloud", "status"}, root);
        return parse_status(joined(ran->out, text ? std::string_view(text->out) : std::string_view()));
    }
    // The wording on the error stream counts only when nothing was printed to standard output.
    if (instance::is_not_installed(ran->err) && utf8::trim(ran->out).empty()) return coded_card("not_installed", kNotInstalled);
    if (text::lower_ascii(ran->err).find("unknown command") != std::string::npos)
        return coded_card("needs_update", kNeedsUpdate);
    // No JSON is present at this point, so this yields an error card; the first line of the error
    // stream, if there is one, then replaces its message.
    Json card = parse_status(ran->out);
    if (auto line = first_line(ran->err)) card["error"] = first_chars(*line, kLineChars);
    return card;
}

Json status(const std::optional<std::string>& folder, bool fresh) {
    // Stays true when the folder turns out blank or not a directory and the home folder takes its
    // place.
    const bool given = folder.has_value();
    std::string root;
    if (folder) {
        const std::string trimmed(utf8::trim(*folder));
        std::error_code ec;
        // The overload with an error code reports an unreadable path as "not a directory" instead
        // of throwing.
        if (!trimmed.empty() && std::filesystem::is_directory(trimmed, ec)) root = trimmed;
    }
    if (root.empty()) root = platform::home().string();

    if (!fresh) {
        // `root` is both the cache key and the directory of the command-line runs.
        if (auto hit = cached(root)) return *hit;
    }
    std::optional<Json> route;
    if (auto channel = instance::channel_now()) route = instance::route(channel->caps, "cloud.status", "GET");

    for (int attempt = 0; attempt < 2; ++attempt) {
        // The epoch is noted before anything is read, so an account switch at any later moment of
        // the attempt can be noticed.
        const std::uint64_t started = account_scope::epoch();
        Json card;
        if (auto from_service = service_card(route, given, root)) {
            card = std::move(*from_service);
        } else {
            card = status_cli(root);
        }
        auto via = card.find("via");
        auto offered = card.find("team_stop_offered");
        if (via != card.end() && *via == "socket" && is_true(card, "connected") && offered != card.end() &&
            offered->is_boolean() && !offered->get<bool>()) {
            complete_team_stop(card, root);
        }
        after_read();
        if (is_true(card, "ok")) {
            const auto seen = account_scope::observe(card, started);
            if (seen.current) {
                // Stored under the epoch that observe returned, not under `started`.
                status_cache().keep(seen.epoch, root, card);
                return card;
            }
        } else if (account_scope::current(started)) {
            // A failed read is returned if the account did not change, but it is not cached, so
            // the next call tries again.
            return card;
        }
    }
    // Reached only when both attempts were overtaken by an account switch.
    Json empty = Json::object();
    empty["connected"] = false;
    return account_scope::changed(empty);
}

// Stops as early as it can: a usable local-read answer takes one run, other JSON from that run is
// reused and needs only the text run, and anything else takes all three.
Json host_status(const hostfs::At& at, const std::string& folder) {
    auto local_read = at.corvex_text(folder, hostfs::cv::cloud_status_local_read());
    if (!local_read) return error_card(local_read.error().message);
    if (auto card = status_route(local_read->text, true)) return *card;
    hostfs::CvText json_run;
    if (json_doc(local_read->text)) {
        json_run = std::move(*local_read);
    } else {
        auto second = at.corvex_text(folder, hostfs::cv::cloud_status());
        if (!second) return error_card(second.error().message);
        json_run = std::move(*second);
    }
    // Unlike in status_cli, a failure of the text run here fails the whole read.
    auto text_run = at.corvex_text(folder, hostfs::cv::cloud_status_text());
    if (!text_run) return error_card(text_run.error().message);
    Json card = parse_status(joined(json_run.text, text_run->text));
    if (!is_true(card, "ok")) {
        if (auto line = first_line(json_run.err)) card["error"] = clean(*line, kLineChars);
    }
    return card;
}

Json status_at(const hostfs::At& at, const std::optional<std::string>& folder, bool force) {
    if (at.here()) return status(folder, force);
    // Past the check for this computer a place has an alias, which the dereference relies on.
    const std::string alias = *at.alias();
    if (!folder) return host_error_card("folder not found on the host", alias);
    if (auto ok = at.folder(*folder); !ok) return host_error_card(ok.error().message, alias);
    std::string key = alias;
    // The zero byte separates alias and folder, so "ab" with "c" and "a" with "bc" get different
    // keys; a host key also cannot equal the plain path used for this computer.
    key += '\0';
    key += *folder;
    if (!force) {
        if (auto hit = cached(key)) return *hit;
    }
    Json empty = Json::object();
    empty["connected"] = false;
    auto read = account_scope::read<Json>([&] { return host_status(at, *folder); }, account_scope::changed(empty));
    Json card = std::move(read.value);
    // Set before the card is stored, so a cache hit names its host too.
    card["host"] = alias;
    // A card overtaken by an account switch, or one with an error, is returned but not kept.
    if (read.fresh && is_true(card, "ok")) status_cache().keep(read.epoch, key, card);
    return card;
}

bool prove_at(const hostfs::At& at, const std::string& folder, const std::optional<std::string>& expected_vault) {
    // Forces a new read, since a cached card could describe a connection that has since changed.
    const Json card = status_at(at, folder, true);
    if (!is_true(card, "ok") || !is_true(card, "connected")) return false;
    auto cloud = card.find("cloud");
    if (cloud == card.end() || !cloud->is_string() || cloud->get_ref<const std::string&>().empty()) return false;
    auto vault = string_at(card, {"/project/vault"});
    // A vault proven earlier for a different cloud was moved to "foreign" by scope_project.
    // Reading it there lets the proof be renewed for the cloud connected now.
    if (!vault) vault = string_at(card, {"/project/foreign"});
    if (!vault || vault->empty()) return false;
    if (expected_vault) {
        const std::string expected(utf8::trim(*expected_vault));
        // Compared without regard to ASCII case and with the expected name trimmed, so " Team "
        // matches "team".
        if (text::lower_ascii(expected) != text::lower_ascii(*vault)) return false;
    }
    // A proof that could not be written is no proof: answering true here
    // would tell the caller the vault is on record when it is not.
    if (!vault_cloud::confirm(*vault, cloud->get<std::string>())) return false;
    // Cached cards were scoped with the earlier proofs and could still show the project as foreign
    // or without a cloud.
    forget_all();
    return true;
}

void forget_account(std::uint64_t epoch) { status_cache().forget(epoch); }

void forget_all() { status_cache().clear(); }

namespace testing {
void set_now_ms(std::function<std::int64_t()> now) {
    std::lock_guard lock(g_hooks_mutex);
    g_now_ms = std::move(now);
}
void set_after_read(std::function<void()> hook) {
    std::lock_guard lock(g_hooks_mutex);
    g_after_read = std::move(hook);
}
std::size_t cached_entries() { return status_cache().size(); }
}  // namespace testing

}  // namespace corvex::cloud
