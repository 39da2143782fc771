#include "bus/bus_coord.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "bus/bus.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/data_dir.hpp"
#include "companion/instance.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/context.hpp"
#include "session_data/cv_session.hpp"

namespace corvex::bus_coord {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kCliLimit = 20s;
constexpr std::string_view kUnconfirmedTail = "). It may have happened; look at the leases before trying again.";
constexpr std::string_view kUnparsed = "Corvex did not confirm it. Look at the leases before trying again.";

const Json* coord_member(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// A member that is a non-empty string, cleaned; none otherwise.
std::optional<std::string> coord_text(const Json& doc, std::string_view key, std::size_t limit) {
    const Json* v = coord_member(doc, key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return cloud::clean(v->get_ref<const std::string&>(), limit);
}

Json coord_opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool coord_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

std::optional<Json> coord_parse(std::string_view text) {
    auto parsed = parse_json(utf8::trim(text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// One write: the service's POST route, else (only when the service was not
// there) the command line. A post the service may have taken is never sent
// again.
Result<Json> coord_write(std::string_view kind, const Json& body, const std::vector<std::string>& argv) {
    instance::Posted posted = instance::post_with(kind, body, {});
    Json doc;
    if (auto* answered = std::get_if<instance::Posted::Answered>(&posted.outcome)) {
        auto parsed = coord_parse(answered->reply.body);
        if (!parsed) return fail(std::string(kUnparsed));
        doc = std::move(*parsed);
    } else if (auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome)) {
        return fail("Corvex did not confirm it (" + unconfirmed->sentence + std::string(kUnconfirmedTail));
    } else {
        auto cli = cli_doc(argv, kind);
        if (!cli) return fail(std::string(kNoLeases));
        doc = std::move(*cli);
    }
    if (auto refusal = cloud::local_error(doc)) return fail(refusal->message);
    return doc;
}

bool is_resource_kind(std::string_view kind) { return kind == "path" || kind == "symbol" || kind == "work_graph_node"; }

}  // namespace

bool id_ok(std::string_view text) {
    if (text.size() > 256) return false;
    std::size_t pos = 0;
    bool leading = true;
    bool any = false;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (!c) return false;
        if (utf8::is_control(*c)) return false;
        if (utf8::is_space(*c)) continue;
        any = true;
        if (leading && *c == U'-') return false;
        leading = false;
    }
    return any;
}

std::optional<Json> lease_row(const Json& lease) {
    auto ref = coord_text(lease, "lease_ref", 512);
    if (!ref) return std::nullopt;
    auto kind = coord_text(lease, "resource_kind", 512);
    if (!kind) return std::nullopt;
    auto resource = coord_text(lease, "resource_ref", 512);
    if (!resource) return std::nullopt;
    auto path = coord_text(lease, "path", 512);
    auto owner = coord_text(lease, "owner_agent_id", 512);
    if (!owner) return std::nullopt;
    auto expires = coord_text(lease, "expires_at", 512);
    Json row = Json::object();
    row["lease_ref"] = *ref;
    row["resource_kind"] = *kind;
    row["resource_ref"] = *resource;
    row["path"] = coord_opt(path);
    row["owner"] = *owner;
    row["expires_at"] = coord_opt(expires);
    return row;
}

std::optional<Json> cli_doc(const std::vector<std::string>& argv, std::string_view expected_kind) {
    auto got = instance::cli_json_within(argv, kCliLimit, std::nullopt);
    if (!got) return std::nullopt;
    const Json* kind = coord_member(got->doc, "kind");
    if (kind && kind->is_string() && kind->get_ref<const std::string&>() == expected_kind) return got->doc;
    auto refusal = cloud::local_error(got->doc);
    if (!refusal) return std::nullopt;
    if (refusal->message.find("unknown bus action") != std::string::npos) return std::nullopt;
    return got->doc;
}

Json leases(const std::string& project_root) {
    std::optional<Json> doc;
    std::string via = "service";
    auto read = instance::read_route_within("bus.leases", std::nullopt, {{"project_root", project_root}},
                                            instance::kReadLimit);
    if (auto reply = std::move(read).reply()) doc = coord_parse(reply->body);
    if (!doc) {
        doc = cli_doc({"bus", "leases", "--json", "--project-root", project_root}, "bus.leases");
        via = "cli";
        if (!doc) {
            Json out = Json::object();
            out["ok"] = false;
            out["offered"] = false;
            out["error"] = std::string(kNoLeases);
            return out;
        }
    }
    Json out = Json::object();
    out["ok"] = false;
    out["offered"] = true;
    out["via"] = via;
    if (auto refusal = cloud::local_error(*doc)) {
        out["error"] = refusal->message;
        return out;
    }
    const Json* list = coord_member(*doc, "leases");
    if (!list || !list->is_array()) {
        out["error"] = "Corvex answered without leases.";
        return out;
    }
    Json rows = Json::array();
    for (const Json& lease : *list)
        if (auto row = lease_row(lease)) rows.push_back(std::move(*row));
    out["ok"] = true;
    out["leases"] = std::move(rows);
    return out;
}

Result<Json> claim(const std::string& project_root, const std::string& kind, const std::string& resource,
                   std::uint64_t minutes) {
    if (!coord_folder(project_root)) return fail("No project folder to claim in.");
    if (!is_resource_kind(kind)) return fail("A lease is on a path, a symbol or a Work Graph node.");
    if (!id_ok(resource) || minutes < 1 || minutes > 60) return fail("Name what to claim, for 1 to 60 minutes.");
    const std::string trimmed(utf8::trim(resource));
    const std::string mins = std::to_string(minutes);
    Json body = Json::object();
    body["project_root"] = project_root;
    body["agent"] = "cloud-person";
    body["resource_kind"] = kind;
    body["resource"] = trimmed;
    body["minutes"] = mins;
    TRY(Json doc, coord_write("bus.claim", body,
                              {"bus", "claim", "--json", "--project-root", project_root, "--agent", "cloud-person",
                               "--resource-kind", kind, "--resource", trimmed, "--minutes", mins}));
    const Json* granted = coord_member(doc, "granted");
    if (!granted || !granted->is_boolean()) return fail("Corvex did not say whether it was granted.");
    Json out = Json::object();
    out["granted"] = *granted;
    const Json* lease = coord_member(doc, "lease");
    std::optional<Json> row = lease ? lease_row(*lease) : std::nullopt;
    out["lease"] = row ? std::move(*row) : Json(nullptr);
    const Json* held = coord_member(doc, "held_by");
    out["held_by"] = held && held->is_string() ? Json(cloud::clean(held->get_ref<const std::string&>(), 256))
                                               : Json(nullptr);
    return out;
}

Result<bool> release(const std::string& owner, const std::string& lease) {
    if (!id_ok(owner) || !id_ok(lease)) return fail("That lease cannot be named to Corvex.");
    Json body = Json::object();
    body["agent"] = owner;
    body["lease"] = lease;
    TRY(Json doc, coord_write("bus.release", body, {"bus", "release", "--json", "--agent", owner, "--lease", lease}));
    const Json* released = coord_member(doc, "released");
    if (!released || !released->is_boolean()) return fail("Corvex did not say whether it was released.");
    return released->get<bool>();
}

// ---------------------------------------------------------------------------
// Diaries

void read_diaries(const fs::path& folder, std::vector<std::pair<fs::file_time_type, fs::path>>& list) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        std::error_code fec;
        if (!fs::is_regular_file(path, fec)) continue;
        auto time = fs::last_write_time(path, fec);
        if (fec) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        list.emplace_back(time, path);
    }
}

std::optional<Json> diary_row(const Json& doc) {
    const Json* entries = coord_member(doc, "entries");
    if (!entries || !entries->is_array()) return std::nullopt;
    Json rows = Json::array();
    std::size_t looked = 0;
    for (auto it = entries->rbegin(); it != entries->rend() && looked < 100; ++it, ++looked) {
        const Json* type = coord_member(*it, "entry_type");
        const Json* content = coord_member(*it, "content");
        const Json* stamp = coord_member(*it, "timestamp");
        if (!type || !type->is_string() || !content || !content->is_string() || !stamp || !stamp->is_string())
            continue;
        std::string lowered = type->get<std::string>();
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const Json* context = coord_member(*it, "context");
        Json row = Json::object();
        row["type"] = std::move(lowered);
        row["content"] = cloud::clean(content->get_ref<const std::string&>(), 4000);
        row["context"] = context && context->is_string() ? Json(cloud::clean(context->get_ref<const std::string&>(), 512))
                                                         : Json(nullptr);
        row["at"] = *stamp;
        rows.push_back(std::move(row));
    }
    const Json* agent = coord_member(doc, "agent_id");
    if (!agent || !agent->is_string()) return std::nullopt;
    std::string agent_id = cloud::clean(agent->get_ref<const std::string&>(), 512);
    if (agent_id.empty()) return std::nullopt;
    const auto cleaned_or_null = [&](std::string_view key) {
        const Json* v = coord_member(doc, key);
        return v && v->is_string() ? Json(cloud::clean(v->get_ref<const std::string&>(), 512)) : Json(nullptr);
    };
    const Json* root = coord_member(doc, "project_root");
    if (!root || !root->is_string()) return std::nullopt;
    Json row = Json::object();
    row["agent_id"] = std::move(agent_id);
    row["agent_type"] = cleaned_or_null("agent_type");
    row["project_root"] = cloud::clean(root->get_ref<const std::string&>(), 512);
    row["updated_at"] = cleaned_or_null("updated_at");
    row["entries"] = std::move(rows);
    return row;
}

Json diaries_in(const fs::path& root) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    read_diaries(root, files);
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (!ec) {
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code dec;
            if (fs::is_directory(it->path(), dec)) read_diaries(it->path(), files);
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (files.size() > 400) files.resize(400);
    std::vector<Json> rows;
    for (const auto& [time, path] : files) {
        // Another program's file: never blocks on a FIFO, only a regular file
        // of bounded size is read.
        auto bytes = state_file::read_file(path, kDiaryMax, state_file::Links::Follow);
        if (!bytes || !*bytes) continue;
        auto doc = parse_json(**bytes);
        if (!doc) continue;
        auto row = diary_row(*doc);
        if (!row) continue;
        auto match = std::find_if(rows.begin(), rows.end(), [&](const Json& r) {
            return r["agent_id"] == (*row)["agent_id"] && r["project_root"] == (*row)["project_root"];
        });
        if (match == rows.end()) {
            rows.push_back(std::move(*row));
            continue;
        }
        const Json& old_at = (*match)["updated_at"];
        const Json& new_at = (*row)["updated_at"];
        const bool newer = new_at.is_string() && (!old_at.is_string() || old_at.get_ref<const std::string&>() <
                                                                              new_at.get_ref<const std::string&>());
        if (newer) *match = std::move(*row);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        const Json& x = a["updated_at"];
        const Json& y = b["updated_at"];
        if (!x.is_string()) return false;
        if (!y.is_string()) return true;
        return x.get_ref<const std::string&>() > y.get_ref<const std::string&>();
    });
    Json out = Json::object();
    out["ok"] = true;
    out["diaries"] = Json(std::move(rows));
    return out;
}

Json diaries() { return diaries_in(instance::data_dir() / "agents" / "diaries"); }

Result<Json> brief(const std::string& cwd, const std::string& task, std::optional<std::uint64_t> budget) {
    if (!coord_folder(cwd)) return fail("No project folder for this agent.");
    const std::string_view trimmed = utf8::trim(task);
    const std::size_t chars = utf8::count(trimmed);
    if (chars < 1 || chars > 4000) return fail("Say what the sub-agent is to do (up to 4000 characters).");
    Json args = Json::object();
    args["action"] = "brief";
    args["message"] = std::string(trimmed);
    if (budget && *budget >= 200 && *budget <= 20000) args["priority"] = std::to_string(*budget);
    bool cli = context::route();
    TRY(std::string text, context::tool_on(cli, false, "ctx_agent", args, cwd));
    if (auto refusal = cv_session::refusal(text)) return fail(*refusal);
    Json out = Json::object();
    out["via"] = cli ? "cli" : "service";
    out["text"] = text;
    out["pack"] = coord_parse(text).value_or(Json(nullptr));
    return out;
}

void register_commands(command::Registry& registry) {
    registry.add("bus_leases", [](command::Call& call) -> Result<Json> {
        TRY(auto root, call.arg<std::string>("projectRoot"));
        return command::frame::failure_document([root] { return leases(root); }, command::frame::error_document);
    });
    registry.add("bus_lease_claim", [](command::Call& call) -> Result<Json> {
        TRY(auto root, call.arg<std::string>("projectRoot"));
        TRY(auto kind, call.arg<std::string>("kind"));
        TRY(auto resource, call.arg<std::string>("resource"));
        TRY(auto minutes, call.arg<std::uint64_t>("minutes"));
        return command::frame::value_or_error([=] { return claim(root, kind, resource, minutes); });
    });
    registry.add("bus_lease_release", [](command::Call& call) -> Result<Json> {
        TRY(auto owner, call.arg<std::string>("owner"));
        TRY(auto lease, call.arg<std::string>("lease"));
        return command::frame::value_or_error([=]() -> Result<Json> {
            TRY(bool released, release(owner, lease));
            return Json(released);
        });
    });
    registry.add("bus_diaries", [](command::Call&) -> Result<Json> {
        return command::frame::failure_document([] { return diaries(); }, command::frame::error_document);
    });
    registry.add("bus_agent_brief", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto task, call.arg<std::string>("task"));
        TRY(auto budget, call.opt_arg<std::uint64_t>("budget"));
        return command::frame::value_or_error([=] { return brief(cwd, task, budget); });
    });
}

}  // namespace corvex::bus_coord
