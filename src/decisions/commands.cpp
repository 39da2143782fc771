#include "decisions/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/frame.hpp"
#include "app/registry.hpp"
#include "decisions/cloud_list.hpp"
#include "decisions/drafts.hpp"
#include "decisions/repo.hpp"
#include "workspace/project_share.hpp"

namespace corvex::decisions {

void register_commands(app::Registry& registry) {
    registry.add("decisions_read", [](app::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, app::frame::place(host));
        return app::frame::value_or_error([at, cwd]() -> Result<Json> {
            Json answer = Json::object();
            answer["repo"] = read_repo(at, cwd);
            const Json review = read_review(at, cwd);
            if (at.here()) {
                answer["cloud"] = read_cloud(cwd);
                answer["review"] = review;
                answer["shared"] = workspace::project_share::project_shareable(cwd);
            } else {
                // A host's project is not asked of this computer's team service.
                answer["cloud"] = nullptr;
                answer["review"] = review;
                answer["shared"] = true;
            }
            return answer;
        });
    });

    registry.add("decision_draft_save", [](app::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto text, call.arg<std::string>("text"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto at, app::frame::place(host));
        return app::frame::value_or_error([at, cwd, id, text]() -> Result<Json> { return save_draft(at, cwd, id, text); });
    });
}

}  // namespace corvex::decisions
