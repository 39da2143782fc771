/*
 * Registers the two knowledge commands. Each reads its arguments, resolves the host to a place,
 * and passes the work to `failure_document` together with the function that words a failure.
 */
#include "graph/commands.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "graph/anchor.hpp"
#include "graph/reader.hpp"
#include "graph/relations.hpp"

namespace corvex::graph {
namespace {

// The same two keys as a refusal from `anchor_file`, so the caller reads one shape wherever the
// refusal arose.
Json anchor_refusal(const std::string& reason) {
    Json out = Json::object();
    out["ok"] = false;
    out["reason"] = reason;
    return out;
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("knowledge_related", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::KnowledgeRelated::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return graph::fail(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, id = a.id, depth = a.depth, force = a.force] {
                // A call that leaves them out gets depth 2 and no force.
                return related(at, cwd, id, depth.value_or(2), force.value_or(false));
            },
            graph::fail);
    });

    registry.add("knowledge_anchor_file", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::KnowledgeAnchorFile::read(call));
        auto at = command::frame::place(a.host);
        // A host that cannot be resolved is answered as a document with `ok` false, not as an
        // error Result.
        if (!at) return anchor_refusal(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, path = a.path] { return anchor_file(at, cwd, path); }, anchor_refusal);
    });
}

}  // namespace corvex::graph
