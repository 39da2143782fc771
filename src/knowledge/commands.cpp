#include "knowledge/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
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
        TRY(auto a, command::args::ProjectKnowledge::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return refused(at.error().message);
        const std::uint64_t cap = a.limit && *a.limit < kListed ? *a.limit : kListed;
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, force = a.force.value_or(false), query = a.query, cap] {
                return filtered(project_at(at, cwd, force), query, cap);
            },
            refused);
    });
}

}  // namespace corvex::knowledge
