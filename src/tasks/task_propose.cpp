/*
 * Sends a proposal down one of three roads: `local_propose`, the companion run in a folder on this
 * computer, or the companion run on a host. The two companion roads share one field check and one
 * argument vector, and both mark the folder's cached tasks outdated before the outcome is judged.
 */
#include "tasks/task_propose.hpp"

#include <filesystem>

#include "companion/cloud_run.hpp"
#include "cloud/task_cache.hpp"
#include "tasks/local_tasks.hpp"
#include "tasks/proposal.hpp"

namespace corvex::tasks {

std::expected<std::string, std::string> propose_at(const hostfs::At& at, const std::string& cwd, bool cloud,
                                                   std::string_view title, std::string_view goal,
                                                   std::string_view acceptance) {
    if (at.here() && !cloud) return local_propose(cwd, title, goal, acceptance);
    if (at.here()) {
        std::error_code ec;
        if (cwd.empty() || !std::filesystem::is_directory(cwd, ec)) return std::unexpected(std::string("folder not found"));
    } else if (auto ok = at.folder(cwd); !ok) {
        return std::unexpected(ok.error().message);
    }
    // Checked after the folder, so input wrong in both gets the folder's message; the arguments
    // use the normalised fields, never the raw parameters.
    auto p = normalised(title, goal, acceptance);
    if (!p) return std::unexpected(std::string(kProposeRule));
    const auto args = hostfs::cv::tasks_propose(cloud, p->title, p->goal, p->acceptance);
    if (at.here()) {
        auto ran = instance::run_argv(args, cwd);
        if (!ran) return std::unexpected(ran.error());
        // Runs before `success` is looked at, since a failed exit does not prove the board is
        // unchanged.
        cloud::forget_tasks(cwd);
        return proposal_outcome(ran->success, ran->out, ran->err, "cor-vex cloud tasks propose failed");
    }
    auto ran = at.corvex_text(cwd, args);
    if (!ran) return std::unexpected(ran.error().message);
    cloud::forget_tasks_at(*at.alias(), cwd);
    return proposal_outcome(ran->ok, ran->text, ran->err, "cor-vex tasks propose failed");
}

}  // namespace corvex::tasks
