/*
 * Builds the definition of the cloud_propose_plan tool: its name, its description for the calling
 * model and a nested input schema. The schema is assembled from the inside out, session fields
 * first, then the folder that holds an array of sessions, then the plan that holds an array of
 * folders. Each finished level is moved into the next, so a level must be complete before it is
 * wrapped.
 */
#include "orchestrator_tools/plan_tool.hpp"

#include <nlohmann/json.hpp>

namespace corvex::plan_tool {
namespace {

// The limits of 4 folders and 8 sessions are stated in this wording; the schema built below
// carries no item counts.
constexpr const char* kDescription =
    R"~(Propose a plan of work to the person: folders in one project and, in each, the sessions to start (name, role, agent, first goal). The app shows the whole plan on one card; with one click the person starts it: the folders are made and every session starts as with cloud_start_session (budget and start queue included), each with a brief that names its partners and says to coordinate over the Corvex agent bus. Declined, nothing is made or started. The whole plan is checked before the card shows (roles, tasks, agents, the project). Use it for work of two or more sessions; at most 4 folders and 8 sessions per plan. Returns each session as started, queued, failed or (when the starts outlast the call) starting.)~";

// Members in the order type, description, items; an empty description is left out.
Json plan_member(const char* type, const char* description, Json items = nullptr) {
    // For example, type "array" with description "" and an items schema gives {"type": "array",
    // "items": ...}. The description is dereferenced, so pass "" and not a null pointer to omit
    // it.
    Json out = Json::object();
    out["type"] = type;
    if (*description) out["description"] = description;
    if (!items.is_null()) out["items"] = std::move(items);
    return out;
}

Json plan_object(Json properties, std::initializer_list<const char*> required) {
    Json out = Json::object();
    out["type"] = "object";
    out["properties"] = std::move(properties);
    // Starting from an empty array keeps `required` a list, not null, when no names are given.
    out["required"] = Json::array();
    for (const char* name : required) out["required"].push_back(name);
    return out;
}

}  // namespace

Json tool() {
    Json session = Json::object();
    session["name"] = plan_member("string", "Short session name, unique in the plan; partners find each other by it");
    session["prompt"] = plan_member("string", "The session's first goal");
    session["role"] = plan_member("string", "Role id from cloud_roles (any role starts without a task)");
    session["task"] = plan_member(
        "integer", "Shared task number (optional): links the session to that task when one exists; never required");
    session["agent"] = plan_member("string", "Agent id (optional; default: the project's default agent)");
    session["model"] = plan_member("string", "Model instead of the role's (optional, Claude Code only)");
    session["branch"] = plan_member("string", "Branch for a worker that writes in the repository (optional)");
    session["host"] = plan_member("string", "Where it runs (optional), as in cloud_start_session");

    Json folder = Json::object();
    folder["name"] = plan_member("string", "Folder name in the sidebar");
    // Only name and prompt are required, so a session may omit the other six fields.
    folder["sessions"] = plan_member("array", "", plan_object(std::move(session), {"name", "prompt"}));

    Json plan = Json::object();
    plan["title"] = plan_member("string", R"~(Short name of the plan, e.g. "SDK integration")~");
    plan["summary"] = plan_member("string", "One or two plain sentences for the person: what the plan does and why");
    plan["project"] =
        plan_member("string", "The project: its name or its folder on any machine, as cwd of cloud_start_session");
    plan["folders"] = plan_member("array", "The folders to make, in order, each with its sessions",
                             plan_object(std::move(folder), {"name", "sessions"}));

    Json out = Json::object();
    out["name"] = "cloud_propose_plan";
    out["description"] = kDescription;
    // The summary is described above but left out of the required names, so a plan without one
    // still fits the schema.
    out["inputSchema"] = plan_object(std::move(plan), {"title", "project", "folders"});
    return out;
}

}  // namespace corvex::plan_tool
