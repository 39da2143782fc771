#include "tasks/task_propose.hpp"

#include <filesystem>

#include "base/utf8.hpp"
#include "cloud/cloud_run.hpp"
#include "cloud/task_cache.hpp"
#include "tasks/local_tasks.hpp"

namespace corvex::cloud {
namespace {

constexpr std::size_t kProposeTitleChars = 180;
constexpr std::size_t kProposeTextChars = 2000;

}  // namespace

std::optional<Proposal> normalised(std::string_view title, std::string_view goal, std::string_view acceptance) {
    Proposal p{
        .title = utf8::first_chars(utf8::trim(title), kProposeTitleChars),
        .goal = utf8::first_chars(utf8::trim(goal), kProposeTextChars),
        .acceptance = utf8::first_chars(utf8::trim(acceptance), kProposeTextChars),
    };
    if (utf8::count(p.title) < 5 || p.acceptance.empty()) return std::nullopt;
    return p;
}

std::expected<std::string, std::string> proposal_outcome(bool success, std::string_view out, std::string_view err,
                                                         std::string_view fallback) {
    std::string combined(utf8::trim(out));
    combined += '\n';
    combined += utf8::trim(err);
    std::string text(utf8::trim(combined));
    if (success) return text;
    if (text.empty()) return std::unexpected(std::string(fallback));
    return std::unexpected(std::move(text));
}

std::expected<std::string, std::string> propose_at(const hostfs::At& at, const std::string& cwd, bool cloud,
                                                   std::string_view title, std::string_view goal,
                                                   std::string_view acceptance) {
    if (at.here() && !cloud) return tasks::local_propose(cwd, title, goal, acceptance);
    if (at.here()) {
        std::error_code ec;
        if (cwd.empty() || !std::filesystem::is_directory(cwd, ec)) return std::unexpected(std::string("folder not found"));
    } else if (auto ok = at.folder(cwd); !ok) {
        return std::unexpected(ok.error().message);
    }
    auto p = normalised(title, goal, acceptance);
    if (!p) return std::unexpected(std::string(kProposeRule));
    const auto args = hostfs::cv::tasks_propose(cloud, p->title, p->goal, p->acceptance);
    if (at.here()) {
        auto ran = run_argv(args, cwd);
        if (!ran) return std::unexpected(ran.error());
        forget_tasks(cwd);
        return proposal_outcome(ran->success, ran->out, ran->err, "cor-vex cloud tasks propose failed");
    }
    auto ran = at.corvex_text(cwd, args);
    if (!ran) return std::unexpected(ran.error().message);
    forget_tasks_at(*at.alias(), cwd);
    return proposal_outcome(ran->ok, ran->text, ran->err, "cor-vex tasks propose failed");
}

}  // namespace corvex::cloud
