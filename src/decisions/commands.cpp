/*
 * Registers two front-end commands that work alike: the handler parses its arguments and resolves
 * the place first, then hands a closure to `value_or_error` for the reads or the write. The
 * closures capture the place and the arguments by value, so they do not depend on the handler's
 * locals.
 */
#include "decisions/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "decisions/cloud_list.hpp"
#include "decisions/drafts.hpp"
#include "decisions/repo.hpp"
#include "workspace/project_share.hpp"

namespace corvex::decisions {

void register_commands(command::Registry& registry) {
    registry.add("decisions_read", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::DecisionsRead::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error([at, cwd = a.cwd]() -> Result<Json> {
            Json answer = Json::object();
            answer["repo"] = read_repo(at, cwd);
            // Read ahead of the branch because both branches report it; null when there is no
            // readable suggestions file.
            const Json review = read_review(at, cwd);
            if (at.here()) {
                answer["cloud"] = read_cloud(cwd);
                answer["review"] = review;
                answer["shared"] = workspace::project_share::project_shareable(cwd);
            } else {
                // A host's project is not asked of this computer's team service.
                answer["cloud"] = nullptr;
                answer["review"] = review;
                // Set without asking `project_shareable`, so a host's answer still carries the
                // same four keys as a local one.
                answer["shared"] = true;
            }
            return answer;
        });
    });

    registry.add("decision_draft_save", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::DecisionDraftSave::read(call));
        TRY(auto at, command::frame::place(a.host));
        return command::frame::value_or_error(
            [at, cwd = a.cwd, id = a.id, text = a.text]() -> Result<Json> { return save_draft(at, cwd, id, text); });
    });
}

}  // namespace corvex::decisions
