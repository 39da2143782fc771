#include "knowledge/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/frame.hpp"
#include "command/registry.hpp"
#include "knowledge/project.hpp"

namespace corvex::knowledge {
namespace {

// {"ok": false, "reason", "facts": []}: what the command answers itself.
Json refused(const std::string& reason) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["reason"] = reason;
    doc["facts"] = Json::array();
    return doc;
}

}  // namespace

void register_commands(command::Registry& registry) {
    // Answers a knowledge document in every case once its arguments are read.
    registry.add("project_knowledge", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto force, call.opt_arg<bool>("force"));
        TRY(auto query, call.opt_arg<std::string>("query"));
        TRY(auto limit, call.opt_arg<std::uint64_t>("limit"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        auto at = command::frame::place(host);
        if (!at) return refused(at.error().message);
        const std::uint64_t cap = limit && *limit < kListed ? *limit : kListed;
        return command::frame::failure_document(
            [at = *at, cwd, force = force.value_or(false), query, cap] {
                return filtered(project_at(at, cwd, force), query, cap);
            },
            refused);
    });
}

}  // namespace corvex::knowledge
